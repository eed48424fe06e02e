/*
 * Turns login, page and send requests into entries of the information file and back, and builds
 * and parses the one-line answers the companions give. Writes stop at the first entry that fails
 * and return false; request readers give empty text for whatever is missing. A send receipt is the
 * request id, bare or followed by a failure suffix.
 */
#include "exchange/requests.h"

#include "exchange/code_page.h"
#include "exchange/information_file.h"
#include "exchange/profile_text.h"
#include "exchange/read_file.h"

#include <charconv>

namespace exchange {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A missing file or entry reads as empty text rather than failing the request read.
std::string read_entry(const exchange_folder& folder, entry_name entry) {
  return read_information(folder, entry.section, entry.key).value_or(std::string{});
}

constexpr std::string_view failed_suffix = " failed";

} // namespace

bool write_request(const exchange_folder& folder, const login_request& request) {
  using entries::login_account, entries::login_password, entries::user;
  // Both entries go in one write under one section, so their names must share it.
  static_assert(login_account.section == login_password.section);
  // The login entries are written only when the user entry succeeds; account and password land
  // together.
  return write_information(folder, user.section, user.key, request.account) &&
         write_information(folder, login_account.section,
                           {{login_account.key, request.account}, {login_password.key, request.password}});
}

bool write_request(const exchange_folder& folder, const page_request& request) {
  return write_information(folder, entries::recipient.section, entries::recipient.key, request.recipient);
}

bool write_request(const exchange_folder& folder, const send_request& request) {
  using entries::send_id, entries::send_text;
  static_assert(send_id.section == send_text.section);
  const std::string line = encode_message(request.text);
  return write_information(folder, send_id.section, {{send_id.key, request.id}, {send_text.key, line}});
}

bool blank_password(const exchange_folder& folder) {
  return write_information(folder, entries::login_password.section, entries::login_password.key, "");
}

login_request read_login_request(const exchange_folder& folder) {
  return {read_entry(folder, entries::login_account), read_entry(folder, entries::login_password)};
}

page_request read_page_request(const exchange_folder& folder) {
  return {read_entry(folder, entries::recipient)};
}

send_request read_send_request(const exchange_folder& folder) {
  // One read of the file feeds both entries, so the id and the text come from the same version of
  // it.
  const std::string file = read_whole_file(folder.information_file()).value_or(std::string{});
  const auto entry = [&](entry_name name) {
    return from_ansi(find_profile_entry(file, name.section, name.key).value_or(std::string{}));
  };
  return {entry(entries::send_id), decode_message(entry(entries::send_text))};
}

std::optional<std::string> read_user(const exchange_folder& folder) {
  return read_information(folder, entries::user.section, entries::user.key);
}

std::string answer_line(login_answer answer) {
  return std::to_string(static_cast<int>(answer));
}

bool is_login_accepted(std::string_view line) {
  while (!line.empty() && is_space(line.front()))
    line.remove_prefix(1);
  while (!line.empty() && is_space(line.back()))
    line.remove_suffix(1);
  // from_chars takes no leading '+', so the sign is handled here; any '-' line is refused, "-0"
  // included.
  bool negative = false;
  if (!line.empty() && (line.front() == '+' || line.front() == '-')) {
    negative = line.front() == '-';
    line.remove_prefix(1);
  }
  // Only the plain decimal form: digits with an optional fraction.
  const std::size_t dot = line.find('.');
  const std::string_view whole = line.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : line.substr(dot + 1);
  const auto all_digits = [](std::string_view s) {
    for (char c : s)
      if (!is_digit(c))
        return false;
    return true;
  };
  // Refuses "", ".", exponents, hex and a second dot; e.g. " 3.0\r\n" passes and reads as 3.
  if ((whole.empty() && fraction.empty()) || !all_digits(whole) || !all_digits(fraction))
    return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc{} || end != line.data() + line.size())
    return false;
  // The cast makes the code an integer, so a fraction like "1.5" never matches.
  return !negative && value == static_cast<int>(login_answer::accepted);
}

std::string receipt_line(std::string_view id, send_outcome outcome) {
  std::string line(id);
  if (outcome == send_outcome::not_kept)
    line += failed_suffix;
  return line;
}

// Only a receipt for this very id counts: for id "42", "42" is kept, "42 failed" not kept, and
// "421" or "42 done" nothing.
std::optional<send_outcome> read_receipt(std::string_view line, std::string_view id) {
  if (!line.starts_with(id))
    return std::nullopt;
  line.remove_prefix(id.size());
  if (line.empty())
    return send_outcome::kept;
  if (line == failed_suffix)
    return send_outcome::not_kept;
  return std::nullopt;
}

} // namespace exchange

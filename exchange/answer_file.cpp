#include "answer_file.h"

#include "code_page.h"
#include "read_file.h"

#include <charconv>
#include <fstream>

namespace exchange {
namespace {

constexpr std::size_t first_line_limit = std::size_t(1) << 20;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

} // namespace

std::optional<std::string> read_first_line(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string line;
  char buffer[4096];
  while (line.size() <= first_line_limit) {
    in.read(buffer, sizeof buffer);
    const std::string_view chunk(buffer, std::size_t(in.gcount()));
    if (chunk.empty())
      break;
    const std::size_t cr = chunk.find('\r');
    line.append(chunk.substr(0, cr));
    if (cr != std::string_view::npos)
      return line.size() <= first_line_limit ? std::optional(from_ansi(line)) : std::nullopt;
  }
  if (in.bad() || line.empty() || line.size() > first_line_limit)
    return std::nullopt;
  return from_ansi(line);
}

bool is_login_accepted(std::string_view line) {
  while (!line.empty() && is_space(line.front()))
    line.remove_prefix(1);
  while (!line.empty() && is_space(line.back()))
    line.remove_suffix(1);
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
  if ((whole.empty() && fraction.empty()) || !all_digits(whole) || !all_digits(fraction))
    return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc{} || end != line.data() + line.size())
    return false;
  return !negative && value == 3.0;
}

void answer_watch::start(std::filesystem::path file, clock::time_point now) {
  file_ = std::move(file);
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  baseline_ = state_of(file_);
  deadline_ = now + patience;
}

answer_watch::result answer_watch::check(clock::time_point now) const {
  const file_state current = state_of(file_);
  if (current != baseline_ && !current.content.empty()) {
    if (auto line = read_first_line(file_))
      return {outcome::answered, std::move(*line)};
  }
  return {now >= deadline_ ? outcome::timed_out : outcome::waiting, {}};
}

answer_watch::file_state answer_watch::state_of(const std::filesystem::path& file) {
  file_state state;
  std::error_code ec;
  state.size = std::filesystem::file_size(file, ec);
  if (ec)
    return {};
  state.modified = std::filesystem::last_write_time(file, ec);
  state.exists = true;
  // Only the start of the file is compared: enough to tell one answer from
  // another, and bounded whatever the companion leaves.
  state.content = read_file_start(file, first_line_limit).value_or(std::string{});
  return state;
}

} // namespace exchange

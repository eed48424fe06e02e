#pragma once

#include "exchange/exchange_folder.h"

#include <optional>
#include <string>
#include <string_view>

// What the client and the companions say to each other through the exchange
// folder: the three requests in the information file, with the place of each
// value, the login answer and the send receipt. The client writes the
// requests and reads the answers; the companions read the requests and write
// the answers. All text is UTF-8 here and in the ANSI code page in the files.
namespace exchange {

// Where a value stands in the information file.
struct entry_name {
  std::string_view section;
  std::string_view key;
};

namespace entries {
// The account of the last login request: the user the companions act for.
inline constexpr entry_name user{"user_information", "user_mek_account"};
inline constexpr entry_name login_account{"login_request", "mek_account"};
inline constexpr entry_name login_password{"login_request", "password"};
inline constexpr entry_name recipient{"aim_information", "aim_mek_account"};
inline constexpr entry_name send_id{"send", "id"};
inline constexpr entry_name send_text{"send", "include"};
} // namespace entries

// For init.exe. The account is written twice: as the user and in the request.
struct login_request {
  std::string account;
  std::string password;
};

// For get_url.exe: whose conversation page to find.
struct page_request {
  std::string recipient;
};

// For send.exe: a message under a new id, 32 hex digits, that send.exe
// confirms in its receipt and passes on as the message's client id.
struct send_request {
  std::string id;
  std::string text;
};

// The client's side. Each returns false when the entries could not be
// written; the companion must then not be started. A value's line breaks
// become blanks, but for the message, which travels escaped
// (encode_message), line breaks and all; the request's entries of one section
// land in one write.
bool write_request(const exchange_folder& folder, const login_request& request);
bool write_request(const exchange_folder& folder, const page_request& request);
bool write_request(const exchange_folder& folder, const send_request& request);
// Blanks the login request's password, once no init.exe may still read it.
bool blank_password(const exchange_folder& folder);

// The companions' side: each value as the client wrote it, read as the
// Windows profile reader reads it (blanks and one pair of quotes around a
// value are dropped); a missing entry reads as empty.
login_request read_login_request(const exchange_folder& folder);
page_request read_page_request(const exchange_folder& folder);
// The id and the text come from one reading of the file, so that they belong
// to the same request.
send_request read_send_request(const exchange_folder& folder);
// Nothing when no login request has named a user.
std::optional<std::string> read_user(const exchange_folder& folder);

// init.exe's answer, the first line of cache/parameter.txt: the number.
enum class login_answer { refused = 1, unreachable = 2, accepted = 3, failed = 4 };
std::string answer_line(login_answer answer);
// Whether a login answer's line says accepted: a decimal number equal to
// accepted's, with blanks (space, tab, CR, LF) around it, a sign and a
// fraction allowed. Any other line is a refusal.
bool is_login_accepted(std::string_view line);

// send.exe's receipt, the first line of cache/send_receipt.txt: the id of the
// request it has taken, followed by " failed" when it could not keep the
// message.
enum class send_outcome { kept, not_kept };
std::string receipt_line(std::string_view id, send_outcome outcome);
// What a receipt says of the request `id`; nothing when it is about another.
std::optional<send_outcome> read_receipt(std::string_view line, std::string_view id);

} // namespace exchange

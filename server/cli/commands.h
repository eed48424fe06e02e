#pragma once

#include <map>
#include <string>
#include <vector>

namespace mek {

// A command's words after its name: positional words and `--name value`
// options.
struct command_line {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
};

// `mek_server serve`: answers the API until SIGINT or SIGTERM.
int serve_command(const command_line& line);

// Account administration. Each says what it did on standard output, or why
// it did nothing on standard error, and returns the exit status. Passwords
// are the first line of standard input.
int add_account_command(const command_line& line);
// `add-accounts FILE`: a number and a password per line; all or none.
int add_accounts_command(const command_line& line);
int list_accounts_command(const command_line& line);
int set_password_command(const command_line& line);
int set_disabled_command(const command_line& line, bool disabled);

// The --database option, or the default SQLite file.
std::string database_location(const command_line& line);

} // namespace mek

#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

namespace mek {

// A command's words after its name: positional words and `--name value`
// options.
struct command_line {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
};

// `mek_server serve [--listen ADDR:PORT] [--database URL] [--streams-per-account N]`
int serve_command(const command_line& line);

// `mek_server add-account NUMBER [--database URL]`; the password is the first
// line of standard input.
int add_account_command(const command_line& line);

// The --database option, or the default SQLite file.
std::string database_location(const command_line& line);

} // namespace mek

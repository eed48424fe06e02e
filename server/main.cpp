// mek_server: the chat service the companions talk to.

#include "commands.h"
#include "open_storage.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string_view>

namespace {

constexpr const char* usage =
    "usage:\n"
    "  mek_server serve [--listen ADDR:PORT] [--database PATH] [--streams-per-account N]\n"
    "  mek_server add-account NUMBER [--database PATH]   (password on standard input)\n";

// Splits the words after the command name; nothing when an option is unknown
// or lacks its value.
std::optional<mek::command_line> parse(int argc, char** argv, const std::set<std::string_view>& allowed) {
  mek::command_line line;
  // Starts after the program and command names; a word without leading dashes is a positional
  // word.
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (!word.starts_with("--")) {
      line.words.emplace_back(word);
      continue;
    }
    if (!allowed.contains(word) || i + 1 >= argc) {
      std::fprintf(stderr, "mek_server: unknown option or missing value: %s\n", argv[i]);
      return std::nullopt;
    }
    // The value is the next word whatever it looks like, stored under the option's name without
    // its dashes; a repeated option keeps its last value.
    line.options[std::string(word.substr(2))] = argv[++i];
  }
  return line;
}

} // namespace

namespace mek {

std::string database_location(const command_line& line) {
  const auto it = line.options.find("database");
  // Without --database the default location is used.
  return it != line.options.end() ? it->second : default_database().string();
}

} // namespace mek

int main(int argc, char** argv) {
  // With no command the empty view matches nothing, so the usage is printed.
  const std::string_view command = argc > 1 ? argv[1] : "";
  try {
    if (command == "serve") {
      const auto line = parse(argc, argv, {"--listen", "--database", "--streams-per-account"});
      // Any positional word makes serve fall through to the usage and exit status 2.
      if (line && line->words.empty())
        return mek::serve_command(*line);
    } else if (command == "add-account") {
      const auto line = parse(argc, argv, {"--database"});
      // add-account needs exactly one word, its NUMBER.
      if (line && line->words.size() == 1)
        return mek::add_account_command(*line);
    } else if (command == "--help" || command == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
  } catch (const std::exception& e) {
    // Any exception from a command ends the run with status 1.
    std::fprintf(stderr, "mek_server: %s\n", e.what());
    return 1;
  }
  std::fputs(usage, stderr);
  return 2;
}

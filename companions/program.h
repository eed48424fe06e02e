#pragma once

#include "exchange/exchange_folder.h"

#include <optional>
#include <string_view>

namespace companion {

// Prepares a companion run: notes the program's name for its messages, and
// makes a write to a connection the service has closed fail as an error
// instead of ending the program.
void start_program(const char* name);

// The exchange folder: the parent of the folder that holds this program, so
// that a copy or a symbolic link placed in <exchange>/configurations/ works.
// The program's path is argv[0] made absolute against the working folder,
// symbolic links left as they are (on Windows, the module's file name).
// Nothing when the path is unknown.
std::optional<exchange::exchange_folder> own_exchange_folder(const char* argv0);

// Writes one line to stderr, prefixed with the program's name. Control
// characters become blanks, so a message is always exactly one line.
void report(std::string_view message);

} // namespace companion

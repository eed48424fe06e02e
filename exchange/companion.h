#pragma once

#include "exchange/exchange_folder.h"

#include <string>

namespace exchange {

// The three companion programs in the exchange folder's configurations/.
enum class companion { init, get_url, send };

// "init.exe", "get_url.exe" or "send.exe".
const char* file_name(companion c);

// The command line that starts a companion through the system launcher:
// "explorer.exe <folder>\configurations\<name>.exe".
std::string command_line(const exchange_folder& folder, companion c);

// Starts a companion and returns at once; the client never waits for it and
// learns nothing of its fate. On Windows the command line runs with its first
// window minimised and active; elsewhere the companion runs directly, detached
// from the client, and leaves no zombie behind.
void run_companion(const exchange_folder& folder, companion c);

} // namespace exchange

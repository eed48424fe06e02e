#pragma once

#include "companions/service_url.h"
#include "exchange/exchange_folder.h"

#include <filesystem>
#include <optional>

namespace companion {

// The companions' settings file: configurations/mek_companion.ini.
std::filesystem::path settings_file(const exchange::exchange_folder& folder);

// The service's address from [server] url= of the settings file. Nothing,
// with a message on stderr, when the file is missing or unreadable, or the
// entry is missing, blank or not a usable URL (see parse_service_url).
std::optional<service_url> configured_service(const exchange::exchange_folder& folder);

} // namespace companion

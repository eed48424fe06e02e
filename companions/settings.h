#pragma once

#include "exchange_folder.h"
#include "service_url.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace companion {

// The service's address when the settings name none.
inline constexpr std::string_view default_service_url = "http://127.0.0.1:8080";

// The companions' settings file: configurations/mek_companion.ini.
std::filesystem::path settings_file(const exchange::exchange_folder& folder);

// The service's address from [server] url= of the settings file, or the
// default when the file or the entry is missing or blank. Nothing, with a
// message on stderr, when the entry is not a usable URL.
std::optional<service_url> configured_service(const exchange::exchange_folder& folder);

} // namespace companion

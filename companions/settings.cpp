#include "companions/settings.h"

#include "companions/program.h"
#include "exchange/profile_text.h"
#include "exchange/read_file.h"

namespace companion {

std::filesystem::path settings_file(const exchange::exchange_folder& folder) {
  return folder.configurations() / "mek_companion.ini";
}

// There is no default address: a password must never go to whatever happens
// to listen on a guessed one.
std::optional<service_url> configured_service(const exchange::exchange_folder& folder) {
  const auto settings = exchange::read_whole_file(settings_file(folder), 1 << 20);
  if (!settings) {
    report("configurations/mek_companion.ini is missing or unreadable; no service is configured");
    return std::nullopt;
  }
  const auto entry = exchange::find_profile_entry(*settings, "server", "url");
  if (!entry || entry->empty()) {
    report("configurations/mek_companion.ini names no service ([server] url=)");
    return std::nullopt;
  }
  std::string why;
  auto url = parse_service_url(*entry, &why);
  if (!url)
    report("configurations/mek_companion.ini: [server] url " + why + "; no service is configured");
  return url;
}

} // namespace companion

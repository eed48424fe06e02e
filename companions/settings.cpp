#include "settings.h"

#include "profile_text.h"
#include "program.h"
#include "read_file.h"

namespace companion {

std::filesystem::path settings_file(const exchange::exchange_folder& folder) {
  return folder.configurations() / "mek_companion.ini";
}

std::optional<service_url> configured_service(const exchange::exchange_folder& folder) {
  std::string text(default_service_url);
  if (const auto settings = exchange::read_whole_file(settings_file(folder), 1 << 20)) {
    const auto entry = exchange::find_profile_entry(*settings, "server", "url");
    if (entry && !entry->empty())
      text = *entry;
  }
  auto url = parse_service_url(text);
  if (!url)
    report("configurations/mek_companion.ini: [server] url is not an http:// or https:// URL");
  return url;
}

} // namespace companion

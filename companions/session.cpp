/*
 * Keeps the session in the cache folder as a [session] section of CRLF lines, written through
 * write_file_atomically for the owner alone, and reads it back entry by entry. active_session adds
 * one check to load_session: the stored URL must equal the configured service's text.
 */
#include "companions/session.h"

#include "common/account_number.h"
#include "common/text.h"
#include "exchange/atomic_file.h"
#include "exchange/profile_text.h"
#include "exchange/read_file.h"

namespace companion {
namespace {

constexpr std::string_view section = "session";

#ifndef _WIN32
// write_file_atomically keeps the permissions of a file it replaces; a
// session file that others may read is removed first, so that the new one is
// created readable by its owner alone.
void remove_if_shared(const std::filesystem::path& file) {
  using std::filesystem::perms;
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  // Any group or other permission bit leads to removal; a failed status, as for a missing file,
  // leaves everything alone.
  if (!ec && (status.permissions() & (perms::group_all | perms::others_all)) != perms::none)
    std::filesystem::remove(file, ec);
}
#endif

} // namespace

std::filesystem::path session_file(const exchange::exchange_folder& folder) {
  return folder.cache() / "session";
}

bool save_session(const exchange::exchange_folder& folder, const session& s) {
  const auto file = session_file(folder);
#ifndef _WIN32
  remove_if_shared(file);
#endif
  std::string text =
      "[session]\r\nurl=" + s.url + "\r\naccount=" + s.account + "\r\ntoken=" + s.token + "\r\n";
  // A missing device line loads back as an empty device.
  if (!s.device.empty())
    text += "device=" + s.device + "\r\n";
  return exchange::write_file_atomically(file, text, /*owner_only=*/true);
}

std::optional<session> load_session(const exchange::exchange_folder& folder) {
  const auto text = exchange::read_whole_file(session_file(folder), 64 << 10);
  if (!text)
    return std::nullopt;
  auto url = exchange::find_profile_entry(*text, section, "url");
  auto account = exchange::find_profile_entry(*text, section, "account");
  auto token = exchange::find_profile_entry(*text, section, "token");
  // A missing entry, or an account or token that fails its check, discards the whole session,
  // while a bad device token alone is only dropped below.
  if (!url || !account || !token || !mek::is_account_number(*account) || !mek::is_lower_hex(*token, 64))
    return std::nullopt;
  auto device = exchange::find_profile_entry(*text, section, "device");
  if (device && !mek::is_lower_hex(*device, 64))
    device.reset();
  return session{std::move(*url), std::move(*account), std::move(*token), device.value_or("")};
}

std::optional<session> active_session(const exchange::exchange_folder& folder, const service_url& service) {
  auto s = load_session(folder);
  // A changed scheme, host, port or base path yields no session, though the file itself stays.
  if (s && s->url != service.text())
    return std::nullopt;
  return s;
}

} // namespace companion

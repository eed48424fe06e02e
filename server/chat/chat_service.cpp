/*
 * Holds the sign-in, session, message and page logic over the storage, with two memory caches in
 * front of it: sessions by token digest, and accounts found to exist. Tokens, devices and pages
 * are random hex strings handed to clients; only their digests reach the store. Lookups check the
 * format first, so a malformed string is answered without touching the store. Sign-ins pass a
 * limiter before the password check, and messages go to a writer that reports through a callback.
 */
#include "server/chat/chat_service.h"

#include "common/account_number.h"
#include "server/chat/token.h"

#include <algorithm>
#include <limits>

namespace mek {

namespace {

constexpr std::size_t token_bytes = 32;
// 32 random bytes written as hex: every token, device or page string this code accepts is checked
// against this length.
constexpr std::size_t token_hex_length = token_bytes * 2;
constexpr std::int64_t sweep_interval_seconds = 3600;
constexpr std::size_t cache_capacity = 100000;
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
// A session is taken from memory for at most this long before the database
// is asked again, so that disabling an account ends its sessions in a minute.
constexpr std::int64_t session_recheck_seconds = 60;

// E.g. at now 1000, a session ending at 87400 is cached until 1060, and one ending at 1030 until
// 1030.
std::int64_t cached_until(std::int64_t expires, std::int64_t now) {
  return std::min(expires, now + session_recheck_seconds);
}

} // namespace

chat_service::chat_service(storage& store, service_options options)
    : store_(store), options_(std::move(options)), limiter_(store, options_.limits),
      writer_(store, options_.metrics.get()), sessions_(cache_capacity), known_accounts_(cache_capacity),
      stand_in_hash_(hash_password(random_hex(16), options_.cost)) {}

std::int64_t chat_service::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch()).count();
}

void chat_service::forget_expired(std::int64_t now) {
  std::int64_t due = next_sweep_.load();
  // The compare-exchange lets one caller per due time do the sweep. A second thread that read the
  // same due value fails the exchange and skips it.
  if (now >= due && next_sweep_.compare_exchange_strong(due, now + sweep_interval_seconds))
    store_.remove_expired(now);
}

chat_service::login_result chat_service::login(const std::string& account, const std::string& password,
                                               const std::string& address, const std::string& device) {
  using outcome = login_result::outcome;
  const bool valid_number = is_account_number(account);
  const std::int64_t now = now_seconds();
  // Here rather than after a success, so that a flood of failures cannot
  // grow the attempt counts for long.
  forget_expired(now);
  const bool known_device = valid_number && recognises_device(account, device);
  const std::string device_digest = known_device ? token_digest(device) : std::string();
  const auto wait = known_device ? limiter_.admit_device(device_digest, now)
                                 : limiter_.admit(valid_number ? account : std::string(), address, now);
  if (wait)
    return {outcome::too_many_attempts, {}, {}, *wait};

  const auto hash = valid_number ? store_.password_hash(account) : std::nullopt;
  // An unknown account still costs one check, so timing does not tell.
  const bool match = verify_password(hash ? *hash : stand_in_hash_, password) && hash;
  if (!match)
    return {outcome::refused, {}, {}, {}};

  if (known_device)
    limiter_.device_succeeded(device_digest);
  else
    limiter_.succeeded(account, address, now);
  // A known device keeps its string and gets a fresh expiry. Otherwise a new device is issued, for
  // the client to send next time.
  std::string new_device = known_device ? device : random_hex(token_bytes);
  store_.keep_device(token_digest(new_device), account, now + options_.device_lifetime.count());
  std::string token = random_hex(token_bytes);
  const std::string digest = token_digest(token);
  const std::int64_t expires = now + options_.session_lifetime.count();
  store_.add_session(digest, account, expires);
  // The raw token goes only to the client; the store and the cache hold its digest.
  sessions_.put(digest, account, cached_until(expires, now), now);
  return {outcome::signed_in, std::move(token), std::move(new_device), {}};
}

bool chat_service::recognises_device(const std::string& account, const std::string& device) {
  if (!is_lower_hex(device, token_hex_length))
    return false;
  const auto kept = store_.device(token_digest(device), now_seconds());
  return kept && kept->account == account;
}

std::optional<std::string> chat_service::cached_account_for(const std::string& token) {
  if (!is_lower_hex(token, token_hex_length))
    return std::nullopt;
  return sessions_.find(token_digest(token), now_seconds());
}

bool chat_service::account_known(const std::string& account) const {
  return known_accounts_.find(account, 0).has_value();
}

std::optional<std::string> chat_service::account_for(const std::string& token) {
  if (auto account = cached_account_for(token))
    return account;
  if (!is_lower_hex(token, token_hex_length))
    return std::nullopt;
  const std::string digest = token_digest(token);
  const std::int64_t now = now_seconds();
  // Signed in through another process sharing the database, or before a restart.
  auto session = store_.session(digest, now);
  if (!session)
    return std::nullopt;
  // Cached from the store with the same one-minute cap, so later calls within it skip the
  // database.
  sessions_.put(digest, session->account, cached_until(session->expires, now), now);
  return std::move(session->account);
}

bool chat_service::send(const std::string& sender, const std::string& client_id, const std::string& recipient,
                        const std::string& text, message_writer::done_callback done) {
  // An unknown recipient returns false at once and `done` is never called. Otherwise the message
  // is queued with the server's time, and its result arrives through `done`.
  if (!account_exists(recipient))
    return false;
  writer_.store({sender, client_id, recipient, text, now_seconds()}, std::move(done));
  return true;
}

std::optional<std::string> chat_service::open_conversation(const std::string& owner, const std::string& peer,
                                                           std::int64_t& retry_after) {
  // When take refuses, nothing is stored and no token is made.
  if (!pages_.take(owner, now_seconds(), retry_after))
    return std::nullopt;
  std::string token = random_hex(token_bytes);
  store_.add_page(token_digest(token), {owner, peer}, now_seconds() + options_.page_lifetime.count());
  return token;
}

std::optional<page_grant> chat_service::page(const std::string& page_token) {
  if (!is_lower_hex(page_token, token_hex_length))
    return std::nullopt;
  return store_.page(token_digest(page_token), now_seconds());
}

bool chat_service::account_exists(const std::string& account) {
  // Only positive answers are cached; an account not found is asked of the store again each time.
  if (known_accounts_.find(account, 0))
    return true;
  if (!store_.account_exists(account))
    return false;
  known_accounts_.put(account, {}, never, 0);
  return true;
}

std::vector<message_record> chat_service::latest_messages(const page_grant& grant, std::size_t limit) {
  // Every message read is bounded to the grant's owner and peer, so a page token reaches only its
  // own conversation.
  return store_.latest_messages(grant.owner, grant.peer, limit);
}

std::vector<message_record> chat_service::messages_after(const page_grant& grant, std::int64_t after,
                                                         std::size_t limit) {
  return store_.messages_after(grant.owner, grant.peer, after, limit);
}

std::vector<message_record> chat_service::messages_before(const page_grant& grant, std::int64_t before,
                                                          std::size_t limit) {
  return store_.messages_before(grant.owner, grant.peer, before, limit);
}

} // namespace mek

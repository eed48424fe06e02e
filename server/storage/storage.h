#pragma once

#include "server/storage/conversation_key.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// What the service keeps. Times are whole seconds since 1970-01-01 UTC;
// tokens are known to storage only by their digest.
namespace mek {

// A storage failure: the database is unreachable, full or damaged.
class storage_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The database cannot be reached for now (its server is down or restarting):
// the same call may succeed a moment later. Whether a write that failed this
// way took effect is unknown.
class storage_unavailable : public storage_error {
public:
  using storage_error::storage_error;
};

// Whose conversation a page token opens: the account it was issued to and the
// other party.
struct page_grant {
  std::string owner;
  std::string peer;
  std::int64_t expires = 0;
};

struct account_record {
  std::string number;
  bool disabled = false;
};

struct new_account {
  std::string number;
  std::string password_hash;
};

struct session_record {
  std::string account;
  std::int64_t expires = 0;
};

struct new_message {
  std::string sender;
  std::string client_id; // chosen by the sender; one message per sender and id
  std::string recipient;
  std::string text;
  std::int64_t time = 0;
};

struct message_record {
  // Numbers the messages of one conversation (a pair of accounts, either
  // way) in the order they were stored: a reader that has seen id N has seen
  // every message of the conversation up to N.
  std::int64_t id = 0;
  std::string sender;
  std::int64_t time = 0;
  std::string text;
};

struct store_outcome {
  message_record message;
  bool created = false; // false when the sender had already stored this id
  // The sender had stored this id with another text or recipient; `message`
  // is the one stored.
  bool conflicting = false;
  // When created: the id of the conversation's message stored just before
  // it, 0 for none.
  std::int64_t previous = 0;
};

// Whether `sent` differs from the message its sender stored under the same
// client id, kept with `kept_text` to `kept_recipient`: then it is a
// conflict, not a retry.
inline bool conflicts(const new_message& sent, const std::string& kept_text,
                      const std::string& kept_recipient) {
  return sent.text != kept_text || sent.recipient != kept_recipient;
}

// Failed sign-ins counted under one key. What the fields mean is the
// limiter's business; storage keeps them, shared by every instance.
struct attempt_count {
  std::int64_t failures = 0;
  std::int64_t since = 0;         // when the current window began
  std::int64_t blocked_until = 0; // no attempt before then
  std::int64_t expires = 0;       // forgotten after then
};

// Hears of messages stored by other processes sharing the database.
class message_feed {
public:
  // A message up to `id` was stored between `a` and `b`.
  using changed_callback = std::function<void(const std::string& a, const std::string& b, std::int64_t id)>;
  // News may have been missed (the feed was cut off and is back): every
  // conversation may have changed.
  using resync_callback = std::function<void()>;

  // Stops hearing; no callback runs once this returns.
  virtual ~message_feed() = default;
};

class storage {
public:
  virtual ~storage() = default;

  // False when the account exists already.
  virtual bool add_account(const std::string& account, const std::string& password_hash) = 0;
  // Adds every account or none: the number of one that exists already (or
  // comes twice), or nothing when all were added.
  virtual std::optional<std::string> add_accounts(std::span<const new_account> accounts) = 0;
  // Every account, by number.
  virtual std::vector<account_record> list_accounts() = 0;
  // Replaces the password and ends the account's sessions, device tokens and
  // conversation pages; false when there is no such account.
  virtual bool set_password_hash(const std::string& account, const std::string& password_hash) = 0;
  // False when there is no such account.
  virtual bool set_disabled(const std::string& account, bool disabled) = 0;
  // Nothing for an unknown or disabled account: it cannot sign in.
  virtual std::optional<std::string> password_hash(const std::string& account) = 0;
  virtual bool account_exists(const std::string& account) = 0;

  virtual void add_session(const std::string& token_digest, const std::string& account,
                           std::int64_t expires) = 0;
  // The session while `now` is before its expiry and its account is enabled;
  // page() likewise for the page's owner.
  virtual std::optional<session_record> session(const std::string& token_digest, std::int64_t now) = 0;

  // Keeps a device token for `account` until `expires`, or moves the expiry
  // of one kept already for the same account.
  virtual void keep_device(const std::string& token_digest, const std::string& account,
                           std::int64_t expires) = 0;
  // The device token while `now` is before its expiry and its account is
  // enabled.
  virtual std::optional<session_record> device(const std::string& token_digest, std::int64_t now) = 0;

  virtual void add_page(const std::string& token_digest, const page_grant& grant, std::int64_t expires) = 0;
  virtual std::optional<page_grant> page(const std::string& token_digest, std::int64_t now) = 0;

  // Stores the messages in one transaction, in order; a message whose sender
  // already stored its client id is not stored again and the stored one is
  // returned, marked conflicting when its text or recipient differ. Durable
  // once this returns.
  virtual std::vector<store_outcome> store_messages(std::span<const new_message> messages) = 0;

  // Messages between `a` and `b` (either way) with an id above `after`,
  // oldest first, at most `limit`.
  std::vector<message_record> messages_after(const std::string& a, const std::string& b, std::int64_t after,
                                             std::size_t limit) {
    return slice(conversation_key::of(a, b), after, limit, false);
  }
  // The newest `limit` messages between `a` and `b` with an id below
  // `before`, oldest first.
  std::vector<message_record> messages_before(const std::string& a, const std::string& b, std::int64_t before,
                                              std::size_t limit) {
    return slice(conversation_key::of(a, b), before, limit, true);
  }
  // The newest `limit` messages between `a` and `b`, oldest first.
  std::vector<message_record> latest_messages(const std::string& a, const std::string& b, std::size_t limit) {
    return slice(conversation_key::of(a, b), std::numeric_limits<std::int64_t>::max(), limit, true);
  }

  // Reads the counts under `keys` (zero for a key never seen; an expired count may
  // still be read until remove_expired() forgets it), lets
  // `change` rewrite them, and stores them, in one transaction: processes
  // sharing the database see each other's counts, and two of them never both
  // admit the last attempt a count allows. A count left with no failures and
  // no block is not kept, so names that never fail cost no rows.
  virtual void update_attempts(std::span<const std::string> keys,
                               const std::function<void(std::span<attempt_count>)>& change) = 0;

  // Forgets sessions, device and page tokens and attempt counts that expired
  // before `now`.
  virtual void remove_expired(std::int64_t now) = 0;

  // Starts hearing of messages that other processes store, calling back on a
  // thread of the feed's own; nothing when no other process can store into
  // this database unseen.
  virtual std::unique_ptr<message_feed> listen(message_feed::changed_callback changed,
                                               message_feed::resync_callback resync) {
    (void)changed;
    (void)resync;
    return nullptr;
  }

protected:
  // Up to `limit` of the conversation's messages beyond `bound`: newer ones
  // from the oldest, or with `older`, older ones from the newest; oldest
  // first either way.
  virtual std::vector<message_record> slice(const conversation_key& conversation, std::int64_t bound,
                                            std::size_t limit, bool older) = 0;
};

} // namespace mek

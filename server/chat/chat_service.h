#pragma once

#include "server/chat/expiring_cache.h"
#include "server/chat/login_limiter.h"
#include "server/chat/page_quota.h"
#include "server/chat/password.h"
#include "server/metrics/metrics.h"
#include "server/storage/message_writer.h"
#include "server/storage/storage.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace mek {

struct service_options {
  login_limits limits;
  // The cost of the stand-in hash checked when an account is unknown, so that
  // an unknown account takes as long to refuse as a wrong password.
  password_cost cost = password_cost::standard();
  std::chrono::seconds session_lifetime = std::chrono::hours(24);
  // A device token lasts this long after the last sign-in that carried it.
  std::chrono::seconds device_lifetime = std::chrono::days(180);
  std::chrono::seconds page_lifetime = std::chrono::hours(12);
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  // Where the stored batches of messages are counted; none: nowhere.
  std::shared_ptr<service_metrics> metrics;
};

// What the service does, apart from HTTP: sign-in, sessions, sending, and the
// conversation pages. Callers check the shape of their input; this class
// checks who may do what.
class chat_service {
public:
  static constexpr std::size_t max_text_bytes = 65536;
  static constexpr std::size_t max_messages_per_answer = 500;

  explicit chat_service(storage& store, service_options options = {});

  struct login_result {
    enum class outcome { signed_in, refused, too_many_attempts };
    outcome result;
    std::string token; // when signed in
    // When signed in: the token of this device, to be carried by its later
    // sign-ins; the one it carried when that was valid.
    std::string device;
    std::chrono::seconds retry_after{0}; // when there were too many attempts
  };
  // Signs `account` in from `address`. A sign-in that carries a valid device
  // token of the account (`device`, else empty) is limited by that device's
  // own failures alone; any other by its address's and the account's too.
  login_result login(const std::string& account, const std::string& password, const std::string& address,
                     const std::string& device = {});
  // Whether `device` is a valid device token of `account`. Reads the database.
  bool recognises_device(const std::string& account, const std::string& device);

  // The account signed in with `token`, while the session lasts.
  std::optional<std::string> account_for(const std::string& token);
  // The same, from memory alone: nothing when it would take a database read.
  std::optional<std::string> cached_account_for(const std::string& token);
  // Whether `account` is known to exist without a database read.
  bool account_known(const std::string& account) const;

  // Queues a message from `sender` for storing and returns true, or returns
  // false when the recipient does not exist. `done` runs on the writer thread
  // once the message is durable, in the order messages are stored.
  bool send(const std::string& sender, const std::string& client_id, const std::string& recipient,
            const std::string& text, message_writer::done_callback done);
  // Waits until every message queued so far is stored and its sender told.
  void wait_for_writes() { writer_.wait_idle(); }

  // A new page token opening the conversation between `owner` and `peer`,
  // or nothing when `owner` has opened too many pages lately; then
  // `retry_after` says in how many seconds it may open one again.
  std::optional<std::string> open_conversation(const std::string& owner, const std::string& peer,
                                               std::int64_t& retry_after);
  // Whose conversation `page_token` opens, while it lasts.
  std::optional<page_grant> page(const std::string& page_token);

  // Hears of messages other processes store into the same database, when
  // they can; see storage::listen.
  std::unique_ptr<message_feed> listen(message_feed::changed_callback changed,
                                       message_feed::resync_callback resync) {
    return store_.listen(std::move(changed), std::move(resync));
  }

  bool account_exists(const std::string& account);
  // The service's clock, in seconds since 1970.
  std::int64_t now_seconds() const;
  // The conversation's newest `limit` messages, oldest first.
  std::vector<message_record> latest_messages(const page_grant& grant, std::size_t limit);
  std::vector<message_record> messages_after(const page_grant& grant, std::int64_t after,
                                             std::size_t limit = max_messages_per_answer);
  // The newest `limit` messages older than `before`, oldest first.
  std::vector<message_record> messages_before(const page_grant& grant, std::int64_t before,
                                              std::size_t limit);

private:
  void forget_expired(std::int64_t now);

  storage& store_;
  const service_options options_;
  login_limiter limiter_;
  // 30 pages at once, then one every 10 s: with pages living 12 hours, an
  // account holds at most about 4,400.
  page_quota pages_{30, 10};
  message_writer writer_;
  expiring_cache sessions_;       // token digest -> account
  expiring_cache known_accounts_; // accounts are never removed
  const std::string stand_in_hash_;
  std::atomic<std::int64_t> next_sweep_{0};
};

} // namespace mek

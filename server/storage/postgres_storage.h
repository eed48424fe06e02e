#pragma once

#include "server/storage/postgres_connection.h"
#include "server/storage/storage.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mek {

// Storage in a PostgreSQL database that several instances of the service may
// share. Each call takes a connection from a pool (opening one when all are
// busy, up to a cap); a connection that failed is dropped and the next call
// connects afresh, so the service comes back by itself with its database.
class postgres_storage : public storage {
public:
  // Connects to `location` (a postgresql:// URL) and brings its tables up
  // to date.
  explicit postgres_storage(const std::string& location);

  bool add_account(const std::string& account, const std::string& password_hash) override;
  std::optional<std::string> add_accounts(std::span<const new_account> accounts) override;
  std::vector<account_record> list_accounts() override;
  bool set_password_hash(const std::string& account, const std::string& password_hash) override;
  bool set_disabled(const std::string& account, bool disabled) override;
  std::optional<std::string> password_hash(const std::string& account) override;
  bool account_exists(const std::string& account) override;
  void add_session(const std::string& token_digest, const std::string& account,
                   std::int64_t expires) override;
  std::optional<session_record> session(const std::string& token_digest, std::int64_t now) override;
  void keep_device(const std::string& token_digest, const std::string& account,
                   std::int64_t expires) override;
  std::optional<session_record> device(const std::string& token_digest, std::int64_t now) override;
  void add_page(const std::string& token_digest, const page_grant& grant, std::int64_t expires) override;
  std::optional<page_grant> page(const std::string& token_digest, std::int64_t now) override;
  std::vector<store_outcome> store_messages(std::span<const new_message> messages) override;
  void update_attempts(std::span<const std::string> keys,
                       const std::function<void(std::span<attempt_count>)>& change) override;
  void remove_expired(std::int64_t now) override;
  std::unique_ptr<message_feed> listen(message_feed::changed_callback changed,
                                       message_feed::resync_callback resync) override;

protected:
  std::vector<message_record> slice(const conversation_key& conversation, std::int64_t bound,
                                    std::size_t limit, bool older) override;

private:
  // A pooled connection, given back (or dropped when unfit) at its end.
  class lease {
  public:
    lease(postgres_storage& owner, std::unique_ptr<postgres_connection> connection);
    ~lease();
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    postgres_connection& operator*() const { return *connection_; }
    postgres_connection* operator->() const { return connection_.get(); }

  private:
    postgres_storage& owner_;
    std::unique_ptr<postgres_connection> connection_;
  };

  lease acquire();
  // The account and expiry that `select` (a session's or a device's) reads
  // for the token, while it lasts and its account is enabled.
  std::optional<session_record> live_token(const char* select, const std::string& token_digest,
                                           std::int64_t now);
  // Runs `body` in a transaction and commits it, unless `body` ended it
  // itself; runs it again from the start after a serialization failure or a
  // deadlock.
  template <class Body> auto transaction(Body&& body);
  // Serialization failures and deadlocks are rare and clear up on a new try.
  static constexpr int max_attempts = 5;
  void migrate();
  // Looks up which of the `fresh` messages (positions in `unique`, which
  // indexes `messages`) were stored already, marks them `known` and puts
  // what was stored in `results`; false when none was.
  bool take_stored(std::span<const new_message> messages, const std::vector<std::size_t>& unique,
                   const std::vector<std::size_t>& fresh, std::vector<bool>& known,
                   std::vector<std::pair<store_outcome, std::string>>& results);

  postgres_settings settings_;
  std::mutex pool_mutex_;
  std::condition_variable pool_freed_;
  std::vector<std::unique_ptr<postgres_connection>> idle_;
  std::size_t open_ = 0; // idle and leased
};

template <class Body> auto postgres_storage::transaction(Body&& body) {
  for (int attempt = 1;; ++attempt) {
    auto db = acquire();
    try {
      db->exec("BEGIN");
      auto result = body(*db);
      if (db->in_transaction())
        db->exec("COMMIT");
      return result;
    } catch (const postgres_retry&) {
      db->rollback();
      if (attempt == max_attempts)
        throw;
    } catch (...) {
      db->rollback();
      throw;
    }
  }
}

} // namespace mek

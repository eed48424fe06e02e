#pragma once

#include "server/storage/sqlite_connection.h"
#include "server/storage/storage.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace mek {

// Storage in one SQLite file. Writes go through a single connection, one at a
// time; reads take a connection of their own from a pool, so WAL lets them run
// alongside a write.
class sqlite_storage : public storage {
public:
  // Opens the file, creating it and its tables when missing and bringing an
  // older file's tables up to date; refuses a file from a newer version.
  explicit sqlite_storage(std::filesystem::path file);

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

protected:
  std::vector<message_record> slice(const conversation_key& conversation, std::int64_t bound,
                                    std::size_t limit, bool older) override;

private:
  // A pooled reading connection, returned to the pool when dropped.
  class reader {
  public:
    reader(sqlite_storage& owner, std::unique_ptr<sqlite_connection> connection);
    ~reader();
    sqlite_connection* operator->() const { return connection_.get(); }

  private:
    sqlite_storage& owner_;
    std::unique_ptr<sqlite_connection> connection_;
  };

  reader read();
  // The account and expiry that `select` (a session's or a device's) reads
  // for the token, while it lasts and its account is enabled.
  std::optional<session_record> live_token(const char* select, const std::string& token_digest,
                                           std::int64_t now);
  void migrate();
  void number_by_conversation();
  bool has_table(const char* name);
  store_outcome store_one(const new_message& message);
  void rollback();

  std::filesystem::path file_;
  std::mutex write_mutex_;
  sqlite_connection writer_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<sqlite_connection>> idle_readers_;
};

} // namespace mek

/*
 * Implements storage on one SQLite file. All writes go through the writer_ connection under
 * write_mutex_, while each read borrows a connection from a pool that read() fills on demand and
 * reader's destructor refills. Construction opens the writer and runs migrate(), which upgrades
 * the file's schema according to its user_version. Writes of more than one statement run inside
 * BEGIN IMMEDIATE, and on any exception they roll back and rethrow. Message ids come from a
 * per-conversation counter row that is bumped inside the same transaction as the insert.
 */
#include "server/storage/sqlite_storage.h"

#include "server/storage/schema.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace mek {

namespace {

// The value migrate() writes to user_version. Any change that the idempotent schema statements
// cannot make needs a higher number and a step in migrate().
constexpr std::int64_t current_version = 4;

std::vector<message_record> collect(sqlite_query& query) {
  std::vector<message_record> rows;
  while (query.next())
    rows.push_back({query.number(0), query.text(1), query.number(2), query.text(3)});
  return rows;
}

} // namespace

sqlite_storage::reader::reader(sqlite_storage& owner, std::unique_ptr<sqlite_connection> connection)
    : owner_(owner), connection_(std::move(connection)) {}

sqlite_storage::reader::~reader() {
  // The connection goes back to the pool for the next read() rather than being closed, so its
  // cached statements are reused.
  std::lock_guard lock(owner_.pool_mutex_);
  owner_.idle_readers_.push_back(std::move(connection_));
}

// writer_ is declared after file_, so file_ is already set when writer_ opens it.
sqlite_storage::sqlite_storage(std::filesystem::path file) : file_(std::move(file)), writer_(file_) {
  migrate();
}

// The schema's version is kept in the file's user_version: 0 for a new file
// or one made before accounts could be disabled, 1 for one whose message ids
// were row ids counted across every conversation, 2 for one without device
// tokens, 3 for one whose client-id index leads with the sender. The
// statements of the schema are idempotent and run at every start; a version
// only marks the
// changes they cannot make themselves. The version is read inside the
// transaction so that two processes starting on one file upgrade it once.
void sqlite_storage::migrate() {
  std::lock_guard lock(write_mutex_);
  // IMMEDIATE takes the write lock before user_version is read, so a second process waits on the
  // busy timeout and then sees the upgraded version instead of repeating the upgrade.
  writer_.execute("BEGIN IMMEDIATE");
  try {
    auto version_query = writer_.query("PRAGMA user_version");
    const std::int64_t version = version_query.next() ? version_query.number(0) : 0;
    // Steps the statement to its end so it is finished before the schema is changed on this
    // connection.
    version_query.run();
    if (version > current_version)
      throw storage_error("the database was made by a newer mek_server (schema version " +
                          std::to_string(version) + "; this program knows up to " +
                          std::to_string(current_version) + ")");
    if (version < 1) {
      auto columns =
          writer_.query("SELECT count(*) FROM pragma_table_info('accounts') WHERE name = 'disabled'");
      const bool made_before_accounts_could_be_disabled =
          columns.next() && columns.number(0) == 0 && has_table("accounts");
      columns.run();
      if (made_before_accounts_could_be_disabled)
        writer_.execute("ALTER TABLE accounts ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0");
    }
    // global_ids holds for versions 0 and 1 with a messages table. sender_first holds only for
    // versions 2 and 3, so at most one applies. For example, a version 3 file renames messages to
    // messages_v3, the schema recreates messages, and the rows are copied back. A version 1 file
    // is renumbered instead, which also builds the new index.
    const bool global_ids = version < 2 && has_table("messages");
    // SQLite cannot change a table's UNIQUE constraint in place: the table
    // is made anew and its rows copied over.
    const bool sender_first = !global_ids && version < 4 && has_table("messages");
    // Renaming first lets the CREATE TABLE IF NOT EXISTS below make the new messages table rather
    // than skip it.
    if (global_ids)
      writer_.execute("ALTER TABLE messages RENAME TO messages_v1");
    if (sender_first)
      writer_.execute("ALTER TABLE messages RENAME TO messages_v3");
    for (const char* statement : schema_statements())
      writer_.execute(statement);
    if (global_ids)
      number_by_conversation();
    if (sender_first) {
      // The old table has the same columns, and a conversations row already exists for each
      // message, so the foreign key holds. ORDER BY rowid keeps the original insertion order.
      writer_.execute("INSERT INTO messages SELECT low, high, id, sender, client_id, recipient, sent, body "
                      "FROM messages_v3 ORDER BY rowid");
      writer_.execute("DROP TABLE messages_v3");
    }
    writer_.execute(("PRAGMA user_version = " + std::to_string(current_version)).c_str());
    writer_.execute("COMMIT");
  } catch (...) {
    rollback();
    throw;
  }
}

// Moves the messages of a version 1 file into the per-conversation table.
// Each keeps its id: row ids grow within every conversation too, so they
// serve as its per-conversation ids, and a page that has seen an old id
// continues from it. Each conversation's last_id becomes its largest id.
void sqlite_storage::number_by_conversation() {
  // Ascending ids make each conversation's upsert end on its largest id. For example, ids 3 and 7
  // between one pair set last_id to 3 and then to 7.
  auto old =
      writer_.query("SELECT id, sender, client_id, recipient, sent, body FROM messages_v1 ORDER BY id");
  while (old.next()) {
    const std::string sender = old.text(1);
    const std::string recipient = old.text(3);
    const auto [low, high] = conversation_key::of(sender, recipient);
    // The conversations row must be written before its message, because messages references it by
    // foreign key.
    writer_
        .query("INSERT INTO conversations (low, high, last_id) VALUES (?1, ?2, ?3) "
               "ON CONFLICT (low, high) DO UPDATE SET last_id = excluded.last_id")
        .bind(low)
        .bind(high)
        .bind(old.number(0))
        .run();
    writer_
        .query("INSERT INTO messages (low, high, id, sender, client_id, recipient, sent, body) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind(low)
        .bind(high)
        .bind(old.number(0))
        .bind(sender)
        .bind(old.text(2))
        .bind(recipient)
        .bind(old.number(4))
        .bind(old.text(5))
        .run();
  }
  old.run();
  // Dropped only after every row has been copied, and inside migrate's transaction, so a failure
  // keeps messages_v1.
  writer_.execute("DROP TABLE messages_v1");
}

bool sqlite_storage::has_table(const char* name) {
  auto query = writer_.query("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  query.bind(std::string_view(name));
  return query.next();
}

sqlite_storage::reader sqlite_storage::read() {
  {
    std::lock_guard lock(pool_mutex_);
    // Opening a connection happens after the lock is released, so other readers are not held up
    // while a file is opened. The pool ends up with as many connections as readers were ever out
    // at once.
    if (!idle_readers_.empty()) {
      auto connection = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return reader(*this, std::move(connection));
    }
  }
  return reader(*this, std::make_unique<sqlite_connection>(file_));
}

bool sqlite_storage::add_account(const std::string& account, const std::string& password_hash) {
  std::lock_guard lock(write_mutex_);
  writer_
      .query("INSERT INTO accounts (number, password_hash) VALUES (?1, ?2) ON CONFLICT (number) DO NOTHING")
      .bind(account)
      .bind(password_hash)
      .run();
  // Under write_mutex_, changes() counts only this insert. A number that already exists makes it
  // 0, since DO NOTHING skips the row.
  return writer_.changes() == 1;
}

std::optional<std::string> sqlite_storage::add_accounts(std::span<const new_account> accounts) {
  std::lock_guard lock(write_mutex_);
  writer_.execute("BEGIN IMMEDIATE");
  try {
    for (const auto& account : accounts) {
      writer_
          .query(
              "INSERT INTO accounts (number, password_hash) VALUES (?1, ?2) ON CONFLICT (number) DO NOTHING")
          .bind(account.number)
          .bind(account.password_hash)
          .run();
      // A number repeated within the batch also conflicts with its own earlier insert. For
      // example, [A, B, A] adds A and B, then rolls both back and returns A.
      if (writer_.changes() != 1) {
        rollback();
        return account.number;
      }
    }
    writer_.execute("COMMIT");
    return std::nullopt;
  } catch (...) {
    rollback();
    throw;
  }
}

std::vector<account_record> sqlite_storage::list_accounts() {
  auto db = read();
  // Sorting by length first puts digit strings in numeric order, so "9" comes before "10".
  auto query = db->query("SELECT number, disabled FROM accounts ORDER BY length(number), number");
  std::vector<account_record> accounts;
  while (query.next())
    accounts.push_back({query.text(0), query.number(1) != 0});
  return accounts;
}

bool sqlite_storage::set_password_hash(const std::string& account, const std::string& password_hash) {
  std::lock_guard lock(write_mutex_);
  writer_.execute("BEGIN IMMEDIATE");
  try {
    writer_.query("UPDATE accounts SET password_hash = ?2 WHERE number = ?1")
        .bind(account)
        .bind(password_hash)
        .run();
    // Read before the DELETEs run, because they would overwrite changes(). The password and the
    // removal of tokens commit together.
    const bool found = writer_.changes() == 1;
    writer_.query("DELETE FROM sessions WHERE account = ?1").bind(account).run();
    writer_.query("DELETE FROM devices WHERE account = ?1").bind(account).run();
    writer_.query("DELETE FROM pages WHERE owner = ?1").bind(account).run();
    writer_.execute("COMMIT");
    return found;
  } catch (...) {
    rollback();
    throw;
  }
}

bool sqlite_storage::set_disabled(const std::string& account, bool disabled) {
  std::lock_guard lock(write_mutex_);
  writer_.query("UPDATE accounts SET disabled = ?2 WHERE number = ?1")
      .bind(account)
      .bind(std::int64_t{disabled ? 1 : 0})
      .run();
  // SQLite counts a matched row even when the value does not change, so disabling an already
  // disabled account still returns true.
  return writer_.changes() == 1;
}

std::optional<std::string> sqlite_storage::password_hash(const std::string& account) {
  auto db = read();
  auto query = db->query("SELECT password_hash FROM accounts WHERE number = ?1 AND disabled = 0");
  query.bind(account);
  if (!query.next())
    return std::nullopt;
  return query.text(0);
}

bool sqlite_storage::account_exists(const std::string& account) {
  auto db = read();
  auto query = db->query("SELECT 1 FROM accounts WHERE number = ?1");
  query.bind(account);
  return query.next();
}

void sqlite_storage::add_session(const std::string& token_digest, const std::string& account,
                                 std::int64_t expires) {
  std::lock_guard lock(write_mutex_);
  // A digest that is already stored breaks the primary key, and the failure surfaces as
  // storage_error.
  writer_.query("INSERT INTO sessions (token_digest, account, expires) VALUES (?1, ?2, ?3)")
      .bind(token_digest)
      .bind(account)
      .bind(expires)
      .run();
}

std::optional<session_record> sqlite_storage::session(const std::string& token_digest, std::int64_t now) {
  return live_token("SELECT account, expires FROM sessions JOIN accounts ON number = account "
                    "WHERE token_digest = ?1 AND expires > ?2 AND disabled = 0",
                    token_digest, now);
}

std::optional<session_record> sqlite_storage::live_token(const char* select, const std::string& token_digest,
                                                         std::int64_t now) {
  auto db = read();
  auto query = db->query(select);
  // expires > now mirrors remove_expired's expires <= now. A token with expires 100 is not live at
  // 100 and is deleted by remove_expired(100).
  query.bind(token_digest).bind(now);
  if (!query.next())
    return std::nullopt;
  return session_record{query.text(0), query.number(1)};
}

void sqlite_storage::keep_device(const std::string& token_digest, const std::string& account,
                                 std::int64_t expires) {
  std::lock_guard lock(write_mutex_);
  // The WHERE on the update means a digest kept for another account is left untouched, without any
  // error.
  writer_
      .query("INSERT INTO devices (token_digest, account, expires) VALUES (?1, ?2, ?3) "
             "ON CONFLICT (token_digest) DO UPDATE SET expires = excluded.expires "
             "WHERE devices.account = excluded.account")
      .bind(token_digest)
      .bind(account)
      .bind(expires)
      .run();
}

std::optional<session_record> sqlite_storage::device(const std::string& token_digest, std::int64_t now) {
  return live_token("SELECT account, expires FROM devices JOIN accounts ON number = account "
                    "WHERE token_digest = ?1 AND expires > ?2 AND disabled = 0",
                    token_digest, now);
}

void sqlite_storage::add_page(const std::string& token_digest, const page_grant& grant,
                              std::int64_t expires) {
  std::lock_guard lock(write_mutex_);
  writer_.query("INSERT INTO pages (token_digest, owner, peer, expires) VALUES (?1, ?2, ?3, ?4)")
      .bind(token_digest)
      .bind(grant.owner)
      .bind(grant.peer)
      .bind(expires)
      .run();
}

std::optional<page_grant> sqlite_storage::page(const std::string& token_digest, std::int64_t now) {
  auto db = read();
  auto query = db->query("SELECT owner, peer, expires FROM pages JOIN accounts ON number = owner "
                         "WHERE token_digest = ?1 AND expires > ?2 AND disabled = 0");
  query.bind(token_digest).bind(now);
  if (!query.next())
    return std::nullopt;
  return page_grant{query.text(0), query.text(1), query.number(2)};
}

store_outcome sqlite_storage::store_one(const new_message& message) {
  // Runs inside store_messages' transaction, so a repeat of a client id earlier in the same batch
  // is found here too.
  auto existing = writer_.query(
      "SELECT id, sender, sent, body, recipient FROM messages WHERE sender = ?1 AND client_id = ?2");
  existing.bind(message.sender).bind(message.client_id);
  if (existing.next()) {
    // A repeat leaves previous at 0. Only created messages report one.
    store_outcome outcome{{existing.number(0), existing.text(1), existing.number(2), existing.text(3)},
                          false};
    outcome.conflicting = conflicts(message, outcome.message.text, existing.text(4));
    return outcome;
  }
  const auto [low, high] = conversation_key::of(message.sender, message.recipient);
  // The first message of a pair inserts last_id 1, and later ones increment it. Because the
  // transaction holds the row, a rollback also undoes the increment. For example, a last_id of 5
  // gives id 6 with previous 5, and a new conversation gives id 1 with previous 0.
  auto counter =
      writer_.query("INSERT INTO conversations (low, high, last_id) VALUES (?1, ?2, 1) "
                    "ON CONFLICT (low, high) DO UPDATE SET last_id = last_id + 1 RETURNING last_id");
  counter.bind(low).bind(high);
  if (!counter.next())
    throw storage_error("a conversation's counter returned no id");
  const std::int64_t id = counter.number(0);
  // Steps to the end so the upsert statement is finished before the message insert runs.
  counter.run();
  writer_
      .query("INSERT INTO messages (low, high, id, sender, client_id, recipient, sent, body) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(low)
      .bind(high)
      .bind(id)
      .bind(message.sender)
      .bind(message.client_id)
      .bind(message.recipient)
      .bind(message.time)
      .bind(message.text)
      .run();
  store_outcome outcome{{id, message.sender, message.time, message.text}, true};
  outcome.previous = id - 1;
  return outcome;
}

void sqlite_storage::rollback() {
  try {
    // Swallowing this error lets the catch blocks rethrow the failure that caused the rollback.
    writer_.execute("ROLLBACK");
  } catch (const storage_error&) {
    // SQLite has already rolled back after some failures (a full disk).
  }
}

std::vector<store_outcome> sqlite_storage::store_messages(std::span<const new_message> messages) {
  std::lock_guard lock(write_mutex_);
  // With synchronous = FULL on the connection, the COMMIT is on disk before the outcomes are
  // returned. A failing message undoes the whole batch.
  writer_.execute("BEGIN IMMEDIATE");
  try {
    std::vector<store_outcome> outcomes;
    outcomes.reserve(messages.size());
    for (const auto& message : messages)
      outcomes.push_back(store_one(message));
    writer_.execute("COMMIT");
    return outcomes;
  } catch (...) {
    rollback();
    throw;
  }
}

std::vector<message_record> sqlite_storage::slice(const conversation_key& conversation, std::int64_t bound,
                                                  std::size_t limit, bool older) {
  const auto& [low, high] = conversation;
  auto db = read();
  // Each branch is a separate literal, so each is cached under its own address. For example, with
  // ids 1 to 10, bound 8 and limit 3, the older query yields 7, 6, 5, reversed to 5, 6, 7, while
  // the newer one yields 9, 10.
  auto query = db->query(older ? "SELECT id, sender, sent, body FROM messages "
                                 "WHERE low = ?1 AND high = ?2 AND id < ?3 ORDER BY id DESC LIMIT ?4"
                               : "SELECT id, sender, sent, body FROM messages "
                                 "WHERE low = ?1 AND high = ?2 AND id > ?3 ORDER BY id ASC LIMIT ?4");
  query.bind(low).bind(high).bind(bound).bind(static_cast<std::int64_t>(limit));
  auto rows = collect(query);
  if (older)
    std::reverse(rows.begin(), rows.end());
  return rows;
}

void sqlite_storage::update_attempts(std::span<const std::string> keys,
                                     const std::function<void(std::span<attempt_count>)>& change) {
  // Keys with no row keep the zeroed default counts.
  std::vector<attempt_count> counts(keys.size());
  std::lock_guard lock(write_mutex_);
  writer_.execute("BEGIN IMMEDIATE");
  try {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto query = writer_.query("SELECT failures, since, blocked_until, expires FROM sign_in_attempts "
                                 "WHERE key = ?1");
      query.bind(keys[i]);
      if (query.next())
        counts[i] = {query.number(0), query.number(1), query.number(2), query.number(3)};
    }
    // Runs with write_mutex_ held and the transaction open, so change must not call this storage's
    // writing methods. If it throws, nothing is stored.
    change(counts);
    for (std::size_t i = 0; i < keys.size(); ++i)
      writer_
          .query("INSERT INTO sign_in_attempts (key, failures, since, blocked_until, expires) "
                 "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (key) DO UPDATE SET failures = excluded.failures, "
                 "since = excluded.since, blocked_until = excluded.blocked_until, expires = excluded.expires")
          .bind(keys[i])
          .bind(counts[i].failures)
          .bind(counts[i].since)
          .bind(counts[i].blocked_until)
          .bind(counts[i].expires)
          .run();
    // Deleting, rather than skipping the insert, also removes a row stored earlier whose count has
    // now been cleared.
    for (const auto& key : keys)
      writer_.query("DELETE FROM sign_in_attempts WHERE key = ?1 AND failures = 0 AND blocked_until = 0")
          .bind(key)
          .run();
    writer_.execute("COMMIT");
  } catch (...) {
    rollback();
    throw;
  }
}

void sqlite_storage::remove_expired(std::int64_t now) {
  std::lock_guard lock(write_mutex_);
  // Each DELETE commits on its own, with no transaction around the four, and the lock keeps other
  // writes from running between them.
  writer_.query("DELETE FROM sessions WHERE expires <= ?1").bind(now).run();
  writer_.query("DELETE FROM devices WHERE expires <= ?1").bind(now).run();
  writer_.query("DELETE FROM pages WHERE expires <= ?1").bind(now).run();
  writer_.query("DELETE FROM sign_in_attempts WHERE expires <= ?1").bind(now).run();
}

} // namespace mek

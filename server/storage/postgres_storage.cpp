/*
 * Implements the storage calls on PostgreSQL through a pool of connections guarded by pool_mutex_.
 * Each call leases a connection from acquire(), which reuses an idle one, opens a new one while
 * fewer than max_connections are open, or otherwise waits. The lease's destructor hands the
 * connection back or drops it. Calls of a single statement run on the lease directly. Calls that
 * must change several rows or tables together go through transaction(), which retries on
 * serialization failures and deadlocks. The constructor first brings the schema to
 * current_version, and listen() hands out a feed that opens its own connection.
 */
#include "server/storage/postgres_storage.h"

#include "server/storage/postgres_feed.h"
#include "server/storage/schema.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace mek {

namespace {

// A stored version above this stops startup with an error; an equal one skips the migration.
constexpr std::int64_t current_version = 4;
// Taken by every instance that brings the schema up to date, so that several
// starting at once do it one after the other. The value only has to differ
// from other advisory locks taken in the same database.
constexpr std::int64_t migration_lock = 0x6d656b5f736368; // "mek_sch"
// Caps open_, which counts idle and leased connections alike; any further caller waits in
// acquire().
constexpr std::size_t max_connections = 16;

} // namespace

postgres_storage::lease::lease(postgres_storage& owner, std::unique_ptr<postgres_connection> connection)
    : owner_(owner), connection_(std::move(connection)) {}

// Runs under the pool lock. A reusable connection goes back to idle_; any other is closed and
// frees its slot in open_. Either way, one waiter in acquire() is woken.
postgres_storage::lease::~lease() {
  std::lock_guard lock(owner_.pool_mutex_);
  if (connection_->reusable()) {
    owner_.idle_.push_back(std::move(connection_));
  } else {
    connection_.reset();
    --owner_.open_;
  }
  owner_.pool_freed_.notify_one();
}

postgres_storage::postgres_storage(const std::string& location)
    : settings_(postgres_settings::parse(location)) {
  migrate();
}

postgres_storage::lease postgres_storage::acquire() {
  std::unique_lock lock(pool_mutex_);
  // One deadline for the whole call, so a wake-up that yields no connection does not restart the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + postgres_connection::answer_timeout;
  for (;;) {
    // The most recently returned connection is taken first. One that check_idle() finds broken
    // gives back its slot, and the next one is tried.
    while (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      connection->check_idle();
      if (!connection->broken())
        return lease(*this, std::move(connection));
      --open_;
    }
    if (open_ < max_connections)
      break;
    // A wake-up whose connection another caller took, or a spurious one, loops; the call fails
    // only past the deadline, with nothing idle and every slot taken.
    if (pool_freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= max_connections)
      throw storage_unavailable("every PostgreSQL connection stayed busy");
  }
  // The slot is reserved under the lock and the connection is opened outside it, so a slow connect
  // does not hold up other callers; a failed connect gives the slot back and wakes a waiter.
  ++open_;
  lock.unlock();
  try {
    return lease(*this, std::make_unique<postgres_connection>(settings_));
  } catch (...) {
    lock.lock();
    --open_;
    pool_freed_.notify_one();
    throw;
  }
}

// The version lives in a one-row table: 2 for a database without device
// tokens, 3 for one whose client-id index leads with the sender, 4 since. Instances starting together take
// turns through an advisory lock held until the transaction ends.
void postgres_storage::migrate() {
  // Everything runs in one transaction, so the advisory lock is released at its commit or
  // rollback, and the next instance to start then reads the version written here.
  transaction([](postgres_connection& db) {
    db.exec("SELECT pg_advisory_xact_lock($1)", {migration_lock});
    db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    const auto found = db.exec("SELECT version FROM schema_version");
    // An empty table means a new database: version 0, so every step runs.
    std::int64_t version = found.rows() > 0 ? found.number(0, 0) : 0;
    if (version > current_version)
      throw storage_error("the database was made by a newer mek_server (schema version " +
                          std::to_string(version) + "; this program knows up to " +
                          std::to_string(current_version) + ")");
    // Returning true commits without changes and releases the lock. The lambda returns a value
    // because transaction() stores the body's result in a variable.
    if (version == current_version)
      return true;
    for (const char* statement : schema_statements())
      db.exec(statement);
    // The index a new table gets from its constraint, under the name
    // PostgreSQL gives it, for a table that had the sender first.
    db.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS messages_client_id_sender_key ON messages (client_id, sender)");
    // The constraint named with the sender first is dropped only after the unique index on
    // (client_id, sender) exists, so the pair stays unique throughout.
    db.exec("ALTER TABLE messages DROP CONSTRAINT IF EXISTS messages_sender_client_id_key");
    // Deleting before inserting leaves the table with exactly one row, whatever it held before.
    db.exec("DELETE FROM schema_version");
    db.exec("INSERT INTO schema_version (version) VALUES ($1)", {current_version});
    return true;
  });
}

bool postgres_storage::add_account(const std::string& account, const std::string& password_hash) {
  auto db = acquire();
  // For a number that is already taken, ON CONFLICT DO NOTHING returns no row, so that case gives
  // false instead of an error.
  return db->exec("INSERT INTO accounts (number, password_hash) VALUES ($1, $2) ON CONFLICT (number) DO "
                  "NOTHING RETURNING 1",
                  {account, password_hash})
             .rows() == 1;
}

std::optional<std::string> postgres_storage::add_accounts(std::span<const new_account> accounts) {
  if (accounts.empty())
    return std::nullopt;
  std::vector<std::string> numbers, hashes;
  for (const auto& account : accounts) {
    numbers.push_back(account.number);
    hashes.push_back(account.password_hash);
  }
  // Returns the first number that is repeated in the batch or already present, and then adds none
  // of them; std::nullopt when every number was added.
  return transaction([&](postgres_connection& db) -> std::optional<std::string> {
    const auto inserted =
        db.exec("INSERT INTO accounts (number, password_hash) SELECT * FROM unnest($1::text[], $2::text[]) "
                "ON CONFLICT (number) DO NOTHING RETURNING number",
                {text_array(numbers), text_array(hashes)});
    std::set<std::string> added;
    for (int row = 0; row < inserted.rows(); ++row)
      added.insert(inserted.text(row, 0));
    std::set<std::string> seen;
    for (const auto& number : numbers)
      if (!seen.insert(number).second || !added.contains(number)) {
        // The explicit ROLLBACK undoes the rows just inserted and ends the transaction, so
        // transaction() finds none open and skips COMMIT.
        db.exec("ROLLBACK");
        return number;
      }
    return std::nullopt;
  });
}

std::vector<account_record> postgres_storage::list_accounts() {
  auto db = acquire();
  const auto rows =
      db->exec("SELECT number, disabled FROM accounts ORDER BY length(number), number COLLATE \"C\"");
  std::vector<account_record> accounts;
  for (int row = 0; row < rows.rows(); ++row)
    accounts.push_back({rows.text(row, 0), rows.number(row, 1) != 0});
  return accounts;
}

bool postgres_storage::set_password_hash(const std::string& account, const std::string& password_hash) {
  return transaction([&](postgres_connection& db) {
    const bool found = db.exec("UPDATE accounts SET password_hash = $2 WHERE number = $1 RETURNING 1",
                               {account, password_hash})
                           .rows() == 1;
    // The account's sessions, devices and pages are deleted even when no account matched; all four
    // statements commit together.
    db.exec("DELETE FROM sessions WHERE account = $1", {account});
    db.exec("DELETE FROM devices WHERE account = $1", {account});
    db.exec("DELETE FROM pages WHERE owner = $1", {account});
    return found;
  });
}

bool postgres_storage::set_disabled(const std::string& account, bool disabled) {
  auto db = acquire();
  // disabled is stored as 0 or 1; no returned row means no such account.
  return db->exec("UPDATE accounts SET disabled = $2 WHERE number = $1 RETURNING 1",
                  {account, std::int64_t{disabled ? 1 : 0}})
             .rows() == 1;
}

std::optional<std::string> postgres_storage::password_hash(const std::string& account) {
  auto db = acquire();
  // A disabled account reads as missing here, while account_exists() still finds it.
  const auto rows =
      db->exec("SELECT password_hash FROM accounts WHERE number = $1 AND disabled = 0", {account});
  if (rows.rows() == 0)
    return std::nullopt;
  return rows.text(0, 0);
}

bool postgres_storage::account_exists(const std::string& account) {
  auto db = acquire();
  return db->exec("SELECT 1 FROM accounts WHERE number = $1", {account}).rows() == 1;
}

void postgres_storage::add_session(const std::string& token_digest, const std::string& account,
                                   std::int64_t expires) {
  auto db = acquire();
  db->exec("INSERT INTO sessions (token_digest, account, expires) VALUES ($1, $2, $3)",
           {token_digest, account, expires});
}

std::optional<session_record> postgres_storage::session(const std::string& token_digest, std::int64_t now) {
  // Only an expiry strictly later than now counts, so an expiry equal to now is already over,
  // matching the <= used in remove_expired().
  return live_token("SELECT account, expires FROM sessions JOIN accounts ON number = account "
                    "WHERE token_digest = $1 AND expires > $2 AND disabled = 0",
                    token_digest, now);
}

std::optional<session_record>
postgres_storage::live_token(const char* select, const std::string& token_digest, std::int64_t now) {
  auto db = acquire();
  // The select gets the token as $1 and now as $2, and must return the account and then the
  // expiry.
  const auto rows = db->exec(select, {token_digest, now});
  if (rows.rows() == 0)
    return std::nullopt;
  return session_record{rows.text(0, 0), rows.number(0, 1)};
}

void postgres_storage::keep_device(const std::string& token_digest, const std::string& account,
                                   std::int64_t expires) {
  auto db = acquire();
  // The WHERE leaves a token held by another account untouched: its expiry is not moved and no
  // error is raised.
  db->exec("INSERT INTO devices (token_digest, account, expires) VALUES ($1, $2, $3) "
           "ON CONFLICT (token_digest) DO UPDATE SET expires = excluded.expires "
           "WHERE devices.account = excluded.account",
           {token_digest, account, expires});
}

std::optional<session_record> postgres_storage::device(const std::string& token_digest, std::int64_t now) {
  return live_token("SELECT account, expires FROM devices JOIN accounts ON number = account "
                    "WHERE token_digest = $1 AND expires > $2 AND disabled = 0",
                    token_digest, now);
}

void postgres_storage::add_page(const std::string& token_digest, const page_grant& grant,
                                std::int64_t expires) {
  auto db = acquire();
  db->exec("INSERT INTO pages (token_digest, owner, peer, expires) VALUES ($1, $2, $3, $4)",
           {token_digest, grant.owner, grant.peer, expires});
}

std::optional<page_grant> postgres_storage::page(const std::string& token_digest, std::int64_t now) {
  auto db = acquire();
  // Like a session, a page reads as missing once it expires or its owner's account is disabled.
  const auto rows = db->exec("SELECT owner, peer, expires FROM pages JOIN accounts ON number = owner "
                             "WHERE token_digest = $1 AND expires > $2 AND disabled = 0",
                             {token_digest, now});
  if (rows.rows() == 0)
    return std::nullopt;
  return page_grant{rows.text(0, 0), rows.text(0, 1), rows.number(0, 2)};
}

// Missing rows are made first and every row is then locked in key order, so
// that instances counting the same keys wait for each other and never
// deadlock. `change` runs again when the transaction has to.
void postgres_storage::update_attempts(std::span<const std::string> keys,
                                       const std::function<void(std::span<attempt_count>)>& change) {
  std::vector<attempt_count> counts(keys.size());
  // With no keys, change still runs on an empty span, and the database is not touched.
  if (keys.empty()) {
    change(counts);
    return;
  }
  // Sorted, with duplicates removed, for the key array that all three statements take.
  std::vector<std::string> distinct(keys.begin(), keys.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const std::string key_array = text_array(distinct);
  transaction([&](postgres_connection& db) {
    // Zeroed rows are made for keys not counted yet, so the FOR UPDATE below can lock every key,
    // new ones included.
    db.exec(
        "INSERT INTO sign_in_attempts (key, failures, since, blocked_until, expires) "
        "SELECT k, 0, 0, 0, 0 FROM unnest($1::text[]) AS k ORDER BY k COLLATE \"C\" ON CONFLICT DO NOTHING",
        {key_array});
    const auto rows = db.exec("SELECT key, failures, since, blocked_until, expires FROM sign_in_attempts "
                              "WHERE key = ANY($1::text[]) ORDER BY key COLLATE \"C\" FOR UPDATE",
                              {key_array});
    std::map<std::string, attempt_count> read;
    for (int row = 0; row < rows.rows(); ++row)
      read[rows.text(row, 0)] = {rows.number(row, 1), rows.number(row, 2), rows.number(row, 3),
                                 rows.number(row, 4)};
    // Every key has a row after the insert, so read holds them all; counts follows the caller's
    // order, with duplicates repeated.
    for (std::size_t i = 0; i < keys.size(); ++i)
      counts[i] = read[keys[i]];
    // On a retried transaction, change runs again on counts read afresh.
    change(counts);
    // A key given twice keeps its last count, as when written one by one.
    std::map<std::string, attempt_count> written;
    for (std::size_t i = 0; i < keys.size(); ++i)
      written[keys[i]] = counts[i];
    std::vector<std::string> names;
    std::vector<std::int64_t> failures, since, blocked_until, expires;
    for (const auto& [name, count] : written) {
      names.push_back(name);
      failures.push_back(count.failures);
      since.push_back(count.since);
      blocked_until.push_back(count.blocked_until);
      expires.push_back(count.expires);
    }
    db.exec("UPDATE sign_in_attempts a SET failures = t.f, since = t.s, blocked_until = t.b, expires = t.e "
            "FROM unnest($1::text[], $2::bigint[], $3::bigint[], $4::bigint[], $5::bigint[]) "
            "AS t(k, f, s, b, e) WHERE a.key = t.k",
            {text_array(names), number_array(failures), number_array(since), number_array(blocked_until),
             number_array(expires)});
    // Rows back at zero failures and no block are removed, including those made above only to take
    // the lock.
    db.exec("DELETE FROM sign_in_attempts WHERE key = ANY($1::text[]) AND failures = 0 AND blocked_until = 0",
            {key_array});
    return true;
  });
}

// Not wrapped in transaction(), so each deletion stands on its own, and a failure leaves the
// earlier ones in place.
void postgres_storage::remove_expired(std::int64_t now) {
  auto db = acquire();
  db->exec("DELETE FROM sessions WHERE expires <= $1", {now});
  db->exec("DELETE FROM devices WHERE expires <= $1", {now});
  db->exec("DELETE FROM pages WHERE expires <= $1", {now});
  db->exec("DELETE FROM sign_in_attempts WHERE expires <= $1", {now});
}

std::unique_ptr<message_feed> postgres_storage::listen(message_feed::changed_callback changed,
                                                       message_feed::resync_callback resync) {
  // The feed gets settings_ and connects by itself, outside the pool, so it holds no pooled slot
  // while it listens.
  return std::make_unique<postgres_feed>(settings_, std::move(changed), std::move(resync));
}

} // namespace mek

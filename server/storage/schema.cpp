#include "server/storage/schema.h"

namespace mek {

namespace {

// A message's id numbers the messages of its conversation (low, high): the
// conversation's last_id + 1, taken as that row is written, so that ids
// neither repeat nor skip. Client ids begin with the time they were made, so
// with them first in their index new entries go to its end rather than to a
// page of each sender's.
constexpr const char* const statements[] = {
    R"sql(CREATE TABLE IF NOT EXISTS accounts (
  number VARCHAR(20) PRIMARY KEY,
  password_hash TEXT NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS sessions (
  token_digest CHAR(64) PRIMARY KEY,
  account VARCHAR(20) NOT NULL REFERENCES accounts(number),
  expires BIGINT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS devices (
  token_digest CHAR(64) PRIMARY KEY,
  account VARCHAR(20) NOT NULL REFERENCES accounts(number),
  expires BIGINT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS pages (
  token_digest CHAR(64) PRIMARY KEY,
  owner VARCHAR(20) NOT NULL REFERENCES accounts(number),
  peer VARCHAR(20) NOT NULL,
  expires BIGINT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS conversations (
  low VARCHAR(20) NOT NULL,
  high VARCHAR(20) NOT NULL,
  last_id BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (low, high)
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS messages (
  low VARCHAR(20) NOT NULL,
  high VARCHAR(20) NOT NULL,
  id BIGINT NOT NULL,
  sender VARCHAR(20) NOT NULL REFERENCES accounts(number),
  client_id CHAR(32) NOT NULL,
  recipient VARCHAR(20) NOT NULL REFERENCES accounts(number),
  sent BIGINT NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY (low, high, id),
  UNIQUE (client_id, sender),
  FOREIGN KEY (low, high) REFERENCES conversations (low, high)
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS sign_in_attempts (
  key TEXT PRIMARY KEY,
  failures BIGINT NOT NULL,
  since BIGINT NOT NULL,
  blocked_until BIGINT NOT NULL,
  expires BIGINT NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS sessions_by_expiry ON sessions (expires)",
    "CREATE INDEX IF NOT EXISTS devices_by_expiry ON devices (expires)",
    "CREATE INDEX IF NOT EXISTS devices_by_account ON devices (account)",
    "CREATE INDEX IF NOT EXISTS pages_by_expiry ON pages (expires)",
    "CREATE INDEX IF NOT EXISTS sign_in_attempts_by_expiry ON sign_in_attempts (expires)",
};

} // namespace

std::span<const char* const> schema_statements() {
  return statements;
}

} // namespace mek

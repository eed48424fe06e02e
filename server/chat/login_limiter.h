#pragma once

#include "server/storage/storage.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace mek {

struct login_limits {
  // Per account and address: this many failures are free; after that each
  // failure makes the pair wait before its next attempt, twice as long as the
  // time before, from `first_delay` up to `longest_delay`.
  int free_failures = 3;
  std::chrono::seconds first_delay{1};
  std::chrono::seconds longest_delay = std::chrono::minutes(15);
  // A pair's failures are forgotten after this long without one.
  std::chrono::seconds pair_memory = std::chrono::hours(24);
  // Per address, across all accounts: failures in a fixed window.
  int per_address = 100;
  std::chrono::seconds address_window = std::chrono::minutes(15);
  // Per account, across all addresses: high enough that one address within
  // its own budget cannot reach it, so it only slows guessing spread over
  // many addresses. Spent, it paces the account's attempts at this many a
  // window rather than shutting the account until the window ends, so that
  // its owner on a new device waits seconds, not an hour.
  int per_account = 1000;
  std::chrono::seconds account_window = std::chrono::hours(1);
};

// Limits failed sign-ins per (account, address) pair, per address and per
// account, or, for a sign-in from a device the account has signed in on
// before, per device alone, so that strangers' guesses never keep an owner
// out of their own device. Counts are kept in storage so that every instance sharing the
// database sees them. An attempt is charged when it starts, in the same
// transaction that checks it, so parallel guesses cannot slip past a limit
// while their passwords are checked; a success gives its charge back.
class login_limiter {
public:
  login_limiter(storage& store, login_limits limits);

  // Charges the attempt and returns nothing, or refuses it, charging nothing,
  // and says how long to wait. `account` is empty when the name is no account
  // number: only the address is charged then. `now` is in seconds since
  // 1970. A storage failure propagates: no attempt passes unchecked.
  std::optional<std::chrono::seconds> admit(const std::string& account, const std::string& address,
                                            std::int64_t now);
  // The attempt admitted at `now` succeeded: the pair starts afresh and the
  // address and account get its charge back.
  void succeeded(const std::string& account, const std::string& address, std::int64_t now);

  // The same for a sign-in from the device whose token has `device_digest`,
  // counted under the device alone as a pair is counted.
  std::optional<std::chrono::seconds> admit_device(const std::string& device_digest, std::int64_t now);
  void device_succeeded(const std::string& device_digest);

private:
  storage& store_;
  const login_limits limits_;
};

} // namespace mek

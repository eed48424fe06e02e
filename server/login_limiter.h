#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace mek {

struct login_limits {
  int per_account = 5;  // failed sign-ins per account per window
  int per_address = 20; // failed sign-ins per client address per window
  std::chrono::seconds window{60};
};

// Counts failed sign-ins per account and per client address in fixed windows.
// An attempt is counted when it starts and taken back when it succeeds, so
// parallel guesses cannot slip past the limit while their checks run.
class login_limiter {
public:
  using time_point = std::chrono::system_clock::time_point;

  explicit login_limiter(login_limits limits);

  // Counts the attempt and returns nothing, or refuses it and says how long
  // to wait. `account` may be empty when the name is no account number, so
  // only the address is counted.
  std::optional<std::chrono::seconds> admit(const std::string& account, const std::string& address,
                                            time_point now);
  // The attempt succeeded: the account starts afresh and the address is not
  // charged for it.
  void succeeded(const std::string& account, const std::string& address);

private:
  struct counter {
    int count = 0;
    time_point window_start{};
  };
  using counters = std::unordered_map<std::string, counter>;

  counter& current(counters& table, const std::string& key, time_point now);
  std::optional<std::chrono::seconds> wait_left(const counter& c, int limit, time_point now) const;
  void forget_old(counters& table, time_point now);

  const login_limits limits_;
  std::mutex mutex_;
  counters accounts_;
  counters addresses_;
};

} // namespace mek

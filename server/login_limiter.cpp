#include "login_limiter.h"

#include <algorithm>

namespace mek {

namespace {

// Beyond this many remembered keys, expired windows are swept away, so a
// flood of made-up names cannot grow the tables without end.
constexpr std::size_t sweep_threshold = 10000;

} // namespace

login_limiter::login_limiter(login_limits limits) : limits_(limits) {}

login_limiter::counter& login_limiter::current(counters& table, const std::string& key, time_point now) {
  if (table.size() >= sweep_threshold)
    forget_old(table, now);
  counter& c = table[key];
  if (c.count == 0 || now - c.window_start >= limits_.window)
    c = {0, now};
  return c;
}

std::optional<std::chrono::seconds> login_limiter::wait_left(const counter& c, int limit,
                                                             time_point now) const {
  if (c.count < limit)
    return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::seconds>(c.window_start + limits_.window - now);
  return std::max(left, std::chrono::seconds(1));
}

void login_limiter::forget_old(counters& table, time_point now) {
  std::erase_if(table, [&](const auto& entry) { return now - entry.second.window_start >= limits_.window; });
}

std::optional<std::chrono::seconds> login_limiter::admit(const std::string& account,
                                                         const std::string& address, time_point now) {
  std::lock_guard lock(mutex_);
  counter& by_address = current(addresses_, address, now);
  counter* by_account = account.empty() ? nullptr : &current(accounts_, account, now);
  auto wait = wait_left(by_address, limits_.per_address, now);
  if (by_account) {
    const auto account_wait = wait_left(*by_account, limits_.per_account, now);
    if (account_wait && (!wait || *account_wait > *wait))
      wait = account_wait;
  }
  if (wait)
    return wait;
  ++by_address.count;
  if (by_account)
    ++by_account->count;
  return std::nullopt;
}

void login_limiter::succeeded(const std::string& account, const std::string& address) {
  std::lock_guard lock(mutex_);
  accounts_.erase(account);
  if (auto it = addresses_.find(address); it != addresses_.end() && it->second.count > 0)
    --it->second.count;
}

} // namespace mek

#include "server/chat/login_limiter.h"

#include <algorithm>
#include <vector>

namespace mek {

namespace {

// The address comes first: a name that is no account number has no other.
enum key_index : std::size_t { address_key, pair_key, account_key };

std::vector<std::string> keys_for(const std::string& account, const std::string& address) {
  if (account.empty())
    return {"address:" + address};
  return {"address:" + address, "pair:" + account + " " + address, "account:" + account};
}

// The count under a fixed window of `window` seconds, starting a new window
// when the last one is over.
attempt_count& current_window(attempt_count& count, std::int64_t window, std::int64_t now) {
  if (count.expires <= now)
    count = {0, now, 0, now + window};
  return count;
}

// The account's count is a pace (the generic cell rate algorithm): each
// attempt moves a theoretical arrival time, kept in milliseconds in
// `blocked_until`, one interval of window / per_account later; an attempt is
// refused while that time lies more than the window less one interval ahead.
// So a quiet account takes per_account attempts at once, and a spent one one
// attempt an interval, never a wait of the whole window.
struct account_pace {
  std::int64_t interval_ms;
  std::int64_t tolerance_ms;

  explicit account_pace(const login_limits& limits)
      : interval_ms(std::max<std::int64_t>(1, limits.account_window.count() * 1000 /
                                                  std::max(1, limits.per_account))),
        tolerance_ms(std::max<std::int64_t>(0, limits.account_window.count() * 1000 - interval_ms)) {}

  // Seconds to wait before the account takes an attempt, 0 when it takes
  // one now.
  std::int64_t wait(const attempt_count& count, std::int64_t now) const {
    const std::int64_t ahead = std::max(count.blocked_until, now * 1000) - now * 1000;
    return ahead > tolerance_ms ? (ahead - tolerance_ms + 999) / 1000 : 0;
  }
  void charge(attempt_count& count, std::int64_t now) const {
    count.blocked_until = std::max(count.blocked_until, now * 1000) + interval_ms;
    count.expires = count.blocked_until / 1000 + 1;
  }
  void give_back(attempt_count& count, std::int64_t now) const {
    count.blocked_until -= interval_ms;
    if (count.blocked_until <= now * 1000)
      count = {};
  }
};

// A pair's wait before its next attempt; charge_pair charges one: after the
// free failures each one doubles the wait.
std::int64_t pair_wait(attempt_count& pair, std::int64_t now) {
  if (pair.expires <= now)
    pair = {};
  return pair.blocked_until > now ? pair.blocked_until - now : 0;
}

// The wait a pair serves after its `beyond`th failure past the free ones.
std::int64_t pair_delay(const login_limits& limits, std::int64_t beyond) {
  const std::int64_t longest = limits.longest_delay.count();
  std::int64_t delay = limits.first_delay.count();
  for (std::int64_t i = 1; i < beyond && delay > 0 && delay < longest; ++i)
    delay *= 2;
  return std::min(delay, longest);
}

void charge_pair(const login_limits& limits, attempt_count& pair, std::int64_t now) {
  ++pair.failures;
  const std::int64_t beyond = pair.failures - limits.free_failures;
  if (beyond > 0)
    pair.blocked_until = now + pair_delay(limits, beyond);
  pair.expires = std::max(now + limits.pair_memory.count(), pair.blocked_until);
}

} // namespace

login_limiter::login_limiter(storage& store, login_limits limits) : store_(store), limits_(limits) {}

std::optional<std::chrono::seconds> login_limiter::admit(const std::string& account,
                                                         const std::string& address, std::int64_t now) {
  const auto keys = keys_for(account, address);
  const account_pace pace(limits_);
  std::int64_t wait = 0;
  store_.update_attempts(keys, [&](std::span<attempt_count> counts) {
    attempt_count& by_address = current_window(counts[address_key], limits_.address_window.count(), now);
    wait = by_address.failures >= limits_.per_address ? by_address.expires - now : 0;
    if (counts.size() > 1)
      wait = std::max({wait, pair_wait(counts[pair_key], now), pace.wait(counts[account_key], now)});
    if (wait > 0)
      return;

    ++by_address.failures;
    if (counts.size() > 1) {
      pace.charge(counts[account_key], now);
      charge_pair(limits_, counts[pair_key], now);
    }
  });
  if (wait > 0)
    return std::chrono::seconds(wait);
  return std::nullopt;
}

void login_limiter::succeeded(const std::string& account, const std::string& address, std::int64_t now) {
  const auto keys = keys_for(account, address);
  const account_pace pace(limits_);
  store_.update_attempts(keys, [&](std::span<attempt_count> counts) {
    // Only the window the attempt was charged to gives the charge back.
    const auto give_back = [&](attempt_count& count) {
      if (count.failures > 0 && count.since <= now && now < count.expires)
        --count.failures;
    };
    give_back(counts[address_key]);
    if (counts.size() == 1)
      return;
    counts[pair_key] = {};
    pace.give_back(counts[account_key], now);
  });
}

std::optional<std::chrono::seconds> login_limiter::admit_device(const std::string& device_digest,
                                                                std::int64_t now) {
  const std::string key = "device:" + device_digest;
  std::int64_t wait = 0;
  store_.update_attempts(std::span(&key, 1), [&](std::span<attempt_count> counts) {
    wait = pair_wait(counts[0], now);
    if (wait == 0)
      charge_pair(limits_, counts[0], now);
  });
  if (wait > 0)
    return std::chrono::seconds(wait);
  return std::nullopt;
}

void login_limiter::device_succeeded(const std::string& device_digest) {
  const std::string key = "device:" + device_digest;
  store_.update_attempts(std::span(&key, 1), [](std::span<attempt_count> counts) { counts[0] = {}; });
}

} // namespace mek

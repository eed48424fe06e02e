/*
 * Decides whether a sign-in attempt may go ahead, using failure counts kept in storage. It always
 * counts by client address, and when an account is given it also counts by account and by the
 * account-address pair. admit() charges the attempt before any password check and refuses it while
 * a count is at its limit; succeeded() gives the charge back. Address and account counts use fixed
 * windows, while the pair earns a doubling block once past its free failures.
 */
#include "login_limiter.h"

#include <algorithm>
#include <vector>

namespace mek {

namespace {

enum key_index : std::size_t { pair_key, address_key, account_key };

// Key order must match key_index, since both storage callbacks find each count by that index.
std::vector<std::string> keys_for(const std::string& account, const std::string& address) {
  if (account.empty())
    return {"address:" + address};
  return {"pair:" + account + " " + address, "address:" + address, "account:" + account};
}

// The count under a fixed window of `window` seconds, starting a new window
// when the last one is over.
attempt_count& current_window(attempt_count& count, std::int64_t window, std::int64_t now) {
  if (count.expires <= now)
    count = {0, now, 0, now + window};
  return count;
}

// The wait a pair serves after its `beyond`th failure past the free ones.
std::int64_t pair_delay(const login_limits& limits, std::int64_t beyond) {
  const std::int64_t longest = limits.longest_delay.count();
  std::int64_t delay = limits.first_delay.count();
  // Doubles first_delay beyond - 1 times, stopping once it reaches the cap so it cannot overflow:
  // with 1 s and 60 s, beyond 4 gives 8 s, while beyond 7 reaches 64 and is cut to 60.
  for (std::int64_t i = 1; i < beyond && delay > 0 && delay < longest; ++i)
    delay *= 2;
  return std::min(delay, longest);
}

} // namespace

login_limiter::login_limiter(storage& store, login_limits limits) : store_(store), limits_(limits) {}

std::optional<std::chrono::seconds> login_limiter::admit(const std::string& account,
                                                         const std::string& address, std::int64_t now) {
  const auto keys = keys_for(account, address);
  std::int64_t wait = 0;
  store_.update_attempts(keys, [&](std::span<attempt_count> counts) {
    wait = 0; // storage may run this again when its transaction is retried
    attempt_count* pair = nullptr;
    attempt_count* by_account = nullptr;
    attempt_count* by_address = &counts[0];
    if (counts.size() > 1) {
      pair = &counts[pair_key];
      by_address = &counts[address_key];
      by_account = &counts[account_key];
    }

    // Several limits may refuse at once; the longest remaining wait is the one returned.
    const auto refuse_at = [&](std::int64_t until) { wait = std::max(wait, until - now); };
    if (pair) {
      if (pair->expires <= now)
        *pair = {};
      if (pair->blocked_until > now)
        refuse_at(pair->blocked_until);
    }
    current_window(*by_address, limits_.address_window.count(), now);
    if (by_address->failures >= limits_.per_address)
      refuse_at(by_address->expires);
    if (by_account) {
      current_window(*by_account, limits_.account_window.count(), now);
      if (by_account->failures >= limits_.per_account)
        refuse_at(by_account->expires);
    }
    // A refused attempt is charged to nothing, so retrying while refused does not lengthen the
    // wait.
    if (wait > 0)
      return;

    ++by_address->failures;
    if (by_account)
      ++by_account->failures;
    if (pair) {
      ++pair->failures;
      const std::int64_t beyond = pair->failures - limits_.free_failures;
      if (beyond > 0)
        pair->blocked_until = now + pair_delay(limits_, beyond);
      // The pair is remembered at least pair_memory seconds and is never forgotten before its
      // block ends.
      pair->expires = std::max(now + limits_.pair_memory.count(), pair->blocked_until);
    }
  });
  if (wait > 0)
    return std::chrono::seconds(wait);
  return std::nullopt;
}

void login_limiter::succeeded(const std::string& account, const std::string& address, std::int64_t now) {
  const auto keys = keys_for(account, address);
  store_.update_attempts(keys, [&](std::span<attempt_count> counts) {
    // Only the window the attempt was charged to gives the charge back.
    const auto give_back = [&](attempt_count& count) {
      // A window replaced since the charge has a later since, so its count is left alone.
      if (count.failures > 0 && count.since <= now && now < count.expires)
        --count.failures;
    };
    if (counts.size() == 1)
      return give_back(counts[0]);
    counts[pair_key] = {};
    give_back(counts[address_key]);
    give_back(counts[account_key]);
  });
}

} // namespace mek

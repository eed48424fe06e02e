#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace mek {

// How many conversation pages each account may open: a burst, then one more
// every few seconds, as a person opens conversations. Each page is a stored
// row, so this is what bounds the rows one account can make. Kept in memory
// by each instance; thread-safe.
class page_quota {
public:
  page_quota(int burst, std::int64_t seconds_per_page) : burst_(burst), seconds_per_page_(seconds_per_page) {}

  // Takes a page for `account` at `now` (seconds); false when it has none
  // left, with the seconds until it has one in `retry_after`.
  bool take(const std::string& account, std::int64_t now, std::int64_t& retry_after);

private:
  const int burst_;
  const std::int64_t seconds_per_page_;
  std::mutex mutex_;
  // When each account's quota is full again; an account not here has it full.
  std::unordered_map<std::string, std::int64_t> full_at_;
};

} // namespace mek

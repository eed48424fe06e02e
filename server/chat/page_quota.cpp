#include "server/chat/page_quota.h"

#include <algorithm>
#include <iterator>

namespace mek {

// The quota is kept as the time it is full again: each page taken moves that
// time on by one page's worth, and it may lie at most a whole burst ahead.
bool page_quota::take(const std::string& account, std::int64_t now, std::int64_t& retry_after) {
  std::lock_guard lock(mutex_);
  const auto found = full_at_.find(account);
  const std::int64_t full_at = std::max(now, found == full_at_.end() ? now : found->second);
  const std::int64_t next = full_at + seconds_per_page_;
  if (next - now > burst_ * seconds_per_page_) {
    retry_after = next - now - burst_ * seconds_per_page_;
    return false;
  }
  full_at_[account] = next;
  // Accounts whose quota is full again are forgotten now and then, so that
  // the map holds only those that opened pages lately.
  if (full_at_.size() > 4096 && full_at_.size() % 1024 == 0)
    std::erase_if(full_at_, [now](const auto& entry) { return entry.second <= now; });
  return true;
}

} // namespace mek

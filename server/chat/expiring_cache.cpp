/*
 * Looks keys up under a shared lock and inserts under an exclusive one. An entry whose expiry is
 * at or before `now` reads as absent, and a full map makes room during put.
 */
#include "server/chat/expiring_cache.h"

#include <mutex>

namespace mek {

std::optional<std::string> expiring_cache::find(const std::string& key, std::int64_t now) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires <= now)
    return std::nullopt;
  return it->second.value;
}

void expiring_cache::put(const std::string& key, std::string value, std::int64_t expires, std::int64_t now) {
  std::unique_lock lock(mutex_);
  if (entries_.size() >= capacity_) {
    // The expiry test matches find's: an entry expiring exactly at `now` is missed there and swept
    // here.
    std::erase_if(entries_, [now](const auto& item) { return item.second.expires <= now; });
    if (entries_.size() >= capacity_)
      entries_.clear();
  }
  entries_[key] = {std::move(value), expires};
}

} // namespace mek

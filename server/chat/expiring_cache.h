#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace mek {

// A bounded, thread-safe map whose entries stop counting at their expiry.
// It holds facts that never change before they expire (a session's account,
// an account's existence), so that most requests need no database read.
class expiring_cache {
public:
  explicit expiring_cache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<std::string> find(const std::string& key, std::int64_t now) const;
  // When full, expired entries go first; if that is not enough, all of them.
  void put(const std::string& key, std::string value, std::int64_t expires, std::int64_t now);

private:
  struct entry {
    std::string value;
    std::int64_t expires;
  };

  const std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, entry> entries_;
};

} // namespace mek

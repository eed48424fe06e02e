#pragma once

// The accounts, sessions and conversation pages of the cluster benchmark,
// written through the service's own storage into the cluster's PostgreSQL
// before any load, and the count of what was stored against what the
// service acknowledged.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mek {
class storage;
}

namespace bench {

// Page i belongs to owner i % accounts and shows the conversation with the
// owner's (1 + i / accounts)-th next account: with pages <= 5 * accounts every
// page is a different conversation.
struct cluster_layout {
  std::size_t accounts = 0;
  std::vector<std::string> session_tokens; // by account
  std::vector<std::string> page_tokens;    // by page

  static std::string account(std::size_t index) { return std::to_string(100000 + index); }
  std::size_t owner(std::size_t page) const { return page % accounts; }
  std::size_t peer(std::size_t page) const { return (owner(page) + 1 + page / accounts) % accounts; }
};

// Adds `accounts` accounts, a session for each of the first `sessions` and
// `pages` pages, on several connections at once.
cluster_layout fill_database(const std::string& url, std::size_t accounts, std::size_t sessions,
                             std::size_t pages);

// The messages the service acknowledged, by conversation, each known by the
// number at the start of its text.
class message_ledger {
public:
  // Every conversation sent to is read back, acknowledged or not.
  void sent(const std::string& a, const std::string& b);
  void acknowledged(const std::string& a, const std::string& b, std::uint64_t number);
  std::size_t size() const { return count_; }

  struct check {
    std::size_t conversations = 0;
    std::size_t acknowledged = 0;
    std::size_t stored = 0;
    std::size_t lost = 0;           // acknowledged, not stored
    std::size_t doubled = 0;        // stored more than once
    std::size_t unacknowledged = 0; // stored though the sender saw a failure
  };
  // Reads every conversation back from the database.
  check compare(const std::string& url) const;

private:
  std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> conversations_;
  std::size_t count_ = 0;
};

} // namespace bench

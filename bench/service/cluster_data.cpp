/*
 * Seeds the benchmark database and later checks what it holds. fill_database adds all accounts in
 * one call, then spreads the session and page inserts over eight threads, each with its own
 * storage connection and taking every eighth item. Only token digests go to storage; the plain
 * tokens stay in the returned layout for the load to use. message_ledger keeps the acknowledged
 * message numbers for each unordered pair of accounts, and compare reads each pair's conversation
 * back and sorts what it finds against that record.
 */
#include "bench/service/cluster_data.h"

#include "server/chat/password.h"
#include "server/chat/token.h"
#include "server/storage/open_storage.h"
#include "server/storage/storage.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace bench {

namespace {

// Each write is its own durable transaction: several connections at once let
// PostgreSQL commit them together.
constexpr std::size_t writers = 8;

std::int64_t a_day_from_now() {
  using namespace std::chrono;
  // Seconds since the epoch plus 86,400: the expiry given to every session and page.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 24 * 3600;
}

std::pair<std::string, std::string> ordered(const std::string& a, const std::string& b) {
  // One order for either direction, so a to b and b to a share one ledger key.
  return a < b ? std::pair(a, b) : std::pair(b, a);
}

// The number in a text "m<number> ...".
bool text_number(const std::string& text, std::uint64_t& number) {
  if (text.size() < 2 || text[0] != 'm')
    return false;
  // Example: "m42 hi" gives 42 and true; "m" or "mx" gives false, since no digit follows the m.
  number = 0;
  std::size_t at = 1;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
  return at > 1;
}

} // namespace

cluster_layout fill_database(const std::string& url, std::size_t accounts, std::size_t sessions,
                             std::size_t pages) {
  cluster_layout layout;
  layout.accounts = accounts;
  // Nobody signs in with a password: the senders use sessions made here.
  const std::string hash = mek::hash_password(mek::random_hex(8), mek::password_cost::cheapest());
  std::vector<mek::new_account> all;
  for (std::size_t a = 0; a < accounts; ++a)
    all.push_back({cluster_layout::account(a), hash});
  mek::open_storage(url)->add_accounts(all);
  // Session token a is later stored for account a, so it belongs to that account.
  for (std::size_t a = 0; a < sessions; ++a)
    layout.session_tokens.push_back(mek::random_hex(32));
  for (std::size_t p = 0; p < pages; ++p)
    layout.page_tokens.push_back(mek::random_hex(32));

  const std::int64_t expires = a_day_from_now();
  std::vector<std::jthread> threads;
  for (std::size_t w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      const auto storage = mek::open_storage(url);
      // Worker w takes items w, w + 8, w + 16 and so on: with 20 sessions, worker 3 adds sessions
      // 3, 11 and 19.
      for (std::size_t a = w; a < sessions; a += writers)
        storage->add_session(mek::token_digest(layout.session_tokens[a]), cluster_layout::account(a),
                             expires);
      for (std::size_t p = w; p < pages; p += writers)
        storage->add_page(
            mek::token_digest(layout.page_tokens[p]),
            {cluster_layout::account(layout.owner(p)), cluster_layout::account(layout.peer(p)), 0}, expires);
    });
  // Clearing the vector joins every jthread, so all writes end before the layout, which the
  // workers read by reference, is returned.
  threads.clear();
  return layout;
}

void message_ledger::sent(const std::string& a, const std::string& b) {
  // operator[] makes an empty set, so compare still reads this conversation when none of its
  // messages was acknowledged.
  conversations_[ordered(a, b)];
}

void message_ledger::acknowledged(const std::string& a, const std::string& b, std::uint64_t number) {
  // count_ grows only for a number new to this pair, so an acknowledgement seen twice counts once.
  if (conversations_[ordered(a, b)].insert(number).second)
    ++count_;
}

message_ledger::check message_ledger::compare(const std::string& url) const {
  check result;
  const auto storage = mek::open_storage(url);
  for (const auto& [pair, numbers] : conversations_) {
    ++result.conversations;
    result.acknowledged += numbers.size();
    std::set<std::uint64_t> stored;
    for (const auto& message : storage->messages_after(pair.first, pair.second, 0, 1'000'000)) {
      ++result.stored;
      std::uint64_t number = 0;
      // A text without a leading m-number counts as stored but is not checked further.
      if (!text_number(message.text, number))
        continue;
      // A number already seen in this conversation is doubled; a new one missing from the ledger
      // was stored without an acknowledgement.
      if (!stored.insert(number).second)
        ++result.doubled;
      else if (!numbers.contains(number))
        ++result.unacknowledged;
    }
    // Acknowledged numbers never read back are counted as lost.
    result.lost += static_cast<std::size_t>(
        std::count_if(numbers.begin(), numbers.end(), [&](std::uint64_t n) { return !stored.contains(n); }));
  }
  return result;
}

} // namespace bench

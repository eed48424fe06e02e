#pragma once

// The requests of the bare stream server: just enough of mek_server's API
// for bench_service's senders and page streams (sign-in, a page's event
// stream, a message), with nothing stored. A message goes straight from the
// request to the open streams of its conversation, on the I/O thread that
// read it.

#include "bench/service/bare_stream_grants.h"
#include "server/http/http_server.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bench {

class bare_stream_routes {
public:
  explicit bare_stream_routes(bare_stream_grants grants);
  bare_stream_routes(const bare_stream_routes&) = delete;
  bare_stream_routes& operator=(const bare_stream_routes&) = delete;

  // Answers one request; called on any I/O thread, never blocks.
  void handle(mek::http_exchange exchange);
  // Lets go of every open stream; called once the server has stopped, while
  // the connections' I/O contexts still exist.
  void forget_streams();

private:
  // A conversation's open streams and the id of its last message.
  struct conversation {
    std::mutex mutex;
    std::int64_t last_id = 0;
    std::vector<std::shared_ptr<mek::event_stream>> streams;
  };

  void login(mek::http_exchange& exchange);
  void open_events(mek::http_exchange& exchange, std::string_view page_token);
  void send(mek::http_exchange& exchange);
  std::optional<std::string> account_of(const mek::http_request& request);
  conversation* find(const std::string& a, const std::string& b);

  const std::string password_hash_;
  std::unordered_set<std::string> accounts_;
  // Both made from the grants at start, never changed after: read without a lock.
  std::unordered_map<std::string, std::unique_ptr<conversation>> conversations_;     // by account pair
  std::unordered_map<std::string, std::pair<mek::page_grant, conversation*>> pages_; // by token digest
  std::mutex sessions_mutex_;
  std::unordered_map<std::string, std::string> sessions_; // session token -> account, in memory only
};

} // namespace bench

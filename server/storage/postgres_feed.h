#pragma once

#include "server/storage/postgres_connection.h"
#include "server/storage/storage.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace mek {

// Hears what other instances store through PostgreSQL's LISTEN/NOTIFY, on a
// connection and a thread of its own. A lost connection is made again, with
// a growing pause between tries; as notifications sent meanwhile are lost,
// resync() follows once the feed hears again.
class postgres_feed : public message_feed {
public:
  // Returns once the feed hears, or when its first try to connect failed: it
  // then keeps trying in the background. The callbacks must not throw.
  postgres_feed(postgres_settings settings, changed_callback changed, resync_callback resync);
  ~postgres_feed() override;

private:
  // Connects and listens; nothing when that failed or the feed is stopping.
  std::unique_ptr<postgres_connection> connect();
  void run(std::unique_ptr<postgres_connection> connection);
  // Hands each notification to `changed_` until the connection fails.
  void hear(postgres_connection& connection);
  // Waits `pause` unless the feed stops first; false when it stops.
  bool rest(std::chrono::milliseconds pause);

  postgres_settings settings_;
  changed_callback changed_;
  resync_callback resync_;
  int wake_ = -1; // an eventfd, readable once the feed stops
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

} // namespace mek

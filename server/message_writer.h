#pragma once

#include "storage.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace mek {

// Stores messages from many request threads through one writer thread. The
// writer takes every message waiting, up to a batch, and commits them in one
// transaction, so one disk sync serves the whole batch; each caller gets its
// answer only after its batch has committed.
class message_writer {
public:
  explicit message_writer(storage& store, std::size_t max_batch = 256);
  // Stores what is already queued, then stops.
  ~message_writer();
  message_writer(const message_writer&) = delete;
  message_writer& operator=(const message_writer&) = delete;

  // Blocks until the message is durable; throws storage_error when its batch
  // could not be stored.
  store_outcome store(new_message message);

private:
  struct pending {
    new_message message;
    std::promise<store_outcome> done;
  };

  void run();
  void commit(std::deque<pending>& batch);

  storage& store_;
  const std::size_t max_batch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<pending> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace mek

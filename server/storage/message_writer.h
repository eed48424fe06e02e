#pragma once

#include "server/storage/storage.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace mek {

class service_metrics;

// Stores messages from many callers through one writer thread. The writer
// takes every message waiting, up to a batch, and commits them in one
// transaction, so one disk sync serves the whole batch; each caller hears of
// its message only after its batch has committed.
class message_writer {
public:
  // Runs on the writer thread, in the order the messages were stored: the
  // outcome, or the error (a storage_error) when the batch failed.
  using done_callback = std::function<void(std::exception_ptr error, const store_outcome& outcome)>;

  // Each batch's size and time are counted in `metrics` when given; it must
  // outlive the writer.
  explicit message_writer(storage& store, service_metrics* metrics = nullptr, std::size_t max_batch = 256);
  // Stores what is already queued, then stops.
  ~message_writer();
  message_writer(const message_writer&) = delete;
  message_writer& operator=(const message_writer&) = delete;

  // Queues the message and returns at once.
  void store(new_message message, done_callback done);
  // Waits until every message queued so far is stored and its caller told.
  void wait_idle();

private:
  struct pending {
    new_message message;
    done_callback done;
  };

  void run();
  void commit(std::deque<pending>& batch);

  storage& store_;
  service_metrics* const metrics_;
  const std::size_t max_batch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<pending> queue_;
  bool committing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace mek

/*
 * Runs one writer thread that drains a mutex-guarded queue in batches of at most max_batch. It
 * commits each batch through storage::store_messages outside the lock, then calls each caller's
 * callback in queue order. The committing_ flag and the idle_ condition together let wait_idle
 * return only when the queue is empty and no batch is in flight. stopping_ ends the loop only once
 * the queue has been drained.
 */
#include "server/storage/message_writer.h"

#include "server/metrics/metrics.h"

#include <chrono>
#include <vector>

namespace mek {

message_writer::message_writer(storage& store, service_metrics* metrics, std::size_t max_batch)
    : store_(store), metrics_(metrics), max_batch_(max_batch), thread_([this] { run(); }) {}

message_writer::~message_writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void message_writer::store(new_message message, done_callback done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(message), std::move(done)});
  }
  wake_.notify_one();
}

void message_writer::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !committing_; });
}

void message_writer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Stopping with messages still queued keeps the loop going, so the destructor's join waits
    // until every queued message has been committed.
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty())
      return;
    std::deque<pending> batch;
    while (!queue_.empty() && batch.size() < max_batch_) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    committing_ = true;
    // The lock is released for the commit so that store() can keep queuing while the transaction
    // runs.
    lock.unlock();
    commit(batch);
    lock.lock();
    committing_ = false;
    idle_.notify_all();
  }
}

void message_writer::commit(std::deque<pending>& batch) {
  std::vector<new_message> messages;
  messages.reserve(batch.size());
  for (auto& item : batch)
    messages.push_back(std::move(item.message));
  std::vector<store_outcome> outcomes;
  std::exception_ptr error;
  const auto began = std::chrono::steady_clock::now();
  try {
    outcomes = store_.store_messages(messages);
  } catch (...) {
    error = std::current_exception();
  }
  if (metrics_)
    metrics_->batch_stored(messages.size(), std::chrono::steady_clock::now() - began);
  // On error the outcomes vector is empty, so each callback gets this default outcome instead of
  // an index into it.
  const store_outcome none;
  for (std::size_t i = 0; i < batch.size(); ++i)
    batch[i].done(error, error ? none : outcomes[i]);
}

} // namespace mek

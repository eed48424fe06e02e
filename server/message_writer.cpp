/*
 * Hands messages from caller threads to a single writer thread, which stores them in batches and
 * answers each caller through a promise. store() queues under the mutex and blocks on its future;
 * run() takes up to max_batch_ at a time and commit() stores them outside the lock.
 */
#include "message_writer.h"

#include <vector>

namespace mek {

message_writer::message_writer(storage& store, std::size_t max_batch)
    : store_(store), max_batch_(max_batch), thread_([this] { run(); }) {}

message_writer::~message_writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

store_outcome message_writer::store(new_message message) {
  std::future<store_outcome> result;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(message), {}});
    result = queue_.back().done.get_future();
  }
  wake_.notify_one();
  return result.get();
}

void message_writer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Returning only once the queue is empty makes the destructor's stop wait until every queued
    // message is stored.
    if (queue_.empty())
      return;
    std::deque<pending> batch;
    while (!queue_.empty() && batch.size() < max_batch_) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Unlocked during the commit so callers can keep queueing for the next batch.
    lock.unlock();
    commit(batch);
    lock.lock();
  }
}

void message_writer::commit(std::deque<pending>& batch) {
  std::vector<new_message> messages;
  messages.reserve(batch.size());
  for (auto& item : batch)
    messages.push_back(std::move(item.message));
  try {
    auto outcomes = store_.store_messages(messages);
    for (std::size_t i = 0; i < batch.size(); ++i)
      batch[i].done.set_value(std::move(outcomes[i]));
  } catch (...) {
    for (auto& item : batch)
      item.done.set_exception(std::current_exception());
  }
}

} // namespace mek

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace mek {

// One budget for the bytes that all event streams together hold waiting to
// be written. Each stream has its own cap too; this bounds their sum, so that
// many stalled readers cannot take the memory of the service. Past the budget
// the streams holding the most are dropped first: their readers are the
// furthest behind, and come back from their last event. Every member may be
// called from any thread; the common case touches no lock.
class backlog_budget {
public:
  explicit backlog_budget(std::size_t budget);

  class share {
  public:
    // The stream now holds `delta` more (or fewer) bytes.
    void change(std::ptrdiff_t delta);

  private:
    friend class backlog_budget;
    share(backlog_budget& owner, std::function<void()> drop) : owner_(owner), drop_(std::move(drop)) {}
    backlog_budget& owner_;
    const std::function<void()> drop_;
    std::atomic<std::size_t> bytes_{0};
    // Set once dropped: what its leaving will give back, counted already.
    std::atomic<bool> dropped_{false};
    std::size_t promised_ = 0;
  };

  // A stream joins with what drops it (called at most once, outside any lock
  // of the budget, on whichever thread went over); it leaves when the share
  // is destroyed, giving its bytes back.
  std::shared_ptr<share> join(std::function<void()> drop);

  std::size_t held() const { return held_; }

private:
  void leave(share* s);
  void over_budget();

  const std::size_t budget_;
  std::atomic<std::size_t> held_{0};
  // Held by dropped streams that have not closed yet.
  std::atomic<std::size_t> leaving_{0};
  std::mutex mutex_;
  std::unordered_map<share*, std::weak_ptr<share>> shares_;
};

} // namespace mek

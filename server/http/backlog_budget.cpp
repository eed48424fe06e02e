#include "server/http/backlog_budget.h"

#include <algorithm>
#include <vector>

namespace mek {

backlog_budget::backlog_budget(std::size_t budget) : budget_(budget) {}

std::shared_ptr<backlog_budget::share> backlog_budget::join(std::function<void()> drop) {
  std::shared_ptr<share> joined(new share(*this, std::move(drop)), [this](share* s) {
    leave(s);
    delete s;
  });
  std::lock_guard lock(mutex_);
  shares_.emplace(joined.get(), joined);
  return joined;
}

void backlog_budget::leave(share* s) {
  {
    std::lock_guard lock(mutex_);
    shares_.erase(s);
    if (s->dropped_)
      leaving_ -= s->promised_;
  }
  held_ -= s->bytes_.exchange(0);
}

void backlog_budget::share::change(std::ptrdiff_t delta) {
  bytes_ += static_cast<std::size_t>(delta);
  const std::size_t held = owner_.held_ += static_cast<std::size_t>(delta);
  if (held > owner_.budget_ + owner_.leaving_)
    owner_.over_budget();
}

// Drops the streams holding the most until the rest fit. A dropped stream
// gives its bytes back only once it has closed; until then they count as
// leaving, so that each is dropped once and no more are dropped than needed.
void backlog_budget::over_budget() {
  std::vector<std::shared_ptr<share>> all;
  std::vector<share*> dropped;
  {
    std::lock_guard lock(mutex_);
    all.reserve(shares_.size());
    for (const auto& [key, weak] : shares_)
      if (auto s = weak.lock(); s && !s->dropped_)
        all.push_back(std::move(s));
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->bytes_ > b->bytes_; });
    for (const auto& s : all) {
      if (held_ <= budget_ + leaving_)
        break;
      s->dropped_ = true;
      s->promised_ = s->bytes_;
      leaving_ += s->promised_;
      dropped.push_back(s.get());
    }
  }
  for (share* s : dropped)
    s->drop_();
  // `all` lets go of the shares here, outside the lock: the last reference
  // of one may be among them.
}

} // namespace mek

/*
 * Tracks the open event streams, grouped by conversation pair, and counts each owner's streams
 * under one mutex. A stream takes a place with reserve, is added under its grant, and gives the
 * place back through remove, or through release if it never started. publish, close_ended and
 * close_all collect the streams while holding the lock and call push or close only after letting
 * it go, because a stream's close callback comes back into the hub to remove itself.
 */
#include "event_hub.h"

#include "time_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace mek {

// dump(-1) keeps the JSON on one line, as a single data line requires. Invalid UTF-8 in a name or
// text is replaced rather than thrown on.
std::string event_text(const message_record& m) {
  const nlohmann::json data = {
      {"id", m.id}, {"from", m.sender}, {"time", utc_iso_text(m.time)}, {"text", m.text}};
  return "id: " + std::to_string(m.id) +
         "\ndata: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

// The key does not depend on order: ("b", "a") and ("a", "b") both give "a/b", so both sides share
// one list.
std::string event_hub::pair_key(const std::string& a, const std::string& b) {
  return a < b ? a + '/' + b : b + '/' + a;
}

// operator[] creates a zero count for a new owner. That entry is erased again only when the limit
// is 0, so no empty counts are left behind.
bool event_hub::reserve(const std::string& owner) {
  std::lock_guard lock(mutex_);
  auto& count = per_owner_[owner];
  if (count >= streams_per_account_) {
    if (count == 0)
      per_owner_.erase(owner);
    return false;
  }
  ++count;
  return true;
}

// The caller must hold the mutex. A count that drops to zero is erased, so per_owner_ holds only
// owners with open places.
void event_hub::release_locked(const std::string& owner) {
  const auto it = per_owner_.find(owner);
  if (it != per_owner_.end() && --it->second == 0)
    per_owner_.erase(it);
}

void event_hub::release(const std::string& owner) {
  std::lock_guard lock(mutex_);
  release_locked(owner);
}

std::uint64_t event_hub::add(const page_grant& grant, std::shared_ptr<event_stream> stream) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  by_pair_[pair_key(grant.owner, grant.peer)].push_back({id, std::move(stream), grant.owner, grant.expires});
  return id;
}

// An id that is not found, for instance one already removed or cleared by close_all, gives nothing
// back, so a place is never returned twice.
void event_hub::remove(const page_grant& grant, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = by_pair_.find(pair_key(grant.owner, grant.peer));
  if (it == by_pair_.end())
    return;
  auto& streams = it->second;
  const auto found =
      std::find_if(streams.begin(), streams.end(), [id](const entry& e) { return e.id == id; });
  if (found == streams.end())
    return;
  streams.erase(found);
  if (streams.empty())
    by_pair_.erase(it);
  release_locked(grant.owner);
}

// The event is formatted once and the same shared chunk is pushed to every stream of the pair,
// together with the message id.
void event_hub::publish(const std::string& a, const std::string& b, const message_record& message) {
  std::vector<std::shared_ptr<event_stream>> targets;
  {
    std::lock_guard lock(mutex_);
    const auto it = by_pair_.find(pair_key(a, b));
    if (it == by_pair_.end())
      return;
    for (const auto& e : it->second)
      targets.push_back(e.stream);
  }
  const auto chunk = std::make_shared<const std::string>(event_text(message));
  for (const auto& stream : targets)
    stream->push(chunk, message.id);
}

// A page expiring exactly at `now` counts as ended. Disabled owners are looked up in a set instead
// of the vector.
void event_hub::close_ended(std::int64_t now, const std::vector<std::string>& disabled) {
  const std::set<std::string> shut_out(disabled.begin(), disabled.end());
  std::vector<std::shared_ptr<event_stream>> ended;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, streams] : by_pair_)
      for (const auto& e : streams)
        if (e.expires <= now || shut_out.contains(e.owner))
          ended.push_back(e.stream);
  }
  // Each leaves the hub through its own close callback.
  for (const auto& stream : ended)
    stream->close();
}

// The swap empties the hub while the lock is held, and per_owner_ is cleared with it, so the
// remove calls that the close callbacks make afterwards find nothing and release nothing.
void event_hub::close_all() {
  std::unordered_map<std::string, std::vector<entry>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(by_pair_);
    per_owner_.clear();
  }
  for (auto& [key, streams] : all)
    for (auto& e : streams)
      e.stream->close();
}

} // namespace mek

/*
 * Keeps one shared record per conversation key, holding that conversation's open streams and a
 * cursor: the newest message id pushed to them. All hub state sits behind one mutex. reserve and
 * release count each owner's stream places, and add and remove attach and detach streams. stored
 * pushes a message straight from memory when it follows the cursor and no read is running;
 * otherwise stored, changed, resync and retry_failed_reads wake read_on on the runner, which reads
 * batches from the cursor on and pushes them. close_ended and close_all gather streams under the
 * lock and close them outside it.
 */
#include "server/events/event_hub.h"

#include "common/wire.h"
#include "server/chat/time_text.h"
#include "server/storage/conversation_key.h"

#include <algorithm>
#include <set>

namespace mek {

namespace {

// Messages read at once when a conversation catches up from the database.
constexpr std::size_t read_batch = 500;

} // namespace

// The id line carries the message id, which each stream compares against the last id it sent; the
// blank line ends the event.
std::string event_text(const message_record& m) {
  return "id: " + std::to_string(m.id) +
         "\ndata: " + wire::text_of(wire::stored_message(m.id, m.sender, utc_iso_text(m.time), m.text)) +
         "\n\n";
}

event_hub::event_hub(std::size_t streams_per_account, reader read, runner run)
    : streams_per_account_(streams_per_account), read_(std::move(read)), run_(std::move(run)) {}

// add, remove, stored and changed all find a conversation by this key, built from
// conversation_key::of's low and high parts joined by '/'.
std::string event_hub::pair_key(const std::string& a, const std::string& b) {
  const auto key = conversation_key::of(a, b);
  return key.low + '/' + key.high;
}

bool event_hub::reserve(const std::string& owner) {
  std::lock_guard lock(mutex_);
  // operator[] creates a zero count for a new owner; when the limit is zero that entry is erased
  // again, so a refused owner leaves nothing behind. Example: with a limit of 2 the count goes 0,
  // 1, 2 and the third call is refused.
  auto& count = per_owner_[owner];
  if (count >= streams_per_account_) {
    if (count == 0)
      per_owner_.erase(owner);
    return false;
  }
  ++count;
  return true;
}

// Callers hold mutex_. An owner's entry is dropped at zero, so per_owner_ holds only owners with
// places taken; an unknown owner is ignored.
void event_hub::release_locked(const std::string& owner) {
  const auto it = per_owner_.find(owner);
  if (it != per_owner_.end() && --it->second == 0)
    per_owner_.erase(it);
}

void event_hub::release(const std::string& owner) {
  std::lock_guard lock(mutex_);
  release_locked(owner);
}

std::uint64_t event_hub::add(const page_grant& grant, const std::string& page_token,
                             std::shared_ptr<event_stream> stream, std::int64_t newest) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow, so remove can tell streams apart within a conversation.
  const std::uint64_t id = next_id_++;
  auto& c = by_pair_[pair_key(grant.owner, grant.peer)];
  if (!c) {
    // The stream's own catch-up, read after this, covers what is stored
    // from here until the cursor first moves.
    c = std::make_shared<conversation>();
    c->a = grant.owner;
    c->b = grant.peer;
    c->cursor = newest;
  }
  c->streams.push_back({id, std::move(stream), page_token});
  return id;
}

void event_hub::remove(const page_grant& grant, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = by_pair_.find(pair_key(grant.owner, grant.peer));
  if (it == by_pair_.end())
    return;
  auto& streams = it->second->streams;
  const auto found =
      std::find_if(streams.begin(), streams.end(), [id](const entry& e) { return e.id == id; });
  if (found == streams.end())
    return;
  streams.erase(found);
  // gone stops any read_on still holding this record, and erasing the entry means the next add
  // starts a fresh cursor.
  if (streams.empty()) {
    it->second->gone = true;
    by_pair_.erase(it);
  }
  // The place is given back only when the stream was found, so a second remove of the same id
  // releases nothing.
  release_locked(grant.owner);
}

// Pushing under the hub's lock keeps every stream's events in cursor order;
// a push only queues the chunk for the stream's own thread.
void event_hub::push_locked(conversation& c, const message_record& message) {
  // One shared chunk serves every stream of the conversation.
  const auto chunk = std::make_shared<const std::string>(event_text(message));
  for (const auto& e : c.streams)
    e.stream->push(chunk, message.id);
  // Moving the cursor here is what lets stored push the next message from memory.
  c.cursor = message.id;
}

void event_hub::stored(const std::string& a, const std::string& b, const message_record& message,
                       std::int64_t previous) {
  std::lock_guard lock(mutex_);
  const auto it = by_pair_.find(pair_key(a, b));
  if (it == by_pair_.end())
    return;
  const auto& c = it->second;
  // Example: the cursor is 41 and this process stores 42 right after 41 with no read running, so
  // 42 is pushed at once and the cursor becomes 42. If a read is running, or previous is 40, the
  // database read fills the gap instead. An id at or below the cursor needs nothing.
  if (!c->reading && previous == c->cursor)
    push_locked(*c, message);
  else if (message.id > c->cursor)
    wake_locked(c);
}

void event_hub::changed(const std::string& a, const std::string& b, std::int64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = by_pair_.find(pair_key(a, b));
  // Only ids past the cursor need a read; pairs without streams are not tracked.
  if (it != by_pair_.end() && id > it->second->cursor)
    wake_locked(it->second);
}

void event_hub::resync() {
  std::lock_guard lock(mutex_);
  wake_all_locked();
}

void event_hub::retry_failed_reads() {
  std::lock_guard lock(mutex_);
  if (!failed_read_)
    return;
  // The flag is cleared before waking, so a read that fails again sets it for the next call.
  failed_read_ = false;
  wake_all_locked();
}

void event_hub::wake_all_locked() {
  for (const auto& [key, c] : by_pair_)
    wake_locked(c);
}

void event_hub::wake_locked(const conversation_ptr& c) {
  // At most one read runs per conversation: news during it only sets again, and read_on loops once
  // more rather than a second task starting.
  if (c->reading) {
    c->again = true;
    return;
  }
  c->reading = true;
  c->again = false;
  // The task holds c by shared pointer, so the record outlives its removal from by_pair_; gone
  // tells the task to stop.
  run_([this, c] { read_on(c); });
}

// Reads and pushes what the conversation's streams have not had yet, until
// no news came in the meantime. A failed read leaves the cursor where it was,
// for the next news or resync to try again.
void event_hub::read_on(const conversation_ptr& c) {
  std::int64_t from = 0;
  {
    std::lock_guard lock(mutex_);
    if (c->gone)
      return;
    // from is copied under the lock so the database read itself runs without it.
    from = c->cursor;
  }
  for (;;) {
    std::vector<message_record> found;
    try {
      // This call runs unlocked; stored and changed arriving meanwhile see reading and set again.
      found = read_(c->a, c->b, from, read_batch);
    } catch (...) {
      std::lock_guard lock(mutex_);
      c->reading = false;
      failed_read_ = true;
      return;
    }
    std::lock_guard lock(mutex_);
    if (c->gone)
      return;
    // Only ids above the cursor are pushed, so the cursor only grows.
    for (const auto& message : found)
      if (message.id > c->cursor)
        push_locked(*c, message);
    // A full batch may mean more is stored, and again means news came, so either loops from the
    // new cursor. For example, 500 found reads again, while 120 found with no news ends the read.
    if (found.size() < read_batch && !c->again) {
      c->reading = false;
      return;
    }
    c->again = false;
    from = c->cursor;
  }
}

void event_hub::close_ended(const std::function<bool(const std::string& page_token)>& opens) {
  std::vector<std::pair<std::string, std::shared_ptr<event_stream>>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, c] : by_pair_)
      for (const auto& e : c->streams)
        open.emplace_back(e.page_token, e.stream);
  }
  std::unordered_map<std::string, bool> asked;
  for (const auto& [token, stream] : open) {
    const auto known = asked.find(token);
    const bool still =
        known != asked.end() ? known->second : asked.emplace(token, opens(token)).first->second;
    // Each leaves the hub through its own close callback.
    if (!still)
      stream->close();
  }
}

void event_hub::close_all() {
  std::unordered_map<std::string, conversation_ptr> all;
  {
    // Swapping the map out and marking each conversation gone stops running reads from pushing.
    // The streams close after the lock is released, so close callbacks that call remove find
    // nothing and release nothing.
    std::lock_guard lock(mutex_);
    all.swap(by_pair_);
    per_owner_.clear();
    for (auto& [key, c] : all)
      c->gone = true;
  }
  for (auto& [key, c] : all) {
    for (auto& e : c->streams)
      e.stream->close();
  }
}

} // namespace mek

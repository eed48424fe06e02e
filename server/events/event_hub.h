#pragma once

#include "server/events/event_stream.h"
#include "server/storage/storage.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mek {

// One message as an event of a conversation's stream: "id: N" and one data
// line of JSON, as the page reads it.
std::string event_text(const message_record& message);

// The open event streams, by conversation. Each conversation with streams has
// a cursor: every message up to it has been pushed to its streams, in id
// order. A message this process stored right after the cursor is pushed from
// memory; anything else (a message another process stored, or news that came
// out of order) wakes a read of the database from the cursor on, so a stream
// never skips a message and nothing polls the database.
class event_hub {
public:
  // The messages of the conversation between `a` and `b` after an id, oldest
  // first, at most `limit`.
  using reader = std::function<std::vector<message_record>(const std::string& a, const std::string& b,
                                                           std::int64_t after, std::size_t limit)>;
  // Runs a task where it may block on the database.
  using runner = std::function<void(std::function<void()>)>;

  event_hub(std::size_t streams_per_account, reader read, runner run);

  // Takes one of `owner`'s stream places; false when all are taken.
  bool reserve(const std::string& owner);
  // Adds a stream of the conversation that the page `page_token` opens as
  // `grant`, on a place reserved for its owner; the place is given back when
  // the stream is removed. `newest` is the conversation's newest message id,
  // read before this call.
  std::uint64_t add(const page_grant& grant, const std::string& page_token,
                    std::shared_ptr<event_stream> stream, std::int64_t newest);
  void remove(const page_grant& grant, std::uint64_t id);
  // Gives back a place reserved for a stream that never started.
  void release(const std::string& owner);

  // This process stored `message` between `a` and `b`, right after the
  // message `previous`. Called in the order messages were stored.
  void stored(const std::string& a, const std::string& b, const message_record& message,
              std::int64_t previous);
  // Another process stored messages between `a` and `b`, up to `id`.
  void changed(const std::string& a, const std::string& b, std::int64_t id);
  // News may have been lost, or a read failed: every conversation reads
  // what it has not pushed yet.
  void resync();
  // Resyncs when a read of the database has failed since the last call.
  void retry_failed_reads();

  // Closes the streams whose page no longer opens (`opens` is asked once per
  // page, without the hub's lock): expired, its owner disabled, or ended by
  // a new password. They were let in when they opened, and are no more.
  void close_ended(const std::function<bool(const std::string& page_token)>& opens);
  // Closes every stream and forgets it.
  void close_all();

private:
  struct entry {
    std::uint64_t id;
    std::shared_ptr<event_stream> stream;
    std::string page_token;
  };
  struct conversation {
    std::string a, b;
    std::vector<entry> streams;
    std::int64_t cursor = 0;
    bool reading = false; // a read of the database is on its way
    bool again = false;   // news came during that read
    bool gone = false;    // its last stream left
  };
  using conversation_ptr = std::shared_ptr<conversation>;

  static std::string pair_key(const std::string& a, const std::string& b);
  void release_locked(const std::string& owner);
  void wake_locked(const conversation_ptr& c);
  void wake_all_locked();
  void read_on(const conversation_ptr& c);
  static void push_locked(conversation& c, const message_record& message);

  const std::size_t streams_per_account_;
  const reader read_;
  const runner run_;
  std::mutex mutex_;
  bool failed_read_ = false;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, std::size_t> per_owner_;
  std::unordered_map<std::string, conversation_ptr> by_pair_;
};

} // namespace mek

#pragma once

#include "http_server.h"
#include "storage.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mek {

// One message as an event of a conversation's stream: "id: N" and one data
// line of JSON, as the page reads it.
std::string event_text(const message_record& message);

// The open event streams, by conversation. A stored message is formatted
// once and pushed to every stream of its pair; nothing polls the database.
class event_hub {
public:
  explicit event_hub(std::size_t streams_per_account) : streams_per_account_(streams_per_account) {}

  // Takes one of `owner`'s stream places; false when all are taken.
  bool reserve(const std::string& owner);
  // Adds a stream of the conversation `grant` opens, on a place reserved for
  // its owner; the place is given back when the stream is removed.
  std::uint64_t add(const page_grant& grant, std::shared_ptr<event_stream> stream);
  void remove(const page_grant& grant, std::uint64_t id);
  // Gives back a place reserved for a stream that never started.
  void release(const std::string& owner);

  // Pushes a message stored between `a` and `b` to their streams.
  void publish(const std::string& a, const std::string& b, const message_record& message);
  // Closes the streams whose page has expired by `now`, or whose owner is
  // one of `disabled`: they were let in when they opened, and are no more.
  void close_ended(std::int64_t now, const std::vector<std::string>& disabled);
  // Closes every stream and forgets it.
  void close_all();

private:
  struct entry {
    std::uint64_t id;
    std::shared_ptr<event_stream> stream;
    std::string owner;
    std::int64_t expires;
  };
  static std::string pair_key(const std::string& a, const std::string& b);
  void release_locked(const std::string& owner);

  const std::size_t streams_per_account_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, std::size_t> per_owner_;
  std::unordered_map<std::string, std::vector<entry>> by_pair_;
};

} // namespace mek

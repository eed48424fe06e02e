#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mek {

// The client address a connection counts against: an IPv4 address as it is
// (also when mapped into IPv6), an IPv6 address by its /64, which one
// subscriber usually holds whole.
std::string connection_key(const boost::asio::ip::address& address);

// What the open connections share: how many there are, how many each client
// address holds, and which of them wait idle for their next request, longest
// waiting first. Every member may be called from any thread.
class connection_registry {
public:
  connection_registry(std::size_t per_address, std::size_t capacity);

  enum class admission { admitted, address_full, server_full };
  // Counts a new connection from `key` unless its address already holds
  // `per_address` (a `capped` one only) or `capacity` connections are open.
  // Past 90 % of the capacity the longest-waiting idle connection is to make
  // room: its close function is returned, to be called outside the lock.
  admission admit(const std::string& key, bool capped, std::function<void()>& close_idle);
  // A connection counted by admit() has closed.
  void leave(const std::string& key, bool capped);

  using ticket = std::uint64_t;
  // A connection starts waiting for its next request; `close` ends it.
  ticket idle(std::function<void()> close);
  // Its wait is over: a request came, or it closed. Harmless for a ticket
  // whose connection was already picked to make room.
  void busy(ticket t);

  // More than half the capacity is open: idle connections wait less.
  bool under_pressure() const;
  std::size_t open() const;

private:
  const std::size_t per_address_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> per_key_;
  ticket next_ticket_ = 1;
  std::map<ticket, std::function<void()>> idle_; // oldest first
};

} // namespace mek

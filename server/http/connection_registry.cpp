/*
 * Counts open connections overall and per client key under one mutex, and keeps idle connections'
 * close functions in ticket order, so the oldest idle one can be given up as the server fills.
 * admit and leave must be paired with the same key and capped flag, and idle and busy bracket each
 * wait.
 */
#include "server/http/connection_registry.h"

#include <array>
#include <cstdio>

namespace mek {

std::string connection_key(const boost::asio::ip::address& address) {
  if (address.is_v4())
    return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  const auto bytes = v6.to_bytes();
  char key[32];
  // Only the first eight bytes go into the key; for example, 2001:db8:1:2::5 and 2001:db8:1:2::9
  // both give "2001:0db8:0001:0002::/64".
  std::snprintf(key, sizeof key, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  return key;
}

connection_registry::connection_registry(std::size_t per_address, std::size_t capacity)
    : per_address_(per_address), capacity_(capacity) {}

connection_registry::admission connection_registry::admit(const std::string& key, bool capped,
                                                          std::function<void()>& close_idle) {
  std::lock_guard lock(mutex_);
  // The total is checked first, so a full server answers server_full even for a capped key at its
  // limit.
  if (open_ >= capacity_)
    return admission::server_full;
  if (capped) {
    auto& count = per_key_[key];
    if (count >= per_address_)
      return admission::address_full;
    ++count;
  }
  ++open_;
  // With a capacity of 100, the 91st open connection takes the oldest idle close, and each later
  // admission takes at most one more.
  if (open_ * 10 > capacity_ * 9 && !idle_.empty()) {
    close_idle = std::move(idle_.begin()->second);
    idle_.erase(idle_.begin());
  }
  return admission::admitted;
}

void connection_registry::leave(const std::string& key, bool capped) {
  std::lock_guard lock(mutex_);
  --open_;
  if (!capped)
    return;
  const auto it = per_key_.find(key);
  if (it != per_key_.end() && --it->second == 0)
    per_key_.erase(it);
}

connection_registry::ticket connection_registry::idle(std::function<void()> close) {
  std::lock_guard lock(mutex_);
  const ticket t = next_ticket_++;
  idle_.emplace(t, std::move(close));
  return t;
}

void connection_registry::busy(ticket t) {
  std::lock_guard lock(mutex_);
  // Erasing an unknown ticket does nothing.
  idle_.erase(t);
}

bool connection_registry::under_pressure() const {
  std::lock_guard lock(mutex_);
  return open_ * 2 > capacity_;
}

std::size_t connection_registry::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

} // namespace mek

#pragma once

#include "server/metrics/metric_histogram.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace mek {

// What one service process counts, for GET /metrics in the Prometheus text
// format. What happens per request or per message costs a few relaxed atomic
// additions and takes no lock; refusals, which never lie on a message's way,
// are counted by reason under a small lock. Every member may be called from
// any thread.
class service_metrics {
public:
  using duration = std::chrono::steady_clock::duration;
  enum class sign_in_outcome { signed_in, wrong_password, limited };

  service_metrics();

  // A connection was let in, or has ended.
  void connection_opened();
  void connection_closed();
  // A connection started answering with an event stream, or ended doing so.
  void stream_opened();
  void stream_closed();
  // A connection turned away as it arrived, before any request was read.
  void connection_refused(std::string_view reason);

  // A request was answered with `status` (an event stream: as it starts).
  void answered(int status);
  // A request the service turned away by a limit, a deadline or a rule of
  // its own, with the reason its log line gives.
  void refused(int status, std::string_view reason);
  // A sign-in's outcome, `took` after its request's head was read.
  void signed_in(sign_in_outcome outcome, duration took);
  // The writer stored `messages` in one transaction, which took `took`.
  void batch_stored(std::size_t messages, duration took);
  // A message new to its conversation was stored and handed to the
  // conversation's open streams and waiting requests, `took` after its
  // request's head was read.
  void message_stored(duration took);
  // A request failed on an error of the storage.
  void storage_failed();

  // Every metric, with the process's open descriptors and their limit as
  // they are now.
  std::string text() const;

private:
  static constexpr int first_status = 100;
  static constexpr std::size_t sign_in_outcomes = 3;

  std::atomic<std::int64_t> connections_{0};
  std::atomic<std::int64_t> streams_{0};
  std::array<std::atomic<std::uint64_t>, 500> answered_{}; // by status, from 100
  std::array<std::atomic<std::uint64_t>, sign_in_outcomes> sign_ins_{};
  std::atomic<std::uint64_t> messages_stored_{0};
  std::atomic<std::uint64_t> storage_errors_{0};
  metric_histogram sign_in_seconds_;
  metric_histogram batch_messages_;
  metric_histogram batch_seconds_;
  metric_histogram delivery_seconds_;

  mutable std::mutex refusals_mutex_;
  std::map<std::pair<int, std::string>, std::uint64_t> requests_refused_;
  std::map<std::string, std::uint64_t> connections_refused_;
};

} // namespace mek

/*
 * Collects the service's counters, gauges and histograms from any thread and renders them as one
 * Prometheus text page. Plain counts are relaxed atomics and the histograms take no lock. Only the
 * refusal tables, keyed by reason strings, share a mutex, which text() also takes while writing
 * them. Latencies arrive as durations, are observed in microseconds and written in seconds. The
 * page ends with the process's open descriptors and their limit, read at scrape time.
 */
#include "server/metrics/metrics.h"

#include <sys/resource.h>

#include <filesystem>
#include <system_error>

namespace mek {

namespace {

// Latencies in microseconds, written in seconds: 250 µs to 10 s.
const std::vector<std::uint64_t> latency_bounds = {250,    500,     1000,    2500,    5000,
                                                   10000,  25000,   50000,   100000,  250000,
                                                   500000, 1000000, 2500000, 5000000, 10000000};
// The writer stores at most 256 messages at once.
const std::vector<std::uint64_t> batch_bounds = {1, 2, 4, 8, 16, 32, 64, 128, 256};
// Scales microsecond observations to seconds: the bound 250 is written as 0.00025.
constexpr double microsecond = 1e-6;

// Indexed like sign_ins_, by the outcome's value, so position i names the count at i.
constexpr const char* sign_in_outcome_names[] = {"signed_in", "wrong_password", "limited"};

std::uint64_t microseconds(service_metrics::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A negative duration counts as zero rather than wrapping to a huge unsigned value.
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// A label's value, with the three characters the text format escapes.
std::string label_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A backslash or quote gets a backslash before it; a newline becomes backslash n.
    if (c == '\\' || c == '"')
      out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// Each family's HELP and TYPE lines are written before its samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

template <typename Number> void sample(std::string& out, std::string_view name, Number value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

std::size_t open_descriptors() {
  std::error_code error;
  std::size_t count = 0;
  // On an error counting stops and the count so far is returned, zero when the directory cannot be
  // opened.
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error))
    ++count;
  return count;
}

unsigned long long descriptor_limit() {
  rlimit limit{};
  // The soft limit, or 0 when it cannot be read.
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

} // namespace

// Batch sizes use unit 1, so they are written as plain counts; the three latency histograms share
// one set of bounds.
service_metrics::service_metrics()
    : sign_in_seconds_(latency_bounds, microsecond), batch_messages_(batch_bounds, 1),
      batch_seconds_(latency_bounds, microsecond), delivery_seconds_(latency_bounds, microsecond) {}

void service_metrics::connection_opened() {
  connections_.fetch_add(1, std::memory_order_relaxed);
}

void service_metrics::connection_closed() {
  connections_.fetch_sub(1, std::memory_order_relaxed);
}

void service_metrics::stream_opened() {
  streams_.fetch_add(1, std::memory_order_relaxed);
}

void service_metrics::stream_closed() {
  streams_.fetch_sub(1, std::memory_order_relaxed);
}

// A reason seen for the first time starts at zero and becomes a new labelled line.
void service_metrics::connection_refused(std::string_view reason) {
  std::lock_guard lock(refusals_mutex_);
  ++connections_refused_[std::string(reason)];
}

void service_metrics::answered(int status) {
  // Statuses below first_status or past the table are dropped; the status check comes first
  // because a lower status would wrap the index.
  const auto index = static_cast<std::size_t>(status - first_status);
  if (status >= first_status && index < answered_.size())
    answered_[index].fetch_add(1, std::memory_order_relaxed);
}

void service_metrics::refused(int status, std::string_view reason) {
  std::lock_guard lock(refusals_mutex_);
  ++requests_refused_[{status, std::string(reason)}];
}

void service_metrics::signed_in(sign_in_outcome outcome, duration took) {
  // outcome must be below sign_in_outcomes, as nothing here checks it.
  sign_ins_[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  sign_in_seconds_.observe(microseconds(took));
}

void service_metrics::batch_stored(std::size_t messages, duration took) {
  batch_messages_.observe(messages);
  batch_seconds_.observe(microseconds(took));
}

void service_metrics::message_stored(duration took) {
  messages_stored_.fetch_add(1, std::memory_order_relaxed);
  delivery_seconds_.observe(microseconds(took));
}

void service_metrics::storage_failed() {
  storage_errors_.fetch_add(1, std::memory_order_relaxed);
}

std::string service_metrics::text() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  std::string out;
  // Reserved up front so appending the page rarely reallocates.
  out.reserve(8192);

  family(out, "mek_connections_open", "gauge", "Connections open now, event streams included.");
  sample(out, "mek_connections_open", connections_.load(relaxed));
  family(out, "mek_event_streams_open", "gauge", "Conversation pages' event streams open now.");
  sample(out, "mek_event_streams_open", streams_.load(relaxed));

  family(out, "mek_http_responses_total", "counter", "Requests answered, by status.");
  for (std::size_t i = 0; i < answered_.size(); ++i)
    if (const auto count = answered_[i].load(relaxed))
      sample(out, "mek_http_responses_total{code=\"" + std::to_string(first_status + int(i)) + "\"}", count);

  family(out, "mek_sign_ins_total", "counter", "Sign-ins by outcome; limited: refused by a sign-in limit.");
  // Every outcome is written, zeros included, so each series exists from the first scrape.
  for (std::size_t i = 0; i < sign_in_outcomes; ++i)
    sample(out, std::string("mek_sign_ins_total{outcome=\"") + sign_in_outcome_names[i] + "\"}",
           sign_ins_[i].load(relaxed));
  family(out, "mek_sign_in_duration_seconds", "histogram",
         "From a sign-in's request read to its outcome, the password check included.");
  sign_in_seconds_.write(out, "mek_sign_in_duration_seconds");

  family(out, "mek_messages_stored_total", "counter", "Messages new to their conversation stored here.");
  sample(out, "mek_messages_stored_total", messages_stored_.load(relaxed));
  family(out, "mek_store_batch_messages", "histogram", "Messages stored per transaction of the writer.");
  batch_messages_.write(out, "mek_store_batch_messages");
  family(out, "mek_store_batch_duration_seconds", "histogram", "Time of one transaction of the writer.");
  batch_seconds_.write(out, "mek_store_batch_duration_seconds");
  family(out, "mek_delivery_duration_seconds", "histogram",
         "From a message's request read to the message handed to its conversation's open streams.");
  delivery_seconds_.write(out, "mek_delivery_duration_seconds");
  family(out, "mek_storage_errors_total", "counter", "Requests that failed on an error of the storage.");
  sample(out, "mek_storage_errors_total", storage_errors_.load(relaxed));

  {
    // The lock keeps new reasons from being inserted while the maps are walked.
    std::lock_guard lock(refusals_mutex_);
    family(out, "mek_requests_refused_total", "counter",
           "Requests turned away by a limit, a deadline or a rule of the service, by status and reason.");
    // Status and reason together are the map's key, so each pair gets one line; the reason is
    // escaped since it is free text.
    for (const auto& [key, count] : requests_refused_)
      sample(out,
             "mek_requests_refused_total{code=\"" + std::to_string(key.first) + "\",reason=\"" +
                 label_value(key.second) + "\"}",
             count);
    family(out, "mek_connections_refused_total", "counter",
           "Connections turned away as they arrived, by reason.");
    for (const auto& [reason, count] : connections_refused_)
      sample(out, "mek_connections_refused_total{reason=\"" + label_value(reason) + "\"}", count);
  }

  family(out, "process_open_fds", "gauge", "Open file descriptors.");
  sample(out, "process_open_fds", open_descriptors());
  family(out, "process_max_fds", "gauge", "The limit on open file descriptors.");
  sample(out, "process_max_fds", descriptor_limit());
  return out;
}

} // namespace mek

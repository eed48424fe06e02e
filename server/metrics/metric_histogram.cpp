/*
 * Counts observations into buckets by upper bound and renders them as cumulative Prometheus
 * histogram lines, with bounds and sum scaled by the unit only on output.
 */
#include "server/metrics/metric_histogram.h"

#include <algorithm>
#include <cstdio>

namespace mek {

namespace {

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

} // namespace

metric_histogram::metric_histogram(std::vector<std::uint64_t> bounds, double unit)
    : bounds_(std::move(bounds)), unit_(unit), counts_(bounds_.size() + 1) {}

void metric_histogram::observe(std::uint64_t value) {
  // lower_bound finds the first bound not below the value, so bounds are inclusive: with bounds 1,
  // 2, 4, a 3 lands in the bucket of 4 and a 5 in the +Inf one.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

void metric_histogram::write(std::string& out, std::string_view name) const {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.append(name).append("_bucket{le=\"");
    out.append(i < bounds_.size() ? number_text(double(bounds_[i]) * unit_) : "+Inf");
    out.append("\"} ").append(std::to_string(cumulative)).append("\n");
  }
  out.append(name).append("_sum ");
  out.append(number_text(double(sum_.load(std::memory_order_relaxed)) * unit_)).append("\n");
  // The count is the last cumulative value, that of the +Inf bucket.
  out.append(name).append("_count ").append(std::to_string(cumulative)).append("\n");
}

} // namespace mek

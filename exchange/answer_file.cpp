/*
 * Reads a companion's answer file and tells a new answer from an old one. read_first_line scans in
 * 4 KiB chunks up to the first CR and converts the text with from_ansi. answer_watch compares each
 * look at the file with the state noted right after trying to remove the old one.
 */
#include "exchange/answer_file.h"

#include "exchange/code_page.h"
#include "exchange/read_file.h"

#include <fstream>

namespace exchange {
namespace {

constexpr std::size_t first_line_limit = std::size_t(1) << 20;

} // namespace

std::optional<std::string> read_first_line(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string line;
  char buffer[4096];
  // Without a CR the file is read to its end, or until more than 1 MiB has gathered, which the
  // check below refuses.
  while (line.size() <= first_line_limit) {
    in.read(buffer, sizeof buffer);
    const std::string_view chunk(buffer, std::size_t(in.gcount()));
    if (chunk.empty())
      break;
    const std::size_t cr = chunk.find('\r');
    line.append(chunk.substr(0, cr));
    if (cr != std::string_view::npos)
      return line.size() <= first_line_limit ? std::optional(from_ansi(line)) : std::nullopt;
  }
  if (in.bad() || line.empty() || line.size() > first_line_limit)
    return std::nullopt;
  return from_ansi(line);
}

void answer_watch::start(std::filesystem::path file) {
  file_ = std::move(file);
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  baseline_ = state_of(file_);
}

std::optional<std::string> answer_watch::fresh() const {
  const file_state current = state_of(file_);
  // A missing or unreadable file gives the empty default state, so its empty content also counts
  // as no answer yet.
  if (current == baseline_ || current.content.empty())
    return std::nullopt;
  return read_first_line(file_);
}

answer_watch::file_state answer_watch::state_of(const std::filesystem::path& file) {
  file_state state;
  std::error_code ec;
  state.size = std::filesystem::file_size(file, ec);
  if (ec)
    return {};
  state.modified = std::filesystem::last_write_time(file, ec);
  state.exists = true;
  // Only the start of the file is compared: enough to tell one answer from
  // another, and bounded whatever the companion leaves.
  state.content = read_file_start(file, first_line_limit).value_or(std::string{});
  return state;
}

} // namespace exchange

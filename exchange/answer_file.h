#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace exchange {

// The first line of an answer file as UTF-8: the text up to the first CR (a
// lone LF stays in the text), or the whole file when it holds no CR. Nothing
// when the file is missing, empty or unreadable, or its first line runs past
// 1 MiB.
std::optional<std::string> read_first_line(const std::filesystem::path& path);

// Tells a companion's fresh answer from the one it left before. Before the
// companion starts, the old answer file is removed, so that any answer found
// afterwards is fresh however alike the two answers and whatever the file
// system's timestamps. Where the old file cannot be removed, its state is
// noted instead, and an answer counts only once the file differs from that
// state. An empty file is no answer yet.
class answer_watch {
public:
  // Removes the old answer (or notes its state).
  void start(std::filesystem::path file);
  // The fresh answer's first line, looking at the file once; nothing yet.
  std::optional<std::string> fresh() const;

private:
  struct file_state {
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    std::string content;
    bool operator==(const file_state&) const = default;
  };
  static file_state state_of(const std::filesystem::path& file);

  std::filesystem::path file_;
  file_state baseline_;
};

} // namespace exchange

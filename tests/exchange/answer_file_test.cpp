#include "exchange/answer_file.h"

#include "tests/exchange/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace std::chrono_literals;
using exchange::answer_watch;

TEST(read_first_line, takes_the_text_up_to_the_first_carriage_return) {
  temp_exchange dir;
  const auto file = dir.folder().login_answer();
  struct {
    std::string content;
    std::optional<std::string> line;
  } cases[] = {
      {"3\r\nrest", "3"},
      {"3\rrest", "3"},
      {"a\nb\nc\r\nd", "a\nb\nc"}, // a lone LF stays in the text
      {"whole", "whole"},
      {"\r\n3", ""},
      {"", std::nullopt},
      {"http://h/\xc1\xc4\xcc\xec\r\n", "http://h/聊天"}, // code page 936
      {std::string(1 << 20, 'x') + "\r\n", std::string(1 << 20, 'x')},
      {std::string((1 << 20) + 1, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    temp_exchange::write(file, c.content);
    EXPECT_EQ(exchange::read_first_line(file), c.line) << c.content.substr(0, 40);
  }
  EXPECT_EQ(exchange::read_first_line(dir.folder().root() / "missing.txt"), std::nullopt);
  EXPECT_EQ(exchange::read_first_line(dir.folder().root()), std::nullopt); // a folder
}

TEST(answer_watch, takes_only_a_fresh_answer) {
  temp_exchange dir;
  const auto file = dir.folder().login_answer();
  answer_watch watch;

  // An answer left by an earlier request is not taken for the new one.
  temp_exchange::write(file, "3\r\n");
  watch.start(file);
  EXPECT_EQ(watch.fresh(), std::nullopt);

  // An emptied file is no answer yet; a rewritten one is, even with the same text.
  temp_exchange::write(file, "");
  EXPECT_EQ(watch.fresh(), std::nullopt);
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + 1s);
  temp_exchange::write(file, "3\r\n");
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + 2s);
  EXPECT_EQ(watch.fresh(), "3");
}

// The old answer is removed before the companion starts, so a rewrite that
// looks exactly like it (same bytes, same timestamp, as on FAT's 2 s clock) is
// still taken as fresh.
TEST(answer_watch, takes_a_byte_identical_rewrite_as_fresh) {
  temp_exchange dir;
  const auto file = dir.folder().login_answer();
  temp_exchange::write(file, "3\r\n");
  const auto stamp = std::filesystem::last_write_time(file);
  answer_watch watch;
  watch.start(file);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(watch.fresh(), std::nullopt);

  temp_exchange::write(file, "3\r\n");
  std::filesystem::last_write_time(file, stamp);
  EXPECT_EQ(watch.fresh(), "3");
}

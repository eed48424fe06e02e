#include "answer_file.h"

#include "temp_folder.h"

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
  const auto t0 = answer_watch::clock::now();
  answer_watch watch;

  // An answer left by an earlier request is not taken for the new one.
  temp_exchange::write(file, "3\r\n");
  watch.start(file, t0);
  EXPECT_EQ(watch.check(t0 + 200ms).state, answer_watch::outcome::waiting);

  // An emptied file is no answer yet; a rewritten one is, even with the same text.
  temp_exchange::write(file, "");
  EXPECT_EQ(watch.check(t0 + 400ms).state, answer_watch::outcome::waiting);
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + 1s);
  temp_exchange::write(file, "3\r\n");
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + 2s);
  const auto fresh = watch.check(t0 + 600ms);
  EXPECT_EQ(fresh.state, answer_watch::outcome::answered);
  EXPECT_EQ(fresh.line, "3");
}

// The old answer is removed before the companion starts, so a rewrite that
// looks exactly like it (same bytes, same timestamp, as on FAT's 2 s clock) is
// still taken as fresh.
TEST(answer_watch, takes_a_byte_identical_rewrite_as_fresh) {
  temp_exchange dir;
  const auto file = dir.folder().login_answer();
  temp_exchange::write(file, "3\r\n");
  const auto stamp = std::filesystem::last_write_time(file);
  const auto t0 = answer_watch::clock::now();
  answer_watch watch;
  watch.start(file, t0);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(watch.check(t0 + 200ms).state, answer_watch::outcome::waiting);

  temp_exchange::write(file, "3\r\n");
  std::filesystem::last_write_time(file, stamp);
  const auto fresh = watch.check(t0 + 400ms);
  EXPECT_EQ(fresh.state, answer_watch::outcome::answered);
  EXPECT_EQ(fresh.line, "3");
}

TEST(answer_watch, gives_up_after_its_patience) {
  temp_exchange dir;
  const auto file = dir.folder().page_answer();
  const auto t0 = answer_watch::clock::now();
  answer_watch watch;
  watch.start(file, t0); // no file at all
  EXPECT_EQ(watch.check(t0 + answer_watch::patience - 1ms).state, answer_watch::outcome::waiting);
  EXPECT_EQ(watch.check(t0 + answer_watch::patience).state, answer_watch::outcome::timed_out);

  // A file that appears is an answer.
  watch.start(file, t0);
  temp_exchange::write(file, "http://127.0.0.1/\r\n");
  EXPECT_EQ(watch.check(t0 + 200ms).line, "http://127.0.0.1/");
}

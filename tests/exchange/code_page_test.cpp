#include "exchange/code_page.h"

#include <gtest/gtest.h>

TEST(code_page, converts_to_and_from_936) {
  struct {
    std::string utf8;
    std::string ansi;
  } cases[] = {
      {"", ""},
      {"abc 123", "abc 123"},
      {"密码错误！", "\xc3\xdc\xc2\xeb\xb4\xed\xce\xf3\xa3\xa1"},
      {"€", "\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange::to_ansi(c.utf8), c.ansi) << c.utf8;
    EXPECT_EQ(exchange::from_ansi(c.ansi), c.utf8) << c.utf8;
  }
}

TEST(code_page, unconvertible_text_becomes_question_marks) {
  // One '?' per UTF-16 unit: an emoji takes two.
  EXPECT_EQ(exchange::to_ansi("a😀b"), "a??b");
  EXPECT_EQ(exchange::to_ansi("ok\xff!"), "ok?!"); // not UTF-8 at all
  EXPECT_EQ(exchange::to_ansi("한"), "?");         // Hangul is not in 936
#ifdef _WIN32
  // Windows' own table for 936 maps the byte 0xFF to a private-use character.
  EXPECT_EQ(exchange::from_ansi("a\xff"
                                "b"),
            "a\uF8F5b");
#else
  EXPECT_EQ(exchange::from_ansi("a\xff"
                                "b"),
            "a?b"); // an undefined byte
#endif
  EXPECT_EQ(exchange::from_ansi("x\xc3"), "x?"); // a lead byte cut off
}

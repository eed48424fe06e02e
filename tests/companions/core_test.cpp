#include "companions/local_page.h"
#include "companions/outbox.h"
#include "companions/service_url.h"

#include <gtest/gtest.h>

namespace {

struct url_case {
  const char* text;
  const char* origin; // nullptr: refused
  const char* base_path;
};

TEST(service_url, accepts_http_and_https_with_an_optional_base_path) {
  const url_case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {"HTTPS://chat.example.com/", "https://chat.example.com", ""},
      {"http://[::1]:9000/mek//", "http://[::1]:9000", "/mek"},
      {"http://host/a/b", "http://host", "/a/b"},
      {"ftp://host", nullptr, ""},
      {"127.0.0.1:8080", nullptr, ""},
      {"http://", nullptr, ""},
      {"http:///path", nullptr, ""},
      {"http://user:secret@host", nullptr, ""},
      {"http://host/?q=1", nullptr, ""},
      {"http://host/#top", nullptr, ""},
      {"http://ho st", nullptr, ""},
  };
  for (const auto& c : cases) {
    const auto url = companion::parse_service_url(c.text);
    if (!c.origin) {
      EXPECT_FALSE(url) << c.text;
      continue;
    }
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->origin, c.origin) << c.text;
    EXPECT_EQ(url->base_path, c.base_path) << c.text;
  }
}

TEST(service_url, joins_a_page_path_below_the_base_path) {
  EXPECT_EQ(companion::parse_service_url("http://host:1/mek/")->join("/c/abc"), "http://host:1/mek/c/abc");
}

TEST(file_url, percent_encodes_everything_but_unreserved_characters_and_slashes) {
  EXPECT_EQ(companion::file_url("/home/u/mek 文件/cache/notice.html"),
            "file:///home/u/mek%20%E6%96%87%E4%BB%B6/cache/notice.html");
  EXPECT_EQ(companion::file_url("/tmp/a#b?c%d/x.html"), "file:///tmp/a%23b%3Fc%25d/x.html");
}

// A text longer than the service takes is cut between characters, never
// inside one, and its parts make it whole again.
TEST(text_parts, cut_between_characters_within_the_limit) {
  struct example {
    const char* name;
    std::string text;
    std::size_t parts;
  };
  std::string chinese;
  for (int i = 0; i < 48'000; ++i)
    chinese += "汉";
  const std::vector<example> examples = {
      {"short", "你好", 1},
      {"empty", "", 1},
      {"ASCII just over", std::string(70'000, 'a'), 2},
      {"Chinese, 144,000 bytes", chinese, 3},
      {"an emoji across the limit", std::string(65'534, 'a') + "😀" + "b", 2},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.name);
    const auto parts = companion::text_parts(e.text, 65536);
    EXPECT_EQ(parts.size(), e.parts);
    std::string whole;
    for (const auto part : parts) {
      EXPECT_LE(part.size(), 65536u);
      if (!part.empty()) {
        EXPECT_NE(static_cast<unsigned char>(part.front()) & 0xC0, 0x80)
            << "a part starts inside a character";
      }
      whole += part;
    }
    EXPECT_EQ(whole, e.text);
  }
}

TEST(part_id, the_first_part_keeps_the_id_and_each_other_has_its_own) {
  const std::string id = "0123456789abcdef0123456789abfffe";
  EXPECT_EQ(companion::part_id(id, 0), id);
  EXPECT_EQ(companion::part_id(id, 1), "0123456789abcdef0123456789abffff");
  EXPECT_EQ(companion::part_id(id, 2), "0123456789abcdef0123456789ab0000");
  EXPECT_EQ(companion::part_id(id, 2), companion::part_id(id, 2)) << "the same on every run";
}

} // namespace

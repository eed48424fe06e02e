#include "local_page.h"
#include "service_url.h"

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

} // namespace

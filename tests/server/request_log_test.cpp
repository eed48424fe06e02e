#include "request_log.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestLog, PathsAreMaskedAndCannotForgeLines) {
  struct path_case {
    std::string path;
    std::string logged;
  };
  const std::vector<path_case> cases = {
      {"/api/login", "/api/login"},
      {"/c/0123abcd", "/c/***"},
      {"/c/0123abcd/messages", "/c/***/messages"},
      {"/c/", "/c/***"},
      {"/x\n2024-01-01T00:00:00Z 1.2.3.4 GET /forged 200", "/x?2024-01-01T00:00:00Z 1.2.3.4 GET /forged 200"},
      {"/" + std::string(300, 'a'), "/" + std::string(199, 'a') + "..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mek::loggable_path(c.path), c.logged) << c.path;
}

TEST(RequestLog, LineNamesTimeClientMethodPathStatusAndDuration) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1714566896));
  EXPECT_EQ(mek::request_log_line(when, "127.0.0.1", "GET", "/c/secret/messages", 200,
                                  std::chrono::microseconds(1500)),
            "2024-05-01T12:34:56Z 127.0.0.1 GET /c/***/messages 200 1.5ms");
  EXPECT_EQ(mek::request_log_line(when, "127.0.0.1", "BREW", "/", 400, std::nullopt),
            "2024-05-01T12:34:56Z 127.0.0.1 BREW / 400 -");
}

} // namespace

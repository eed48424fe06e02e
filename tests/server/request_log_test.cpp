/*
 * Covers how requests are logged. `loggable_path` masks page tokens and neutralises line breaks,
 * and `request_log_line` builds one line from time, client, method, path, status and duration.
 * `request_log_policy::keeps` decides per level which requests are written, and
 * `parse_request_log_level` accepts only exact words. The final test runs a real server at each
 * level and matches the lines it writes.
 */
#include "server/http/request_log.h"
#include "tests/server/test_server.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono_literals;
using level = mek::request_log_level;

TEST(RequestLog, PathsAreMaskedAndCannotForgeLines) {
  struct path_case {
    std::string path;
    std::string logged;
  };
  // Whatever follows `/c/` up to the next slash becomes `***`. A newline becomes `?`, so a path
  // cannot begin a second log line. A 301-character path keeps its first 200 characters followed
  // by `...`.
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
  // 1,500 µs is written as `1.5ms`. The path is masked here too, so callers need not mask it
  // first.
  EXPECT_EQ(mek::request_log_line(when, "127.0.0.1", "GET", "/c/secret/messages", 200,
                                  std::chrono::microseconds(1500)),
            "2024-05-01T12:34:56Z 127.0.0.1 GET /c/***/messages 200 1.5ms");
  // With no duration known, a `-` stands in its place. Any method word is written as given.
  EXPECT_EQ(mek::request_log_line(when, "127.0.0.1", "BREW", "/", 400, std::nullopt),
            "2024-05-01T12:34:56Z 127.0.0.1 BREW / 400 -");
}

TEST(RequestLog, EachLevelKeepsItsRequests) {
  struct keep_case {
    level at;
    int status;
    std::chrono::milliseconds elapsed;
    bool refusal;
    bool kept;
  };
  // Slow from 1,000 ms on.
  const std::vector<keep_case> cases = {
      {level::all, 200, 1ms, false, true},       {level::all, 404, 1ms, false, true},
      {level::errors, 200, 999ms, false, false}, {level::errors, 401, 1ms, false, false},
      {level::errors, 200, 1000ms, false, true}, {level::errors, 500, 1ms, false, true},
      {level::errors, 503, 1ms, false, true},    {level::errors, 429, 1ms, true, true},
      {level::none, 500, 1ms, false, false},     {level::none, 200, 5000ms, false, false},
      {level::none, 429, 1ms, true, true},       {level::none, 408, 1ms, true, true},
  };
  for (const auto& c : cases) {
    // The second field is the slow threshold, 1,000 ms in every case.
    const mek::request_log_policy policy{c.at, 1000ms};
    EXPECT_EQ(policy.keeps(c.status, c.elapsed, c.refusal), c.kept)
        << "level " << int(c.at) << ", status " << c.status << ", " << c.elapsed.count() << " ms"
        << (c.refusal ? ", a refusal" : "");
  }
  EXPECT_EQ(mek::parse_request_log_level("errors"), level::errors);
  // Parsing is exact: empty input, upper case, a near word and a trailing space all give an empty
  // result.
  for (const char* word : {"", "ALL", "error", "all "})
    EXPECT_FALSE(mek::parse_request_log_level(word)) << word;
}

// The lines a running service writes at each level for an ordinary request,
// a wrong password, a sign-in refused by its limit and a head refused for
// its size: refusals once each with their reason, whatever the level.
TEST(RequestLog, TheServiceWritesTheLinesOfItsLevel) {
  const std::string ok = " GET /healthz 200 [0-9.]+ms$";
  const std::string wrong = " POST /api/login 401 [0-9.]+ms$";
  // Refusals end with their reason in parentheses. The head refused for size has `-` in place of a
  // duration.
  const std::string limited = " POST /api/login 429 [0-9.]+ms \\(too many sign-in attempts\\)$";
  const std::string too_large = " GET /healthz 431 - \\(request head too large\\)$";
  struct level_case {
    level at;
    std::vector<std::string> lines;
  };
  const std::vector<level_case> cases = {
      {level::all, {ok, wrong, limited, too_large}},
      {level::errors, {limited, too_large}},
      {level::none, {limited, too_large}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(int(c.at)));
    test_server_settings settings;
    // One allowed failure per address means the correct password sent right after the wrong one is
    // refused with 429.
    settings.login.per_address = 1;
    settings.log_policy.level = c.at;
    // A fresh server per level, so each run's log starts empty.
    test_server server(settings);
    server.add_account("10001", "pw");

    EXPECT_EQ(server.client().Get("/healthz")->status, 200);
    EXPECT_EQ(server.post("/api/login", {{"account", "10001"}, {"password", "wrong"}})->status, 401);
    EXPECT_EQ(server.post("/api/login", {{"account", "10001"}, {"password", "pw"}})->status, 429);
    // A 17 KiB header is enough to get the head refused with 431.
    EXPECT_EQ(server.client().Get("/healthz", {{"X-Big", std::string(17 * 1024, 'a')}})->status, 431);

    // Each line is written before its answer goes out.
    const auto lines = server.log_lines(c.lines.size());
    // Exactly the expected number of lines, in request order. Only refusals appear below level
    // `all`.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(std::regex_search(lines[i], std::regex(c.lines[i])))
          << lines[i] << "\nexpected " << c.lines[i];
  }
}

} // namespace

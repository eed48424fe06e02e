#include "tests/server/test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One HTTP answer as it came off the wire.
struct answer {
  int status = 0;
  std::string head;
  std::string body;

  // The first field called `name` (any case), or "" when there is none.
  std::string header(std::string_view name) const {
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
      const std::size_t start = line + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string_view field(head.data() + start,
                                   (end == std::string::npos ? head.size() : end) - start);
      const std::size_t colon = field.find(':');
      if (colon == name.size() && std::equal(name.begin(), name.end(), field.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
          value.remove_prefix(1);
        return std::string(value);
      }
      line = end;
    }
    return {};
  }
};

// A blocking loopback TCP connection to the service, written byte for byte.
// Every read gives up after a few seconds: a safety net against a server that
// never answers, not a measure of its speed.
class raw_connection {
public:
  enum class ending { open, closed, timed_out };

  // From `from`, a loopback address bound before connecting.
  explicit raw_connection(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval safety{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~raw_connection() { ::close(fd_); }
  raw_connection(const raw_connection&) = delete;
  raw_connection& operator=(const raw_connection&) = delete;

  bool connected() const { return connected_; }
  ending end() const { return end_; }
  // Bytes received beyond the answers read so far.
  const std::string& unread() const { return buffer_; }

  // Sends all of `data`; false once the server has closed the connection.
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0)
        return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // What has arrived, up to a few seconds' wait; empty at the connection's end.
  std::string read_some() {
    if (buffer_.empty())
      fill();
    return std::exchange(buffer_, {});
  }

  // Waits up to `pause` for the server to send something or close; this also
  // paces a slow sender between its bytes.
  bool server_spoke(std::chrono::milliseconds pause) {
    if (!buffer_.empty())
      return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(pause.count())) > 0;
  }

  // The next answer whole (head, and body by Content-Length or up to the
  // end), or nothing when the connection ended or the safety net ran out
  // first; end() tells which.
  std::optional<answer> read_answer() {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill())
        return std::nullopt;
    answer a;
    a.head = buffer_.substr(0, head_end + 2);
    if (a.head.size() < 12 || !a.head.starts_with("HTTP/1."))
      return std::nullopt;
    a.status = std::atoi(a.head.c_str() + 9);
    buffer_.erase(0, head_end + 4);
    const std::string length = a.header("Content-Length");
    if (!length.empty()) {
      const std::size_t size = std::stoul(length);
      while (buffer_.size() < size)
        if (!fill())
          return std::nullopt;
      a.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
    } else {
      while (fill()) {
      }
      a.body = std::move(buffer_);
      buffer_.clear();
    }
    return a;
  }

  // Asks again on the same connection and reads to its end: true when the
  // server had closed it, so the second request got no answer.
  bool ends_without_another_answer() {
    send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    while (fill()) {
    }
    return end_ == ending::closed && buffer_.empty();
  }

private:
  // Reads what has arrived; false at the connection's end.
  bool fill() {
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    // A reset counts as a close: the server dropped the connection with
    // bytes of ours still unread, which is what it does to an abuser.
    end_ = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ending::timed_out : ending::closed;
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  ending end_ = ending::open;
  std::string buffer_;
};

// A request as written on the wire, with Host and, when there is a body, its
// Content-Length added to `fields` (whole lines without their CRLF).
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::string>& fields, std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& field : fields)
    text += field + "\r\n";
  if (!body.empty())
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

// A chunked request body of `sizes` chunks of 'a's and its last chunk.
std::string chunked_body(const std::vector<std::size_t>& sizes, char fill = 'a') {
  std::string body;
  char size_line[32];
  for (const std::size_t size : sizes) {
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
    body += size_line + std::string(size, fill) + "\r\n";
  }
  return body + "0\r\n\r\n";
}

const std::string login_json = R"({"account":"10001","password":"pw"})";

// Sends `first`, then one more header line every 100 ms and never the blank
// line that ends the head, until the server answers or hangs up.
void trickle_head(raw_connection& c, const std::string& first) {
  c.send(first);
  for (int line = 0; line < 300 && !c.server_spoke(100ms); ++line)
    if (!c.send("X-Slow-" + std::to_string(line) + ": 1\r\n"))
      return;
}

class Limits : public ::testing::Test {
protected:
  // Deadlines short enough for the slow clients to hit them at once, and a
  // small body limit so that the oversize bodies are quick to send.
  static test_server_settings quick_limits() {
    test_server_settings settings;
    settings.http.head_deadline = 300ms;
    settings.http.body_deadline = 300ms;
    settings.http.idle_timeout = 300ms;
    settings.http.max_body_bytes = 64 * 1024;
    return settings;
  }

  void SetUp() override {
    for (const char* account : {"10001", "10002", "10003"})
      server.add_account(account, "pw");
    alice = server.login("10001", "pw");
  }

  // The messages between `token`'s account and `peer`, as its page lists them.
  json conversation(const std::string& token, const std::string& peer) {
    auto res = server.client().Get(server.open_page(token, peer) + "/messages?after=0");
    EXPECT_TRUE(res);
    return res ? json::parse(res->body).at("messages") : json::array();
  }

  test_server server{quick_limits()};
  std::string alice;
};

TEST_F(Limits, EachAbuseIsAnsweredAndTheServiceGoesOn) {
  const std::string reused_id = new_message_id();
  ASSERT_EQ(server.send(alice, reused_id, "10002", "original")->status, 201);

  // A gzip stream that inflates to a valid sign-in: a server that inflated it
  // would sign alice in instead of refusing the encoding.
  const std::string gzipped_login(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x4c\x4e\xce\x2f\xcd\x2b\x51\xb2\x52\x32\x34\x30"
      "\x30\x30\x54\xd2\x51\x2a\x48\x2c\x2e\x2e\xcf\x2f\x4a\x01\x0a\x15\x94\x2b\xd5\x02\x00\x3e\x44\x20\x54"
      "\x23\x00\x00\x00",
      54);

  std::vector<std::string> flood;
  for (int i = 0; i < 20'000; ++i)
    flood.push_back("X-Flood-" + std::to_string(i) + ": 1");

  struct abuse_case {
    const char* name;
    // Leaves the connection where the server's verdict is the next thing on it.
    std::function<void(raw_connection&)> abuse;
    int status;      // 0: closed without an answer
    bool json_error; // an API answer: {"error": ...} as application/json
    bool closes;     // the server hangs up after answering
  };
  const std::vector<abuse_case> cases = {
      {"slowloris: a header line every 100 ms, never the head's end",
       [](raw_connection& c) { trickle_head(c, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"); }, 408, false,
       true},
      {"slow body: one byte every 100 ms",
       [](raw_connection& c) {
         c.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 1000\r\n\r\n{");
         for (int i = 0; i < 300 && !c.server_spoke(100ms); ++i)
           if (!c.send(" "))
             return;
       },
       408, true, true},
      {"idle kept-alive connection",
       [](raw_connection& c) {
         c.send(request_text("GET", "/healthz", {}));
         const auto first = c.read_answer();
         ASSERT_TRUE(first) << "the first request is served";
         EXPECT_EQ(first->status, 200);
       },
       0, false, true},
      {"20,000 header fields", [&](raw_connection& c) { c.send(request_text("GET", "/healthz", flood)); },
       431, false, true},
      {"one header of 17 KiB",
       [](raw_connection& c) {
         c.send(request_text("GET", "/healthz", {"X-Big: " + std::string(17 * 1024, 'a')}));
       },
       431, false, true},
      {"gzip body",
       [&](raw_connection& c) {
         c.send(request_text("POST", "/api/login",
                             {"Content-Type: application/json", "Content-Encoding: gzip"}, gzipped_login));
       },
       415, true, true},
      {"Content-Length over the body limit (head only)",
       [](raw_connection& c) {
         c.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 65537\r\n\r\n");
       },
       413, true, true},
      {"chunked body over the body limit in small chunks",
       [](raw_connection& c) {
         c.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: chunked\r\n\r\n" +
                chunked_body({16384, 16384, 16384, 16384, 1}));
       },
       413, true, true},
      // Framing that another hop could read otherwise, and fields no limit
      // of the head counts: each is refused and the connection closed.
      {"a trailer field of 65,534 bytes",
       [](raw_connection& c) {
         c.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nT: " +
                std::string(65'534, 'v') + "\r\n\r\n");
       },
       431, true, true},
      {"small trailer fields",
       [](raw_connection& c) {
         std::string trailers;
         for (int i = 0; i < 50; ++i)
           trailers += "T" + std::to_string(i) + ": v\r\n";
         c.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" +
                trailers + "\r\n");
       },
       400, true, true},
      {"Transfer-Encoding beside Content-Length",
       [](raw_connection& c) {
         c.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: chunked, identity\r\nContent-Length: 2\r\n\r\n{}");
       },
       400, true, true},
      {"a transfer coding other than chunked",
       [](raw_connection& c) {
         c.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
       },
       400, true, true},
      {"a folded header line",
       [](raw_connection& c) {
         c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Folded: a\r\n b\r\n\r\n");
       },
       400, false, true},
      {"text/plain to /api/login",
       [](raw_connection& c) {
         c.send(request_text("POST", "/api/login", {"Content-Type: text/plain"}, login_json));
       },
       415, true, false},
      {"a client id reused with another text",
       [&](raw_connection& c) {
         c.send(request_text("POST", "/api/messages",
                             {"Content-Type: application/json", "Authorization: Bearer " + alice},
                             json{{"id", reused_id}, {"to", "10002"}, {"text", "changed"}}.dump()));
       },
       409, true, false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_connection conn(server.port());
    ASSERT_TRUE(conn.connected());
    c.abuse(conn);
    const auto verdict = conn.read_answer();
    if (c.status == 0) {
      EXPECT_FALSE(verdict) << verdict->head;
      EXPECT_EQ(conn.end(), raw_connection::ending::closed);
      EXPECT_EQ(conn.unread(), "");
    } else if (!verdict) {
      ADD_FAILURE() << "expected " << c.status << ", but the connection "
                    << (conn.end() == raw_connection::ending::timed_out ? "stayed silent" : "closed");
    } else {
      EXPECT_EQ(verdict->status, c.status) << verdict->head;
      if (c.json_error) {
        EXPECT_EQ(verdict->header("Content-Type"), "application/json");
        const json body = json::parse(verdict->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string()) << verdict->body;
      }
      if (c.closes) {
        EXPECT_TRUE(conn.ends_without_another_answer());
      }
    }
    EXPECT_FALSE(server.login("10001", "pw").empty());
  }

  // The refused message left the original as it was.
  const json messages = conversation(alice, "10002");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("text"), "original");
}

TEST_F(Limits, RequestsAtTheLimitsAreServedAndOneStepOverAreNot) {
  // Host, Content-Type and Content-Length, and `padding` more fields.
  const auto login_with_fields = [](std::size_t padding) {
    std::vector<std::string> fields = {"Content-Type: application/json"};
    for (std::size_t i = 0; i < padding; ++i)
      fields.push_back("X-Pad-" + std::to_string(i) + ": 1");
    return request_text("POST", "/api/login", fields, login_json);
  };
  // A request of `path` whose JSON body is padded with blanks (still valid
  // JSON) to `size` bytes, with Content-Length or in chunks of 16 KiB after
  // the JSON's own chunk.
  const auto padded = [](const std::string& path, const std::string& body, std::size_t size, bool chunked,
                         const std::string& token = "") {
    std::string text = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!token.empty())
      text += "Authorization: Bearer " + token + "\r\n";
    if (!chunked)
      return text + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body +
             std::string(size - body.size(), ' ');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
    text += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size_line) + body + "\r\n";
    std::vector<std::size_t> blanks;
    for (std::size_t left = size - body.size(); left > 0; left -= std::min<std::size_t>(left, 16384))
      blanks.push_back(std::min<std::size_t>(left, 16384));
    return text + chunked_body(blanks, ' ');
  };
  const auto message = [&](std::size_t size, bool chunked) {
    return padded("/api/messages", json{{"id", new_message_id()}, {"to", "10002"}, {"text", "填满"}}.dump(),
                  size, chunked, alice);
  };

  // A message may carry up to the limit of every route; a sign-in, a few KiB.
  const std::size_t max_body = 64 * 1024;
  const std::size_t max_login = 8 * 1024;
  struct limit_case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<limit_case> cases = {
      {"100 header fields", login_with_fields(97), 200},
      {"101 header fields", login_with_fields(98), 431},
      {"a head of 15 KiB",
       request_text("POST", "/api/login",
                    {"Content-Type: application/json", "X-Big: " + std::string(15 * 1024, 'a')}, login_json),
       200},
      {"a message of exactly the limit", message(max_body, false), 201},
      {"a message one byte over the limit", message(max_body + 1, false), 413},
      {"a chunked message of exactly the limit", message(max_body, true), 201},
      {"a chunked message one byte over the limit", message(max_body + 1, true), 413},
      {"a sign-in of exactly its route's limit", padded("/api/login", login_json, max_login, false), 200},
      {"a sign-in one byte over its route's limit", padded("/api/login", login_json, max_login + 1, false),
       413},
      {"a chunked sign-in one byte over", padded("/api/login", login_json, max_login + 1, true), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_connection conn(server.port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.request);
    const auto verdict = conn.read_answer();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->status, c.status) << verdict->head << verdict->body;
  }
}

TEST_F(Limits, ApiPostsTakeOnlyPlainJson) {
  struct body_case {
    const char* name;
    std::vector<std::string> fields;
    int status;
  };
  const std::vector<body_case> cases = {
      {"application/json", {"Content-Type: application/json"}, 200},
      {"with a charset", {"Content-Type: application/json; charset=utf-8"}, 200},
      {"identity encoding", {"Content-Type: application/json", "Content-Encoding: identity"}, 200},
      {"no Content-Type", {}, 415},
      {"text/plain", {"Content-Type: text/plain"}, 415},
      {"form", {"Content-Type: application/x-www-form-urlencoded"}, 415},
      {"a longer type that starts alike", {"Content-Type: application/jsonx"}, 415},
      {"deflate", {"Content-Type: application/json", "Content-Encoding: deflate"}, 415},
      {"br", {"Content-Type: application/json", "Content-Encoding: br"}, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_connection conn(server.port());
    ASSERT_TRUE(conn.connected());
    conn.send(request_text("POST", "/api/login", c.fields, login_json));
    const auto verdict = conn.read_answer();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->status, c.status) << verdict->head;
    EXPECT_EQ(verdict->header("Content-Type"), "application/json");
    if (c.status != 200) {
      EXPECT_TRUE(json::parse(verdict->body, nullptr, false).contains("error")) << verdict->body;
    }
  }
}

TEST_F(Limits, AClientIdKeepsTheMessageItFirstCarried) {
  const std::string carol = server.login("10003", "pw");
  const std::string id = new_message_id();
  auto first = server.send(alice, id, "10002", "original");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 201);

  struct reuse_case {
    const char* name;
    std::string to;
    std::string text;
    int status;
  };
  const std::vector<reuse_case> cases = {
      {"another text", "10002", "changed", 409},
      {"another recipient", "10003", "original", 409},
      {"both changed", "10003", "changed", 409},
      {"the same message again", "10002", "original", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = server.send(alice, id, c.to, c.text);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 409) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      EXPECT_TRUE(json::parse(res->body).at("error").is_string()) << res->body;
    } else {
      EXPECT_EQ(res->body, first->body) << "the first message's id and time";
    }
  }

  const json to_bob = conversation(alice, "10002");
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(to_bob[0].at("text"), "original");
  EXPECT_TRUE(conversation(carol, "10001").empty());
}

TEST(HeldConnections, DoNotKeepOthersFromBeingServed) {
  // Default deadlines: every held connection stays open for the whole test.
  test_server server{test_server_settings{}};
  server.add_account("10001", "pw");

  std::vector<std::unique_ptr<raw_connection>> held;
  for (int i = 0; i < 200; ++i) {
    auto slow = std::make_unique<raw_connection>(server.port());
    ASSERT_TRUE(slow->connected());
    slow->send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\n");
    held.push_back(std::move(slow));
    auto idle = std::make_unique<raw_connection>(server.port());
    ASSERT_TRUE(idle->connected());
    held.push_back(std::move(idle));
  }
  // One more line from each slow client: they are still sending, not gone.
  for (std::size_t i = 0; i < held.size(); i += 2)
    held[i]->send("X-Slower: 1\r\n");

  EXPECT_FALSE(server.login("10001", "pw").empty());
}

// A few addresses that hold connections open cannot crowd out anyone else:
// each address has its share, a balancer's connections count against none,
// and when room runs short the longest-idle connections make way.
TEST(HeldConnections, OneAddressHasItsShareAndIdleOnesMakeRoom) {
  test_server_settings settings;
  settings.http.connections_per_address = 3;
  settings.http.max_connections = 30;
  settings.http.idle_timeout_under_pressure = 60s; // only making room closes them here
  settings.proxies = {*mek::parse_ip_address("127.0.0.9")};
  test_server server(settings);
  for (const char* account : {"10001", "10002"})
    server.add_account(account, "pw");

  // One request each, then kept alive, idle.
  std::vector<std::unique_ptr<raw_connection>> held;
  const auto hold = [&](const char* from) {
    held.push_back(std::make_unique<raw_connection>(server.port(), from));
    held.back()->send(request_text("GET", "/healthz", {}));
    const auto answer = held.back()->read_answer();
    return answer ? answer->status : 0;
  };
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(hold("127.0.0.2"), 200);
  EXPECT_EQ(hold("127.0.0.2"), 429) << "an address's fourth connection";
  EXPECT_TRUE(held.back()->ends_without_another_answer());
  held.pop_back();
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(hold("127.0.0.9"), 200) << "the balancer's connections are not capped";
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"})
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(hold(from), 200);

  // 27 of 30 places are held: a new user still signs in, opens a page and
  // gets a message live, each new connection closing the longest idle one.
  const std::string alice = server.login("10001", "pw");
  const std::string bob = server.login("10002", "pw");
  ASSERT_FALSE(alice.empty());
  const std::string page = server.open_page(alice, "10002");
  raw_connection stream(server.port());
  stream.send(request_text("GET", page + "/events", {}));
  ASSERT_EQ(server.send(bob, new_message_id(), "10001", "还在")->status, 201);
  std::string events;
  while (events.find("还在") == std::string::npos) {
    const auto seen = stream.read_some();
    if (seen.empty())
      break;
    events += seen;
  }
  EXPECT_NE(events.find("还在"), std::string::npos) << events;
  EXPECT_TRUE(held.front()->ends_without_another_answer()) << "the longest idle made room";
}

// Bodies being received hold memory from their head on: together they have
// one budget, and a body with no room left is refused before it is read.
TEST(HeldConnections, BodiesOnTheirWayShareOneBudget) {
  test_server_settings settings;
  settings.http.bodies_budget = 20 * 1024;
  test_server server(settings);
  server.add_account("10001", "pw");

  const auto half_sent_login = [&] {
    auto c = std::make_unique<raw_connection>(server.port());
    c->send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 8000\r\n\r\n{");
    return c;
  };
  std::vector<std::unique_ptr<raw_connection>> sending;
  for (int i = 0; i < 3; ++i)
    sending.push_back(half_sent_login());
  // Whichever of the three came last has no room.
  std::size_t answered = sending.size();
  for (int i = 0; i < 500 && answered == sending.size(); ++i)
    for (std::size_t c = 0; c < sending.size() && answered == sending.size(); ++c)
      if (sending[c]->server_spoke(10ms))
        answered = c;
  ASSERT_LT(answered, sending.size()) << "no body was refused";
  const auto refused = sending[answered]->read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  sending.erase(sending.begin() + static_cast<std::ptrdiff_t>(answered));
  for (const auto& c : sending)
    EXPECT_FALSE(c->server_spoke(0ms)) << "only one was refused";

  // A body that ends gives its room back.
  sending.pop_back();
  int status = 503;
  for (int i = 0; i < 100 && status == 503; ++i) {
    raw_connection again(server.port());
    again.send(request_text("POST", "/api/login", {"Content-Type: application/json"}, login_json));
    const auto answer = again.read_answer();
    status = answer ? answer->status : 0;
  }
  EXPECT_EQ(status, 200);
}

} // namespace

#include "tests/server/three_accounts.h"

#include "server/chat/token.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One event of a stream: its id and data fields, and the lines it was
// written as, comments left out.
struct sse_event {
  std::optional<std::int64_t> id;
  std::string data;
  int data_lines = 0;
  std::vector<std::string> lines;
};

// A subscriber to `GET <target>` over a plain blocking socket: reads the
// answer's head, undoes chunked transfer coding and splits the stream into
// lines and events. Every read gives up after a few seconds, as a safety net
// against a stream that never delivers, not as a measure of its speed.
class event_reader {
public:
  // Sends the request with `fields` added and reads the answer's head.
  // `receive_buffer` > 0 shrinks the socket's receive buffer before it
  // connects.
  event_reader(int port, const std::string& target, const std::vector<std::string>& fields = {},
               int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval safety{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return;
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    for (const auto& field : fields)
      request += field + "\r\n";
    request += "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return;
    read_answer_head();
  }
  ~event_reader() { ::close(fd_); }
  event_reader(const event_reader&) = delete;
  event_reader& operator=(const event_reader&) = delete;

  // The answer's status, 0 when none came.
  int status() const { return status_; }
  // The first field called `name` (lower case) in the answer's head.
  std::string header(const std::string& name) const {
    std::size_t start = head_.find("\r\n");
    while (start != std::string::npos && start + 2 < head_.size()) {
      start += 2;
      const std::size_t end = head_.find("\r\n", start);
      const std::string line = head_.substr(start, end - start);
      const std::size_t colon = line.find(':');
      std::string field = line.substr(0, colon);
      std::transform(field.begin(), field.end(), field.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (colon != std::string::npos && field == name) {
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? "" : line.substr(value);
      }
      start = end;
    }
    return {};
  }
  // The body as far as it has been read, transfer coding undone.
  const std::string& text() const { return text_; }

  // The next line of the body without its LF, or nothing at the stream's end.
  std::optional<std::string> next_line() {
    std::size_t end;
    while ((end = text_.find('\n', pos_)) == std::string::npos)
      if (!fill())
        return std::nullopt;
    std::string line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return line;
  }

  // The next event that has an id or data; comments and a `retry:` alone are
  // passed over. Nothing at the stream's end.
  std::optional<sse_event> next_event() {
    sse_event event;
    while (auto line = next_line()) {
      if (line->empty()) {
        if (event.id || event.data_lines > 0)
          return event;
        event = {};
        continue;
      }
      if (line->front() == ':')
        continue;
      event.lines.push_back(*line);
      const auto colon = line->find(':');
      const std::string field = line->substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line->substr(colon + 1);
      if (value.starts_with(' '))
        value.erase(0, 1);
      if (field == "id") {
        // An id that is no number stands out as -1 in the test's output.
        const bool number = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        event.id = number ? std::stoll(value) : -1;
      } else if (field == "data") {
        event.data += (event.data_lines++ ? "\n" : "") + value;
      }
    }
    return std::nullopt;
  }

  // Ids of the events up to and including `last`, or up to the stream's end.
  std::vector<std::int64_t> ids_through(std::int64_t last) {
    std::vector<std::int64_t> ids;
    while (auto event = next_event()) {
      ids.push_back(event->id.value_or(0));
      if (ids.back() == last)
        break;
    }
    return ids;
  }

  // Reads everything still coming: true when the server ended the
  // connection (a close or a reset), false when it stayed open.
  bool ends() {
    while (read_more())
      raw_.clear();
    return closed_;
  }

private:
  void read_answer_head() {
    std::size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos)
      if (!read_more())
        return;
    head_ = raw_.substr(0, end + 2);
    raw_.erase(0, end + 4);
    if (head_.starts_with("HTTP/1.") && head_.size() > 12)
      status_ = std::atoi(head_.c_str() + 9);
    chunked_ = header("transfer-encoding").find("chunked") != std::string::npos;
    decode();
  }

  bool read_more() {
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
      raw_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    closed_ = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return false;
  }

  // Reads more of the body; false at its end.
  bool fill() {
    if (last_chunk_)
      return false;
    const std::size_t before = text_.size();
    while (text_.size() == before && !last_chunk_) {
      if (!read_more())
        return false;
      decode();
    }
    return text_.size() > before;
  }

  // Moves what has arrived from raw_ to text_, undoing chunked coding.
  void decode() {
    if (!chunked_) {
      text_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      if (chunk_left_ > 0) {
        const std::size_t n = std::min(chunk_left_, raw_.size());
        if (n == 0)
          return;
        text_.append(raw_, 0, n);
        raw_.erase(0, n);
        chunk_left_ -= n;
        chunk_crlf_ = chunk_left_ == 0;
        continue;
      }
      if (chunk_crlf_) {
        if (raw_.size() < 2)
          return;
        raw_.erase(0, 2);
        chunk_crlf_ = false;
        continue;
      }
      const std::size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos)
        return;
      const std::size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      raw_.erase(0, eol + 2);
      if (size == 0) {
        last_chunk_ = true;
        return;
      }
      chunk_left_ = size;
    }
  }

  int fd_ = -1;
  int status_ = 0;
  std::string head_;
  std::string raw_;
  std::string text_;
  std::size_t pos_ = 0;
  bool chunked_ = false;
  std::size_t chunk_left_ = 0;
  bool chunk_crlf_ = false;
  bool last_chunk_ = false;
  bool closed_ = false;
};

// The id a send was answered with.
std::int64_t sent_id(const httplib::Result& res) {
  EXPECT_TRUE(res);
  if (!res || (res->status != 201 && res->status != 200)) {
    ADD_FAILURE() << "the send failed";
    return -1;
  }
  return json::parse(res->body).at("id").get<std::int64_t>();
}

// The media type of a Content-Type value, without its parameters.
std::string media_type(const std::string& content_type) {
  return content_type.substr(0, content_type.find(';'));
}

class Events : public three_accounts {
protected:
  // Subscribes to the conversation `token` opens with `peer`.
  std::unique_ptr<event_reader> subscribe(const std::string& token, const std::string& peer,
                                          const std::string& query = "",
                                          const std::vector<std::string>& fields = {}) {
    return std::make_unique<event_reader>(server.port(), server.open_page(token, peer) + "/events" + query,
                                          fields);
  }
};

TEST_F(Events, CatchUpThenLiveMessagesAsOneLineJsonEvents) {
  const std::vector<std::pair<std::string, std::string>> earlier = {
      {"10001", "第一条"}, {"10002", "line one\nline two"}, {"10001", "\n\nid: 999\ndata: forged"}};
  std::vector<std::int64_t> ids;
  std::vector<std::string> times;
  for (const auto& [from, text] : earlier) {
    auto res = server.send(from == "10001" ? alice : bob, new_message_id(),
                           from == "10001" ? "10002" : "10001", text);
    ids.push_back(sent_id(res));
    times.push_back(json::parse(res->body).at("time"));
  }
  // Another pair's message, which bob's stream with alice must not carry.
  ASSERT_EQ(server.send(carol, new_message_id(), "10002", "carol to bob")->status, 201);

  auto stream = subscribe(bob, "10001");
  ASSERT_EQ(stream->status(), 200);
  EXPECT_EQ(media_type(stream->header("content-type")), "text/event-stream");
  EXPECT_EQ(stream->header("cache-control"), "no-store");

  for (std::size_t i = 0; i < earlier.size(); ++i) {
    SCOPED_TRACE(i);
    const auto event = stream->next_event();
    ASSERT_TRUE(event);
    if (i == 0) {
      EXPECT_TRUE(stream->text().starts_with("retry: 3000\n\n")) << stream->text().substr(0, 40);
    }
    ASSERT_EQ(event->lines.size(), 2u) << "an id line and one data line";
    EXPECT_EQ(event->lines[0], "id: " + std::to_string(ids[i]));
    EXPECT_TRUE(event->lines[1].starts_with("data: "));
    const json data = json::parse(event->data);
    EXPECT_EQ(data.size(), 4u) << data;
    EXPECT_EQ(data.at("id"), ids[i]);
    EXPECT_EQ(data.at("from"), earlier[i].first);
    EXPECT_EQ(data.at("time"), times[i]);
    EXPECT_TRUE(std::regex_match(times[i], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << times[i];
    EXPECT_EQ(data.at("text"), earlier[i].second);
  }

  const std::int64_t live = sent_id(server.send(alice, new_message_id(), "10002", "live"));
  const auto event = stream->next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id, live);
  EXPECT_EQ(json::parse(event->data).at("text"), "live");
}

TEST_F(Events, ResumeAfterLastEventIdOrAfterParameter) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(sent_id(server.send(i % 2 ? bob : alice, new_message_id(), i % 2 ? "10001" : "10002",
                                      "m" + std::to_string(i))));
  const std::string n0 = std::to_string(ids[0]);
  const std::string n2 = std::to_string(ids[2]);

  struct resume_case {
    const char* name;
    std::string query;
    std::vector<std::string> fields;
    std::int64_t after; // the catch-up holds the messages above this id
  };
  const std::vector<resume_case> cases = {
      {"neither: everything", "", {}, 0},
      {"Last-Event-ID", "", {"Last-Event-ID: " + n0}, ids[0]},
      {"after", "?after=" + n2, {}, ids[2]},
      {"after=0", "?after=0", {}, 0},
      {"the header wins over after", "?after=" + n0, {"Last-Event-ID: " + n2}, ids[2]},
      {"after the newest", "?after=" + std::to_string(ids[3]), {}, ids[3]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = subscribe(alice, "10002", c.query, c.fields);
    ASSERT_EQ(stream->status(), 200);
    // A message sent now comes exactly once, live or in the catch-up.
    const std::int64_t marker = sent_id(server.send(bob, new_message_id(), "10001", c.name));
    ids.push_back(marker);
    std::vector<std::int64_t> expected;
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(expected),
                 [&](std::int64_t id) { return id > c.after; });
    EXPECT_EQ(stream->ids_through(marker), expected);
  }
}

TEST_F(Events, CatchUpHoldsEveryMessageNotJustAPage) {
  std::vector<mek::new_message> batch;
  for (int i = 0; i < 700; ++i)
    batch.push_back(
        {i % 2 ? "10002" : "10001", new_message_id(), i % 2 ? "10001" : "10002", "n" + std::to_string(i), 0});
  server.storage().store_messages(batch);

  auto stream = subscribe(alice, "10002");
  ASSERT_EQ(stream->status(), 200);
  const std::int64_t marker = sent_id(server.send(alice, new_message_id(), "10002", "end"));
  std::vector<std::string> texts;
  std::int64_t previous = 0;
  while (auto event = stream->next_event()) {
    ASSERT_GT(event->id.value_or(0), previous) << "ids grow";
    previous = *event->id;
    texts.push_back(json::parse(event->data).at("text"));
    if (*event->id == marker)
      break;
  }
  ASSERT_EQ(texts.size(), 701u);
  EXPECT_EQ(texts.front(), "n0");
  EXPECT_EQ(texts[699], "n699");
}

TEST_F(Events, NothingIsLostOrRepeatedWhileStreamsOpenDuringSends) {
  // Alice and bob both send while streams of their pair open: whether a
  // message comes in a stream's catch-up or live, it comes once, in order.
  std::vector<std::int64_t> from_alice, from_bob;
  std::thread alice_sends([&] {
    for (int i = 0; i < 40; ++i)
      from_alice.push_back(sent_id(server.send(alice, new_message_id(), "10002", "a" + std::to_string(i))));
  });
  std::thread bob_sends([&] {
    for (int i = 0; i < 40; ++i)
      from_bob.push_back(sent_id(server.send(bob, new_message_id(), "10001", "b" + std::to_string(i))));
  });
  std::vector<std::unique_ptr<event_reader>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(subscribe(i % 2 ? bob : alice, i % 2 ? "10001" : "10002"));
    EXPECT_EQ(streams.back()->status(), 200);
  }
  alice_sends.join();
  bob_sends.join();
  const std::int64_t marker = sent_id(server.send(alice, new_message_id(), "10002", "end"));

  std::vector<std::int64_t> all = from_alice;
  all.insert(all.end(), from_bob.begin(), from_bob.end());
  all.push_back(marker);
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < streams.size(); ++i)
    EXPECT_EQ(streams[i]->ids_through(marker), all) << "stream " << i;
}

TEST_F(Events, ASendReachesBothSidesOfThePairAndNoOneElse) {
  auto alices = subscribe(alice, "10002");
  auto bobs = subscribe(bob, "10001");
  auto carols = subscribe(carol, "10002");
  for (auto* stream : {alices.get(), bobs.get(), carols.get()})
    ASSERT_EQ(stream->status(), 200);

  for (const auto& [token, to] : {std::pair{alice, "10002"}, std::pair{bob, "10001"}}) {
    const std::int64_t id = sent_id(server.send(token, new_message_id(), to, "between alice and bob"));
    for (auto* stream : {alices.get(), bobs.get()}) {
      const auto event = stream->next_event();
      ASSERT_TRUE(event);
      EXPECT_EQ(event->id, id);
    }
  }
  // Carol's stream with bob carries carol's message first: none of the above.
  const std::int64_t carols_id = sent_id(server.send(carol, new_message_id(), "10002", "carol to bob"));
  const auto event = carols->next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id, carols_id);
  EXPECT_EQ(json::parse(event->data).at("text"), "carol to bob");
  // And bob's stream with alice does not carry carol's.
  const std::int64_t next = sent_id(server.send(alice, new_message_id(), "10002", "again"));
  const auto again = bobs->next_event();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, next);
}

TEST_F(Events, RefusedSubscriptions) {
  const std::string page = server.open_page(alice, "10002");
  struct refusal_case {
    const char* name;
    std::string target;
    std::vector<std::string> fields;
    int status;
  };
  const std::vector<refusal_case> cases = {
      {"unknown page token", "/c/" + mek::random_hex(32) + "/events", {}, 403},
      {"after not a number", page + "/events?after=abc", {}, 400},
      {"after negative", page + "/events?after=-1", {}, 400},
      {"after empty", page + "/events?after=", {}, 400},
      {"Last-Event-ID not a number", page + "/events", {"Last-Event-ID: 12a"}, 400},
      {"bad Last-Event-ID beside a good after", page + "/events?after=1", {"Last-Event-ID: x"}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    event_reader stream(server.port(), c.target, c.fields);
    EXPECT_EQ(stream.status(), c.status);
  }

  EXPECT_EQ(event_reader(server.port(), page + "/events").status(), 200);
  server.advance_clock(12h + 1s);
  EXPECT_EQ(event_reader(server.port(), page + "/events").status(), 403) << "the page has expired";
}

TEST(EventStreams, EachAccountHasALimitedNumberOpen) {
  test_server_settings settings;
  settings.streams_per_account = 3;
  // Heartbeats often enough for the server to notice a reader gone.
  settings.http.stream_heartbeat = 50ms;
  three_signed_in s(settings);
  const auto subscribe = [&](const std::string& token, const std::string& peer) {
    return std::make_unique<event_reader>(s.server.port(), s.server.open_page(token, peer) + "/events");
  };

  std::vector<std::unique_ptr<event_reader>> alices;
  for (const char* peer : {"10002", "10002", "10003"}) {
    alices.push_back(subscribe(s.alice, peer));
    ASSERT_EQ(alices.back()->status(), 200);
  }
  EXPECT_EQ(subscribe(s.alice, "10002")->status(), 429);
  EXPECT_EQ(subscribe(s.alice, "10003")->status(), 429) << "counted per account, not per page or pair";
  // Bob's stream of the same pair is bob's to count.
  auto bobs = subscribe(s.bob, "10001");
  EXPECT_EQ(bobs->status(), 200);

  // A stream that ends frees its place, once the server has seen it go;
  // each attempt waits for its own answer.
  alices.pop_back();
  int status = 429;
  for (const auto give_up = std::chrono::steady_clock::now() + 10s;
       status == 429 && std::chrono::steady_clock::now() < give_up;)
    status = subscribe(s.alice, "10002")->status();
  EXPECT_EQ(status, 200);
}

TEST(EventStreams, HeartbeatsKeepAnIdleStreamOpen) {
  test_server_settings settings;
  settings.http.stream_heartbeat = 50ms;
  settings.http.idle_timeout = 200ms;
  three_signed_in s(settings);
  event_reader stream(s.server.port(), s.server.open_page(s.bob, "10001") + "/events");
  ASSERT_EQ(stream.status(), 200);

  // Well past the idle timeout, the stream still brings comment lines.
  int comments = 0;
  for (const auto until = std::chrono::steady_clock::now() + 4 * settings.http.idle_timeout;
       std::chrono::steady_clock::now() < until;) {
    const auto line = stream.next_line();
    ASSERT_TRUE(line) << "the stream ended, or went quiet";
    if (line->starts_with(":"))
      ++comments;
    else
      EXPECT_TRUE(line->empty() || *line == "retry: 3000") << *line;
  }
  EXPECT_GT(comments, 0);

  const std::int64_t id = sent_id(s.server.send(s.alice, new_message_id(), "10002", "still there?"));
  const auto event = stream.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id, id);
}

TEST(EventStreams, AnOpenStreamEndsOnceItsPageNoLongerOpens) {
  struct ending {
    const char* name;
    std::function<void(three_signed_in&)> happen;
  };
  const std::vector<ending> cases = {
      {"the page expired", [](three_signed_in& s) { s.server.advance_clock(12h + 1s); }},
      {"the owner was disabled", [](three_signed_in& s) { s.server.storage().set_disabled("10002", true); }},
      {"the owner's password was changed",
       [](three_signed_in& s) { s.server.storage().set_password_hash("10002", "a new hash"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_server_settings settings;
    settings.stream_recheck = 50ms;
    three_signed_in s(settings);
    const std::string page = s.server.open_page(s.bob, "10001");
    event_reader stream(s.server.port(), page + "/events");
    ASSERT_EQ(stream.status(), 200);
    c.happen(s);
    EXPECT_TRUE(stream.ends());
    EXPECT_EQ(event_reader(s.server.port(), page + "/events").status(), 403);
    EXPECT_EQ(s.server.client().Get(page + "/messages?after=0")->status, 403);
  }
}

// A reader that stops reading is dropped once its own backlog passes its
// cap, and stalled readers together once all backlogs pass one budget; none
// of them holds up a reader that reads.
TEST(EventStreams, StalledReadersAreDroppedAndHoldUpNoOne) {
  struct stall {
    const char* name;
    int stalled;
    std::size_t stream_cap;
    std::size_t budget;
  };
  const std::vector<stall> cases = {
      {"one reader past its own cap", 1, 64 * 1024, std::size_t(256) << 20},
      {"ten readers past the budget of all", 10, std::size_t(64) << 20, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_server_settings settings;
    settings.http.max_stream_backlog = c.stream_cap;
    settings.http.stream_backlog_budget = c.budget;
    three_signed_in s(settings);
    const std::string alices_page = s.server.open_page(s.alice, "10002");

    // Never read past their head, through receive buffers of a few KiB.
    std::vector<std::unique_ptr<event_reader>> stalled;
    for (int i = 0; i < c.stalled; ++i) {
      stalled.push_back(std::make_unique<event_reader>(s.server.port(), alices_page + "/events",
                                                       std::vector<std::string>{}, 4096));
      ASSERT_EQ(stalled.back()->status(), 200);
    }
    event_reader reader(s.server.port(), s.server.open_page(s.bob, "10001") + "/events");
    ASSERT_EQ(reader.status(), 200);

    // Enough to fill the socket buffers between the server and each stalled
    // reader (megabytes on loopback) and then the backlogs many times over.
    for (int i = 0; i < 80; ++i) {
      SCOPED_TRACE(i);
      const std::string text = std::to_string(i) + std::string(60 * 1024, 'x');
      const std::int64_t id = sent_id(s.server.send(s.alice, new_message_id(), "10002", text));
      const auto event = reader.next_event();
      ASSERT_TRUE(event);
      ASSERT_EQ(event->id, id);
      EXPECT_TRUE(json::parse(event->data).at("text") == text);
    }
    for (const auto& r : stalled)
      EXPECT_TRUE(r->ends()) << "a stalled stream is still open";
  }
}

} // namespace

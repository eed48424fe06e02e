// The conversation page of a 100,000-message conversation beside one of 100:
// the time to open the page and to load each older slice of 100, from the
// real mek_server over loopback. Goal: within 1.2x of each other.

#include "bench/service/server_process.h"
#include "server/chat/password.h"
#include "server/chat/token.h"
#include "server/storage/sqlite_storage.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
// Each figure is the median of this many timed requests.
constexpr int repeats = 300;

struct conversation {
  const char* name;
  std::string a, b;
  int messages;
  std::string path; // the page, /c/<token>
};

// Stores messages in batches of 5000, with the two accounts taking turns. Timestamps end at the
// present: message i is dated messages − i seconds ago, so 100,000 messages give 20 batches
// spanning about 28 hours.
void fill(mek::sqlite_storage& store, conversation& c) {
  constexpr int batch_size = 5000;
  for (int done = 0; done < c.messages; done += batch_size) {
    std::vector<mek::new_message> batch;
    for (int i = done; i < std::min(c.messages, done + batch_size); ++i)
      batch.push_back({i % 2 ? c.a : c.b, mek::random_hex(16), i % 2 ? c.b : c.a,
                       "消息 " + std::to_string(i) + "：一段普通长度的聊天内容",
                       std::time(nullptr) - c.messages + i});
    store.store_messages(batch);
  }
  // Only the digest of the token is stored, while the raw token goes into the page path; the page
  // expires an hour later.
  const std::string token = mek::random_hex(32);
  store.add_page(mek::token_digest(token), {c.a, c.b}, std::time(nullptr) + 3600);
  c.path = "/c/" + token;
}

double milliseconds(clock_type::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// For an even count this takes the upper middle, so 300 values give the element at index 150 after
// sorting.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct figures {
  double open_ms;
  double slice_ms;
};

// Opens the page `repeats` times, then walks back through older slices of
// 100 as a reader scrolling up would (from the newest again when the
// conversation runs out).
figures measure(httplib::Client& client, const conversation& c) {
  std::vector<double> opens, slices;
  std::string first;
  for (int i = 0; i < repeats; ++i) {
    const auto start = clock_type::now();
    const auto res = client.Get(c.path);
    opens.push_back(milliseconds(clock_type::now() - start));
    if (!res || res->status != 200)
      throw std::runtime_error("the page did not open");
    // 12 is the length of `data-first="`, so `at` points at the first character of the attribute's
    // value.
    const auto at = res->body.find("data-first=\"") + 12;
    first = res->body.substr(at, res->body.find('"', at) - at);
  }
  // For the large conversation the walk starts just before the first message on the opened page;
  // the small one uses a fixed value instead.
  std::string before = c.messages > 100 ? first : "999999999999";
  for (int i = 0; i < repeats; ++i) {
    const auto start = clock_type::now();
    const auto res = client.Get(c.path + "/messages?before=" + before + "&limit=100");
    slices.push_back(milliseconds(clock_type::now() - start));
    if (!res || res->status != 200)
      throw std::runtime_error("an older slice did not load");
    const auto body = nlohmann::json::parse(res->body);
    const auto& messages = body.at("messages");
    // While more remain, the next request asks for messages before the oldest id in this slice;
    // otherwise the walk starts over.
    before = body.at("more").get<bool>() && !messages.empty()
                 ? std::to_string(messages[0].at("id").get<long long>())
                 : (c.messages > 100 ? first : "999999999999");
  }
  return {median(opens), median(slices)};
}

} // namespace

int main(int argc, char** argv) {
  const std::filesystem::path program = argc > 1 ? argv[1] : MEK_SERVER_PROGRAM;
  // The random suffix keeps runs that happen at the same time from sharing a folder.
  const auto folder = std::filesystem::temp_directory_path() / ("mek_page_history_" + mek::random_hex(6));
  std::filesystem::create_directories(folder);
  const auto database = folder / "bench.sqlite";

  conversation large{"100,000 messages", "20001", "20002", 100000, {}};
  conversation small{"100 messages", "20003", "20004", 100, {}};
  {
    // The store lives in its own scope, so it is closed before the server opens the same database
    // file.
    mek::sqlite_storage store(database);
    // All four accounts share one hash of "bench", made at the cheapest cost so that setup stays
    // quick.
    const std::string hash = mek::hash_password("bench", mek::password_cost::cheapest());
    for (const char* account : {"20001", "20002", "20003", "20004"})
      store.add_account(account, hash);
    std::printf("filling the database...\n");
    fill(store, large);
    fill(store, small);
  }

  int status = 0;
  {
    bench::server_process server(
        program, {"serve", "--listen", "127.0.0.1:0", "--database", database.string()}, folder, 4096);
    // The server listens on port 0; this waits up to 30 s to learn the port it actually bound, and
    // 0 means it never did.
    const int port = server.wait_for_port(std::chrono::seconds(30));
    if (port == 0) {
      std::fprintf(stderr, "mek_server did not start: %s\n", server.log_tail(20).c_str());
      status = 1;
    } else {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      // Warm both once, so neither pays for the first read of the file.
      measure(client, small);
      measure(client, large);
      const figures big = measure(client, large);
      const figures little = measure(client, small);
      std::printf("\n%-24s %14s %14s\n", "median of 300, ms", "open the page", "older slice");
      std::printf("%-24s %14.2f %14.2f\n", large.name, big.open_ms, big.slice_ms);
      std::printf("%-24s %14.2f %14.2f\n", small.name, little.open_ms, little.slice_ms);
      // Each ratio is large over small; for example, 1.50 ms against 1.25 ms gives 1.20x, exactly
      // the goal.
      std::printf("%-24s %13.2fx %13.2fx   goal: at most 1.20x\n", "ratio", big.open_ms / little.open_ms,
                  big.slice_ms / little.slice_ms);
    }
    // The server is stopped before the folder holding its database is removed.
    server.stop(std::chrono::seconds(10));
  }
  std::filesystem::remove_all(folder);
  return status;
}

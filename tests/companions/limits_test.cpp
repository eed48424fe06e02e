#include "tests/companions/companion_run.h"
#include "tests/companions/fake_service.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

const std::string message_id = "0123456789abcdef0123456789abcdef";

// A companion's answer: init.exe's login answer, the local page get_url.exe
// points to, or send.exe's receipt.
std::string answer_of(const companion_folder& exchange, const std::string& program) {
  if (program == "init.exe")
    return companion_folder::read(exchange.folder().login_answer());
  if (program == "get_url.exe")
    return companion_folder::read(exchange.cache() / "notice.html");
  return companion_folder::read(exchange.folder().send_receipt());
}

std::size_t waiting(const companion_folder& exchange) {
  const auto folder = exchange.cache() / "outbox";
  if (!std::filesystem::is_directory(folder))
    return 0;
  const auto items = std::filesystem::directory_iterator(folder);
  return std::count_if(begin(items), end(items),
                       [](const auto& item) { return item.path().extension() == ".msg"; });
}

struct limit_case {
  const char* name;
  const char* program;
  std::string (*settings_url)(const std::string& service); // [server] url, given the service's address
  // The service's answer to every request: its head, then the filler again
  // and again, `pause` apart, for as long as the companion listens.
  std::string head;
  std::string filler;
  milliseconds pause;
  std::string answer; // found in the companion's answer
  const char* reason; // found in its log
  bool reaches_service;
  std::size_t waiting; // messages left in the outbox
};

void PrintTo(const limit_case& c, std::ostream* out) {
  *out << c.name;
}

class companion_limits : public testing::TestWithParam<limit_case> {};

// Whatever its settings and whatever the service sends, a companion ends by
// itself, with its answer, holding little memory.
TEST_P(companion_limits, the_companion_ends_with_its_answer_and_a_reason) {
  const limit_case& c = GetParam();
  endless_answer service(c.head, c.filler, c.pause);
  companion_folder exchange;
  const std::string url = c.settings_url(service.url());
  exchange.use_service(url);
  exchange.sign_in(url, "10001");
  exchange.request("user_information", "user_mek_account", "10001");
  exchange.request("login_request", "mek_account", "10001");
  exchange.request("login_request", "password", "pw");
  exchange.request("aim_information", "aim_mek_account", "10002");
  exchange.request("send", "id", message_id);
  exchange.request("send", "include", "你好");

  const auto result = exchange.run(c.program);

  EXPECT_NE(result.exit_code, -1) << result.errors;
  EXPECT_NE(answer_of(exchange, c.program).find(c.answer), std::string::npos)
      << answer_of(exchange, c.program);
  EXPECT_NE(result.errors.find(c.reason), std::string::npos) << result.errors;
  EXPECT_EQ(service.connections() > 0, c.reaches_service);
  EXPECT_EQ(waiting(exchange), c.waiting);
  EXPECT_LT(result.peak_memory_kib, 64 << 10);
}

std::string the_service(const std::string& service) {
  return service;
}

const std::string no_answer; // for settings that reach no service
const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

const limit_case limit_cases[] = {
    {"host_of_20000_characters", "init.exe",
     [](const std::string&) { return "http://" + std::string(20000, 'a') + ".example"; }, no_answer, "",
     milliseconds(0), "4\r\n", "[server] url is longer than 2000 characters", false, 0},
    {"host_of_254_characters", "get_url.exe",
     [](const std::string&) { return "http://" + std::string(254, 'a') + ":8080"; }, no_answer, "",
     milliseconds(0), "尚未配置服务器地址", "[server] url names a host longer than 253 characters", false, 0},
    {"port_beyond_65535", "init.exe",
     [](const std::string&) { return std::string("http://127.0.0.1:99999999999"); }, no_answer, "",
     milliseconds(0), "4\r\n", "has a port that is not a number from 1 to 65535", false, 0},
    {"answer_of_4_gib", "init.exe", the_service, ok_head + "Content-Length: 4294967296\r\n\r\n",
     std::string(64 << 10, ' '), milliseconds(0), "2\r\n", "the answer is longer than 4 MiB", true, 0},
    {"head_dripping_a_byte_every_2_s", "get_url.exe", the_service, ok_head + "X-Wait: ", "a",
     milliseconds(2000), "无法连接到服务器", "no whole answer within 15 s", true, 0},
    // The message stays in the outbox for a later run, and the outbox's lock
    // is let go with the program.
    {"body_dripping_a_byte_every_2_s", "send.exe", the_service,
     "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n", " ",
     milliseconds(2000), message_id + "\r\n", "no whole answer within 15 s", true, 1},
};

INSTANTIATE_TEST_SUITE_P(cases, companion_limits, testing::ValuesIn(limit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

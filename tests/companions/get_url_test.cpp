#include "tests/companions/companion_run.h"
#include "tests/companions/fake_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// The file a file:// URL names: percent-escapes decoded.
std::filesystem::path path_of_file_url(const std::string& url) {
  EXPECT_TRUE(url.starts_with("file:///")) << url;
  std::string path;
  for (std::size_t i = 7; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      path += char(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += url[i];
    }
  }
  return path;
}

// The answer must end in CRLF. Only the text before the first CRLF is compared, so anything after
// the first line is ignored.
std::string first_line(const std::filesystem::path& file) {
  const std::string text = companion_folder::read(file);
  EXPECT_TRUE(text.ends_with("\r\n")) << text;
  return text.substr(0, text.find("\r\n"));
}

class get_url : public testing::Test {
protected:
  void SetUp() override {
    service.add_account("10001", "pw");
    service.add_account("10002", "pw");
    exchange.use_service(service.url());
    exchange.request("user_information", "user_mek_account", "10001");
    exchange.request("aim_information", "aim_mek_account", "10002");
  }

  fake_service service;
  companion_folder exchange;
};

TEST_F(get_url, answers_the_conversation_page_on_the_service_for_its_owner_alone) {
  exchange.sign_in(service.url(), "10001");

  ASSERT_EQ(exchange.run("get_url.exe").exit_code, 0);

  EXPECT_EQ(first_line(exchange.folder().page_answer()), service.url() + "/c/page-10002");
  EXPECT_EQ(service.conversation_peers(), std::vector<std::string>{"10002"});
  struct stat info {};
  ASSERT_EQ(::stat(exchange.folder().page_answer().c_str(), &info), 0);
  // The permission bits of the answer file must let only its owner read and write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

struct local_case {
  const char* name;
  const char* recipient;
  const char* user;
  const char* session_account; // nullptr: no session
  bool session_for_other_service;
  bool service_down;
  const char* page_says;
};

void PrintTo(const local_case& c, std::ostream* out) {
  *out << c.name;
}

class get_url_local_page : public get_url, public testing::WithParamInterface<local_case> {};

TEST_P(get_url_local_page, points_to_a_local_page_that_says_why) {
  const local_case& c = GetParam();
  exchange.request("aim_information", "aim_mek_account", c.recipient);
  exchange.request("user_information", "user_mek_account", c.user);
  if (c.session_account)
    exchange.sign_in(c.session_for_other_service ? "http://127.0.0.1:1" : service.url(), c.session_account);
  if (c.service_down)
    service.stop();

  exchange.run("get_url.exe");

  const auto page = path_of_file_url(first_line(exchange.folder().page_answer()));
  EXPECT_EQ(page, exchange.cache() / "notice.html");
  const std::string html = companion_folder::read(page);
  EXPECT_NE(html.find("charset=\"utf-8\""), std::string::npos);
  EXPECT_NE(html.find(c.page_says), std::string::npos) << html;
}

// Rows failing on the session share one sign-in notice, whatever the cause. service_unreachable
// has a valid session and shows the connection notice. The last two rows fail on the recipient
// with a valid session.
const local_case local_cases[] = {
    {"no_session", "10002", "10001", nullptr, false, false, "尚未登录，请先登录。"},
    {"session_of_another_account", "10002", "10001", "10003", false, false, "尚未登录，请先登录。"},
    {"session_of_another_service", "10002", "10001", "10001", true, false, "尚未登录，请先登录。"},
    // The service does not know this session's token.
    {"token_refused", "10002", "10009", "10009", false, false, "尚未登录，请先登录。"},
    {"service_unreachable", "10002", "10001", "10001", false, true, "无法连接到服务器，请稍后再试。"},
    {"no_recipient", "", "10001", "10001", false, false, "请输入对方的 Mek 号。"},
    {"recipient_not_digits", "abc", "10001", "10001", false, false, "1 到 20 位数字"},
};

INSTANTIATE_TEST_SUITE_P(cases, get_url_local_page, testing::ValuesIn(local_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

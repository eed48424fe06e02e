/*
 * Tests send.exe and the outbox it shares with init.exe and get_url.exe. A typed message is kept
 * under outbox in the cache and posted to the fake_service, and a message still waiting is posted
 * by a later run of any of the three. The fixture signs 10001 in and addresses 10002, and type()
 * writes the encoded text before running send.exe. Tests compare what the service stored and the
 * ids it was posted with, and count .msg files waiting or moved to outbox/rejected.
 */
#include "companions/outbox.h"
#include "companions/session.h"
#include "exchange/information_file.h"
#include "tests/companions/companion_run.h"
#include "tests/companions/fake_service.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace {

using texts = std::vector<std::string>;

class send : public testing::Test {
protected:
  void SetUp() override {
    service.add_account("10001", "pw");
    service.add_account("10002", "pw");
    exchange.use_service(service.url());
    exchange.request("user_information", "user_mek_account", "10001");
    exchange.request("aim_information", "aim_mek_account", "10002");
    exchange.sign_in(service.url(), "10001");
  }

  // Sends `text` as the client does: encoded on one line, then send.exe.
  companion_folder::result type(std::string_view text) {
    exchange.request("send", "include", exchange::encode_message(text));
    return exchange.run("send.exe");
  }

  // Counts only .msg files directly in the folder, so files in outbox/rejected are not counted as
  // waiting. A missing folder counts as zero.
  std::size_t entries_in(const std::filesystem::path& folder) const {
    if (!std::filesystem::is_directory(folder))
      return 0;
    const auto items = std::filesystem::directory_iterator(folder);
    return std::count_if(begin(items), end(items),
                         [](const auto& item) { return item.path().extension() == ".msg"; });
  }
  std::size_t waiting() const { return entries_in(exchange.cache() / "outbox"); }
  std::size_t rejected() const { return entries_in(exchange.cache() / "outbox" / "rejected"); }

  texts stored_texts() const {
    texts out;
    for (const auto& m : service.stored())
      out.push_back(m.text);
    return out;
  }

  fake_service service;
  companion_folder exchange;
};

TEST_F(send, delivers_the_text_as_typed) {
  // The text has real newlines, a blank line, a backslash followed by n and a trailing backslash.
  // Any decoding that turned that pair into a newline or dropped the last backslash would change
  // it.
  const std::string text = "第一行\n第二行 C:\\路径\\n 不换行\n\n末行 \\";

  ASSERT_EQ(type(text).exit_code, 0);

  ASSERT_EQ(service.stored().size(), 1u);
  EXPECT_EQ(service.stored()[0], (fake_service::message{service.posted_ids()[0], "10001", "10002", text}));
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(send, delivers_emoji_and_characters_outside_code_page_936) {
  const std::string text = "笑一个😀 שלום 한국어 ü";

  ASSERT_EQ(type(text).exit_code, 0);

  EXPECT_EQ(stored_texts(), texts{text});
}

// The client's id for the message is its client id, and send.exe confirms it
// in its receipt; a request read twice is the one message, stored once.
TEST_F(send, uses_the_request_id_confirms_it_and_stores_a_doubled_read_once) {
  // The request id has upper-case hex digits. The receipt and every post must carry it in lower
  // case.
  const std::string id = "0123456789ABCDEF0123456789abcdef";
  exchange.request("send", "id", id);
  type("一");
  EXPECT_EQ(companion_folder::read(exchange.folder().send_receipt()), "0123456789abcdef0123456789abcdef\r\n");

  service.stop(); // the doubled read finds the service away: the message waits once
  exchange.run("send.exe");
  exchange.run("send.exe");
  // Two runs over the same request leave a single waiting message.
  EXPECT_EQ(waiting(), 1u);
  service.start();
  exchange.run("send.exe");

  EXPECT_EQ(stored_texts(), (texts{"一"}));
  for (const auto& posted : service.posted_ids())
    EXPECT_EQ(posted, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(waiting(), 0u);
}

// The receipt stands for a message kept in the outbox. One that cannot be
// kept there is answered "<id> failed", so that the client shows it again,
// and nothing of it is sent.
struct unkept_case {
  // prepare breaks the exchange before the run, so that the message cannot be kept.
  const char* name;
  void (*prepare)(const companion_folder& exchange);
};

void PrintTo(const unkept_case& c, std::ostream* out) {
  *out << c.name;
}

class send_unkept : public send, public testing::WithParamInterface<unkept_case> {};

TEST_P(send_unkept, answers_failed_and_sends_nothing) {
  GetParam().prepare(exchange);
  exchange.request("send", "id", "0123456789abcdef0123456789abcdef");

  const auto result = type("留着我");

  EXPECT_EQ(companion_folder::read(exchange.folder().send_receipt()),
            "0123456789abcdef0123456789abcdef failed\r\n")
      << result.errors;
  EXPECT_TRUE(service.posted_ids().empty());
}

const unkept_case unkept_cases[] = {
    {"outbox_cannot_be_written",
     [](const companion_folder& exchange) {
       // A plain file where the outbox folder belongs leaves nowhere to keep the message.
       companion_folder::write(exchange.cache() / "outbox", "a file");
     }},
    {"no_account_typed_it",
     [](const companion_folder& exchange) {
       // With no user account and no session, no account is known to have typed the message.
       exchange.request("user_information", "user_mek_account", "");
       std::filesystem::remove(companion::session_file(exchange.folder()));
     }},
};

INSTANTIATE_TEST_SUITE_P(cases, send_unkept, testing::ValuesIn(unkept_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(send, sends_nothing_for_an_empty_message) {
  type("");

  EXPECT_TRUE(service.posted_ids().empty());
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(send, keeps_messages_while_the_service_is_down_and_delivers_them_once_in_order) {
  service.stop();
  // With the service stopped, each message waits in the outbox, here two in the order typed.
  type("一");
  type("二");
  EXPECT_EQ(waiting(), 2u);

  service.start();
  // A login flushes the outbox too.
  exchange.request("login_request", "mek_account", "10001");
  exchange.request("login_request", "password", "pw");
  exchange.run("init.exe");
  EXPECT_EQ(stored_texts(), (texts{"一", "二"}));
  type("三");
  exchange.run("get_url.exe");

  EXPECT_EQ(stored_texts(), (texts{"一", "二", "三"}));
  EXPECT_EQ(service.posted_ids().size(), 3u);
  EXPECT_EQ(waiting(), 0u);
}

class send_held_back : public send, public testing::WithParamInterface<int> {};

TEST_P(send_held_back, keeps_the_message_and_sends_it_again_with_the_same_id) {
  // Only the first post gets the scripted status. The message stays waiting and the service stores
  // nothing.
  service.script_messages({GetParam()});
  type("一");
  EXPECT_EQ(waiting(), 1u);
  EXPECT_TRUE(service.stored().empty());

  // This run posts the held message again before the new one. That makes three posts, the first
  // two with the same id.
  type("二");

  EXPECT_EQ(stored_texts(), (texts{"一", "二"}));
  const auto ids = service.posted_ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(statuses, send_held_back, testing::Values(500, 503, 401, 429));

TEST_F(send, a_retry_after_a_lost_answer_does_not_store_twice) {
  // The service stores the message, but the answer never arrives, so the message waits. The repost
  // under the same id must not be stored a second time.
  service.lose_next_answer();
  type("一");
  EXPECT_EQ(waiting(), 1u);

  exchange.run("get_url.exe");

  EXPECT_EQ(stored_texts(), (texts{"一"}));
  const auto ids = service.posted_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(waiting(), 0u);
}

class send_refused : public send, public testing::WithParamInterface<int> {};

TEST_P(send_refused, moves_the_message_aside_and_goes_on_with_the_next) {
  // A refusing status moves the message to outbox/rejected, logs "rejected" and makes the run
  // fail. The next message is still delivered.
  service.script_messages({GetParam()});
  const auto result = type("一");
  EXPECT_NE(result.errors.find("rejected"), std::string::npos) << result.errors;
  EXPECT_NE(result.exit_code, 0);
  EXPECT_EQ(rejected(), 1u);

  type("二");

  EXPECT_EQ(stored_texts(), (texts{"二"}));
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(rejected(), 1u);
}

INSTANTIATE_TEST_SUITE_P(statuses, send_refused, testing::Values(404, 400, 409, 413));

// Nothing typed is refused for its length: a text longer than the service
// takes arrives as several messages, in order, and each once though the
// first run stopped after the service had stored its first part.
TEST_F(send, a_long_text_arrives_whole_as_several_messages_once_each) {
  // 47,952 three-byte characters plus 48 newlines make 143,904 bytes. At most 65,536 bytes per
  // part, that needs three parts.
  std::string text;
  for (int i = 0; i < 48'000; ++i)
    text += i % 1000 == 999 ? "\n" : "长";
  service.lose_next_answer();
  EXPECT_NE(type(text).exit_code, 0);
  EXPECT_EQ(waiting(), 1u);

  // The first part was already stored, so it must not be stored again. The three stored parts must
  // join back into the typed text.
  ASSERT_EQ(exchange.run("get_url.exe").exit_code, 0);
  const auto stored = stored_texts();
  ASSERT_EQ(stored.size(), 3u);
  std::string whole;
  for (const auto& part : stored) {
    EXPECT_LE(part.size(), 65536u);
    whole += part;
  }
  EXPECT_EQ(whole, text);
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(send, an_unknown_recipient_is_kept_aside_and_does_not_block_the_queue) {
  // Both an account the service lacks and a recipient that is not a number are set aside, and the
  // third message is still delivered.
  exchange.request("aim_information", "aim_mek_account", "10009");
  type("一");
  exchange.request("aim_information", "aim_mek_account", "not a number");
  type("二");
  exchange.request("aim_information", "aim_mek_account", "10002");
  type("三");

  EXPECT_EQ(stored_texts(), (texts{"三"}));
  EXPECT_EQ(rejected(), 2u);
}

TEST_F(send, messages_typed_by_another_account_wait_for_its_session) {
  // 10003's message waits, since the session is 10001's, while 10001's own message is sent.
  exchange.request("user_information", "user_mek_account", "10003");
  type("from 10003");
  exchange.request("user_information", "user_mek_account", "10001");
  type("from 10001");

  EXPECT_EQ(stored_texts(), (texts{"from 10001"}));
  EXPECT_EQ(waiting(), 1u);
}

TEST_F(send, two_companions_flushing_at_once_send_each_message_once_in_order) {
  texts typed;
  // Twenty messages go straight into the outbox without send.exe, so both runs start from the same
  // queue.
  const companion::outbox box(exchange.folder());
  for (int i = 0; i < 20; ++i) {
    typed.push_back("message " + std::to_string(i));
    ASSERT_TRUE(box.enqueue("10001", "10002", typed.back()));
  }
  // Slow answers make the two flushes overlap.
  service.delay_messages(std::chrono::milliseconds(5));

  const pid_t first = exchange.start("get_url.exe");
  const pid_t second = exchange.start("get_url.exe");
  exchange.finish(first);
  exchange.finish(second);

  EXPECT_EQ(stored_texts(), typed);
  const auto ids = service.posted_ids();
  // A repeated id among the posts would mean both runs posted the same message.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a message was sent twice";
  EXPECT_EQ(waiting(), 0u);
}

} // namespace

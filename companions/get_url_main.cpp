// get_url.exe: asks the service for the conversation page with the recipient
// and answers its address in cache/web_url.txt. When the page cannot be had,
// the answer is the address of a small local page that says why. Then sends
// what waits in the outbox.

#include "common/account_number.h"
#include "companions/answers.h"
#include "companions/local_page.h"
#include "companions/outbox.h"
#include "companions/program.h"
#include "companions/service_api.h"
#include "companions/session.h"
#include "companions/settings.h"
#include "exchange/requests.h"

#include <optional>

namespace {

using namespace companion;

constexpr std::string_view no_recipient = "请输入对方的 Mek 号。";
constexpr std::string_view bad_recipient = "对方的 Mek 号应为 1 到 20 位数字。";
constexpr std::string_view not_signed_in = "尚未登录，请先登录。";
constexpr std::string_view no_settings =
    "尚未配置服务器地址：请在 configurations/mek_companion.ini 的 [server] 中填写 url。";
constexpr std::string_view no_service = "无法连接到服务器，请稍后再试。";
constexpr std::string_view service_failed = "服务器暂时无法打开对话，请稍后再试。";

struct request {
  std::string peer;
  std::optional<service_url> service;
  std::optional<session> signed_in; // only the session of the client's user
};

request read_request(const exchange::exchange_folder& folder) {
  request r;
  r.peer = exchange::read_page_request(folder).recipient;
  r.service = configured_service(folder);
  if (r.service) {
    const auto user = exchange::read_user(folder);
    r.signed_in = active_session(folder, *r.service);
    if (r.signed_in && r.signed_in->account != user)
      r.signed_in.reset();
  }
  return r;
}

// The page's address, or the text of the local page to show instead.
struct page {
  std::optional<std::string> address;
  std::string_view notice;
};

page find_page(const request& r, service_client* client) {
  if (r.peer.empty())
    return {std::nullopt, no_recipient};
  if (!mek::is_account_number(r.peer))
    return {std::nullopt, bad_recipient};
  if (!client)
    return {std::nullopt, no_settings};
  if (!r.signed_in)
    return {std::nullopt, not_signed_in};
  const conversation_reply reply = open_conversation(*client, r.signed_in->token, r.peer);
  if (reply.path)
    return {r.service->join(*reply.path), {}};
  report("conversation at " + r.service->text() + ": " +
         (reply.answer.status == 200 ? "the answer holds no well-formed page path" : describe(reply.answer)));
  if (!reply.answer.reached())
    return {std::nullopt, no_service};
  return {std::nullopt, reply.answer.status == 401 ? not_signed_in : service_failed};
}

} // namespace

int main(int, char** argv) {
  start_program("get_url.exe");
  const auto folder = own_exchange_folder(argv[0]);
  if (!folder) {
    report("cannot tell where the exchange folder is");
    return 1;
  }
  const request r = read_request(*folder);
  std::optional<service_client> client;
  if (r.service)
    client.emplace(*r.service);

  const page p = find_page(r, client ? &*client : nullptr);
  // The local page is written before the answer that points to it.
  const std::string address = p.address ? *p.address : write_local_page(*folder, p.notice);
  // The address grants access to the conversation: for its owner's eyes only.
  if (!write_answer(folder->page_answer(), address, /*owner_only=*/true))
    return 1;
  if (client)
    if (const auto s = active_session(*folder, *r.service))
      outbox(*folder).flush(*client, *s);
  return p.address ? 0 : 1;
}

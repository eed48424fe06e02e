// init.exe: signs in with the account and password of the login request and
// answers in cache/parameter.txt: 3 accepted, 1 wrong account or password,
// 2 service unreachable, 4 any other failure. Then sends what waits in the
// outbox.

#include "common/account_number.h"
#include "companions/answers.h"
#include "companions/outbox.h"
#include "companions/program.h"
#include "companions/service_api.h"
#include "companions/session.h"
#include "companions/settings.h"
#include "exchange/requests.h"

#include <optional>

namespace {

using namespace companion;
using exchange::login_answer;

struct login_result {
  login_answer answer;
  std::optional<session> signed_in;
};

login_result sign_in(const exchange::exchange_folder& folder, service_client& client) {
  const auto [account, password] = exchange::read_login_request(folder);
  // No account outside this form exists, so the service need not be asked.
  if (!mek::is_account_number(account)) {
    report("the account must be 1 to 20 digits");
    return {login_answer::refused, std::nullopt};
  }
  // The device token of this account's last sign-in here, if any.
  const auto previous = active_session(folder, client.url());
  const std::string device = previous && previous->account == account ? previous->device : std::string();
  const login_reply reply = log_in(client, account, password, device);
  if (reply.token) {
    session s{client.url().text(), account, *reply.token, reply.device.value_or(device)};
    if (!save_session(folder, s)) {
      report("could not store the session in cache/session");
      return {login_answer::failed, std::nullopt};
    }
    return {login_answer::accepted, std::move(s)};
  }
  report("login at " + client.url().text() + ": " +
         (reply.answer.status == 200 ? "the answer holds no well-formed token" : describe(reply.answer)));
  if (!reply.answer.reached())
    return {login_answer::unreachable, std::nullopt};
  return {reply.answer.status == 401 ? login_answer::refused : login_answer::failed, std::nullopt};
}

} // namespace

int main(int, char** argv) {
  start_program("init.exe");
  const auto folder = own_exchange_folder(argv[0]);
  if (!folder) {
    report("cannot tell where the exchange folder is");
    return 1;
  }
  const auto service = configured_service(*folder);
  if (!service) {
    write_answer(folder->login_answer(), exchange::answer_line(login_answer::failed));
    return 1;
  }

  service_client client(*service);
  const login_result result = sign_in(*folder, client);
  if (!write_answer(folder->login_answer(), exchange::answer_line(result.answer)))
    return 1;
  // The answer goes first: the client waits for it, not for the outbox.
  if (result.signed_in)
    outbox(*folder).flush(client, *result.signed_in);
  return result.answer == login_answer::accepted ? 0 : 1;
}

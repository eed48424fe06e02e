// send.exe: puts the message of the send request into the outbox, then sends
// what waits there. A message stays in the outbox until the service confirms
// it, so nothing typed is lost while the service cannot be reached.

#include "account.h"
#include "information_file.h"
#include "outbox.h"
#include "program.h"
#include "session.h"
#include "settings.h"

#include <optional>

namespace {

using namespace companion;

// Enqueues the requested message. Returns false when there was none to
// enqueue or it could not be stored. A recipient that is no account is the
// service's to refuse: the message then goes to the rejected folder, where it
// is kept.
bool enqueue_request(const exchange::exchange_folder& folder, const outbox& box,
                     const std::optional<session>& signed_in) {
  const std::string text =
      exchange::decode_message(exchange::read_information(folder, "send", "include").value_or(""));
  const auto to = exchange::read_information(folder, "aim_information", "aim_mek_account").value_or("");
  auto from = exchange::read_information(folder, "user_information", "user_mek_account").value_or("");
  if (from.empty() && signed_in)
    from = signed_in->account;

  if (text.empty()) {
    report("the message is empty; nothing is sent");
    return false;
  }
  if (!is_account_number(from)) {
    report("no account is signed in; the message is not sent");
    return false;
  }
  if (!box.enqueue(from, to, text)) {
    report("could not store the message in cache/outbox");
    return false;
  }
  return true;
}

} // namespace

int main(int, char** argv) {
  start_program("send.exe");
  const auto folder = own_exchange_folder(argv[0]);
  if (!folder) {
    report("cannot tell where the exchange folder is");
    return 1;
  }
  const auto service = configured_service(*folder);
  const auto signed_in = service ? active_session(*folder, *service) : std::nullopt;
  const outbox box(*folder);

  const bool enqueued = enqueue_request(*folder, box, signed_in);
  if (!signed_in) {
    if (enqueued)
      report("not signed in; the message waits in the outbox");
    return 1;
  }
  service_client client(*service);
  const bool sent = box.flush(client, *signed_in) == outbox::flush_result::all_sent;
  return enqueued && sent ? 0 : 1;
}

// send.exe: puts the message of the send request into the outbox, confirms in
// cache/send_receipt.txt that it holds the message there (or answers that it
// could not keep it), then sends what waits there. A message stays in the
// outbox until the service confirms it, so nothing typed is lost while the
// service cannot be reached.

#include "common/account_number.h"
#include "common/text.h"
#include "companions/answers.h"
#include "companions/outbox.h"
#include "companions/program.h"
#include "companions/session.h"
#include "companions/settings.h"
#include "exchange/requests.h"

#include <algorithm>
#include <optional>

namespace {

using namespace companion;
using exchange::send_request;

// The request's id and text. The client makes a new id for each message, so
// a request read twice is the same message twice, and the service stores it
// once. The id is kept as 32 lowercase hex digits, or empty.
send_request read_request(const exchange::exchange_folder& folder) {
  send_request r = exchange::read_send_request(folder);
  std::transform(r.id.begin(), r.id.end(), r.id.begin(),
                 [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
  if (!mek::is_lower_hex(r.id, 32))
    r.id.clear();
  return r;
}

enum class taken { enqueued, empty, not_kept };

// Enqueues the requested message. A recipient that is no account is the
// service's to refuse: the message then goes to the rejected folder, where it
// is kept.
taken enqueue_request(const exchange::exchange_folder& folder, const outbox& box, const send_request& request,
                      const std::optional<session>& signed_in) {
  const auto to = exchange::read_page_request(folder).recipient;
  auto from = exchange::read_user(folder).value_or("");
  if (from.empty() && signed_in)
    from = signed_in->account;

  if (request.text.empty()) {
    report("the message is empty; nothing is sent");
    return taken::empty;
  }
  if (!mek::is_account_number(from)) {
    report("no account is signed in; the message is not sent");
    return taken::not_kept;
  }
  if (!box.enqueue(from, to, request.text, request.id)) {
    report("could not store the message in cache/outbox");
    return taken::not_kept;
  }
  return taken::enqueued;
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

  const send_request request = read_request(*folder);
  const taken result = enqueue_request(*folder, box, request, signed_in);
  const bool enqueued = result == taken::enqueued;
  // The request has been read: the client may now write the next one. The
  // receipt says so only once the message is safe in the outbox; a message
  // that could not be kept goes back to the client, which shows it again.
  if (!request.id.empty())
    write_answer(folder->send_receipt(),
                 exchange::receipt_line(request.id, result == taken::not_kept
                                                        ? exchange::send_outcome::not_kept
                                                        : exchange::send_outcome::kept));
  if (!signed_in) {
    if (enqueued)
      report("not signed in; the message waits in the outbox");
    return 1;
  }
  service_client client(*service);
  // A message refused for good, kept in rejected/ with its reason in the
  // log, ends this run with a failure too.
  const bool sent = box.flush(client, *signed_in) == outbox::flush_result::all_sent;
  return enqueued && sent ? 0 : 1;
}

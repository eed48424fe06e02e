#pragma once

#include "companions/service_url.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace companion {

// What came back from one request.
struct reply {
  int status = 0;          // the HTTP status; 0 when no whole answer arrived
  std::string body;        // the answer's body
  std::string failure;     // why no answer arrived, when status is 0
  std::string retry_after; // the Retry-After header, when given

  bool reached() const { return status != 0; }
};

// A short description of a reply for a message on stderr: the status and
// the service's error text, or why the service could not be reached.
std::string describe(const reply& r);

// Talks to the service with short timeouts (connect 1 s, read and write 3 s)
// and a deadline for each whole request, so that a companion never hangs,
// even on a service that sends its answer a byte at a time. An answer longer
// than `answer_limit` is not read on. Redirects are not followed, so a
// session token only ever goes to the configured address. One connection is
// kept open across requests.
class service_client {
public:
  // The service's answers are small JSON objects.
  static constexpr std::size_t answer_limit = std::size_t(4) << 20;
  static constexpr std::chrono::seconds deadline{15};

  explicit service_client(const service_url& url);
  ~service_client();
  service_client(const service_client&) = delete;
  service_client& operator=(const service_client&) = delete;

  const service_url& url() const { return url_; }

  // POSTs a JSON body to `path` (below the base path), with the session
  // token as a bearer credential when `token` is not empty. No whole answer
  // (status 0) when it is longer than answer_limit or has not all arrived by
  // `deadline` after the call began.
  reply post_json(std::string_view path, const std::string& body, std::string_view token = {});

private:
  struct connection;
  service_url url_;
  std::unique_ptr<connection> connection_;
};

} // namespace companion

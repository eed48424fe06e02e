// The service client on Windows, through WinHTTP: it ships with the system
// and uses the system's proxy settings and TLS, so nothing is bundled.
#include "companions/service_client.h"

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <windows.h>
#include <winhttp.h>

namespace companion {
namespace {

// The service address (parse_service_url refuses anything else), its paths
// and its session tokens (hex) are ASCII, so widening byte by byte is exact.
std::wstring widen(std::string_view text) {
  return std::wstring(text.begin(), text.end());
}

std::string failure_text(DWORD error, bool answer_phase) {
  switch (error) {
  case ERROR_WINHTTP_CANNOT_CONNECT:
  case ERROR_WINHTTP_NAME_NOT_RESOLVED:
  case ERROR_WINHTTP_INVALID_URL:
  case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    return "could not connect";
  case ERROR_WINHTTP_SECURE_FAILURE:
  case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
  case ERROR_WINHTTP_SECURE_INVALID_CA:
  case ERROR_WINHTTP_SECURE_INVALID_CERT:
  case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
  case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    return "the secure connection failed";
  case ERROR_WINHTTP_TIMEOUT:
    return answer_phase ? "the answer was cut off or late" : "the connection timed out";
  default:
    return answer_phase ? "the answer was cut off or late"
                        : "the request could not be sent (WinHTTP error " + std::to_string(error) + ")";
  }
}

struct handle_closer {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using handle = std::unique_ptr<void, handle_closer>;

// One request, from opening it to the whole answer.
reply exchange(HINTERNET server, bool secure, const std::wstring& target, const std::wstring& headers,
               const std::string& body) {
  reply answer;
  const handle request(WinHttpOpenRequest(server, L"POST", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) {
    answer.failure = failure_text(GetLastError(), false);
    return answer;
  }
  // A redirect is answered as it is, so a session token only ever goes to
  // the configured address.
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);

  if (!WinHttpSendRequest(request.get(), headers.c_str(), DWORD(headers.size()),
                          const_cast<char*>(body.data()), DWORD(body.size()), DWORD(body.size()), 0)) {
    answer.failure = failure_text(GetLastError(), false);
    return answer;
  }
  if (!WinHttpReceiveResponse(request.get(), nullptr)) {
    answer.failure = failure_text(GetLastError(), true);
    return answer;
  }

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    answer.failure = failure_text(GetLastError(), true);
    return answer;
  }

  std::string received;
  for (;;) {
    char buffer[8192];
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &read)) {
      answer.failure = failure_text(GetLastError(), true);
      return answer;
    }
    if (read == 0)
      break;
    if (received.size() + read > service_client::answer_limit) {
      answer.failure =
          "the answer is longer than " + std::to_string(service_client::answer_limit >> 20) + " MiB";
      return answer;
    }
    received.append(buffer, read);
  }

  wchar_t retry[64];
  DWORD retry_size = sizeof retry;
  if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, retry,
                          &retry_size, WINHTTP_NO_HEADER_INDEX))
    for (DWORD i = 0; i < retry_size / sizeof(wchar_t); ++i)
      answer.retry_after += char(retry[i] < 0x80 ? retry[i] : '?');

  answer.status = int(status);
  answer.body = std::move(received);
  return answer;
}

// What a request's thread hands back.
struct pending {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<reply> answer;
};

} // namespace

// One session and one connection handle for the companion's run: WinHTTP keeps
// the connection open between requests on them.
struct service_client::connection {
  handle session;
  handle server;
  bool secure = false;
};

service_client::service_client(const service_url& url)
    : url_(url), connection_(std::make_unique<connection>()) {
  auto& c = *connection_;
  c.session.reset(WinHttpOpen(L"mek_companion", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  if (!c.session)
    return;
  // Name look-up and connect 1 s, send and receive 3 s: a companion never hangs.
  WinHttpSetTimeouts(c.session.get(), 1000, 1000, 3000, 3000);

  std::wstring origin = widen(url.origin);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256];
  parts.lpszHostName = host;
  parts.dwHostNameLength = DWORD(std::size(host));
  if (!WinHttpCrackUrl(origin.c_str(), DWORD(origin.size()), 0, &parts))
    return;
  c.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  c.server.reset(WinHttpConnect(c.session.get(), host, parts.nPort, 0));
}

service_client::~service_client() = default;

reply service_client::post_json(std::string_view path, const std::string& body, std::string_view token) {
  auto& c = *connection_;
  if (!c.server) {
    reply answer;
    answer.failure = failure_text(GetLastError(), false);
    return answer;
  }
  std::wstring headers = L"Content-Type: application/json\r\n";
  if (!token.empty())
    headers += L"Authorization: Bearer " + widen(token) + L"\r\n";

  // WinHTTP's timeouts bound each wait for the service, not an answer that
  // comes a byte at a time, and a waiting call cannot be cut short. So the
  // request runs on a thread of its own, and at the deadline the caller
  // stops waiting for it; the thread holds what it uses, and ends with the
  // request or with the program.
  const auto call = std::make_shared<pending>();
  std::thread([call, server = c.server.get(), secure = c.secure,
               target = widen(url_.base_path + std::string(path)), headers = std::move(headers), body] {
    reply answer = exchange(server, secure, target, headers, body);
    const std::lock_guard lock(call->mutex);
    call->answer = std::move(answer);
    call->ended.notify_one();
  }).detach();

  std::unique_lock lock(call->mutex);
  if (call->ended.wait_for(lock, deadline, [&] { return call->answer.has_value(); }))
    return std::move(*call->answer);
  reply late;
  late.failure = "no whole answer within " + std::to_string(deadline.count()) + " s";
  return late;
}

} // namespace companion

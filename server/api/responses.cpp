/*
 * Builds every answer the service sends: a common set of caching and browser-safety headers, JSON
 * bodies, pages carrying a nonce-bound security policy, and error answers whose form follows the
 * path. Error words come from two status tables: a short English phrase for API clients, and a
 * heading with a line of text for the notice page. Statuses not listed fall to a generic entry.
 */
#include "server/api/responses.h"

#include "common/wire.h"
#include "server/api/conversation_page.h"
#include "server/chat/token.h"

namespace mek {

namespace {

const char* api_error_text(int status) {
  switch (status) {
  case 400:
    return "bad request";
  case 401:
    return "sign in first";
  case 403:
    return "forbidden";
  case 404:
    return "not found";
  case 408:
    return "request not complete in time";
  case 413:
    return "request body too large";
  case 415:
    return "unsupported content type or encoding";
  case 429:
    return "too many requests";
  case 431:
    return "request header fields too large";
  case 500:
    return "internal error";
  case 503:
    return "the service is unavailable for a moment; try again";
  default:
    return "request failed";
  }
}

std::pair<const char*, const char*> page_error_text(int status) {
  switch (status) {
  case 403:
    return {"无法打开此对话", "链接无效或已过期，请从聊天窗口重新打开。"};
  case 404:
    return {"页面不存在", "找不到这个地址。"};
  case 408:
    return {"请求超时", "请求没有在规定的时间内送达。"};
  case 413:
    return {"请求过大", "请求的内容超过了服务允许的大小。"};
  case 415:
    return {"格式不受支持", "服务不接受这种格式的内容。"};
  case 429:
    return {"打开的对话过多", "同时打开的对话页面太多，请关闭一些后再试。"};
  case 431:
    return {"请求头过大", "请求头超过了服务允许的大小。"};
  case 500:
    return {"服务出错", "服务内部出错，请稍后再试。"};
  case 503:
    return {"服务暂时不可用", "服务暂时无法处理请求，请稍后再试。"};
  default:
    return {"请求无效", "服务无法处理这个请求。"};
  }
}

} // namespace

http_response make_response(int status, std::string_view content_type, std::string body) {
  // 11 is HTTP/1.1 in Boost.Beast's version numbering.
  http_response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.body() = std::move(body);
  return res;
}

http_response json_response(int status, const nlohmann::json& body) {
  return make_response(status, "application/json", wire::text_of(body));
}

http_response html_response(int status, const std::string& nonce, std::string html) {
  auto res = make_response(status, "text/html; charset=utf-8", std::move(html));
  res.set("Content-Security-Policy", page_security_policy(nonce));
  return res;
}

http_response error_response(std::string_view path, int status, std::string_view text) {
  // Only paths under /api/ get JSON, e.g. {"error": "not found"} for a 404 with no text given;
  // anything else gets an HTML notice.
  if (path.starts_with("/api/"))
    return json_response(status, {{"error", text.empty() ? api_error_text(status) : text}});
  // The notice shows only the status's table entry; `text` is not used on this path. A fresh nonce
  // is drawn for each page, and the same one goes into both the rendered page and its policy
  // header.
  const auto [heading, body] = page_error_text(status);
  const std::string nonce = random_hex(nonce_bytes);
  return html_response(status, nonce, render_notice(heading, body, nonce));
}

} // namespace mek

#include "conversation_page.h"

#include "time_text.h"

#include <ctime>

namespace mek {

namespace {

constexpr std::string_view style = R"css(
html, body { margin: 0; }
body { font-family: "宋体", SimSun, "AR PL UMing CN", serif; font-size: 14px; color: #222; background: #fff; }
header { position: sticky; top: 0; background: #f3f5f8; border-bottom: 1px solid #d5dae2; padding: 8px 12px; }
h1 { font-size: 16px; margin: 0; }
.me { font-size: 12px; color: #666; margin-top: 2px; }
#messages { list-style: none; margin: 0; padding: 8px 12px; }
#messages li { margin: 0 0 10px; }
.meta { font-size: 12px; color: #2b6b2b; }
.mine .meta { color: #1f4f9e; }
.text { margin-top: 2px; white-space: pre-wrap; overflow-wrap: anywhere; }
.notice { padding: 8px 12px; color: #777; }
)css";

// Shows each new message once, as it arrives on the page's event stream, and
// keeps the newest in view while the reader is at the bottom. Text goes in
// through textContent only.
constexpr std::string_view script = R"js(
(function () {
  "use strict";
  var list = document.getElementById("messages");
  var empty = document.getElementById("empty");
  var me = document.body.dataset.me;
  var offset = Number(document.body.dataset.utcOffset) * 1000;
  var last = Number(list.dataset.last);
  var base = location.pathname.replace(/\/+$/, "");
  var reopenDelay = 3000;
  function two(n) { return (n < 10 ? "0" : "") + n; }
  function shown(iso) {
    var t = new Date(Date.parse(iso) + offset);
    return t.getUTCFullYear() + "-" + two(t.getUTCMonth() + 1) + "-" + two(t.getUTCDate()) + " " +
      two(t.getUTCHours()) + ":" + two(t.getUTCMinutes()) + ":" + two(t.getUTCSeconds());
  }
  function element(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function add(m) {
    var item = element("li", m.from === me ? "mine" : "");
    var meta = element("div", "meta");
    var time = element("time", "", shown(m.time));
    time.dateTime = m.time;
    meta.append(element("span", "from", m.from), " ", time);
    item.append(meta, element("div", "text", m.text));
    list.appendChild(item);
  }
  function atBottom() {
    return window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 40;
  }
  function toBottom() { window.scrollTo(0, document.documentElement.scrollHeight); }
  // Appends, in order, the messages newer than the last one shown.
  function show(messages) {
    var follow = atBottom();
    var added = false;
    messages.forEach(function (m) {
      if (m.id > last) { add(m); last = m.id; added = true; }
    });
    if (added) {
      empty.hidden = true;
      if (follow) toBottom();
    }
  }
  // Says the link has expired, where the next message would have come.
  function showExpired() {
    var follow = atBottom();
    var notice = element("p", "notice", "链接已过期，请从聊天窗口重新打开。");
    notice.id = "expired";
    document.body.appendChild(notice);
    if (follow) toBottom();
  }
  // The browser reconnects a dropped stream by itself, asking for what came
  // after the last event it saw. A stream it gives up on (the service turned
  // it away) is followed by one fetch of what was missed: a dead link ends
  // the updates, anything else opens a new stream a little later.
  function listen() {
    var source = new EventSource(base + "/events?after=" + last);
    source.addEventListener("message", function (e) { show([JSON.parse(e.data)]); });
    source.addEventListener("error", function () {
      if (source.readyState === EventSource.CLOSED) catchUp();
    });
  }
  function catchUp() {
    fetch(base + "/messages?after=" + last, { cache: "no-store" })
      .then(function (r) {
        if (r.status === 403) return "expired";
        if (r.ok) return r.json().then(function (data) { show(data.messages); });
      })
      .catch(function () {})
      .then(function (outcome) {
        if (outcome === "expired") showExpired();
        else setTimeout(listen, reopenDelay);
      });
  }
  toBottom();
  window.addEventListener("load", toBottom);
  listen();
})();
)js";

std::string head(std::string_view title, std::string_view nonce) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  html += html_escape(title);
  html += "</title>\n<style nonce=\"";
  html += nonce;
  html += "\">";
  html += style;
  html += "</style>\n</head>\n";
  return html;
}

void append_message(std::string& html, const message_record& m, const std::string& owner) {
  html += m.sender == owner ? "<li class=\"mine\">" : "<li>";
  html += "<div class=\"meta\"><span class=\"from\">" + html_escape(m.sender) + "</span> <time datetime=\"" +
          utc_iso_text(m.time) + "\">" + local_text(m.time) + "</time></div><div class=\"text\">" +
          html_escape(m.text) + "</div></li>\n";
}

} // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string render_conversation(const conversation_view& view, std::string_view nonce) {
  const std::string title = "与 " + view.peer + " 的对话";
  if (!view.peer_exists)
    return render_notice(title, "该用户不存在：" + view.peer, nonce);

  const std::int64_t last_id = view.messages.empty() ? 0 : view.messages.back().id;
  std::string html = head(title, nonce);
  html += "<body data-me=\"" + html_escape(view.owner) + "\" data-utc-offset=\"" +
          std::to_string(utc_offset_seconds(std::time(nullptr))) + "\">\n";
  html += "<header><h1>" + html_escape(title) + "</h1><div class=\"me\">我的账号：" +
          html_escape(view.owner) + "</div></header>\n";
  html += "<p class=\"notice\" id=\"empty\"";
  html += view.messages.empty() ? ">" : " hidden>";
  html += "还没有消息。</p>\n<ol id=\"messages\" data-last=\"" + std::to_string(last_id) + "\">\n";
  for (const auto& m : view.messages)
    append_message(html, m, view.owner);
  html += "</ol>\n<script nonce=\"";
  html += nonce;
  html += "\">";
  html += script;
  html += "</script>\n</body>\n</html>\n";
  return html;
}

std::string render_notice(std::string_view heading, std::string_view text, std::string_view nonce) {
  std::string html = head(heading, nonce);
  html += "<body>\n<header><h1>" + html_escape(heading) + "</h1></header>\n<p class=\"notice\">" +
          html_escape(text) + "</p>\n</body>\n</html>\n";
  return html;
}

std::string page_security_policy(std::string_view nonce) {
  const std::string source = "'nonce-" + std::string(nonce) + "'";
  return "default-src 'none'; script-src " + source + "; style-src " + source +
         "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

} // namespace mek

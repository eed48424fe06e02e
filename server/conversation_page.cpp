/*
 * Builds the HTML of a conversation page and of simple notice pages, with the styling and the
 * script written inline. render_conversation writes the messages it was given into an ordered
 * list. The list's data attributes (first id, last id, whether the oldest is reached) and the
 * body's data-me seed the script, which then appends events from the page's /events stream,
 * fetches older slices from /messages and catches up after a stream it gave up on. Every inline
 * block carries the request's nonce, and page_security_policy lets through only blocks with that
 * nonce, so both must receive the same nonce.
 */
#include "conversation_page.h"

#include "html_escape.h"
#include "time_text.h"

namespace mek {

namespace {

// Scroll anchoring is off because the script restores the reading position itself after
// prepending. The min-height on #history keeps the note's line reserved even when it is empty, so
// changing its text never shifts the messages below it.
constexpr std::string_view style = R"css(
html, body { margin: 0; overflow-anchor: none; }
body { font-family: "宋体", SimSun, "AR PL UMing CN", serif; font-size: 14px; color: #222; background: #fff; }
header { position: sticky; top: 0; background: #f3f5f8; border-bottom: 1px solid #d5dae2; padding: 8px 12px; }
h1 { font-size: 16px; margin: 0; }
.me { font-size: 12px; color: #666; margin-top: 2px; }
.setting { float: right; font-size: 12px; color: #666; }
#messages { list-style: none; margin: 0; padding: 8px 12px; }
#messages li { margin: 0 0 10px; }
.day { margin: 6px 0 8px; text-align: center; font-size: 12px; color: #888; }
.meta { font-size: 12px; color: #2b6b2b; }
.mine .meta { color: #1f4f9e; }
.text { margin-top: 2px; white-space: pre-wrap; overflow-wrap: anywhere; }
.notice { padding: 8px 12px; color: #777; }
#history { text-align: center; font-size: 12px; margin: 0; min-height: 1.5em; }
)css";

// Shows each new message once, as it arrives on the page's event stream, and
// keeps the newest in view while the reader is at the bottom; loads older
// messages a slice at a time when the reader reaches the top, keeping the
// reading position; marks each day; counts in the title the peer's messages
// that came while the reader was away, and tells the desktop of them unless
// the reader turned that off. Text goes in through textContent only.
constexpr std::string_view script = R"js(
(function () {
  "use strict";
  var list = document.getElementById("messages");
  var empty = document.getElementById("empty");
  var historyNote = document.getElementById("history");
  var notifyBox = document.getElementById("notify");
  var me = document.body.dataset.me;
  var last = Number(list.dataset.last);
  var first = Number(list.dataset.first);
  var complete = list.dataset.complete === "1";
  var loading = false;
  var base = location.pathname.replace(/\/+$/, "");
  var reopenDelay = 3000;
  var sliceSize = 100;
  var title = document.title;
  var unseen = 0;
  var weekdays = "日一二三四五六";
  function two(n) { return (n < 10 ? "0" : "") + n; }
  function element(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  // Times in the reader's own time zone.
  function dayKey(d) { return d.getFullYear() + "-" + (d.getMonth() + 1) + "-" + d.getDate(); }
  function dayLabel(d) {
    var today = new Date();
    var yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
    if (dayKey(d) === dayKey(today)) return "今天";
    if (dayKey(d) === dayKey(yesterday)) return "昨天";
    var date = (d.getMonth() + 1) + "月" + d.getDate() + "日 星期" + weekdays.charAt(d.getDay());
    return d.getFullYear() === today.getFullYear() ? date : d.getFullYear() + "年" + date;
  }
  function whenOf(item) { return new Date(item.querySelector("time").dateTime); }
  function setTime(time) {
    var d = new Date(time.dateTime);
    time.textContent = two(d.getHours()) + ":" + two(d.getMinutes());
    time.title = d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
      two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }
  // Gives `item` a day heading when its day differs from the one before it.
  function markDay(item) {
    var previous = item.previousElementSibling;
    var heading = item.querySelector(".day");
    var d = whenOf(item);
    if (previous && dayKey(whenOf(previous)) === dayKey(d)) {
      if (heading) heading.remove();
    } else if (!heading) {
      item.prepend(element("div", "day", dayLabel(d)));
    }
  }
  // Today and yesterday move on at midnight.
  function relabelDays() {
    list.querySelectorAll(".day").forEach(function (heading) {
      heading.textContent = dayLabel(whenOf(heading.parentElement));
    });
  }
  function item(m) {
    var li = element("li", m.from === me ? "mine" : "");
    li.dataset.id = m.id;
    var meta = element("div", "meta");
    var time = element("time");
    time.dateTime = m.time;
    setTime(time);
    meta.append(element("span", "from", m.from), " ", time);
    li.append(meta, element("div", "text", m.text));
    return li;
  }
  function atBottom() {
    return window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 40;
  }
  function toBottom() { window.scrollTo(0, document.documentElement.scrollHeight); }
  // The note keeps its height whatever it says, so that content below it
  // never moves when it changes.
  function setHistory(text) { historyNote.textContent = text; }

  function readSetting() {
    try { return localStorage.getItem("notifications") !== "off"; } catch (e) { return true; }
  }
  function saveSetting(on) {
    try { localStorage.setItem("notifications", on ? "on" : "off"); } catch (e) {}
  }
  function canNotify() { return typeof Notification === "function" && Notification.permission === "granted"; }
  function askPermission() {
    if (notifyBox.checked && typeof Notification === "function" && Notification.permission === "default")
      Notification.requestPermission();
  }
  // The client marks whether its window is the active one; a page seen in
  // another browser goes by its own focus.
  function attended() {
    if (document.hidden) return false;
    var state = document.documentElement.dataset.window;
    return state ? state === "active" : document.hasFocus();
  }
  function showTitle() { document.title = unseen ? "(" + unseen + ") " + title : title; }
  function seen() {
    if (unseen && attended()) { unseen = 0; showTitle(); }
    relabelDays();
  }
  function arrived(m) {
    if (m.from === me || attended()) return;
    unseen += 1;
    showTitle();
    if (notifyBox.checked && canNotify()) {
      var text = m.text.replace(/\s+/g, " ");
      new Notification(m.from, {
        body: text.length > 60 ? text.slice(0, 60) + "…" : text,
        tag: base, renotify: true, silent: true
      });
    }
  }

  // Appends, in order, the messages newer than the last one shown.
  function show(messages) {
    var follow = atBottom();
    var added = false;
    messages.forEach(function (m) {
      if (m.id > last) {
        var li = item(m);
        list.appendChild(li);
        markDay(li);
        last = m.id;
        if (!first) first = m.id;
        added = true;
        arrived(m);
      }
    });
    if (added) {
      empty.hidden = true;
      if (follow) toBottom();
    }
  }
  // Puts older messages above the oldest shown, where the reader does not
  // see them move: the distance to the bottom stays the same.
  function prepend(messages) {
    var fromBottom = document.documentElement.scrollHeight - window.scrollY;
    var oldTop = list.firstElementChild;
    var block = document.createDocumentFragment();
    var items = [];
    messages.forEach(function (m) {
      if (first && m.id >= first) return;
      var li = item(m);
      items.push(li);
      block.appendChild(li);
    });
    list.insertBefore(block, oldTop);
    items.forEach(markDay);
    if (oldTop) markDay(oldTop);
    if (items.length) first = Number(items[0].dataset.id);
    setHistory(complete ? "已经是第一条消息了。" : "");
    window.scrollTo(0, document.documentElement.scrollHeight - fromBottom);
  }
  // Loads the slice before the oldest message shown while the reader is
  // near the top, until the first message.
  function loadOlder() {
    if (loading || complete || !first || window.scrollY > 200) return;
    loading = true;
    setHistory("正在加载更早的消息…");
    fetch(base + "/messages?before=" + first + "&limit=" + sliceSize, { cache: "no-store" })
      .then(function (r) {
        if (!r.ok) throw new Error(r.status);
        return r.json();
      })
      .then(function (data) {
        complete = !data.more;
        prepend(data.messages);
        loading = false;
        loadOlder();
      })
      .catch(function () {
        loading = false;
        setHistory("无法加载更早的消息，请稍后向上滚动重试。");
      });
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

  list.querySelectorAll("time").forEach(setTime);
  Array.prototype.forEach.call(list.children, markDay);
  if (complete && first) setHistory("已经是第一条消息了。");
  notifyBox.checked = readSetting();
  notifyBox.addEventListener("change", function () {
    saveSetting(notifyBox.checked);
    askPermission();
  });
  askPermission();
  new MutationObserver(seen).observe(document.documentElement, { attributes: true, attributeFilter: ["data-window"] });
  window.addEventListener("focus", seen);
  document.addEventListener("visibilitychange", seen);
  window.addEventListener("scroll", loadOlder, { passive: true });
  window.addEventListener("wheel", function (e) { if (e.deltaY < 0) loadOlder(); }, { passive: true });
  window.addEventListener("load", function () { toBottom(); loadOlder(); });
  toBottom();
  loadOlder();
  listen();
})();
)js";

// The title is escaped, but the nonce is written as it is into two attributes, so it must contain
// no quote or markup characters. The style is inlined under the nonce because the policy allows no
// other stylesheet.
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

// The "mine" class uses the same test as the script's m.from === me. The datetime attribute holds
// UTC ISO text, and the script's setTime replaces the server's local_text with the reader's own
// zone. Server-written rows carry no data-id; the script takes the oldest id from the list's
// data-first instead.
void append_message(std::string& html, const message_record& m, const std::string& owner) {
  html += m.sender == owner ? "<li class=\"mine\">" : "<li>";
  html += "<div class=\"meta\"><span class=\"from\">" + html_escape(m.sender) + "</span> <time datetime=\"" +
          utc_iso_text(m.time) + "\">" + local_text(m.time) + "</time></div><div class=\"text\">" +
          html_escape(m.text) + "</div></li>\n";
}

} // namespace

std::string render_conversation(const conversation_view& view, std::string_view nonce) {
  // The one title serves both the page and the not-found notice. A missing peer gets a notice page
  // that has no script, so nothing on it updates.
  const std::string title = "与 " + view.peer + " 的对话";
  if (!view.peer_exists)
    return render_notice(title, "该用户不存在：" + view.peer, nonce);

  // Ids of 0 mean nothing is shown: the script then skips loading older slices, and the first
  // arriving message becomes `first`. For example, messages 41 to 140 give data-first 41 and
  // data-last 140; the script opens /events?after=140 and loads older ones with before=41.
  const std::int64_t first_id = view.messages.empty() ? 0 : view.messages.front().id;
  const std::int64_t last_id = view.messages.empty() ? 0 : view.messages.back().id;
  std::string html = head(title, nonce);
  // The script compares data-me with each message's sender to mark the reader's own messages and
  // to leave them out of the unseen count.
  html += "<body data-me=\"" + html_escape(view.owner) + "\">\n";
  // The box is written checked; the script replaces that with the reader's saved setting, which
  // defaults to on.
  html += "<header><label class=\"setting\"><input type=\"checkbox\" id=\"notify\" checked> "
          "桌面通知</label><h1>" +
          html_escape(title) + "</h1><div class=\"me\">我的账号：" + html_escape(view.owner) +
          "</div></header>\n";
  // The empty note is visible only when no message was rendered. The script hides it once a
  // message arrives, and nothing shows it again.
  html += "<p class=\"notice\" id=\"empty\"";
  html += view.messages.empty() ? ">" : " hidden>";
  // data-complete "1" means the oldest message is already in the list: the script shows the "first
  // message" note and never fetches older slices.
  html += "还没有消息。</p>\n<p class=\"notice\" id=\"history\"></p>\n<ol id=\"messages\" data-first=\"" +
          std::to_string(first_id) + "\" data-last=\"" + std::to_string(last_id) + "\" data-complete=\"" +
          (view.complete ? "1" : "0") + "\">\n";
  for (const auto& m : view.messages)
    append_message(html, m, view.owner);
  // The script runs inline under the same nonce; its last step opens the event stream, after
  // scrolling to the bottom.
  html += "</ol>\n<script nonce=\"";
  html += nonce;
  html += "\">";
  html += script;
  html += "</script>\n</body>\n</html>\n";
  return html;
}

// A notice page is a heading and one paragraph, both escaped, with the shared head and no script.
std::string render_notice(std::string_view heading, std::string_view text, std::string_view nonce) {
  std::string html = head(heading, nonce);
  html += "<body>\n<header><h1>" + html_escape(heading) + "</h1></header>\n<p class=\"notice\">" +
          html_escape(text) + "</p>\n</body>\n</html>\n";
  return html;
}

// With nonce "abc", scripts and styles need nonce 'abc'. Fetch and EventSource may reach only the
// page's own origin, and a base element, form submissions and framing by other pages are all
// refused.
std::string page_security_policy(std::string_view nonce) {
  const std::string source = "'nonce-" + std::string(nonce) + "'";
  return "default-src 'none'; script-src " + source + "; style-src " + source +
         "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

} // namespace mek

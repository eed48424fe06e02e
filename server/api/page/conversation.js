// The conversation page's script. It shows each new message once, as it
// arrives, and keeps the newest in view while the reader is at the bottom;
// loads older messages a slice at a time when the reader reaches the top,
// keeping the reading position; marks each day; counts in the title the
// peer's messages that came while the reader was away, and tells the desktop
// of them unless the reader turned that off. Text goes in through textContent
// only.
//
// Written in ES5 with the DOM of Internet Explorer 11, whose engine the
// system's web browser control on Windows runs: new messages come on an
// event stream where the browser has one, else on a long-poll. What an engine
// cannot do (notifications, say) is left out, never failed at.
(function () {
  "use strict";
  var list = document.getElementById("messages");
  var empty = document.getElementById("empty");
  var historyNote = document.getElementById("history");
  var notifyBox = document.getElementById("notify");
  var me = document.body.getAttribute("data-me");
  var last = Number(list.getAttribute("data-last"));
  var first = Number(list.getAttribute("data-first"));
  var complete = list.getAttribute("data-complete") === "1";
  var loading = false;
  var base = location.pathname.replace(/\/+$/, "");
  var reopenDelay = 3000;
  var pollSeconds = 25;
  var sliceSize = 100;
  var title = document.title;
  var unseen = 0;
  var weekdays = "日一二三四五六";

  function each(items, action) {
    for (var i = 0; i < items.length; i++) action(items[i]);
  }
  function two(n) { return (n < 10 ? "0" : "") + n; }
  function element(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function scrollTop() { return window.pageYOffset || document.documentElement.scrollTop || 0; }
  function pageHeight() { return document.documentElement.scrollHeight; }

  // GETs JSON from the service and calls back with the status and the parsed
  // body (null when there is none or it is not JSON); status 0 when the
  // request failed on its way.
  function getJson(url, done) {
    var request = new XMLHttpRequest();
    request.open("GET", url, true);
    request.onreadystatechange = function () {
      if (request.readyState !== 4) return;
      var body = null;
      try { body = JSON.parse(request.responseText); } catch (e) {}
      done(request.status, body);
    };
    request.send();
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
  function whenOf(item) { return new Date(item.getElementsByTagName("time")[0].getAttribute("datetime")); }
  function setTime(time) {
    var d = new Date(time.getAttribute("datetime"));
    if (isNaN(d.getTime())) return;
    time.textContent = two(d.getHours()) + ":" + two(d.getMinutes());
    time.title = d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
      two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }
  function dayHeading(item) {
    var first = item.firstElementChild;
    return first && first.className === "day" ? first : null;
  }
  // Gives `item` a day heading when its day differs from the one before it.
  function markDay(item) {
    var previous = item.previousElementSibling;
    var heading = dayHeading(item);
    var d = whenOf(item);
    if (isNaN(d.getTime())) return;
    if (previous && dayKey(whenOf(previous)) === dayKey(d)) {
      if (heading) item.removeChild(heading);
    } else if (!heading) {
      item.insertBefore(element("div", "day", dayLabel(d)), item.firstChild);
    }
  }
  // Today and yesterday move on at midnight.
  function relabelDays() {
    each(list.children, function (item) {
      var heading = dayHeading(item);
      if (heading) heading.textContent = dayLabel(whenOf(item));
    });
  }
  function item(m) {
    var li = element("li", m.from === me ? "mine" : "");
    li.setAttribute("data-id", m.id);
    var meta = element("div", "meta");
    var time = element("time");
    time.setAttribute("datetime", m.time);
    setTime(time);
    meta.appendChild(element("span", "from", m.from));
    meta.appendChild(document.createTextNode(" "));
    meta.appendChild(time);
    li.appendChild(meta);
    li.appendChild(element("div", "text", m.text));
    return li;
  }
  function atBottom() { return window.innerHeight + scrollTop() >= pageHeight() - 40; }
  function toBottom() { window.scrollTo(0, pageHeight()); }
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
    var state = document.documentElement.getAttribute("data-window");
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
    each(messages, function (m) {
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
    var fromBottom = pageHeight() - scrollTop();
    var oldTop = list.firstElementChild;
    var block = document.createDocumentFragment();
    var items = [];
    each(messages, function (m) {
      if (first && m.id >= first) return;
      var li = item(m);
      items.push(li);
      block.appendChild(li);
    });
    list.insertBefore(block, oldTop);
    each(items, markDay);
    if (oldTop) markDay(oldTop);
    if (items.length) first = Number(items[0].getAttribute("data-id"));
    setHistory(complete ? "已经是第一条消息了。" : "");
    window.scrollTo(0, pageHeight() - fromBottom);
  }
  // Loads the slice before the oldest message shown while the reader is
  // near the top, until the first message.
  function loadOlder() {
    if (loading || complete || !first || scrollTop() > 200) return;
    loading = true;
    setHistory("正在加载更早的消息…");
    getJson(base + "/messages?before=" + first + "&limit=" + sliceSize, function (status, data) {
      loading = false;
      if (status !== 200 || !data) {
        setHistory("无法加载更早的消息，请稍后向上滚动重试。");
        return;
      }
      complete = !data.more;
      prepend(data.messages);
      loadOlder();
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
  // it away) is followed by one read of what was missed: a dead link ends
  // the updates, anything else opens a new stream a little later.
  function listen() {
    var source = new EventSource(base + "/events?after=" + last);
    source.addEventListener("message", function (e) { show([JSON.parse(e.data)]); });
    source.addEventListener("error", function () {
      if (source.readyState === EventSource.CLOSED) catchUp();
    });
  }
  function catchUp() {
    getJson(base + "/messages?after=" + last, function (status, data) {
      if (status === 403) return showExpired();
      if (status === 200 && data) show(data.messages);
      setTimeout(listen, reopenDelay);
    });
  }
  // Without event streams: the service holds each request until a message
  // newer than the last one shown is stored, or answers none after a while.
  function poll() {
    getJson(base + "/messages?after=" + last + "&wait=" + pollSeconds, function (status, data) {
      if (status === 403) return showExpired();
      if (status === 200 && data) {
        show(data.messages);
        poll();
      } else {
        setTimeout(poll, reopenDelay);
      }
    });
  }

  each(list.getElementsByTagName("time"), setTime);
  each(list.children, markDay);
  if (complete && first) setHistory("已经是第一条消息了。");
  notifyBox.checked = readSetting();
  notifyBox.addEventListener("change", function () {
    saveSetting(notifyBox.checked);
    askPermission();
  });
  askPermission();
  if (window.MutationObserver)
    new MutationObserver(seen).observe(document.documentElement, { attributes: true, attributeFilter: ["data-window"] });
  window.addEventListener("focus", seen);
  document.addEventListener("visibilitychange", seen);
  window.addEventListener("scroll", loadOlder);
  window.addEventListener("wheel", function (e) { if (e.deltaY < 0) loadOlder(); });
  window.addEventListener("load", function () { toBottom(); loadOlder(); });
  toBottom();
  loadOlder();
  if (window.EventSource) listen();
  else poll();
})();

/*
 * Builds the service's HTML as strings: a shared head whose style is marked with the nonce, the
 * conversation page with one list item per message, a notice page, and the matching
 * Content-Security-Policy. Account numbers, titles and message texts pass through html_escape,
 * while the nonce is inserted as given. The message list carries the first and last ids and
 * whether history is complete as data attributes for the page's script.
 */
#include "server/api/conversation_page.h"

#include "common/html_escape.h"
#include "server/api/page/page_files.h"
#include "server/chat/time_text.h"

namespace mek {

namespace {

std::string head(std::string_view title, std::string_view nonce) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  html += html_escape(title);
  html += "</title>\n<style nonce=\"";
  html += nonce;
  html += "\">";
  html += page_files::style;
  html += "</style>\n</head>\n";
  return html;
}

void append_message(std::string& html, const message_record& m, const std::string& owner) {
  html += m.sender == owner ? "<li class=\"mine\">" : "<li>";
  // Each time appears twice: as UTC ISO text in the datetime attribute and as local text for
  // display.
  html += "<div class=\"meta\"><span class=\"from\">" + html_escape(m.sender) + "</span> <time datetime=\"" +
          utc_iso_text(m.time) + "\">" + local_text(m.time) + "</time></div><div class=\"text\">" +
          html_escape(m.text) + "</div></li>\n";
}

} // namespace

std::string render_conversation(const conversation_view& view, std::string_view nonce) {
  const std::string title = "与 " + view.peer + " 的对话";
  // An unknown peer gets only a notice page, with no message list and no script.
  if (!view.peer_exists)
    return render_notice(title, "该用户不存在：" + view.peer, nonce);

  // An empty list gives 0 for both ids, so the list reads data-first="0" data-last="0".
  const std::int64_t first_id = view.messages.empty() ? 0 : view.messages.front().id;
  const std::int64_t last_id = view.messages.empty() ? 0 : view.messages.back().id;
  std::string html = head(title, nonce);
  html += "<body data-me=\"" + html_escape(view.owner) + "\">\n";
  html += "<header><label class=\"setting\"><input type=\"checkbox\" id=\"notify\" checked> "
          "桌面通知</label><h1>" +
          html_escape(title) + "</h1><div class=\"me\">我的账号：" + html_escape(view.owner) +
          "</div></header>\n";
  html += "<p class=\"notice\" id=\"empty\"";
  // The empty-list notice is always written, and is hidden only when there are messages.
  html += view.messages.empty() ? ">" : " hidden>";
  html += "还没有消息。</p>\n<p class=\"notice\" id=\"history\"></p>\n<ol id=\"messages\" data-first=\"" +
          std::to_string(first_id) + "\" data-last=\"" + std::to_string(last_id) + "\" data-complete=\"" +
          (view.complete ? "1" : "0") + "\">\n";
  for (const auto& m : view.messages)
    append_message(html, m, view.owner);
  html += "</ol>\n<script nonce=\"";
  html += nonce;
  html += "\">";
  html += page_files::script;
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
  // With nonce abc the source is 'nonce-abc', allowed for both scripts and styles. Everything else
  // is refused, except connections back to the page's own origin.
  const std::string source = "'nonce-" + std::string(nonce) + "'";
  return "default-src 'none'; script-src " + source + "; style-src " + source +
         "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

} // namespace mek

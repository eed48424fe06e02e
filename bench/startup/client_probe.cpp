/*
 * Drives the client's startup for the chosen measure. Two first_paint watchers call login_painted
 * and chat_painted; each either prints and quits or schedules the next step after the settle
 * delay. log_in then clicks the login button or emits login_accepted directly. For chat_and_page,
 * ask_for_page connects to the browser's load signals by name and clicks the button, and
 * page_finished splits the wait using the companion's stamp and the clock's last poll tick.
 * accepted_us_ and page_started_us_ carry times from one step to the next.
 */
#include "bench/startup/client_probe.h"

#include "app/window_switcher.h"
#include "bench/startup/process_figures.h"
#include "bench/startup/stamping_clock.h"
#include "exchange/exchange_folder.h"
#include "forms/browser_view.h"
#include "forms/login_form.h"
#include "forms/main_form.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>

using namespace std::chrono_literals;
using process_figures::print_time;
using process_figures::print_time_and_memory;
using process_figures::realtime_us;

namespace {

// A person clicks a while after a window shows; until then the window settles.
constexpr auto settle = 300ms;

// The companion scripts stamp, in the exchange folder, when they wrote their answers.
constexpr const char* login_stamp = "login_answer_written_us";
constexpr const char* page_stamp = "page_answer_written_us";

// Microseconds to milliseconds: from 1,500,000 to 2,000,000 gives 500.
double ms_between(std::int64_t from_us, std::int64_t to_us) {
  return double(to_us - from_us) / 1000.0;
}

// Searches every descendant for the exact text and ends the run when no button matches.
QPushButton* button(QWidget* window, const QString& text) {
  for (QPushButton* b : window->findChildren<QPushButton*>())
    if (b->text() == text)
      return b;
  process_figures::fail("no such button: " + text.toStdString());
}

void quit_soon() {
  // A queued quit, so the event handler that calls it returns before the loop stops.
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

} // namespace

std::optional<client_probe::measure> client_probe::parse(std::string_view name) {
  if (name == "login")
    return measure::login;
  if (name == "chat-by-answer")
    return measure::chat_by_answer;
  if (name == "chat-and-page")
    return measure::chat_and_page;
  return std::nullopt;
}

client_probe::client_probe(window_switcher& windows, const stamping_clock& ticks, measure what)
    : windows_(windows), ticks_(ticks), what_(what),
      exchange_root_(exchange::exchange_folder::standard().root()),
      login_paint_([](QObject* o) { return qobject_cast<login_form*>(o) != nullptr; },
                   [this] { login_painted(); }),
      chat_paint_([](QObject* o) { return qobject_cast<main_form*>(o) != nullptr; },
                  [this] { chat_painted(); }) {
  process_figures::give_up_after(60s);
}

void client_probe::login_painted() {
  print_time_and_memory("login_paint", process_figures::ms_since_start());
  // The login measure ends at this paint; the others wait for the window to settle and then log
  // in.
  if (what_ == measure::login)
    quit_soon();
  else
    QTimer::singleShot(settle, this, &client_probe::log_in);
}

// Either through the login companion, whose answer the login window polls
// for, or straight through the signal that an accepted answer sends.
void client_probe::log_in() {
  if (what_ == measure::chat_by_answer) {
    button(windows_.login(), QStringLiteral("登录"))->click();
    return;
  }
  accepted_us_ = realtime_us();
  // The start time is taken before emitting, since the chat window may paint before this call
  // returns.
  emit windows_.login()->login_accepted();
}

void client_probe::chat_painted() {
  // Taken first so that reading the stamp file does not add to the figures.
  const std::int64_t now = realtime_us();
  if (what_ == measure::chat_by_answer) {
    const std::int64_t written = answer_written_us(login_stamp);
    // The total splits at the poll tick: a stamp at 1,000,000 us, a tick at 1,040,000 and a paint
    // at 1,090,000 give 90 = 40 + 50 ms.
    print_time_and_memory("chat_after_answer", ms_between(written, now));
    print_time("chat_answer_poll", ms_between(written, ticks_.last_tick_us()));
    print_time("chat_answer_show", ms_between(ticks_.last_tick_us(), now));
    quit_soon();
    return;
  }
  print_time_and_memory("chat_after_signal", ms_between(accepted_us_, now));
  QTimer::singleShot(settle, this, &client_probe::ask_for_page);
}

void client_probe::ask_for_page() {
  QWidget* browser = windows_.chat()->browser()->widget();
  // Connecting by signature returns false when the widget has no such signals, which is how a
  // missing browser shows.
  if (!connect(browser, SIGNAL(loadStarted()), this, SLOT(page_started())) ||
      !connect(browser, SIGNAL(loadFinished(bool)), this, SLOT(page_finished(bool))))
    process_figures::fail("the chat window has no web browser: is mek_browser.so built?");
  button(windows_.chat(), QStringLiteral("确定"))->click();
}

void client_probe::page_started() {
  // Only the first loadStarted counts, so a second start cannot move the split.
  if (page_started_us_ == 0)
    page_started_us_ = realtime_us();
}

void client_probe::page_finished(bool ok) {
  const std::int64_t now = realtime_us();
  if (!ok)
    process_figures::fail("the page did not load");
  const std::int64_t written = answer_written_us(page_stamp);
  print_time_and_memory("page_after_answer", ms_between(written, now));
  const std::int64_t tick = ticks_.last_tick_us();
  print_time("page_poll", ms_between(written, tick));
  // Poll tick to load start, then load start to the finish; the two add up to page_after_poll.
  print_time("page_start", ms_between(tick, page_started_us_));
  print_time("page_load", ms_between(page_started_us_, now));
  print_time("page_after_poll", ms_between(tick, now));
  quit_soon();
}

std::int64_t client_probe::answer_written_us(const char* stamp_file) const {
  // The stamp sits in the exchange folder's root, where the companion scripts write it.
  const auto written = process_figures::read_stamp(exchange_root_ / stamp_file);
  if (!written)
    process_figures::fail(std::string("the companion left no stamp: ") + stamp_file);
  return *written;
}

#include "client/answer_wait.h"
#include "exchange/information_file.h"
#include "exchange/profile_text.h"
#include "forms/browser_view.h"
#include "forms/main_form.h"
#include "tests/client/manual_clock.h"
#include "tests/client/scripted_exchange.h"
#include "tests/forms/form_test_support.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "forms/picture.h"

#include <spawn.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
using exchange::companion;

namespace {

// Runs a companion to its end, as one that answers at once.
void run_to_end(const std::filesystem::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0)
    ::waitpid(pid, nullptr, 0);
}

} // namespace

// The chat window with the real web browser module and pages served on
// 127.0.0.1, a clock the test moves on and companions played by the test.
class main_form_test : public QObject {
  Q_OBJECT

  std::unique_ptr<manual_clock> clock;
  std::unique_ptr<scripted_exchange> exchange;
  std::unique_ptr<main_form> form;
  page_server pages;
  std::vector<std::string> sent; // send/include as each send.exe found it, in code page 936

  QLineEdit* recipient() const { return form->findChild<QLineEdit*>("Text2"); }
  QPlainTextEdit* message() const { return form->findChild<QPlainTextEdit*>("Text1"); }
  QPushButton* confirm() const { return form->findChild<QPushButton*>("Command2"); }
  QWidget* browser() const { return form->browser()->widget(); }
  QString title() const { return browser()->property("title").toString(); }
  picture* refresh_icon() const { return form->findChild<picture*>("Image4"); }
  picture* send_button() const { return form->findChild<picture*>("Picture1"); }

  void send(const QString& text) {
    commit_text(message(), text);
    QTest::mouseClick(send_button(), Qt::LeftButton, {}, QPoint(), 1);
  }

  // get_url.exe answers `address` as soon as it is started.
  void page_answers(const QString& address) {
    const auto file = exchange->folder().page_answer();
    exchange->on_run(companion::get_url,
                     [file, line = address.toStdString()] { scripted_exchange::answer(file, line); });
  }
  void serve_page(const QString& path) { page_answers(pages.url(path)); }
  // The window's delay of 200 ms, to its tick.
  void one_delay() { clock->advance(200ms); }

private slots:
  void init() {
    clock = std::make_unique<manual_clock>();
    exchange = std::make_unique<scripted_exchange>();
    form = std::make_unique<main_form>(*exchange, *clock,
                                       main_form::files{MEK_SEND_PICTURE, MEK_BROWSER_MODULE});
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    pages.paths.clear();
    sent.clear();
    const auto information = exchange->folder().information_file();
    exchange->on_run(companion::send, [this, information] {
      sent.push_back(
          exchange::find_profile_entry(temp_exchange::read(information), "send", "include").value_or(""));
    });
  }
  void cleanup() {
    form.reset();
    exchange.reset();
    clock.reset();
  }

  void starts_with_the_browser_focused_and_the_send_picture_painted() {
    QVERIFY(QString(browser()->metaObject()->className()) == "web_browser");
    QTRY_VERIFY(browser()->hasFocus() || browser()->focusProxy());
    QVERIFY(send_button()->has_picture());
  }

  // A line with a scheme is loaded as it is; one without is taken as a
  // browser's address bar takes it.
  void confirm_loads_the_conversation_page_data() {
    QTest::addColumn<bool>("with_scheme");
    QTest::newRow("http://127.0.0.1:port/room1") << true;
    QTest::newRow("127.0.0.1:port/room1") << false;
  }
  void confirm_loads_the_conversation_page() {
    QFETCH(bool, with_scheme);
    QString address = pages.url("/room1");
    if (!with_scheme)
      address.remove(QStringLiteral("http://"));
    page_answers(address);
    commit_text(recipient(), QStringLiteral("10002"));
    QTest::mouseClick(confirm(), Qt::LeftButton);
    one_delay();
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("/room1 1"), 10000);
    QCOMPARE(exchange::read_information(exchange->folder(), "aim_information", "aim_mek_account"), "10002");
    QCOMPARE(exchange->starts(companion::get_url), 1);
  }

  // An address left by an earlier conversation is never loaded for a new one.
  void stale_address_is_not_loaded() {
    const auto file = exchange->folder().page_answer();
    scripted_exchange::answer(file, pages.url("/old").toStdString());
    QTest::mouseClick(confirm(), Qt::LeftButton);
    clock->advance(600ms);
    scripted_exchange::answer(file, pages.url("/new").toStdString()); // get_url.exe answers late
    one_delay();
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("/new 1"), 10000);
    QVERIFY(!pages.paths.contains("/old"));
  }

  void missing_address_leaves_the_view_as_it_was() {
    QTest::mouseClick(confirm(), Qt::LeftButton);
    clock->advance(client::answer_wait::patience + 600ms);
    QCOMPARE(clock->running_timers(), 0); // the wait is over
    QCOMPARE(browser()->property("url").toUrl(), QUrl());
    QCOMPARE(pages.page_requests(), 0);
  }

  void send_hands_the_message_over_and_empties_the_box() {
    serve_page("/room1");
    QTest::mouseClick(confirm(), Qt::LeftButton);
    one_delay();
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("/room1 1"), 10000);

    commit_text(message(), QStringLiteral("你好\n[login_request]\npassword=x C:\\t"));
    QTest::mouseClick(send_button(), Qt::LeftButton);
    QCOMPARE(message()->toPlainText(), QString());
    const auto folder = exchange->folder();
    QCOMPARE(temp_exchange::read(folder.information_file()).find("\r\npassword="), std::string::npos);
    QCOMPARE(exchange::read_information(folder, "send", "include"),
             "你好\\n[login_request]\\npassword=x C:\\\\t");
    QCOMPARE(exchange->starts(companion::send), 1);
    // Long enough for a reload, had the send begun one, to reach the page server.
    QTest::qWait(100);
    QCOMPARE(pages.page_requests(), 1); // the page is not reloaded
  }

  void refresh_reloads_the_page() {
    QTest::mouseClick(refresh_icon(), Qt::LeftButton); // before any page: nothing
    QCOMPARE(pages.page_requests(), 0);

    serve_page("/room1");
    QTest::mouseClick(confirm(), Qt::LeftButton);
    one_delay();
    // The page's first request: the refresh before it asked for none.
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("/room1 1"), 10000);
    QTest::mouseClick(refresh_icon(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("/room1 2"), 10000);
  }

  // Entries that cannot be written start no companion: the typed message
  // stays in the box and the page stays as it is. The read-only folder is
  // real; the full disk is a write that fails.
  void unwritable_requests_start_nothing_data() {
    QTest::addColumn<bool>("read_only_folder");
    QTest::newRow("read-only cache") << true;
    QTest::newRow("full disk") << false;
  }
  void unwritable_requests_start_nothing() {
    QFETCH(bool, read_only_folder);
    serve_page("/room1");
    std::optional<read_only_cache> cache;
    if (read_only_folder) {
      cache.emplace(exchange->folder());
      if (!cache->works())
        QSKIP("a read-only folder needs the right to mount a tmpfs, or a user other than root");
    } else {
      exchange->fail_writes();
    }

    send(QStringLiteral("留着我 😀"));
    commit_text(recipient(), QStringLiteral("10002"));
    QTest::mouseClick(confirm(), Qt::LeftButton);

    QCOMPARE(message()->toPlainText(), QStringLiteral("留着我 😀"));
    QCOMPARE(clock->running_timers(), 0);
    QCOMPARE(exchange->starts(companion::send), 0);
    QCOMPARE(exchange->starts(companion::get_url), 0);
  }

  // The real send.exe confirms a message once it is kept in the outbox; one
  // it cannot keep there comes back into the box with the message that
  // waited behind it, ahead of what was typed since.
  void a_message_the_companion_cannot_keep_comes_back_data() {
    QTest::addColumn<bool>("outbox_writable");
    QTest::addColumn<QString>("box");
    QTest::newRow("outbox kept") << true << QStringLiteral("三");
    QTest::newRow("outbox cannot be written") << false << QStringLiteral("一\n二 😀\n三");
  }
  void a_message_the_companion_cannot_keep_comes_back() {
    QFETCH(bool, outbox_writable);
    QFETCH(QString, box);
    const auto folder = exchange->folder();
    // It finds the exchange folder from its own path.
    const auto send_exe = folder.configurations() / "send.exe";
    std::filesystem::create_symlink(MEK_SEND_EXE, send_exe);
    exchange->on_run(companion::send, [send_exe] { run_to_end(send_exe); });
    exchange::write_information(folder, "user_information", "user_mek_account", "10001");
    exchange::write_information(folder, "aim_information", "aim_mek_account", "10002");
    if (!outbox_writable)
      temp_exchange::write(folder.cache() / "outbox", "a file where the folder belongs");

    send(QStringLiteral("一"));
    send(QStringLiteral("二 😀"));
    QCOMPARE(message()->toPlainText(), QString());
    commit_text(message(), QStringLiteral("三"));

    clock->advance(1s);
    QVERIFY(!form->sending());
    QCOMPARE(clock->running_timers(), 0);
    QCOMPARE(message()->toPlainText(), box);
  }

  // A send companion that never confirms still gets every message, in order,
  // one per wait; none overwrites another before it was started.
  void a_companion_that_never_confirms_is_still_served() {
    send(QStringLiteral("一"));
    send(QStringLiteral("二"));
    QCOMPARE(message()->toPlainText(), QString());
    clock->advance(client::answer_wait::patience - 1ms);
    QCOMPARE(sent, std::vector<std::string>{"\xd2\xbb"});
    clock->advance(1ms);
    QCOMPARE(sent, (std::vector<std::string>{"\xd2\xbb", "\xb6\xfe"}));
  }

  // A missing send picture leaves the button blank and usable; a missing
  // browser module leaves a view that says so.
  void missing_files_leave_the_window_usable() {
    main_form bare(*exchange, *clock, main_form::files{"/nonexistent/send.jpg", "/nonexistent/mek_browser"});
    bare.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bare));
    picture* send = bare.findChild<picture*>("Picture1");
    QVERIFY(!send->has_picture());
    commit_text(bare.findChild<QPlainTextEdit*>("Text1"), QStringLiteral("hi"));
    QTest::mouseClick(send, Qt::LeftButton);
    QCOMPARE(exchange->starts(companion::send), 1);
    bare.browser()->navigate(pages.url("/room1"));
    bare.browser()->refresh();
    QCOMPARE(pages.page_requests(), 0);
  }

  void enter_presses_nothing() {
    QTest::keyClick(recipient(), Qt::Key_Return);
    commit_text(message(), QStringLiteral("a"));
    QTest::keyClick(message(), Qt::Key_Return);
    commit_text(message(), QStringLiteral("b"));
    QCOMPARE(exchange->starts(companion::get_url), 0);
    QCOMPARE(message()->toPlainText(), QStringLiteral("a\nb"));
  }
};

QTEST_MAIN(main_form_test)
#include "main_form_test.moc"

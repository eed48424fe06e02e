#include "app/window_switcher.h"
#include "exchange/profile_text.h"
#include "forms/login_form.h"
#include "forms/main_form.h"
#include "tests/client/manual_clock.h"
#include "tests/client/scripted_exchange.h"
#include "tests/forms/form_test_support.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "forms/picture.h"

using namespace std::chrono_literals;
using exchange::companion;

// Start, accepted login, back and a second login, with the real browser
// module, a clock the test moves on and companions played by the test.
class window_switcher_test : public QObject {
  Q_OBJECT

  static void log_in(window_switcher& windows, manual_clock& clock) {
    QTest::mouseClick(windows.login()->findChild<QPushButton*>("Command1"), Qt::LeftButton);
    clock.advance(200ms);
    QVERIFY(windows.chat() && windows.chat()->isVisible());
  }

  // Every login is accepted with a freshly written answer.
  static void accept_every_login(scripted_exchange& exchange) {
    const auto file = exchange.folder().login_answer();
    exchange.on_run(companion::init, [file] { scripted_exchange::answer(file, "3"); });
  }

private slots:
  void login_and_back_keep_both_windows_as_they_were() {
    manual_clock clock;
    scripted_exchange exchange;
    accept_every_login(exchange);
    window_switcher windows(exchange, clock, {MEK_SEND_PICTURE, MEK_BROWSER_MODULE});
    windows.start();

    // At start only the login window exists.
    QVERIFY(QTest::qWaitForWindowExposed(windows.login()));
    QCOMPARE(windows.chat(), nullptr);
    QLineEdit* account = windows.login()->findChild<QLineEdit*>("Text1");
    QTest::keyClicks(account, "10001");

    log_in(windows, clock);
    QVERIFY(!windows.login()->isVisible());
    main_form* const chat = windows.chat();
    commit_text(chat->findChild<QLineEdit*>("Text2"), QStringLiteral("对方"));

    // Back: the login window returns with its text; the chat window hides.
    QTest::mouseClick(chat->findChild<picture*>("Image1"), Qt::LeftButton);
    QVERIFY(windows.login()->isVisible());
    QVERIFY(!chat->isVisible());
    QCOMPARE(account->text(), QStringLiteral("10001"));

    // A second login brings back the same chat window as it was left.
    log_in(windows, clock);
    QCOMPARE(windows.chat(), chat);
    QCOMPARE(chat->findChild<QLineEdit*>("Text2")->text(), QStringLiteral("对方"));
    QVERIFY(!windows.login()->isVisible());

    // Closing the last visible window ends the program, though the login
    // window lives on hidden.
    QSignalSpy finished(&windows, &window_switcher::finished);
    chat->close();
    QTRY_COMPARE(finished.count(), 1);
  }

  // Messages still waiting in the chat window when it closes reach send.exe,
  // in order, before the program ends; send.exe here confirms each only once
  // the test lets it.
  void closing_hands_over_every_waiting_message_first() {
    manual_clock clock;
    scripted_exchange exchange;
    accept_every_login(exchange);
    const auto folder = exchange.folder();
    std::vector<std::string> sent; // send/include as each send.exe found it, in code page 936
    exchange.on_run(companion::send, [&] {
      const std::string file = temp_exchange::read(folder.information_file());
      sent.push_back(exchange::find_profile_entry(file, "send", "include").value_or(""));
    });
    window_switcher windows(exchange, clock, {MEK_SEND_PICTURE, MEK_BROWSER_MODULE});
    windows.start();
    QVERIFY(QTest::qWaitForWindowExposed(windows.login()));
    log_in(windows, clock);
    main_form* const chat = windows.chat();
    auto* box = chat->findChild<QPlainTextEdit*>("Text1");
    for (const char* text : {"一", "二", "三"}) {
      commit_text(box, QString::fromUtf8(text));
      QTest::mouseClick(chat->findChild<picture*>("Picture1"), Qt::LeftButton);
    }
    QSignalSpy finished(&windows, &window_switcher::finished);
    chat->close();
    QVERIFY(chat->sending());
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(finished.count(), 0);
      scripted_exchange::answer(folder.send_receipt(), exchange::read_send_request(folder).id);
      clock.advance(50ms);
    }
    QCOMPARE(finished.count(), 1);
    QCOMPARE(sent, (std::vector<std::string>{"\xd2\xbb", "\xb6\xfe", "\xc8\xfd"}));
  }
};

QTEST_MAIN(window_switcher_test)
#include "window_switcher_test.moc"

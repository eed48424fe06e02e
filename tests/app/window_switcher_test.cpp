#include "form_test_support.h"
#include "login_form.h"
#include "main_form.h"
#include "window_switcher.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "picture.h"

// Start, accepted login, back and a second login, with the real browser module.
class window_switcher_test : public QObject {
  Q_OBJECT

  static void log_in(window_switcher& windows) {
    QTest::mouseClick(windows.login()->findChild<QPushButton*>("Command1"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(windows.chat() && windows.chat()->isVisible(), 5000);
  }

private slots:
  void login_and_back_keep_both_windows_as_they_were() {
    temp_exchange dir;
    // Every login is accepted with a freshly written answer.
    install_companion(dir.folder(), "init.exe", write_answer("parameter.txt", "3"));
    install_companion(dir.folder(), "get_url.exe", "");
    window_switcher windows(dir.folder(), {MEK_SEND_PICTURE, MEK_BROWSER_MODULE});
    windows.start();

    // At start only the login window exists.
    QVERIFY(QTest::qWaitForWindowExposed(windows.login()));
    QCOMPARE(windows.chat(), nullptr);
    QLineEdit* account = windows.login()->findChild<QLineEdit*>("Text1");
    QTest::keyClicks(account, "10001");

    log_in(windows);
    QVERIFY(!windows.login()->isVisible());
    main_form* const chat = windows.chat();
    commit_text(chat->findChild<QLineEdit*>("Text2"), QStringLiteral("对方"));

    // Back: the login window returns with its text; the chat window hides.
    QTest::mouseClick(chat->findChild<picture*>("Image1"), Qt::LeftButton);
    QVERIFY(windows.login()->isVisible());
    QVERIFY(!chat->isVisible());
    QCOMPARE(account->text(), QStringLiteral("10001"));

    // A second login brings back the same chat window as it was left.
    log_in(windows);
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
    temp_exchange dir;
    install_companion(dir.folder(), "init.exe", write_answer("parameter.txt", "3"));
    install_companion(
        dir.folder(), "send.exe",
        "sed -n 's/^include=//p' ../cache/mek_information.ini >> sent.log\n"
        "while [ ! -e go ]; do sleep 0.05; done\n"
        "printf '%s\\r\\n' \"$(sed -n 's/^id=//p' ../cache/mek_information.ini | tr -d '\\r')\" "
        "> ../cache/send_receipt.txt.tmp && mv ../cache/send_receipt.txt.tmp ../cache/send_receipt.txt\n");
    window_switcher windows(dir.folder(), {MEK_SEND_PICTURE, MEK_BROWSER_MODULE});
    windows.start();
    QVERIFY(QTest::qWaitForWindowExposed(windows.login()));
    log_in(windows);
    main_form* const chat = windows.chat();
    auto* box = chat->findChild<QPlainTextEdit*>("Text1");
    for (const char* text : {"一", "二", "三"}) {
      commit_text(box, QString::fromUtf8(text));
      QTest::mouseClick(chat->findChild<picture*>("Picture1"), Qt::LeftButton);
    }
    QSignalSpy finished(&windows, &window_switcher::finished);
    chat->close();
    QVERIFY(chat->sending());
    temp_exchange::write(dir.folder().configurations() / "go", "");
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QCOMPARE(temp_exchange::read(dir.folder().configurations() / "sent.log"),
             std::string("\xd2\xbb\r\n\xb6\xfe\r\n\xc8\xfd\r\n"));
  }
};

QTEST_MAIN(window_switcher_test)
#include "window_switcher_test.moc"

#include "client/folder_exchange.h"
#include "companions/session.h"
#include "exchange/information_file.h"
#include "forms/main_form.h"
#include "forms/window_clock.h"
#include "tests/companions/fake_service.h"
#include "tests/forms/form_test_support.h"

#include <QPlainTextEdit>
#include <QtTest>

#include "forms/picture.h"

// Quick clicks on the send button, through the real exchange folder and the
// real send.exe to a stand-in for the service, on the program's own clock:
// every message is stored once, in the order typed, however late the
// companion starts.
class quick_sends_test : public QObject {
  Q_OBJECT

private slots:
  void twenty_quick_sends_arrive_once_each_in_order() {
    fake_service service;
    service.add_account("10001", "pw");
    service.add_account("10002", "pw");
    temp_exchange dir;
    const auto folder = dir.folder();
    temp_exchange::write(folder.configurations() / "mek_companion.ini",
                         "[server]\r\nurl=" + service.url() + "\r\n");
    // The real companion, held until every message has been typed. It finds
    // the exchange folder from its own path, so it runs through a link
    // beside the script.
    std::filesystem::create_symlink(MEK_SEND_EXE, folder.configurations() / "real_send.exe");
    install_companion(folder, "send.exe",
                      "while [ ! -e typed ]; do sleep 0.01; done\nexec ./real_send.exe\n");
    exchange::write_information(folder, "user_information", "user_mek_account", "10001");
    exchange::write_information(folder, "aim_information", "aim_mek_account", "10002");
    companion::save_session(folder, {service.url(), "10001", fake_service::token_for("10001")});

    client::folder_exchange exchange(folder);
    window_clock clock;
    main_form form(exchange, clock, main_form::files{MEK_SEND_PICTURE, "/nonexistent/mek_browser"});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* box = form.findChild<QPlainTextEdit*>("Text1");
    auto* send_button = form.findChild<picture*>("Picture1");

    std::vector<std::string> typed;
    for (int i = 1; i <= 20; ++i) {
      typed.push_back("第 " + std::to_string(i) + " 条 😀");
      commit_text(box, QString::fromStdString(typed.back()));
      QTest::mouseClick(send_button, Qt::LeftButton, {}, QPoint(), 1);
      QCOMPARE(box->toPlainText(), QString());
    }
    temp_exchange::write(folder.configurations() / "typed", "");

    const auto stored = [&] {
      std::vector<std::string> texts;
      for (const auto& m : service.stored())
        texts.push_back(m.text);
      return texts;
    };
    QTRY_VERIFY_WITH_TIMEOUT(stored().size() >= typed.size(), 60000);
    QVERIFY(stored() == typed);
  }
};

QTEST_MAIN(quick_sends_test)
#include "quick_sends_test.moc"

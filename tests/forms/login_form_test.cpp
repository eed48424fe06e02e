#include "form_test_support.h"
#include "information_file.h"
#include "login_form.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using exchange::read_information;

class login_form_test : public QObject {
  Q_OBJECT

  std::unique_ptr<temp_exchange> dir;
  std::unique_ptr<login_form> form;
  QLineEdit* account() const { return form->findChildren<QLineEdit*>().at(0); }
  QLineEdit* password() const { return form->findChildren<QLineEdit*>().at(1); }
  QPushButton* login_button() const { return form->findChild<QPushButton*>(); }

private slots:
  void init() {
    dir = std::make_unique<temp_exchange>();
    form = std::make_unique<login_form>(dir->folder());
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  }
  void cleanup() {
    form.reset();
    dir.reset();
  }

  void answer_decides_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("3") << "3" << true;
    QTest::newRow("3.0 with blanks") << " 3.0 " << true;
    QTest::newRow("1") << "1" << false;
    QTest::newRow("not a number") << "ok" << false;
  }
  void answer_decides() {
    QFETCH(QString, answer);
    QFETCH(bool, accepted);
    install_companion(dir->folder(), "init.exe", write_answer("parameter.txt", answer.toStdString()));
    QTest::keyClicks(account(), "10001");
    commit_text(password(), QStringLiteral("密码pw"));
    QSignalSpy accepted_spy(form.get(), &login_form::login_accepted);
    message_box_catcher boxes;

    QTest::mouseClick(login_button(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(accepted_spy.size() + boxes.texts.size(), 1, 3000);
    QCOMPARE(accepted_spy.size(), accepted ? 1 : 0);
    if (!accepted)
      QCOMPARE(boxes.texts, QStringList{"mek_im|密码错误！"});

    // The request's entries stood in the file; the boxes keep their text.
    const auto folder = dir->folder();
    QCOMPARE(read_information(folder, "user_information", "user_mek_account"), "10001");
    QCOMPARE(read_information(folder, "login_request", "mek_account"), "10001");
    QCOMPARE(read_information(folder, "login_request", "password"), "密码pw");
    QCOMPARE(account()->text(), QStringLiteral("10001"));
    QCOMPARE(password()->text(), QStringLiteral("密码pw"));
    QCOMPARE(starts_of(folder, "init.exe"), 1);
  }

  // An answer left by an earlier login is not taken for this one.
  void stale_answer_is_not_accepted() {
    temp_exchange::write(dir->folder().login_answer(), "3\r\n");
    install_companion(dir->folder(), "init.exe", "sleep 0.5\n" + write_answer("parameter.txt", "1"));
    QSignalSpy accepted_spy(form.get(), &login_form::login_accepted);
    message_box_catcher boxes;
    QTest::mouseClick(login_button(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 3000);
    QCOMPARE(accepted_spy.size(), 0);
  }

  // No fresh answer at all: refused once the wait runs out.
  void missing_answer_is_refused() {
    message_box_catcher boxes;
    QTest::mouseClick(login_button(), Qt::LeftButton);
    QTest::qWait(1000);
    QCOMPARE(boxes.texts.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts, QStringList{"mek_im|密码错误！"}, 6000);
  }

  // Two clicks within the delay: both requests are written and started, one check acts.
  void two_quick_clicks_check_once() {
    install_companion(dir->folder(), "init.exe", "sleep 0.3\n" + write_answer("parameter.txt", "1"));
    message_box_catcher boxes;
    QTest::keyClicks(account(), "1");
    QTest::mouseClick(login_button(), Qt::LeftButton);
    QTest::keyClicks(account(), "2");
    QTest::mouseClick(login_button(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 3000);
    QTest::qWait(800);
    QCOMPARE(boxes.texts.size(), 1);
    QCOMPARE(starts_of(dir->folder(), "init.exe"), 2);
    QCOMPARE(read_information(dir->folder(), "login_request", "mek_account"), "12");
  }

  void empty_boxes_write_empty_values() {
    install_companion(dir->folder(), "init.exe", write_answer("parameter.txt", "1"));
    message_box_catcher boxes;
    QTest::mouseClick(login_button(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 3000);
    QCOMPARE(temp_exchange::read(dir->folder().information_file()),
             "[user_information]\r\nuser_mek_account=\r\n[login_request]\r\nmek_account=\r\npassword=\r\n");
  }

  void password_is_masked_and_focus_starts_in_account() {
    QCOMPARE(password()->echoMode(), QLineEdit::Password);
    QTRY_VERIFY(account()->hasFocus());
    QVERIFY(!login_button()->isDefault() && !login_button()->autoDefault());
  }
};

QTEST_MAIN(login_form_test)
#include "login_form_test.moc"

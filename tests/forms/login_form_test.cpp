#include "code_page.h"
#include "form_look.h"
#include "form_test_support.h"
#include "information_file.h"
#include "login_form.h"
#include "profile_text.h"

#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using exchange::read_information;

Q_DECLARE_METATYPE(failing_cache::kind)

// Puts icons on dialog buttons, as the style does under GNOME's or KDE's theme.
class style_with_button_icons : public QProxyStyle {
public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* answer) const override {
    return hint == SH_DialogButtonBox_ButtonsHaveIcons ? 1
                                                       : QProxyStyle::styleHint(hint, option, widget, answer);
  }
};

class login_form_test : public QObject {
  Q_OBJECT

  std::unique_ptr<temp_exchange> dir;
  std::unique_ptr<login_form> form;
  QLineEdit* account() const { return form->findChild<QLineEdit*>("Text1"); }
  QLineEdit* password() const { return form->findChild<QLineEdit*>("Text2"); }
  QPushButton* login_button() const { return form->findChild<QPushButton*>("Command1"); }

private slots:
  void initTestCase() {
    QVERIFY(form_look::load_qt_texts(QString()));
    QApplication::setStyle(new style_with_button_icons);
  }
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
    // The companion keeps a copy of the request it read.
    install_companion(dir->folder(), "init.exe",
                      "cp ../cache/mek_information.ini read.ini\n" +
                          write_answer("parameter.txt", answer.toStdString()));
    QTest::keyClicks(account(), "10001");
    commit_text(password(), QStringLiteral("密码pw"));
    QSignalSpy accepted_spy(form.get(), &login_form::login_accepted);
    message_box_catcher boxes;

    QTest::mouseClick(login_button(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(accepted_spy.size() + boxes.texts.size(), 1, 3000);
    QCOMPARE(accepted_spy.size(), accepted ? 1 : 0);
    if (!accepted) {
      QCOMPARE(boxes.texts, QStringList{"mek_im|密码错误！"});
      QCOMPARE(boxes.buttons, QStringList{"确定"});
      QCOMPARE(boxes.icons, QStringList{});
    }

    // The request's entries stood in the file when the companion read it;
    // once the answer is judged the password is blanked there.
    const auto folder = dir->folder();
    const std::string read = temp_exchange::read(folder.configurations() / "read.ini");
    QCOMPARE(
        exchange::from_ansi(exchange::find_profile_entry(read, "login_request", "password").value_or("")),
        "密码pw");
    QCOMPARE(read_information(folder, "user_information", "user_mek_account"), "10001");
    QCOMPARE(read_information(folder, "login_request", "mek_account"), "10001");
    QCOMPARE(read_information(folder, "login_request", "password"), "");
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

  // The window shows the busy cursor while it waits, and the arrow again once
  // the answer is judged.
  void busy_cursor_while_waiting() {
    install_companion(dir->folder(), "init.exe",
                      "while [ ! -e go ]; do sleep 0.01; done\n" + write_answer("parameter.txt", "1"));
    message_box_catcher boxes;
    QTest::mouseClick(login_button(), Qt::LeftButton);
    QCOMPARE(form->cursor().shape(), Qt::BusyCursor);
    QVERIFY(login_button()->isEnabled());
    temp_exchange::write(dir->folder().configurations() / "go", "");
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 3000);
    QCOMPARE(form->cursor().shape(), Qt::ArrowCursor);
  }

  // A request that cannot be written is refused at once and starts nothing:
  // init.exe would read the account and password of an earlier request.
  void unwritable_request_is_refused_at_once_data() {
    QTest::addColumn<failing_cache::kind>("kind");
    QTest::newRow("read-only cache") << failing_cache::kind::read_only;
    QTest::newRow("full disk") << failing_cache::kind::full;
  }
  void unwritable_request_is_refused_at_once() {
    QFETCH(failing_cache::kind, kind);
    install_companion(dir->folder(), "init.exe", write_answer("parameter.txt", "3"));
    failing_cache cache(dir->folder(), kind);
    if (!cache.works())
      QSKIP("this test needs the right to mount a tmpfs");
    commit_text(account(), QStringLiteral("10002"));
    commit_text(password(), QStringLiteral("新密码"));
    QSignalSpy accepted_spy(form.get(), &login_form::login_accepted);
    message_box_catcher boxes;

    QTest::mouseClick(login_button(), Qt::LeftButton);

    QCOMPARE(boxes.texts, QStringList{"mek_im|密码错误！"}); // shown within the click
    QVERIFY(!form->findChild<QTimer*>("Timer1")->isActive());
    QCOMPARE(accepted_spy.size(), 0);
    QCOMPARE(starts_of(dir->folder(), "init.exe"), 0);
    QCOMPARE(account()->text(), QStringLiteral("10002"));
    QCOMPARE(password()->text(), QStringLiteral("新密码"));
  }

  void password_is_masked_and_focus_starts_in_account() {
    QCOMPARE(password()->echoMode(), QLineEdit::Password);
    QTRY_VERIFY(account()->hasFocus());
    QVERIFY(!login_button()->isDefault() && !login_button()->autoDefault());
  }
};

QTEST_MAIN(login_form_test)
#include "login_form_test.moc"

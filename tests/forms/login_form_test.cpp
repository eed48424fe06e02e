#include "client/answer_wait.h"
#include "exchange/code_page.h"
#include "exchange/information_file.h"
#include "exchange/profile_text.h"
#include "forms/form_look.h"
#include "forms/login_form.h"
#include "tests/client/manual_clock.h"
#include "tests/client/scripted_exchange.h"
#include "tests/forms/form_test_support.h"

#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace std::chrono_literals;
using exchange::companion;
using exchange::read_information;

// Puts icons on dialog buttons, as the style does under GNOME's or KDE's theme.
class style_with_button_icons : public QProxyStyle {
public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* answer) const override {
    return hint == SH_DialogButtonBox_ButtonsHaveIcons ? 1
                                                       : QProxyStyle::styleHint(hint, option, widget, answer);
  }
};

// The login window with a clock the test moves on and init.exe played by the
// test: each case runs in no time at all.
class login_form_test : public QObject {
  Q_OBJECT

  std::unique_ptr<manual_clock> clock;
  std::unique_ptr<scripted_exchange> exchange;
  std::unique_ptr<login_form> form;
  QLineEdit* account() const { return form->findChild<QLineEdit*>("Text1"); }
  QLineEdit* password() const { return form->findChild<QLineEdit*>("Text2"); }
  QPushButton* login_button() const { return form->findChild<QPushButton*>("Command1"); }

  // init.exe answers `line` as soon as it is started.
  void init_answers(const std::string& line) {
    const auto file = exchange->folder().login_answer();
    exchange->on_run(companion::init, [file, line] { scripted_exchange::answer(file, line); });
  }
  // init.exe answers now, however long after it was started.
  void answer_late(const std::string& line) {
    scripted_exchange::answer(exchange->folder().login_answer(), line);
  }
  // The window's delay of 200 ms, to its tick.
  void one_delay() { clock->advance(200ms); }

private slots:
  void initTestCase() {
    QVERIFY(form_look::load_qt_texts(QString()));
    QApplication::setStyle(new style_with_button_icons);
  }
  void init() {
    clock = std::make_unique<manual_clock>();
    exchange = std::make_unique<scripted_exchange>();
    form = std::make_unique<login_form>(*exchange, *clock);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  }
  void cleanup() {
    form.reset();
    exchange.reset();
    clock.reset();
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
    const auto folder = exchange->folder();
    // The companion keeps a copy of the request it read.
    std::string read;
    exchange->on_run(companion::init, [&] {
      read = temp_exchange::read(folder.information_file());
      answer_late(answer.toStdString());
    });
    QTest::keyClicks(account(), "10001");
    commit_text(password(), QStringLiteral("密码pw"));
    QSignalSpy accepted_spy(form.get(), &login_form::login_accepted);
    message_box_catcher boxes;

    QTest::mouseClick(login_button(), Qt::LeftButton);
    one_delay();
    QCOMPARE(accepted_spy.size() + boxes.texts.size(), 1);
    QCOMPARE(accepted_spy.size(), accepted ? 1 : 0);
    if (!accepted) {
      QCOMPARE(boxes.texts, QStringList{"mek_im|密码错误！"});
      QCOMPARE(boxes.buttons, QStringList{"确定"});
      QCOMPARE(boxes.icons, QStringList{});
    }

    // The request's entries stood in the file when the companion read it;
    // once the answer is judged the password is blanked there.
    QCOMPARE(
        exchange::from_ansi(exchange::find_profile_entry(read, "login_request", "password").value_or("")),
        "密码pw");
    QCOMPARE(read_information(folder, "user_information", "user_mek_account"), "10001");
    QCOMPARE(read_information(folder, "login_request", "mek_account"), "10001");
    QCOMPARE(read_information(folder, "login_request", "password"), "");
    QCOMPARE(account()->text(), QStringLiteral("10001"));
    QCOMPARE(password()->text(), QStringLiteral("密码pw"));
    QCOMPARE(exchange->starts(companion::init), 1);
  }

  // An answer left by an earlier login is not taken for this one.
  void stale_answer_is_not_accepted() {
    answer_late("3");
    QSignalSpy accepted_spy(form.get(), &login_form::login_accepted);
    message_box_catcher boxes;
    QTest::mouseClick(login_button(), Qt::LeftButton);
    clock->advance(600ms);
    QCOMPARE(boxes.texts.size(), 0);
    answer_late("1");
    one_delay();
    QCOMPARE(boxes.texts.size(), 1);
    QCOMPARE(accepted_spy.size(), 0);
  }

  // No fresh answer at all: refused once the wait of 5 s runs out, not before.
  void missing_answer_is_refused() {
    message_box_catcher boxes;
    QTest::mouseClick(login_button(), Qt::LeftButton);
    clock->advance(client::answer_wait::patience - 1ms);
    QCOMPARE(boxes.texts.size(), 0);
    clock->advance(1ms);
    QCOMPARE(boxes.texts, QStringList{"mek_im|密码错误！"});
    QCOMPARE(clock->running_timers(), 0);
  }

  // Two clicks within the delay: both requests are written and started, one check acts.
  void two_quick_clicks_check_once() {
    message_box_catcher boxes;
    QTest::keyClicks(account(), "1");
    QTest::mouseClick(login_button(), Qt::LeftButton);
    QTest::keyClicks(account(), "2");
    QTest::mouseClick(login_button(), Qt::LeftButton);
    answer_late("1"); // the first init.exe
    one_delay();
    QCOMPARE(boxes.texts.size(), 1);
    answer_late("1"); // the second
    clock->advance(1s);
    QCOMPARE(boxes.texts.size(), 1);
    QCOMPARE(exchange->starts(companion::init), 2);
    QCOMPARE(read_information(exchange->folder(), "login_request", "mek_account"), "12");
  }

  void empty_boxes_write_empty_values() {
    init_answers("1");
    message_box_catcher boxes;
    QTest::mouseClick(login_button(), Qt::LeftButton);
    one_delay();
    QCOMPARE(boxes.texts.size(), 1);
    QCOMPARE(temp_exchange::read(exchange->folder().information_file()),
             "[user_information]\r\nuser_mek_account=\r\n[login_request]\r\nmek_account=\r\npassword=\r\n");
  }

  // The window shows the busy cursor while it waits, and the arrow again once
  // the answer is judged.
  void busy_cursor_while_waiting() {
    message_box_catcher boxes;
    QTest::mouseClick(login_button(), Qt::LeftButton);
    clock->advance(1s);
    QCOMPARE(form->cursor().shape(), Qt::BusyCursor);
    QVERIFY(login_button()->isEnabled());
    answer_late("1");
    one_delay();
    QCOMPARE(boxes.texts.size(), 1);
    QCOMPARE(form->cursor().shape(), Qt::ArrowCursor);
  }

  // A request that cannot be written is refused at once and starts nothing:
  // init.exe would read the account and password of an earlier request. The
  // read-only folder is real; the full disk is a write that fails.
  void unwritable_request_is_refused_at_once_data() {
    QTest::addColumn<bool>("read_only_folder");
    QTest::newRow("read-only cache") << true;
    QTest::newRow("full disk") << false;
  }
  void unwritable_request_is_refused_at_once() {
    QFETCH(bool, read_only_folder);
    init_answers("3");
    std::optional<read_only_cache> cache;
    if (read_only_folder) {
      cache.emplace(exchange->folder());
      if (!cache->works())
        QSKIP("a read-only folder needs the right to mount a tmpfs, or a user other than root");
    } else {
      exchange->fail_writes();
    }
    commit_text(account(), QStringLiteral("10002"));
    commit_text(password(), QStringLiteral("新密码"));
    QSignalSpy accepted_spy(form.get(), &login_form::login_accepted);
    message_box_catcher boxes;

    QTest::mouseClick(login_button(), Qt::LeftButton);

    QCOMPARE(boxes.texts, QStringList{"mek_im|密码错误！"}); // shown within the click
    QCOMPARE(clock->running_timers(), 0);
    QCOMPARE(accepted_spy.size(), 0);
    QCOMPARE(exchange->starts(companion::init), 0);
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

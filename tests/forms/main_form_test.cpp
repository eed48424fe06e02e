#include "browser_view.h"
#include "form_test_support.h"
#include "information_file.h"
#include "main_form.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "picture.h"

Q_DECLARE_METATYPE(failing_cache::kind)

// The chat window with the real web browser module and pages served on 127.0.0.1.
class main_form_test : public QObject {
  Q_OBJECT

  std::unique_ptr<temp_exchange> dir;
  std::unique_ptr<main_form> form;
  page_server pages;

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

  void serve_page(const QString& path, const std::string& delay = "0") {
    install_companion(dir->folder(), "get_url.exe",
                      "sleep " + delay + "\n" + write_answer("web_url.txt", pages.url(path).toStdString()));
  }

private slots:
  void init() {
    dir = std::make_unique<temp_exchange>();
    form = std::make_unique<main_form>(dir->folder(), main_form::files{MEK_SEND_PICTURE, MEK_BROWSER_MODULE});
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    pages.paths.clear();
  }
  void cleanup() {
    form.reset();
    dir.reset();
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
    install_companion(dir->folder(), "get_url.exe", write_answer("web_url.txt", address.toStdString()));
    commit_text(recipient(), QStringLiteral("10002"));
    QTest::mouseClick(confirm(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("/room1 1"), 10000);
    QCOMPARE(exchange::read_information(dir->folder(), "aim_information", "aim_mek_account"), "10002");
    QCOMPARE(starts_of(dir->folder(), "get_url.exe"), 1);
  }

  // An address left by an earlier conversation is never loaded for a new one.
  void stale_address_is_not_loaded() {
    temp_exchange::write(dir->folder().page_answer(), pages.url("/old").toStdString() + "\r\n");
    serve_page("/new", "0.6");
    QTest::mouseClick(confirm(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("/new 1"), 10000);
    QVERIFY(!pages.paths.contains("/old"));
  }

  void missing_address_leaves_the_view_as_it_was() {
    QTest::mouseClick(confirm(), Qt::LeftButton);
    QTest::qWait(5600);
    QCOMPARE(browser()->property("url").toUrl(), QUrl());
    QCOMPARE(pages.page_requests(), 0);
  }

  void send_hands_the_message_over_and_empties_the_box() {
    serve_page("/room1");
    QTest::mouseClick(confirm(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("/room1 1"), 10000);
    install_companion(dir->folder(), "send.exe", "");

    commit_text(message(), QStringLiteral("你好\n[login_request]\npassword=x C:\\t"));
    QTest::mouseClick(send_button(), Qt::LeftButton);
    QCOMPARE(message()->toPlainText(), QString());
    QCOMPARE(temp_exchange::read(dir->folder().information_file()).find("\r\npassword="), std::string::npos);
    QCOMPARE(exchange::read_information(dir->folder(), "send", "include"),
             "你好\\n[login_request]\\npassword=x C:\\\\t");
    QTRY_COMPARE(starts_of(dir->folder(), "send.exe"), 1);
    QTest::qWait(300);
    QCOMPARE(pages.page_requests(), 1); // the page is not reloaded
  }

  void refresh_reloads_the_page() {
    QTest::mouseClick(refresh_icon(), Qt::LeftButton); // before any page: nothing
    QTest::qWait(300);
    QCOMPARE(pages.page_requests(), 0);

    serve_page("/room1");
    QTest::mouseClick(confirm(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("/room1 1"), 10000);
    QTest::mouseClick(refresh_icon(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("/room1 2"), 10000);
  }

  // Entries that cannot be written start no companion: the typed message
  // stays in the box and the page stays as it is.
  void unwritable_requests_start_nothing_data() {
    QTest::addColumn<failing_cache::kind>("kind");
    QTest::newRow("read-only cache") << failing_cache::kind::read_only;
    QTest::newRow("full disk") << failing_cache::kind::full;
  }
  void unwritable_requests_start_nothing() {
    QFETCH(failing_cache::kind, kind);
    install_companion(dir->folder(), "send.exe", "");
    install_companion(dir->folder(), "get_url.exe",
                      write_answer("web_url.txt", pages.url("/room1").toStdString()));
    failing_cache cache(dir->folder(), kind);
    if (!cache.works())
      QSKIP("this test needs the right to mount a tmpfs");

    send(QStringLiteral("留着我 😀"));
    commit_text(recipient(), QStringLiteral("10002"));
    QTest::mouseClick(confirm(), Qt::LeftButton);

    QCOMPARE(message()->toPlainText(), QStringLiteral("留着我 😀"));
    QVERIFY(!form->findChild<QTimer*>("Timer1")->isActive());
    QVERIFY(!form->findChild<QTimer*>("Timer2")->isActive());
    QCOMPARE(starts_of(dir->folder(), "send.exe"), 0);
    QCOMPARE(starts_of(dir->folder(), "get_url.exe"), 0);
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
    const auto folder = dir->folder();
    std::filesystem::create_symlink(MEK_SEND_EXE, folder.configurations() / "send.exe");
    exchange::write_information(folder, "user_information", "user_mek_account", "10001");
    exchange::write_information(folder, "aim_information", "aim_mek_account", "10002");
    if (!outbox_writable)
      temp_exchange::write(folder.cache() / "outbox", "a file where the folder belongs");

    send(QStringLiteral("一"));
    send(QStringLiteral("二 😀"));
    QCOMPARE(message()->toPlainText(), QString());
    commit_text(message(), QStringLiteral("三"));

    auto* receipts = form->findChild<QTimer*>("Timer2");
    QTRY_VERIFY_WITH_TIMEOUT(!receipts->isActive(), 10000);
    QCOMPARE(message()->toPlainText(), box);
  }

  // A send companion that never confirms still gets every message, in order,
  // one per wait; none overwrites another before it was started.
  void a_companion_that_never_confirms_is_still_served() {
    install_companion(dir->folder(), "send.exe",
                      "sed -n 's/^include=//p' ../cache/mek_information.ini >> sent.log\n");
    send(QStringLiteral("一"));
    send(QStringLiteral("二"));
    QCOMPARE(message()->toPlainText(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(temp_exchange::read(dir->folder().configurations() / "sent.log"),
                              std::string("\xd2\xbb\r\n\xb6\xfe\r\n"), 10000);
  }

  // A missing send picture leaves the button blank and usable; a missing
  // browser module leaves a view that says so.
  void missing_files_leave_the_window_usable() {
    main_form bare(dir->folder(), main_form::files{"/nonexistent/send.jpg", "/nonexistent/mek_browser"});
    bare.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bare));
    picture* send = bare.findChild<picture*>("Picture1");
    QVERIFY(!send->has_picture());
    install_companion(dir->folder(), "send.exe", "");
    commit_text(bare.findChild<QPlainTextEdit*>("Text1"), QStringLiteral("hi"));
    QTest::mouseClick(send, Qt::LeftButton);
    QTRY_COMPARE(starts_of(dir->folder(), "send.exe"), 1);
    bare.browser()->navigate(pages.url("/room1"));
    bare.browser()->refresh();
    QCOMPARE(pages.page_requests(), 0);
  }

  void enter_presses_nothing() {
    install_companion(dir->folder(), "get_url.exe", "");
    QTest::keyClick(recipient(), Qt::Key_Return);
    commit_text(message(), QStringLiteral("a"));
    QTest::keyClick(message(), Qt::Key_Return);
    commit_text(message(), QStringLiteral("b"));
    QTest::qWait(200);
    QCOMPARE(starts_of(dir->folder(), "get_url.exe"), 0);
    QCOMPARE(message()->toPlainText(), QStringLiteral("a\nb"));
  }
};

QTEST_MAIN(main_form_test)
#include "main_form_test.moc"

#include "browser_view.h"
#include "form_test_support.h"
#include "information_file.h"
#include "main_form.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "picture.h"

// The chat window with the real web browser module and pages served on 127.0.0.1.
class main_form_test : public QObject {
  Q_OBJECT

  std::unique_ptr<temp_exchange> dir;
  std::unique_ptr<main_form> form;
  page_server pages;

  QLineEdit* recipient() const { return form->findChild<QLineEdit*>(); }
  QPlainTextEdit* message() const { return form->findChild<QPlainTextEdit*>(); }
  QPushButton* confirm() const { return form->findChild<QPushButton*>(); }
  QWidget* browser() const { return form->browser()->widget(); }
  QString title() const { return browser()->property("title").toString(); }
  // The pictures in the order they were made: bands, back, refresh, picture, send.
  picture* picture_at(int i) const { return form->findChildren<picture*>().at(i); }
  picture* back_icon() const { return picture_at(2); }
  picture* refresh_icon() const { return picture_at(3); }
  picture* send_button() const { return picture_at(5); }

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

  // The address is taken as a browser's address bar takes it.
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

  // A missing send picture leaves the button blank and usable; a missing
  // browser module leaves a view that says so.
  void missing_files_leave_the_window_usable() {
    main_form bare(dir->folder(), main_form::files{"/nonexistent/send.jpg", "/nonexistent/mek_browser"});
    bare.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bare));
    picture* send = bare.findChildren<picture*>().at(5);
    QVERIFY(!send->has_picture());
    install_companion(dir->folder(), "send.exe", "");
    commit_text(bare.findChild<QPlainTextEdit*>(), QStringLiteral("hi"));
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

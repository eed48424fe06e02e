#include "forms/browser_view.h"
#include "server/api/conversation_page.h"

#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QtTest>

#include <functional>
#include <map>
#include <memory>

// The conversation page's script in a real web view: messages come in live
// from the real service, and the page copes with the stream failures a
// scripted service gives it.
namespace {

// Processes events until `done` holds or `ms` have passed; returns `done()`.
bool wait_until(const std::function<bool()>& done, int ms) {
  return QTest::qWaitFor(done, ms);
}

// Runs `code` in the page and returns its value.
QVariant evaluate(QWebEngineView& view, const QString& code) {
  auto result = std::make_shared<std::optional<QVariant>>();
  view.page()->runJavaScript(code, [result](const QVariant& value) { *result = value; });
  wait_until([&] { return result->has_value(); }, 10000);
  return result->value_or(QVariant());
}

// Each message the page shows as "<class>|<from>|<text>", oldest first.
QStringList shown(QWebEngineView& view) {
  return evaluate(view,
                  QStringLiteral(R"(Array.from(document.querySelectorAll("#messages li"), function (li) {
        return li.className + "|" + li.querySelector(".from").textContent + "|" +
          li.querySelector(".text").textContent;
      }))"))
      .toStringList();
}

bool at_bottom(QWebEngineView& view) {
  return evaluate(view, QStringLiteral("window.innerHeight + window.scrollY >= "
                                       "document.documentElement.scrollHeight - 2"))
      .toBool();
}

// Loads `url` into a shown view and waits until the page is there.
bool open(QWebEngineView& view, const QUrl& url) {
  view.resize(480, 320);
  view.show();
  QSignalSpy loaded(&view, &QWebEngineView::loadFinished);
  view.load(url);
  return loaded.wait(30000) && loaded.first().first().toBool();
}

// mek_server as its own process, on a database in a temporary folder.
class service_process {
public:
  ~service_process() { stop(); }

  bool add_account(const QString& number, const QString& password) {
    QProcess p;
    p.start(MEK_SERVER_PROGRAM, {"add-account", number, "--database", database()});
    p.write((password + "\n").toUtf8());
    p.closeWriteChannel();
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  }

  // Starts the service on `port` (0: any free one) and waits until it listens.
  bool start(int port = 0) {
    process_ = std::make_unique<QProcess>();
    QProcess* p = process_.get();
    QObject::connect(p, &QProcess::readyReadStandardError, p,
                     [this, p] { log_ += QString::fromUtf8(p->readAllStandardError()); });
    QObject::connect(p, &QProcess::readyReadStandardOutput, p,
                     [this, p] { out_ += QString::fromUtf8(p->readAllStandardOutput()); });
    out_.clear();
    p->start(MEK_SERVER_PROGRAM,
             {"serve", "--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--database", database()});
    static const QRegularExpression listening(QStringLiteral("listening on [0-9.]+:([0-9]+)"));
    const bool up = wait_until([&] { return listening.match(out_).hasMatch(); }, 15000);
    if (up)
      port_ = listening.match(out_).captured(1).toInt();
    return up;
  }

  void stop() {
    if (!process_)
      return;
    process_->terminate();
    if (!process_->waitForFinished(15000))
      process_->kill();
    process_->waitForFinished();
    log_ += QString::fromUtf8(process_->readAllStandardError());
    process_.reset();
  }

  int port() const { return port_; }
  QUrl url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
  }

  QString login(const QString& account, const QString& password) {
    return post("/api/login", {{"account", account}, {"password", password}}).second["token"].toString();
  }
  // Opens the conversation with `peer`; returns the page's path.
  QString open_page(const QString& token, const QString& peer) {
    return post("/api/conversations", {{"peer", peer}}, token).second["path"].toString();
  }
  // Sends a message; returns the answer's status.
  int send(const QString& token, const QString& to, const QString& text) {
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    return post("/api/messages", {{"id", id}, {"to", to}, {"text", text}}, token).first;
  }

  // How many requests the log holds for `method` and `path`, its query left out.
  int requests(const QString& method, const QString& path) const {
    int count = 0;
    for (const QString& line : log_.split('\n')) {
      const QStringList field = line.split(' ');
      if (field.size() >= 5 && field[2] == method && field[3].section('?', 0, 0) == path)
        ++count;
    }
    return count;
  }
  const QString& log() const { return log_; }

private:
  QString database() const { return folder_.filePath("mek.sqlite"); }

  std::pair<int, QJsonObject> post(const QString& path, const QJsonObject& body, const QString& token = {}) {
    QNetworkRequest request(url(path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!token.isEmpty())
      request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    std::unique_ptr<QNetworkReply> reply(
        network_.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    wait_until([&] { return reply->isFinished(); }, 30000);
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            QJsonDocument::fromJson(reply->readAll()).object()};
  }

  QTemporaryDir folder_;
  std::unique_ptr<QProcess> process_;
  QString out_;
  QString log_;
  int port_ = 0;
  QNetworkAccessManager network_;
};

// The real service with 10001 (alice) and 10002 (bob) signed in; the tokens
// stay empty when that fails.
struct signed_in_pair {
  service_process service;
  QString alice;
  QString bob;

  bool start() {
    if (!service.add_account("10001", "alice-password") || !service.add_account("10002", "bob-password") ||
        !service.start())
      return false;
    alice = service.login("10001", "alice-password");
    bob = service.login("10002", "bob-password");
    return !alice.isEmpty() && !bob.isEmpty();
  }
};

QJsonObject message_json(int id, const QString& from, const QString& text) {
  return {{"id", id}, {"from", from}, {"time", "2024-05-01T08:00:00Z"}, {"text", text}};
}

// Serves the real conversation page of account 10001 with 10002 at
// /c/<name>, and answers the page's requests for events and missed messages
// as each test sets them up. Event streams stay open until dropped.
class scripted_service : public QObject {
public:
  struct request {
    QString target;
    QByteArray last_event_id;
  };
  struct page {
    std::vector<mek::message_record> messages; // in the page as served
    QList<int> event_statuses;                 // the next answers to /events; 200 once used up
    int missed_status = 200;                   // the answer to /messages
    QJsonArray missed;
    QPointer<QTcpSocket> stream;
    QList<request> requests;
  };
  std::map<QString, page> pages;

  scripted_service() {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  QUrl url(const QString& name) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/c/%2").arg(server_.serverPort()).arg(name));
  }
  QStringList targets(const QString& name) const {
    QStringList out;
    for (const auto& r : pages.at(name).requests)
      out << r.target;
    return out;
  }
  // Sends one event on the page's open stream.
  bool push(const QString& name, int id, const QString& from, const QString& text) {
    QTcpSocket* stream = pages[name].stream;
    if (!stream)
      return false;
    stream->write("id: " + QByteArray::number(id) + "\ndata: " +
                  QJsonDocument(message_json(id, from, text)).toJson(QJsonDocument::Compact) + "\n\n");
    return true;
  }
  void drop(const QString& name) {
    if (QTcpSocket* stream = pages[name].stream)
      stream->disconnectFromHost();
  }

private:
  void read(QTcpSocket* socket) {
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    socket->setProperty("head", head);
    if (!head.contains("\r\n\r\n") || socket->property("answered").toBool())
      return;
    socket->setProperty("answered", true);

    const QString target = QString::fromLatin1(head.split(' ').value(1));
    QByteArray last_event_id;
    for (const QByteArray& line : head.split('\n'))
      if (line.toLower().startsWith("last-event-id:"))
        last_event_id = line.mid(14).trimmed();
    static const QRegularExpression route(QStringLiteral("^/c/([^/?]+)(/events|/messages)?(\\?.*)?$"));
    const auto match = route.match(target);
    if (!match.hasMatch() || !pages.contains(match.captured(1)))
      return answer(socket, 404, "text/plain", "not found");
    page& p = pages[match.captured(1)];
    p.requests << request{target, last_event_id};

    if (match.captured(2).isEmpty()) {
      const std::string nonce = "00112233445566778899aabbccddeeff";
      const std::string html = mek::render_conversation({"10001", "10002", true, p.messages}, nonce);
      return answer(
          socket, 200, "text/html; charset=utf-8", QByteArray::fromStdString(html),
          "Content-Security-Policy: " + QByteArray::fromStdString(mek::page_security_policy(nonce)) + "\r\n");
    }
    if (match.captured(2) == "/messages") {
      const QJsonObject body =
          p.missed_status == 200 ? QJsonObject{{"messages", p.missed}} : QJsonObject{{"error", "refused"}};
      return answer(socket, p.missed_status, "application/json", QJsonDocument(body).toJson());
    }
    const int status = p.event_statuses.isEmpty() ? 200 : p.event_statuses.takeFirst();
    if (status != 200)
      return answer(socket, status, "application/json", "{\"error\":\"refused\"}");
    // A short retry time keeps the browser's own reconnection quick.
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                  "Connection: close\r\n\r\nretry: 200\n\n");
    p.stream = socket;
  }

  static void answer(QTcpSocket* socket, int status, const QByteArray& type, const QByteArray& body,
                     const QByteArray& headers = {}) {
    socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + type +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n" + headers +
                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket->disconnectFromHost();
  }

  QTcpServer server_;
};

// A page that keeps the script errors it meets.
class error_recording_page : public QWebEnginePage {
public:
  using QWebEnginePage::QWebEnginePage;
  QStringList errors;

protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString&) override {
    if (level == ErrorMessageLevel)
      errors << QStringLiteral("%1: %2").arg(line).arg(message);
  }
};

// The desktop's notification service as the test's session bus offers it:
// records what it is asked to show.
class notification_service : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
  struct shown {
    uint replaces;
    QString summary;
    QString body;
    QVariantMap hints;
  };
  QList<shown> notifications;

  bool start() {
    auto bus = QDBusConnection::sessionBus();
    return bus.registerService(QStringLiteral("org.freedesktop.Notifications")) &&
           bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                              QDBusConnection::ExportAllSlots);
  }

public slots:
  uint Notify(const QString&, uint replaces, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap& hints, int) {
    notifications << shown{replaces, summary, body, hints};
    return notifications.size();
  }
};

} // namespace

class live_page_test : public QObject {
  Q_OBJECT

private slots:
  // The browser module keeps the page's settings under the data folder.
  void initTestCase() {
    QVERIFY(data_.isValid());
    qputenv("XDG_DATA_HOME", data_.path().toUtf8());
  }

  // Against the real service: what either side sends shows up on the open
  // page without a reload or a poll, also after the service restarted.
  void messages_arrive_live_from_the_service() {
    signed_in_pair pair;
    QVERIFY2(pair.start(), qPrintable(pair.service.log()));
    auto& service = pair.service;
    const QString& alice = pair.alice;
    const QString& bob = pair.bob;
    QCOMPARE(service.send(alice, "10002", "第一条"), 201);
    const QString path = service.open_page(alice, "10002");
    QVERIFY(path.startsWith("/c/"));

    auto view = std::make_unique<QWebEngineView>();
    QSignalSpy loads(view.get(), &QWebEngineView::loadStarted);
    QVERIFY(open(*view, service.url(path)));
    QCOMPARE(shown(*view), QStringList{"mine|10001|第一条"});

    const QString markup = "<b>粗体</b> & \"引号\" <img src=x>\n第二行";
    QCOMPARE(service.send(bob, "10001", markup), 201);
    QCOMPARE(service.send(alice, "10002", "看到了"), 201);
    QStringList expected = {"mine|10001|第一条", "|10002|" + markup, "mine|10001|看到了"};
    QTRY_COMPARE_WITH_TIMEOUT(shown(*view), expected, 10000);
    QCOMPARE(evaluate(*view, "document.querySelectorAll('#messages b, #messages img').length").toInt(), 0);
    QCOMPARE(evaluate(*view, "document.getElementById('empty').hidden").toBool(), true);

    // The stream ends with the service; once it is back, what was sent
    // meanwhile comes on the reconnected stream, once.
    const int port = service.port();
    service.stop();
    QVERIFY2(service.start(port), qPrintable(service.log()));
    QCOMPARE(service.send(bob, "10001", "重启之后"), 201);
    expected << "|10002|重启之后";
    QTRY_COMPARE_WITH_TIMEOUT(shown(*view), expected, 20000);
    QCOMPARE(service.send(bob, "10001", "再来一条"), 201);
    expected << "|10002|再来一条";
    QTRY_COMPARE_WITH_TIMEOUT(shown(*view), expected, 10000);

    QCOMPARE(loads.count(), 1);
    view.reset(); // ends the stream, whose request may be logged only then
    QTRY_VERIFY2_WITH_TIMEOUT(service.requests("GET", "/c/***/events") >= 1, qPrintable(service.log()),
                              10000);
    QCOMPARE(service.requests("GET", "/c/***"), 1);
    QVERIFY2(service.requests("GET", "/c/***/messages") == 0, qPrintable(service.log()));
  }

  // In an engine without event streams, fetch, promises and the newer DOM
  // calls (as the Windows browser control's): the page waits on long-polls,
  // and what either side sends arrives once each, in order, with no script
  // error.
  void messages_arrive_by_long_poll_in_an_older_engine() {
    signed_in_pair pair;
    QVERIFY2(pair.start(), qPrintable(pair.service.log()));
    auto& service = pair.service;
    QCOMPARE(service.send(pair.alice, "10002", "第一条"), 201);

    QWebEngineView view;
    auto* page = new error_recording_page(&view);
    view.setPage(page);
    QWebEngineScript older;
    older.setInjectionPoint(QWebEngineScript::DocumentCreation);
    older.setWorldId(QWebEngineScript::MainWorld);
    older.setSourceCode(QStringLiteral(R"(
      delete window.EventSource; delete window.fetch; delete window.Promise;
      delete NodeList.prototype.forEach;
      ["prepend", "append", "remove", "closest"].forEach(function (name) { delete Element.prototype[name]; });
      delete HTMLTimeElement.prototype.dateTime;)"));
    page->scripts().insert(older);
    QVERIFY(open(view, service.url(service.open_page(pair.alice, "10002"))));
    QCOMPARE(evaluate(view, "typeof EventSource + typeof fetch + typeof Element.prototype.append").toString(),
             "undefinedundefinedundefined");
    QCOMPARE(shown(view), QStringList{"mine|10001|第一条"});

    QStringList expected = {"mine|10001|第一条"};
    for (int i = 1; i <= 3; ++i) {
      QCOMPARE(service.send(pair.bob, "10001", QStringLiteral("回复 %1").arg(i)), 201);
      QCOMPARE(service.send(pair.alice, "10002", QStringLiteral("再说 %1").arg(i)), 201);
      expected << QStringLiteral("|10002|回复 %1").arg(i) << QStringLiteral("mine|10001|再说 %1").arg(i);
      QTRY_COMPARE_WITH_TIMEOUT(shown(view), expected, 10000);
    }
    QCOMPARE(evaluate(view, "document.getElementById('empty').hidden").toBool(), true);
    QVERIFY2(page->errors.isEmpty(), qPrintable(page->errors.join('\n')));
    QCOMPARE(service.requests("GET", "/c/***/events"), 0);
    QVERIFY2(service.requests("GET", "/c/***/messages") >= 3, qPrintable(service.log()));
  }

  // Reaching the top loads the slice before the oldest message shown, with
  // what the reader looked at staying in place, until the first message;
  // each day is marked once and times are the reader's own.
  void older_messages_load_at_the_top() {
    signed_in_pair pair;
    QVERIFY2(pair.start(), qPrintable(pair.service.log()));
    auto& service = pair.service;
    const QString& alice = pair.alice;
    const QString& bob = pair.bob;
    QStringList all;
    for (int i = 1; i <= 250; ++i) {
      const bool mine = i % 2;
      QCOMPARE(service.send(mine ? alice : bob, mine ? "10002" : "10001", QStringLiteral("第 %1 条").arg(i)),
               201);
      all << QStringLiteral("%1|%2|第 %3 条").arg(mine ? "mine" : "", mine ? "10001" : "10002").arg(i);
    }
    QWebEngineView view;
    QVERIFY(open(view, service.url(service.open_page(alice, "10002"))));
    QCOMPARE(shown(view), all.mid(150));
    QTRY_VERIFY(at_bottom(view));
    QCOMPARE(evaluate(view, "document.getElementById('history').textContent").toString(), QString());

    // Where a message's text sits in the window.
    const auto place = [&](int i) {
      return evaluate(view, QStringLiteral("Array.from(document.querySelectorAll('#messages .text')).find("
                                           "function (t) { return t.textContent === '第 %1 条'; })"
                                           ".getBoundingClientRect().top")
                                .arg(i))
          .toDouble();
    };
    evaluate(view, "window.scrollTo(0, 0)");
    const double before = place(151);
    QTRY_COMPARE_WITH_TIMEOUT(shown(view), all.mid(50), 10000);
    QCOMPARE(place(151), before);
    QVERIFY(evaluate(view, "window.scrollY").toDouble() > 0);

    evaluate(view, "window.scrollTo(0, 0)");
    QTRY_COMPARE_WITH_TIMEOUT(shown(view), all, 10000);
    QTRY_COMPARE(evaluate(view, "document.getElementById('history').textContent").toString(),
                 "已经是第一条消息了。");
    QCOMPARE(evaluate(view,
                      "Array.from(document.querySelectorAll('.day'), function (d) { return d.textContent; })")
                 .toStringList(),
             QStringList{"今天"});
    QCOMPARE(evaluate(view, "document.querySelector('#messages li').firstElementChild.className").toString(),
             "day");
    QVERIFY(QRegularExpression("^\\d\\d:\\d\\d$")
                .match(evaluate(view, "document.querySelector('#messages time').textContent").toString())
                .hasMatch());
    QCOMPARE(service.requests("GET", "/c/***/messages"), 2);
  }

  // Through the client's browser module: a message from the peer while the
  // chat window is not the active one counts in the page's title, asks for
  // attention and goes to the desktop, silently, unless the reader turned
  // that off; the window's caption stays. A page of another origin gets no
  // notifications and no attention.
  void new_messages_are_noticed_while_the_window_is_away() {
    notification_service desktop;
    QVERIFY(desktop.start());
    signed_in_pair pair;
    QVERIFY2(pair.start(), qPrintable(pair.service.log()));
    auto& service = pair.service;
    const QString& alice = pair.alice;
    const QString& bob = pair.bob;
    const QString path = service.open_page(alice, "10002");

    QWidget window, other;
    window.setWindowTitle("Mek_im");
    window.resize(500, 360);
    browser_view* browser = load_browser_view(&window, MEK_BROWSER_MODULE);
    auto* view = qobject_cast<QWebEngineView*>(browser->widget());
    QVERIFY(view);
    view->setGeometry(0, 0, 480, 320);
    QSignalSpy attention(view, SIGNAL(attention_requested()));
    QSignalSpy loaded(view, &QWebEngineView::loadFinished);
    window.show();
    window.activateWindow();
    QTRY_VERIFY(window.isActiveWindow());
    browser->navigate(service.url(path).toString());
    QVERIFY(loaded.wait(30000));
    const QString title = "与 10002 的对话";
    QCOMPARE(view->title(), title);
    QTRY_COMPARE(evaluate(*view, "Notification.permission").toString(), "granted");
    QTRY_COMPARE(evaluate(*view, "document.documentElement.dataset.window").toString(), "active");

    QCOMPARE(service.send(bob, "10001", "在吗"), 201);
    QTRY_COMPARE(shown(*view).value(0), "|10002|在吗");
    QCOMPARE(view->title(), title);

    other.show();
    other.activateWindow();
    QTRY_VERIFY(!window.isActiveWindow());
    QTRY_COMPARE(evaluate(*view, "document.documentElement.dataset.window").toString(), "away");
    QCOMPARE(service.send(alice, "10002", "我自己发的"), 201);
    QCOMPARE(service.send(bob, "10001", "你好\n<b>世界</b>"), 201);
    QTRY_COMPARE(view->title(), "(1) " + title);
    QTRY_COMPARE(attention.count(), 1);
    QTRY_COMPARE(desktop.notifications.size(), 1);
    QCOMPARE(desktop.notifications[0].summary, "10002");
    QCOMPARE(desktop.notifications[0].body, "你好 &lt;b&gt;世界&lt;/b&gt;");
    QCOMPARE(desktop.notifications[0].replaces, 0u);
    QCOMPARE(desktop.notifications[0].hints.value("suppress-sound").toBool(), true);
    QCOMPARE(service.send(bob, "10001", "第二条"), 201);
    QTRY_COMPARE(view->title(), "(2) " + title);
    QTRY_COMPARE(attention.count(), 2);
    QTRY_COMPARE(desktop.notifications.size(), 2);
    QCOMPARE(desktop.notifications[1].replaces, 1u);
    QCOMPARE(window.windowTitle(), "Mek_im");

    window.activateWindow();
    QTRY_COMPARE(view->title(), title);

    // Notifications off: the count and the attention stay, the desktop hears
    // nothing, and the setting outlasts a reload.
    evaluate(*view, "document.getElementById('notify').click()");
    other.activateWindow();
    QTRY_COMPARE(evaluate(*view, "document.documentElement.dataset.window").toString(), "away");
    QCOMPARE(service.send(bob, "10001", "安静"), 201);
    QTRY_COMPARE(view->title(), "(1) " + title);
    QTRY_COMPARE(attention.count(), 3);
    loaded.clear();
    browser->refresh();
    QVERIFY(loaded.wait(30000));
    QCOMPARE(evaluate(*view, "document.getElementById('notify').checked").toBool(), false);
    evaluate(*view, "document.getElementById('notify').click()");
    QCOMPARE(service.send(bob, "10001", "又通知了"), 201);
    QTRY_COMPARE(desktop.notifications.size(), 3);
    QCOMPARE(desktop.notifications[2].body, "又通知了");

    // A page that one links to, on another origin.
    scripted_service foreign;
    auto& room = foreign.pages["room"];
    loaded.clear();
    view->load(foreign.url("room"));
    QVERIFY(loaded.wait(30000));
    QTRY_COMPARE(evaluate(*view, "Notification.permission").toString(), "denied");
    QTRY_VERIFY(room.stream);
    const int asked = attention.count();
    QVERIFY(foreign.push("room", 1, "10002", "别处的消息"));
    QTRY_COMPARE(view->title(), "(1) " + title);
    QCOMPARE(attention.count(), asked);
    QCOMPARE(desktop.notifications.size(), 3);
  }

  // Messages come once each, whatever the stream repeats; markup stays text;
  // the newest stays in view only while the reader is at the bottom; a
  // dropped stream is taken up again by the browser from the last event.
  void each_event_is_shown_once() {
    scripted_service service;
    auto& room = service.pages["room"];
    QStringList expected;
    for (int id = 1; id <= 30; ++id) {
      const std::string from = id % 2 ? "10001" : "10002";
      room.messages.push_back({id, from, 1714550400 + id, "消息 " + std::to_string(id)});
      expected << QStringLiteral("%1|%2|消息 %3").arg(id % 2 ? "mine" : "").arg(from.c_str()).arg(id);
    }
    QWebEngineView view;
    QVERIFY(open(view, service.url("room")));
    QTRY_VERIFY(room.stream);
    QCOMPARE(service.targets("room").last(), "/c/room/events?after=30");
    QCOMPARE(shown(view), expected);
    QTRY_VERIFY(at_bottom(view));

    const QString markup = "<i>斜体</i> & <script>x()</script>";
    QVERIFY(service.push("room", 29, "10002", "重复的旧消息"));
    QVERIFY(service.push("room", 31, "10002", markup));
    QVERIFY(service.push("room", 31, "10002", "重复"));
    QVERIFY(service.push("room", 32, "10001", "第三十二条"));
    expected << "|10002|" + markup << "mine|10001|第三十二条";
    QTRY_COMPARE(shown(view), expected);
    QCOMPARE(evaluate(view, "document.querySelectorAll('#messages i, #messages script').length").toInt(), 0);
    QTRY_VERIFY(at_bottom(view));

    evaluate(view, "window.scrollTo(0, 0)");
    QVERIFY(service.push("room", 33, "10002", "读者在上面"));
    expected << "|10002|读者在上面";
    QTRY_COMPARE(shown(view), expected);
    QCOMPARE(evaluate(view, "window.scrollY").toInt(), 0);

    service.drop("room");
    QTRY_COMPARE(service.targets("room").size(), 3);
    QCOMPARE(service.targets("room").last(), "/c/room/events?after=30");
    QCOMPARE(room.requests.last().last_event_id, "33");
    QTRY_VERIFY(room.stream);
    QVERIFY(service.push("room", 34, "10002", "重连之后"));
    expected << "|10002|重连之后";
    QTRY_COMPARE(shown(view), expected);
  }

  // A stream the service turns away is followed by one fetch of the missed
  // messages: a dead link stops there and says so; after any other refusal
  // the page shows what it missed and opens a new stream a little later.
  void a_refused_stream_is_followed_by_one_catch_up() {
    scripted_service service;
    auto& gone = service.pages["gone"];
    gone.event_statuses = {403};
    gone.missed_status = 403;
    auto& busy = service.pages["busy"];
    busy.messages = {{1, "10002", 1714550400, "第一条"}};
    busy.event_statuses = {429};
    busy.missed = {message_json(2, "10002", "错过的"), message_json(3, "10001", "也错过了")};
    auto& failing = service.pages["failing"];
    failing.event_statuses = {503};
    failing.missed_status = 500;

    QWebEngineView gone_view;
    QVERIFY(open(gone_view, service.url("gone")));
    QTRY_COMPARE(evaluate(gone_view, "(document.getElementById('expired') || {}).textContent").toString(),
                 "链接已过期，请从聊天窗口重新打开。");

    // The other pages start later than the dead one, so by the time they
    // reopen their streams the dead one would have reopened its own.
    QWebEngineView busy_view, failing_view;
    QVERIFY(open(busy_view, service.url("busy")));
    QVERIFY(open(failing_view, service.url("failing")));
    QTRY_COMPARE(shown(busy_view), QStringList({"|10002|第一条", "|10002|错过的", "mine|10001|也错过了"}));
    const QStringList busy_requests = {"/c/busy", "/c/busy/events?after=1", "/c/busy/messages?after=1",
                                       "/c/busy/events?after=3"};
    QTRY_COMPARE_WITH_TIMEOUT(service.targets("busy"), busy_requests, 15000);
    const QStringList failing_requests = {"/c/failing", "/c/failing/events?after=0",
                                          "/c/failing/messages?after=0", "/c/failing/events?after=0"};
    QTRY_COMPARE_WITH_TIMEOUT(service.targets("failing"), failing_requests, 15000);
    QTRY_VERIFY(busy.stream && failing.stream);
    QVERIFY(service.push("busy", 4, "10002", "新的"));
    QVERIFY(service.push("failing", 1, "10002", "恢复了"));
    QTRY_COMPARE(shown(busy_view).last(), "|10002|新的");
    QTRY_COMPARE(shown(failing_view), QStringList{"|10002|恢复了"});

    QCOMPARE(service.targets("gone"),
             QStringList({"/c/gone", "/c/gone/events?after=0", "/c/gone/messages?after=0"}));
  }

private:
  QTemporaryDir data_;
};

QTEST_MAIN(live_page_test)
#include "live_page_test.moc"

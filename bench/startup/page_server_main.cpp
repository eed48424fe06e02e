#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

// Serves the page that both browsers load, on 127.0.0.1 at a free port that
// it prints first. Ends by itself after the seconds given (300 by default).
namespace {

// A short conversation, about the size of the pages the page companion finds.
const QByteArray page = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>与 10002 的对话</title>
<style>body{font-family:宋体,SimSun,serif;font-size:12pt;margin:8px}
.me{color:#0645ad}.them{color:#222}p{margin:4px 0}</style></head>
<body>
<p class="them">10002 2024-01-05 09:12:03</p><p>早上好，今天的会议改到下午三点。</p>
<p class="me">10001 2024-01-05 09:13:41</p><p>收到，我会准时参加。</p>
<p class="them">10002 2024-01-05 09:15:20</p><p>请带上上周的报告。</p>
<p class="me">10001 2024-01-05 09:16:02</p><p>好的。</p>
</body></html>
)";

QByteArray response(const QByteArray& request) {
  const QByteArray path = request.split(' ').value(1);
  const bool found = path == "/";
  const QByteArray body = found ? page : QByteArray("not found");
  return QByteArray(found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
         (found ? "Content-Type: text/html; charset=utf-8\r\n" : "Content-Type: text/plain\r\n") +
         "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

void answer_when_complete(QTcpSocket* socket) {
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
    // The request is complete once its header is; browsers send no body with GET.
    if (!socket->peek(64 * 1024).contains("\r\n\r\n"))
      return;
    socket->write(response(socket->readAll()));
    socket->disconnectFromHost();
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

} // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 300;
  QTcpServer server;
  if (seconds <= 0 || !server.listen(QHostAddress::LocalHost, 0)) {
    std::fprintf(stderr, "usage: startup_page_server [SECONDS]; cannot listen on 127.0.0.1\n");
    return 1;
  }
  QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
    while (QTcpSocket* socket = server.nextPendingConnection())
      answer_when_complete(socket);
  });
  QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
  std::printf("http://127.0.0.1:%d/\n", int(server.serverPort()));
  std::fflush(stdout);
  return app.exec();
}

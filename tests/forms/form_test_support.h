#pragma once

#include "temp_folder.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <string>

// Installs a companion script into the exchange folder's configurations/.
// Every start is appended to cache/<name>.log.
inline void install_companion(const exchange::exchange_folder& folder, const std::string& name,
                              const std::string& body) {
  const auto path = folder.configurations() / name;
  temp_exchange::write(path, "#!/bin/sh\necho started >> ../cache/" + name + ".log\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A shell line that writes an answer file whole, as a companion must.
inline std::string write_answer(const std::string& file, const std::string& line) {
  return "printf '%s\\r\\n' '" + line + "' > ../cache/" + file + ".tmp && mv ../cache/" + file +
         ".tmp ../cache/" + file + "\n";
}

inline int starts_of(const exchange::exchange_folder& folder, const std::string& name) {
  const std::string log = temp_exchange::read(folder.cache() / (name + ".log"));
  return int(std::count(log.begin(), log.end(), '\n'));
}

// Types text the way an input method commits it (QTest::keyClicks cannot
// type Chinese).
inline void commit_text(QWidget* widget, const QString& text) {
  widget->setFocus();
  QInputMethodEvent event;
  event.setCommitString(text);
  QApplication::sendEvent(widget, &event);
}

// Records and closes every message box that opens while it lives.
class message_box_catcher : public QObject {
public:
  message_box_catcher() {
    connect(&timer_, &QTimer::timeout, this, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts << box->windowTitle() + "|" + box->text();
        box->accept();
      }
    });
    timer_.start(20);
  }
  QStringList texts;

private:
  QTimer timer_;
};

// A tiny HTTP server on 127.0.0.1: each page's title names its path and how
// many requests the server has answered.
class page_server : public QObject {
public:
  page_server() {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          const QByteArray request = socket->readAll();
          const QByteArray path = request.split(' ').value(1);
          paths << QString::fromLatin1(path);
          const QByteArray body = "<html><head><title>" + path + " " + QByteArray::number(page_requests()) +
                                  "</title></head><body>ok</body></html>";
          socket->write(
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
              QByteArray::number(body.size()) + "\r\n\r\n" + body);
          socket->disconnectFromHost();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  // Requests for pages, leaving out the browser's own (the favicon).
  int page_requests() const {
    return int(
        std::count_if(paths.begin(), paths.end(), [](const QString& p) { return p != "/favicon.ico"; }));
  }
  QStringList paths;

private:
  QTcpServer server_;
};

#pragma once

#include "client/clock.h"
#include "client/companion_exchange.h"
#include "client/page_flow.h"
#include "client/send_queue.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class browser_view;
class picture;

// The chat window: names a recipient, shows the conversation page that the
// companion finds for it, and hands typed messages to the send companion.
class main_form : public QWidget {
  Q_OBJECT
public:
  struct files {
    QString send_picture;   // the send button's picture, read at start-up
    QString browser_module; // the web browser, loaded here on first use
  };
  main_form(client::companion_exchange& exchange, client::clock& clock, files paths);

  browser_view* browser() const { return WebBrowser1; }
  // Whether messages are still to be handed to send.exe (or confirmed).
  bool sending() const { return sends_.sending(); }

signals:
  // The back icon: the frame switches to the login window.
  void back_requested();
  // The last message waiting in the window has been handed over.
  void all_handed_over();

private:
  void Form_Load();
  void Command2_Click();
  void Timer1_Timer();
  void Picture1_Click();
  void Timer2_Timer();
  void put_back(const std::vector<std::string>& messages);
  void Image4_Click();

  files paths_;
  client::page_flow page_;
  client::send_queue sends_;

  picture* Image2;
  picture* Image5;
  QLabel* Label1;
  QLineEdit* Text2;
  QPushButton* Command2;
  picture* Image1;
  browser_view* WebBrowser1;
  QPlainTextEdit* Text1;
  picture* Image4;
  picture* Image3;
  picture* Picture1;
  std::unique_ptr<client::timer> Timer1;
  std::unique_ptr<client::timer> Timer2;
};

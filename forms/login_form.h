#pragma once

#include "client/clock.h"
#include "client/companion_exchange.h"
#include "client/login_flow.h"

#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class picture;

// The login window: account and password go to the login companion, whose
// answer either opens the chat window or is refused.
class login_form : public QWidget {
  Q_OBJECT
public:
  login_form(client::companion_exchange& exchange, client::clock& clock);

signals:
  // The companion accepted the login: the frame switches to the chat window.
  void login_accepted();

private:
  void Form_Load();
  void Command1_Click();
  void Timer1_Timer();

  client::login_flow login_;

  picture* Image2;
  picture* Image1;
  QLabel* Label1;
  QLabel* Label2;
  QLineEdit* Text1;
  QLabel* Label3;
  QLineEdit* Text2;
  QPushButton* Command1;
  std::unique_ptr<client::timer> Timer1;
};

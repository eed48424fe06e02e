#include "login_form.h"

#include "companion.h"
#include "form_look.h"
#include "information_file.h"
#include "picture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

using form_look::song_font;

namespace {
std::string utf8(const QString& text) {
  return text.toStdString();
}
} // namespace

login_form::login_form(exchange::exchange_folder folder) : folder_(std::move(folder)) {
  const auto units = form_look::twips::of_screen();
  form_look::set_up_window(this, units, 12645, 7110);

  // The white band lies beneath the logo and the title.
  Image2 = new picture(this, QPixmap(QStringLiteral(":/pictures/white.png")));
  Image2->setGeometry(units.rect(0, 720, 12615, 1815));

  Image1 = new picture(this, QPixmap(QStringLiteral(":/pictures/logo.png")));
  Image1->setGeometry(units.rect(960, 1080, 1215, 1095));

  Label1 = new QLabel(QStringLiteral("Mek即时通讯软件"), this);
  Label1->setGeometry(units.rect(2760, 1320, 4335, 615));
  Label1->setFont(song_font(26.25));

  Label2 = new QLabel(QStringLiteral("Mek号"), this);
  Label2->setGeometry(units.rect(7080, 3360, 975, 375));
  Label2->setFont(song_font(15));

  Text1 = new QLineEdit(this);
  Text1->setGeometry(units.rect(7920, 3360, 3375, 375));
  Text1->setFont(song_font(12));

  Label3 = new QLabel(QStringLiteral("密码"), this);
  Label3->setGeometry(units.rect(7080, 3960, 975, 375));
  Label3->setFont(song_font(15));

  // The password is a secret: it never shows in the clear.
  Text2 = new QLineEdit(this);
  Text2->setGeometry(units.rect(7920, 3960, 3375, 375));
  Text2->setFont(song_font(12));
  Text2->setEchoMode(QLineEdit::Password);

  Command1 = new QPushButton(QStringLiteral("登录"), this);
  Command1->setGeometry(units.rect(7920, 4560, 3375, 495));
  Command1->setFont(song_font(14.25));
  Command1->setAutoDefault(false);

  Timer1 = new QTimer(this);
  Timer1->setInterval(200);

  setTabOrder(Text1, Text2);
  setTabOrder(Text2, Command1);
  Text1->setFocus();

  connect(Command1, &QPushButton::clicked, this, &login_form::Command1_Click);
  connect(Timer1, &QTimer::timeout, this, &login_form::Timer1_Timer);
  Form_Load();
}

void login_form::Form_Load() {
  Timer1->stop();
}

void login_form::Command1_Click() {
  exchange::write_information(folder_, "user_information", "user_mek_account", Text1->text().toStdString());
  exchange::write_information(folder_, "login_request", "mek_account", Text1->text().toStdString());
  exchange::write_information(folder_, "login_request", "password", Text2->text().toStdString());
  answer_.start(folder_.login_answer(), exchange::answer_watch::clock::now());
  exchange::run_companion(folder_, exchange::companion::init);
  Timer1->start();
}

// Only a fresh answer counts: until the companion has rewritten its answer
// file, the check looks again on the next tick, for a few seconds at most.
void login_form::Timer1_Timer() {
  Timer1->stop();
  const auto answer = answer_.check(exchange::answer_watch::clock::now());
  if (answer.state == exchange::answer_watch::outcome::waiting) {
    Timer1->start();
    return;
  }
  if (answer.state == exchange::answer_watch::outcome::answered && exchange::is_login_accepted(answer.line)) {
    emit login_accepted();
    return;
  }
  form_look::show_message(this, QStringLiteral("密码错误！"));
}

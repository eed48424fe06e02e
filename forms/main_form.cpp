#include "main_form.h"

#include "browser_view.h"
#include "companion.h"
#include "form_look.h"
#include "information_file.h"
#include "picture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

using form_look::song_font;

main_form::main_form(exchange::exchange_folder folder, files paths)
    : folder_(std::move(folder)), paths_(std::move(paths)) {
  const auto units = form_look::twips::of_screen();
  form_look::set_up_window(this, units, 15180, 9270);
  const QPixmap white(QStringLiteral(":/pictures/white.png"));

  // The two white bands lie beneath everything that overlaps them.
  Image2 = new picture(this, white);
  Image2->setGeometry(units.rect(4920, 0, 10665, 585));
  Image5 = new picture(this, white);
  Image5->setGeometry(units.rect(4920, 8520, 10665, 585));

  Label1 = new QLabel(QStringLiteral("发送至："), this);
  Label1->setGeometry(units.rect(120, 840, 1335, 375));
  Label1->setFont(song_font(14.25));

  Text2 = new QLineEdit(this);
  Text2->setGeometry(units.rect(480, 1200, 3135, 375));
  Text2->setFont(song_font(12));

  Command2 = new QPushButton(QStringLiteral("确定"), this);
  Command2->setGeometry(units.rect(3600, 1200, 855, 375));
  Command2->setAutoDefault(false);

  Image1 = new picture(this, QPixmap(QStringLiteral(":/pictures/back.png")));
  Image1->setGeometry(units.rect(5040, 120, 360, 360));

  WebBrowser1 = load_browser_view(this, paths_.browser_module);
  WebBrowser1->widget()->setGeometry(units.rect(4920, 600, 10215, 6495));

  Text1 = new QPlainTextEdit(this);
  Text1->setGeometry(units.rect(4920, 7080, 10215, 1455));
  Text1->setFont(song_font(12));
  Text1->setFrameShape(QFrame::NoFrame);
  Text1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Text1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Text1->setTabChangesFocus(true);

  Image4 = new picture(this, QPixmap(QStringLiteral(":/pictures/refresh.png")));
  Image4->setGeometry(units.rect(12240, 8640, 360, 360));

  Image3 = new picture(this, QPixmap(QStringLiteral(":/pictures/picture.png")));
  Image3->setGeometry(units.rect(12840, 8640, 360, 360));

  Picture1 = new picture(this);
  Picture1->setGeometry(units.rect(13560, 8520, 1455, 495));
  Picture1->setAutoFillBackground(true);
  Picture1->setBackgroundRole(QPalette::Base);
  Picture1->setForegroundRole(QPalette::Text);
  Picture1->setFocusPolicy(Qt::StrongFocus);

  Timer1 = new QTimer(this);
  Timer1->setInterval(200);

  QWidget* const browser = WebBrowser1->widget();
  browser->setFocusPolicy(Qt::StrongFocus);
  setTabOrder(browser, Text1);
  setTabOrder(Text1, Text2);
  setTabOrder(Text2, Command2);
  setTabOrder(Command2, Picture1);
  browser->setFocus();

  connect(Command2, &QPushButton::clicked, this, &main_form::Command2_Click);
  connect(Timer1, &QTimer::timeout, this, &main_form::Timer1_Timer);
  connect(Picture1, &picture::clicked, this, &main_form::Picture1_Click);
  connect(Image4, &picture::clicked, this, &main_form::Image4_Click);
  connect(Image1, &picture::clicked, this, &main_form::back_requested);
  Form_Load();
}

// A send picture that is missing or unreadable leaves the button blank and usable.
void main_form::Form_Load() {
  Timer1->stop();
  Picture1->set_pixmap(QPixmap(paths_.send_picture));
}

void main_form::Command2_Click() {
  exchange::write_information(folder_, "aim_information", "aim_mek_account", Text2->text().toStdString());
  answer_.start(folder_.page_answer(), exchange::answer_watch::clock::now());
  exchange::run_companion(folder_, exchange::companion::get_url);
  Timer1->start();
}

// Only a fresh address is loaded: until the companion has rewritten its answer
// file, the check looks again on the next tick; with no answer in time the
// page stays as it was.
void main_form::Timer1_Timer() {
  Timer1->stop();
  const auto answer = answer_.check(exchange::answer_watch::clock::now());
  if (answer.state == exchange::answer_watch::outcome::waiting)
    Timer1->start();
  else if (answer.state == exchange::answer_watch::outcome::answered)
    WebBrowser1->navigate(QString::fromStdString(answer.line));
}

// The message travels on one line of the information file; the send
// companion turns it back into lines.
void main_form::Picture1_Click() {
  exchange::write_information(folder_, "send", "include",
                              exchange::encode_message(Text1->toPlainText().toStdString()));
  exchange::run_companion(folder_, exchange::companion::send);
  Text1->clear();
}

void main_form::Image4_Click() {
  WebBrowser1->refresh();
}

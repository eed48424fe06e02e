#include "main_form.h"

#include "browser_view.h"
#include "companion.h"
#include "form_look.h"
#include "picture.h"
#include "requests.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QUuid>

using form_look::song_font;

main_form::main_form(exchange::exchange_folder folder, files paths)
    : folder_(std::move(folder)), paths_(std::move(paths)) {
  const auto units = form_look::twips::of_screen();
  form_look::set_up_window(this, units, 15180, 9270);
  const QPixmap white(QStringLiteral(":/pictures/white.png"));

  // The two white bands lie beneath everything that overlaps them.
  Image2 = new picture(this, white);
  Image2->setObjectName(QStringLiteral("Image2"));
  Image2->setGeometry(units.rect(4920, 0, 10665, 585));
  Image5 = new picture(this, white);
  Image5->setObjectName(QStringLiteral("Image5"));
  Image5->setGeometry(units.rect(4920, 8520, 10665, 585));

  Label1 = new QLabel(QStringLiteral("发送至："), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(units.rect(120, 840, 1335, 375));
  Label1->setFont(song_font(14.25));

  Text2 = new QLineEdit(this);
  Text2->setObjectName(QStringLiteral("Text2"));
  Text2->setGeometry(units.rect(480, 1200, 3135, 375));
  Text2->setFont(song_font(12));

  Command2 = new QPushButton(QStringLiteral("确定"), this);
  Command2->setObjectName(QStringLiteral("Command2"));
  Command2->setGeometry(units.rect(3600, 1200, 855, 375));
  Command2->setAutoDefault(false);

  Image1 = new picture(this, QPixmap(QStringLiteral(":/pictures/back.png")));
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(units.rect(5040, 120, 360, 360));

  WebBrowser1 = load_browser_view(this, paths_.browser_module);
  WebBrowser1->widget()->setObjectName(QStringLiteral("WebBrowser1"));
  WebBrowser1->widget()->setGeometry(units.rect(4920, 600, 10215, 6495));

  Text1 = new QPlainTextEdit(this);
  Text1->setObjectName(QStringLiteral("Text1"));
  Text1->setGeometry(units.rect(4920, 7080, 10215, 1455));
  Text1->setFont(song_font(12));
  Text1->setFrameShape(QFrame::NoFrame);
  Text1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Text1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Text1->setTabChangesFocus(true);

  Image4 = new picture(this, QPixmap(QStringLiteral(":/pictures/refresh.png")));
  Image4->setObjectName(QStringLiteral("Image4"));
  Image4->setGeometry(units.rect(12240, 8640, 360, 360));

  Image3 = new picture(this, QPixmap(QStringLiteral(":/pictures/picture.png")));
  Image3->setObjectName(QStringLiteral("Image3"));
  Image3->setGeometry(units.rect(12840, 8640, 360, 360));

  Picture1 = new picture(this);
  Picture1->setObjectName(QStringLiteral("Picture1"));
  Picture1->setGeometry(units.rect(13560, 8520, 1455, 495));
  Picture1->setAutoFillBackground(true);
  Picture1->setBackgroundRole(QPalette::Base);
  Picture1->setForegroundRole(QPalette::Text);
  Picture1->setFocusPolicy(Qt::StrongFocus);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(200);

  // Watches for send.exe's receipt while a message is being handed over.
  Timer2 = new QTimer(this);
  Timer2->setObjectName(QStringLiteral("Timer2"));
  Timer2->setInterval(50);

  QWidget* const browser = WebBrowser1->widget();
  browser->setFocusPolicy(Qt::StrongFocus);
  setTabOrder(browser, Text1);
  setTabOrder(Text1, Text2);
  setTabOrder(Text2, Command2);
  setTabOrder(Command2, Picture1);
  browser->setFocus();

  connect(Command2, &QPushButton::clicked, this, &main_form::Command2_Click);
  connect(Timer1, &QTimer::timeout, this, &main_form::Timer1_Timer);
  connect(Timer2, &QTimer::timeout, this, &main_form::Timer2_Timer);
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

// A recipient that cannot be written starts no companion: the page stays.
void main_form::Command2_Click() {
  if (!exchange::write_request(folder_, exchange::page_request{Text2->text().toStdString()}))
    return;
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

// The box empties at once. While send.exe has not yet confirmed the message
// before, a message waits in the window, so that no request overwrites one
// that has not been read.
void main_form::Picture1_Click() {
  const QString text = Text1->toPlainText();
  if (!sending_id_.empty()) {
    unsent_.push_back(text);
    Text1->clear();
    return;
  }
  if (hand_over(text))
    Text1->clear();
}

// The message travels on one line of the information file, under a new id
// that send.exe confirms in its receipt and uses as the message's client id.
// Returns false, starting nothing, when the entries cannot be written.
bool main_form::hand_over(const QString& text) {
  const std::string id = QUuid::createUuid().toString(QUuid::Id128).toStdString();
  if (!exchange::write_request(folder_, exchange::send_request{id, text.toStdString()}))
    return false;
  exchange::run_companion(folder_, exchange::companion::send);
  sending_id_ = id;
  sending_text_ = text;
  send_deadline_ = exchange::answer_watch::clock::now() + exchange::answer_watch::patience;
  Timer2->start();
  return true;
}

// Once send.exe has confirmed the message (or has not within the patience of
// an answer, so that even a companion that never confirms is served), the
// next waiting message goes. When send.exe could not keep the message, or the
// next one's entries cannot be written, every message not yet handed over
// goes back into the box, ahead of what is typed there now.
void main_form::Timer2_Timer() {
  const auto receipt = exchange::read_first_line(folder_.send_receipt());
  const auto outcome = receipt ? exchange::read_receipt(*receipt, sending_id_) : std::nullopt;
  const bool confirmed = outcome == exchange::send_outcome::kept;
  const bool failed = outcome == exchange::send_outcome::not_kept;
  if (!confirmed && !failed && exchange::answer_watch::clock::now() < send_deadline_)
    return;
  Timer2->stop();
  sending_id_.clear();
  if (failed) {
    put_back(sending_text_);
  } else if (!unsent_.empty()) {
    const QString next = unsent_.front();
    unsent_.pop_front();
    if (!hand_over(next))
      put_back(next);
  }
  if (!sending())
    emit all_handed_over();
}

// Puts `message`, then every waiting message, back into the box, before what
// it holds now.
void main_form::put_back(const QString& message) {
  QStringList back{message};
  back.append(QStringList(unsent_.begin(), unsent_.end()));
  unsent_.clear();
  if (!Text1->toPlainText().isEmpty())
    back.append(Text1->toPlainText());
  Text1->setPlainText(back.join(QLatin1Char('\n')));
}

void main_form::Image4_Click() {
  WebBrowser1->refresh();
}

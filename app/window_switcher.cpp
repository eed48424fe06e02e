#include "app/window_switcher.h"

#include "forms/login_form.h"

#include <QApplication>
#include <QEvent>

namespace {
void show_and_activate(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}
} // namespace

window_switcher::window_switcher(client::companion_exchange& exchange, client::clock& clock,
                                 main_form::files chat_files)
    : exchange_(exchange), clock_(clock), chat_files_(std::move(chat_files)) {}

window_switcher::~window_switcher() = default;

void window_switcher::start() {
  // The program ends through finished(), which may wait for the chat window.
  QApplication::setQuitOnLastWindowClosed(false);
  login_ = std::make_unique<login_form>(exchange_, clock_);
  login_->installEventFilter(this);
  connect(login_.get(), &login_form::login_accepted, this, &window_switcher::show_chat);
  show_and_activate(login_.get());
}

void window_switcher::show_chat() {
  if (!chat_) {
    chat_ = std::make_unique<main_form>(exchange_, clock_, chat_files_);
    chat_->installEventFilter(this);
    connect(chat_.get(), &main_form::back_requested, this, &window_switcher::show_login);
  }
  show_and_activate(chat_.get());
  login_->hide();
}

void window_switcher::show_login() {
  show_and_activate(login_.get());
  chat_->hide();
}

// A switch shows its target before it hides the other window, so both are
// hidden only once the person has closed the last one.
bool window_switcher::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Hide && !ending_ && !login_->isVisible() && !(chat_ && chat_->isVisible())) {
    ending_ = true;
    last_window_closed();
  }
  return QObject::eventFilter(watched, event);
}

// Messages typed before the window closed still reach send.exe, each within
// its receipt's patience; only then does the program end.
void window_switcher::last_window_closed() {
  if (chat_ && chat_->sending())
    connect(chat_.get(), &main_form::all_handed_over, this, &window_switcher::finished, Qt::UniqueConnection);
  else
    emit finished();
}

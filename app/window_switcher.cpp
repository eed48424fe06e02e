#include "window_switcher.h"

#include "login_form.h"

namespace {
void show_and_activate(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}
} // namespace

window_switcher::window_switcher(exchange::exchange_folder folder, main_form::files chat_files)
    : folder_(std::move(folder)), chat_files_(std::move(chat_files)) {}

window_switcher::~window_switcher() = default;

void window_switcher::start() {
  login_ = std::make_unique<login_form>(folder_);
  connect(login_.get(), &login_form::login_accepted, this, &window_switcher::show_chat);
  show_and_activate(login_.get());
}

void window_switcher::show_chat() {
  if (!chat_) {
    chat_ = std::make_unique<main_form>(folder_, chat_files_);
    connect(chat_.get(), &main_form::back_requested, this, &window_switcher::show_login);
  }
  show_and_activate(chat_.get());
  login_->hide();
}

void window_switcher::show_login() {
  show_and_activate(login_.get());
  chat_->hide();
}

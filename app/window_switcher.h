#pragma once

#include "client/clock.h"
#include "client/companion_exchange.h"
#include "forms/main_form.h"

#include <QObject>
#include <memory>

class login_form;

// Owns the two windows and switches between them: the target is shown first,
// then the window that asked is hidden. The chat window is made by the first
// accepted login and kept, hidden or not, until the program ends. When the
// last window is closed the program ends, once the chat window has handed
// every waiting message to send.exe.
class window_switcher : public QObject {
  Q_OBJECT
public:
  // The windows reach the companions through `exchange` and time their waits
  // by `clock`; both outlive the switcher.
  window_switcher(client::companion_exchange& exchange, client::clock& clock, main_form::files chat_files);
  ~window_switcher() override;

  void start();
  login_form* login() const { return login_.get(); }
  main_form* chat() const { return chat_.get(); }

signals:
  // The last window was closed and nothing is left to hand over: the
  // program may end.
  void finished();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void show_chat();
  void show_login();
  void last_window_closed();

  client::companion_exchange& exchange_;
  client::clock& clock_;
  main_form::files chat_files_;
  std::unique_ptr<login_form> login_;
  std::unique_ptr<main_form> chat_;
  bool ending_ = false;
};

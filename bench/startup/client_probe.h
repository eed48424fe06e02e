#pragma once

#include "bench/startup/first_paint.h"

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

class stamping_clock;
class window_switcher;

// Drives the client's windows as a person would and prints how long each
// step takes to show. Every figure ends on a window's first paint or on the
// page's end of loading; a wait for a companion's answer is split at the tick
// of the window's poll that found the answer, which `ticks` notes.
class client_probe : public QObject {
  Q_OBJECT
public:
  enum class measure {
    login,          // start to the login window's first paint
    chat_by_answer, // the login companion's answer to the chat window's first paint
    chat_and_page,  // login_accepted to the chat window's first paint, then the
                    // page companion's answer to the page's end of loading
  };
  static std::optional<measure> parse(std::string_view name);

  // Watches from before the client's first window shows.
  client_probe(window_switcher& windows, const stamping_clock& ticks, measure what);

private slots:
  // Connected by name to the chat window's browser: the client, and so this
  // probe, never links Qt WebEngine.
  void page_started();
  void page_finished(bool ok);

private:
  void login_painted();
  void log_in();
  void chat_painted();
  void ask_for_page();
  std::int64_t answer_written_us(const char* stamp_file) const;

  window_switcher& windows_;
  const stamping_clock& ticks_;
  measure what_;
  std::filesystem::path exchange_root_;
  first_paint login_paint_;
  first_paint chat_paint_;
  std::int64_t accepted_us_ = 0;
  std::int64_t page_started_us_ = 0;
};

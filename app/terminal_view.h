// The control window on a terminal (ncurses): program name and version, the three counters in
// their colours, keys for "Verbindungen sichern", "Vorhergehende Verbindungen laden", "Als
// Administrator anmelden" and for closing, and the latest operator messages. While it is shown the
// operator log does not write to stderr (it would tear the screen); when it closes, the messages of
// the session are written to stderr so that none is lost. Depends on server/control/control_window.h, ncursesw and
// platform/operator_log.h.
#pragma once

#include <deque>
#include <memory>

#include "server/control/control_window.h"

namespace nebix {

class TTerminalView : public TControlView {
 public:
  // The view on stdin/stdout; nullptr when the terminal cannot be used.
  static std::unique_ptr<TTerminalView> Open();
  ~TTerminalView() override;
  TTerminalView(const TTerminalView&) = delete;
  TTerminalView& operator=(const TTerminalView&) = delete;

  int InputDescriptor() const override { return 0; }
  TControlAction ReadInput() override;
  void Show(const TControlDisplay& l_Display) override;
  void ShowOperatorMessage(const String& l_Text) override;

 private:
  TTerminalView() = default;
  void Draw();
  TControlAction KeyAction();  // the action of the key waiting, if any

  void* screen_ = nullptr;  // the ncurses SCREEN
  bool has_display_ = false;
  TControlDisplay display_;
  std::deque<String> messages_;  // the session's operator messages, oldest first (bounded)
  String last_action_;           // what the last key asked for, shown until the next key
};

}  // namespace nebix

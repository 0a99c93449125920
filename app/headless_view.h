// The control window without a terminal (stdin is not a terminal: a service, a pipe, a test): it
// writes the program name and version and where the server listens once, and a line for every counter text that changes to the
// operator log. It takes no input; signals stand in for the buttons (app/signal_pipe.h). Operator
// messages reach stderr through the operator log itself, so the view does not repeat them.
// Depends on server/control/control_window.h and platform/operator_log.h.
#pragma once

#include "server/control/control_window.h"

namespace nebix {

class THeadlessView : public TControlView {
 public:
  void Show(const TControlDisplay& l_Display) override;
  void ShowOperatorMessage(const String& l_Text) override;

 private:
  bool shown_ = false;
  String connections_;
  String users_;
  String concurrent_users_;
};

}  // namespace nebix

// The clipboard of a server without a desktop. Text put on it is kept in the process (readable
// with ClipboardText), written to the file "clipboard.txt" in the program's private temporary
// folder (mode 0600, replaced whole) and announced in the operator log with that file's path.
// When a display is present the file is also handed to xclip (started without a shell), so a
// desktop user finds the text on the real clipboard. Depends on platform/env.h and
// platform/operator_log.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.h"

namespace nebix::platform {

// Puts the text (UTF-8) on the clipboard. True when it was kept and written to the file. Any
// thread; the last call wins.
bool SetClipboardText(std::string_view text, Env* env = nullptr);

// The text most recently put on the clipboard by this process ("" before the first).
std::string ClipboardText();

// Where SetClipboardText writes the text; "" when the private temporary folder cannot be made.
std::string ClipboardFilePath(Env* env = nullptr);

}  // namespace nebix::platform

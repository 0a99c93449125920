// The server's clipboard: process memory, a private file and an operator-log notice, plus xclip
// when a display is present. Depends on platform/env.h and platform/operator_log.h.
#include "platform/clipboard.h"

#include <mutex>

#include "platform/operator_log.h"

namespace nebix::platform {

namespace {

std::mutex g_clipboard_mutex;
std::string g_clipboard_text;  // guarded by g_clipboard_mutex

// Writes the whole text to path through a temporary file that then replaces it.
bool WriteWhole(Env* env, const std::string& path, std::string_view text) {
  const std::string temp = path + ".new";
  env->RemoveFile(temp);
  OpenOptions options;
  options.create = FileCreate::kCreateNew;
  options.create_mode = 0600;
  std::unique_ptr<File> file = env->OpenFile(temp, options);
  if (!file) return false;
  const bool written = file->WriteAt(0, text.data(), text.size()) && file->Sync();
  file.reset();
  if (!written || !env->RenameFile(temp, path, true)) {
    env->RemoveFile(temp);
    return false;
  }
  return true;
}

}  // namespace

std::string ClipboardFilePath(Env* env) {
  if (!env) env = Env::Default();
  const std::string folder = PrivateTempFolder(env);
  return folder.empty() ? std::string() : folder + "/clipboard.txt";
}

bool SetClipboardText(std::string_view text, Env* env) {
  if (!env) env = Env::Default();
  std::lock_guard<std::mutex> lock(g_clipboard_mutex);
  g_clipboard_text.assign(text);
  const std::string path = ClipboardFilePath(env);
  if (path.empty() || !WriteWhole(env, path, text)) {
    OperatorMessage("Zwischenablage konnte nicht geschrieben werden");
    return false;
  }
  OperatorMessage("Zwischenablage: " + path);
  if (env->HasDisplay()) env->RunProgram({"xclip", "-selection", "clipboard", "-i", path}, false);
  return true;
}

std::string ClipboardText() {
  std::lock_guard<std::mutex> lock(g_clipboard_mutex);
  return g_clipboard_text;
}

}  // namespace nebix::platform

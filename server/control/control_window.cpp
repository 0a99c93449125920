// The control window's logic: start-up and shut-down orders, the one-second tick with its three
// counters and the two flags that request threads set, the buttons, and the main loop that drives
// the timers and a view. Depends on foundation/ (lib_string, lib_os), platform/ (env, operator_log).
#include "server/control/control_window.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "platform/env.h"
#include "platform/operator_log.h"

namespace nebix {
namespace {

// Operator messages kept for a view that has not picked them up; older ones are dropped.
constexpr size_t kMaxWaitingMessages = 500;
// Actions taken from one input in one round of the loop, so no input starves the timers.
constexpr int kMaxActionsPerRound = 16;

void Notify(const String& l_Text) { platform::OperatorMessage(StringToUtf8(l_Text)); }

// Written whole under a temporary name and renamed, so a reader never sees half a number.
bool WritePortFile(const std::string& l_Path, int32_t l_Port) {
  return platform::ReplaceFileContents(platform::Env::Default(), l_Path, std::to_string(l_Port) + "\n", 0644);
}

}  // namespace

// ---- system services ----

int64_t TControlSystem::NowMillis() { return ProgramTickCount(); }

bool TControlSystem::ShutdownWindows(uint16_t l_Flags) { return nebix::ShutdownWindows(l_Flags); }

bool TControlSystem::ShutdownConfigured(uint16_t l_Flags) { return nebix::ShutdownConfigured(l_Flags); }

void TControlSystem::ShellOpenFile(const String& l_Url) { nebix::ShellOpenFile(l_Url); }

String TControlSystem::CommonAppDataFolder() { return GetBaseFolder(35, true, true); }

String TControlSystem::ProgramFolder() { return GetBaseFolder(4, true, false); }

// ---- the build ----

namespace {
std::mutex g_build_mutex;
String g_build = u"unbekannt";  // guarded by g_build_mutex
}  // namespace

void SetControlBuildText(const String& l_Build) {
  std::lock_guard<std::mutex> lock(g_build_mutex);
  g_build = l_Build;
}

String ControlBuildText() {
  std::lock_guard<std::mutex> lock(g_build_mutex);
  return g_build;
}

String ControlVersionLine() { return String(kControlVersionText) + u" (Build " + ControlBuildText() + u")"; }

// ---- folders in the settings file ----

namespace {

namespace fs = std::filesystem;

// The folder without a trailing delimiter and without "." and ".." steps.
fs::path NormalFolder(const String& l_Folder) {
  fs::path path = fs::path(StringToUtf8(l_Folder)).lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// The folder relative to the root folder ("." for the root itself); empty when it lies outside.
fs::path RelativeToRoot(const String& l_Root, const String& l_Folder) {
  const fs::path folder = NormalFolder(l_Folder), root = NormalFolder(l_Root);
  if (!folder.is_absolute() || !root.is_absolute()) return fs::path();
  const fs::path relative = folder.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return fs::path();
  return relative;
}

}  // namespace

String PathForSettings(const String& l_Root, const String& l_Folder) {
  const fs::path relative = RelativeToRoot(l_Root, l_Folder);
  if (relative.empty()) return l_Folder;
  return relative == "." ? String() : Utf8ToString(relative.string());
}

String PathFromSettings(const String& l_Root, const String& l_Setting) {
  const fs::path setting = NormalFolder(l_Setting);
  if (setting.is_absolute()) return Utf8ToString(setting.string());
  const fs::path root = NormalFolder(l_Root);
  if (Trim(l_Setting).empty() || setting == ".") return Utf8ToString(root.string());
  return Utf8ToString(NormalFolder(Utf8ToString((root / setting).string())).string());
}

bool PathInsideRoot(const String& l_Root, const String& l_Folder) {
  return !RelativeToRoot(l_Root, l_Folder).empty();
}

int32_t ShutDownFlagsFor(const String& l_Value) {
  static const std::pair<const char16_t*, int32_t> kTable[] = {
      {u"ASK", 1},    {u"INSTANT", 5},        {u"REBOOT", 2}, {u"INSTANT_REBOOT", 6},
      {u"LOGOUT", 0}, {u"INSTANT_LOGOUT", 4},
  };
  for (const auto& [name, flags] : kTable)
    if (l_Value == name) return flags;
  return -1;
}

// ---- the window ----

TF_Control::TF_Control(TControlParts& l_Parts, TControlSystem& l_System)
    : parts_(l_Parts), system_(l_System) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  }
  listener_id_ =
      platform::AddOperatorListener([this](const std::string& l_Text) { OnOperatorMessage(l_Text); });
}

TF_Control::~TF_Control() {
  if (created_) FormDestroy();
  platform::RemoveOperatorListener(listener_id_);  // no call reaches this object afterwards
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

bool TF_Control::FormCreate() {
  if (created_) return started_;
  created_ = true;

  // 1. Texts of the top band.
  display_.PrgVersion = ControlVersionLine();
  display_.UpdateButtonVisible = false;

  // 2. Keep the counter texts with their placeholder; the labels stay empty until the first tick.
  c_ConnectionCountText = display_.ConnectionCount;
  c_UserCountText = display_.UserCount;
  c_ConcurrentUserCountText = display_.ConcurrentUserCount;
  display_.UserCount.clear();
  display_.ConnectionCount.clear();
  display_.ConcurrentUserCount.clear();

  // 3. The fields of the tick.
  c_Close = false;
  c_LastUserState = -1;
  c_LastLocalDBState = -1;
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    c_ShutDown.clear();
  }
  display_dirty_ = true;

  // 4. The page server.
  parts_.CreatePageServer();

  // 5. The root folder. Without a common application-data folder it would be a relative path, so
  // the start ends here.
  String common = system_.CommonAppDataFolder();
  if (common.empty()) {
    Notify(u"Kein Ordner für gemeinsame Anwendungsdaten gefunden; VELMORA_COMMON_APPDATA nennt einen.");
    return false;
  }
  root_folder_ = common + kControlRootFolderName;
  parts_.SetRootPath(root_folder_);
  display_.CrewLink57PanelVisible = false;
  display_.Label1 = u"nebix-Datenbankserver";
  display_.Label2 = u"Stammordner: " + root_folder_;

  // 6. The site.
  parts_.SetSite(kControlSiteName);

  // 7. Port and session time-out; a missing or non-numeric port gives 0, passed on unchanged.
  parts_.SetPort(StrToIntSafe(parts_.GetValue(u"ServerPort", String())));
  parts_.SetSessionTimeout(kControlSessionTimeout);

  // 8. Program and cloud folders. A folder inside the root folder is stored relative to it (the
  // cloud folder, by default the root folder itself, as no line), so a copy of the root folder
  // started elsewhere never serves the original's databases; an absolute one that an older start
  // wrote is made relative when it lies inside this root folder.
  for (const char16_t* name : {u"Setuppath", u"Cloudpath"}) {
    const String stored = parts_.GetValue(name, String());
    if (!stored.empty() && PathForSettings(root_folder_, stored) != stored)
      parts_.SetValue(name, PathForSettings(root_folder_, stored));
  }
  if (parts_.GetValue(u"Setuppath", String()).empty())
    parts_.SetValue(u"Setuppath",
                    PathForSettings(root_folder_, RemovePathDelimiter(system_.ProgramFolder())));

  // 9. The cloud server on the cloud folder; where the settings file cannot be read, the root folder.
  const String cloud = PathFromSettings(root_folder_, parts_.GetValue(u"Cloudpath", String()));
  if (!PathInsideRoot(root_folder_, cloud))
    Notify(u"Der Datenbankordner " + cloud + u" liegt außerhalb des Stammordners " + root_folder_ +
           u"; eine Kopie des Stammordners bedient weiter diesen Ordner (Cloudpath in config/pager.ini).");
  if (!FolderExists(cloud))
    Notify(u"Der Datenbankordner " + cloud + u" existiert nicht; er wird leer angelegt.");
  parts_.CreateCloudServer();
  if (!parts_.InitializeCloudServer(AddPathDelimiter(cloud)))
    Notify(u"Der Datenbankordner " + cloud +
           u" kann nicht angelegt werden; der Server bedient keine Datenbank.");

  // 10. The hooks after the page server's own one.
  parts_.AddHook(TControlHook::Certificates, *this);
  parts_.AddHook(TControlHook::ServerInfo, *this);
  parts_.AddHook(TControlHook::Clouds, *this);
  parts_.AddHook(TControlHook::CloudServer, *this);

  // 11. Listen.
  if (parts_.StartPageServer() != 0) {
    Notify(u"Der HTTP-Server kann nicht auf Port " + parts_.GetValue(u"ServerPort", String()) +
           u" hören; der Server wird beendet.");
    return false;
  }
  started_ = true;
  const int32_t port = parts_.BoundPort();
  if (port > 0) {
    const String port_text = IntToStrSafe(port);
    display_.Listening = u"Der Server hört auf Adresse " + parts_.ListenAddress() + u", Port " + port_text +
                         u"; die Site ist http://localhost:" + port_text + u"/";
    if (StrToIntSafe(parts_.GetValue(u"ServerPort", String())) == 0) {
      port_file_ = StringToUtf8(root_folder_ + u"/" + kControlPortFileName);
      if (!WritePortFile(port_file_, port))
        Notify(u"Die Datei " + Utf8ToString(port_file_) + u" kann nicht geschrieben werden.");
    }
  }

  // 12. Team mode, never activated.
  c_TeamWork = std::make_unique<TTeamwork>();
  c_TeamWork->Mode = 1;
  c_TeamWork->Host = u"https://teamwork.velmora.invalid/";
  c_TeamWork->Version = u"1";
  c_TeamWork->LocalUrl = u"http://localhost/";
  c_TeamWork->Delay = 1000;
  c_TeamWork->SID = u"1000000000000000000001";

  // 13, 14. Service state and client certificates.
  parts_.LoadServerState();
  parts_.InitCertificates();
  return true;
}

void TF_Control::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // 1.
  c_TeamWork.reset();
  // 2. A start that never listened has no connections; saving would only overwrite the list that
  // an earlier run left for the reload button.
  if (started_) parts_.SaveConnections();
  // 3. From here on no request reaches the cloud server.
  parts_.StopPageServer();
  if (!port_file_.empty()) platform::Env::Default()->RemoveFile(port_file_);
  // 4, 5.
  parts_.FreeCloudServer();
  parts_.FreePageServer();
}

void TF_Control::InfoTimerTimer() {
  const TControlCounters counters = parts_.ReadCounters();

  // 1.
  if (c_LastUserState < counters.UserStateVersion) c_LastUserState = counters.UserStateVersion;
  if (c_LastLocalDBState < counters.LocalDBStateVersion) c_LastLocalDBState = counters.LocalDBStateVersion;

  // 2, 3.
  display_.ConnectionCount = StrReplaceAll(c_ConnectionCountText, kCounterPlaceholder,
                                           IntToStrSafe(counters.ConnectionCount), false);
  display_.UserCount =
      StrReplaceAll(c_UserCountText, kCounterPlaceholder, IntToStrSafe(counters.UserCount), false);
  display_.ConcurrentUserCount = StrReplaceAll(c_ConcurrentUserCountText, kCounterPlaceholder,
                                               IntToStrSafe(counters.ConcurrentUserCount), false);
  display_.CounterColour = counters.ConnectionCount > 0 ? kCounterColourActive : kCounterColourIdle;
  display_dirty_ = true;

  // 4. The request is taken out under the lock, so one set meanwhile stays pending for the next tick.
  if (counters.UserCount == 0) {
    String request;
    {
      std::lock_guard<std::mutex> lock(shutdown_mutex_);
      request.swap(c_ShutDown);
    }
    if (!request.empty()) {
      const int32_t flags = ShutDownFlagsFor(request);
      if (flags >= 0) system_.ShutdownWindows(uint16_t(flags));
    }
  }

  // 5.
  if (c_Close) Close();
}

void TF_Control::TeamworkTimer(int64_t l_Now) {
  if (teamwork_tag_ > 0) return;
  teamwork_tag_ = 1;
  if (c_TeamWork) {
    if (c_TeamWork->CanTickUser(l_Now)) c_TeamWork->LastTickUser = l_Now;
    if (c_TeamWork->CanTickRefresh(l_Now)) c_TeamWork->LastTickRefresh = l_Now;
    if (c_TeamWork->CanTickData(l_Now)) c_TeamWork->LastTickData = l_Now;
  }
  teamwork_tag_ = 0;
}

void TF_Control::Button1Click() { parts_.SaveConnections(); }

void TF_Control::Button3Click() { parts_.LoadConnections(); }

void TF_Control::Button2Click() {
  String port = Trim(parts_.GetValue(u"ServerPort", String()));
  if (StrToIntSafe(port) == 0 && parts_.BoundPort() > 0) port = IntToStrSafe(parts_.BoundPort());
  system_.ShellOpenFile(u"http://localhost:" + port);
}

void TF_Control::Button21Click() {}

void TF_Control::CrewLink57Click() {
  if (c_TeamWork) c_TeamWork->Start();
}

void TF_Control::SetActiveCloudPath(const String&) {}

String TF_Control::GetActiveCloudPath() const { return String(); }

void TF_Control::RequestClose() { c_Close = true; }

bool TF_Control::RequestShutDown(const String& l_Value) {
  // A request nothing would carry out is refused now rather than reported as done.
  const int32_t flags = ShutDownFlagsFor(l_Value);
  if (flags < 0 || !system_.ShutdownConfigured(uint16_t(flags))) return false;
  std::lock_guard<std::mutex> lock(shutdown_mutex_);
  c_ShutDown = l_Value;
  return true;
}

bool TF_Control::CloseRequested() const { return c_Close; }

String TF_Control::PendingShutDown() const {
  std::lock_guard<std::mutex> lock(shutdown_mutex_);
  return c_ShutDown;
}

void TF_Control::Close() { closed_ = true; }

int64_t TF_Control::Pump(int64_t l_Now) {
  if (!timers_started_) {
    timers_started_ = true;
    info_due_ = l_Now + kInfoTimerInterval;
    teamwork_due_ = l_Now + kTeamworkTimerInterval;
  }
  // A late timer fires once and keeps its cadence; missed ticks are not made up.
  if (l_Now >= teamwork_due_) {
    TeamworkTimer(l_Now);
    teamwork_due_ += kTeamworkTimerInterval;
    if (teamwork_due_ <= l_Now) teamwork_due_ = l_Now + kTeamworkTimerInterval;
  }
  if (!closed_ && l_Now >= info_due_) {
    InfoTimerTimer();
    info_due_ += kInfoTimerInterval;
    if (info_due_ <= l_Now) info_due_ = l_Now + kInfoTimerInterval;
  }
  return std::max<int64_t>(0, std::min(info_due_, teamwork_due_) - l_Now);
}

void TF_Control::Perform(TControlAction l_Action) {
  switch (l_Action) {
    case TControlAction::None:
      break;
    case TControlAction::SaveConnections:
      Button1Click();
      break;
    case TControlAction::LoadConnections:
      Button3Click();
      break;
    case TControlAction::AdminLogin:
      Button2Click();
      break;
    case TControlAction::Close:
      Close();
      break;
    case TControlAction::Redraw:
      display_dirty_ = true;
      break;
  }
}

void TF_Control::Run(TControlView& l_View, const std::vector<TControlInput*>& l_Inputs) {
  std::vector<TControlInput*> inputs{&l_View};
  inputs.insert(inputs.end(), l_Inputs.begin(), l_Inputs.end());
  display_dirty_ = true;
  while (!closed_) {
    const int64_t wait = Pump(system_.NowMillis());
    DeliverOperatorMessages(l_View);
    if (display_dirty_) {
      display_dirty_ = false;
      l_View.Show(display_);
    }
    if (closed_) break;

    std::vector<pollfd> fds;
    if (wake_read_ >= 0) fds.push_back({wake_read_, POLLIN, 0});
    for (TControlInput* input : inputs)
      if (input->InputDescriptor() >= 0) fds.push_back({input->InputDescriptor(), POLLIN, 0});
    // A signal ends the wait early (EINTR); the inputs are read in either case.
    ::poll(fds.data(), fds.size(), int(std::min<int64_t>(wait, kInfoTimerInterval)));

    if (wake_read_ >= 0) {
      char buffer[64];
      while (::read(wake_read_, buffer, sizeof buffer) > 0) {
      }
    }
    for (TControlInput* input : inputs) {
      for (int i = 0; i < kMaxActionsPerRound && !closed_; ++i) {
        const TControlAction action = input->ReadInput();
        if (action == TControlAction::None) break;
        Perform(action);
      }
    }
  }
  DeliverOperatorMessages(l_View);
}

void TF_Control::OnOperatorMessage(const std::string& l_Text) {
  {
    std::lock_guard<std::mutex> lock(messages_mutex_);
    messages_.push_back(Utf8ToString(l_Text));
    while (messages_.size() > kMaxWaitingMessages) messages_.pop_front();
  }
  if (wake_write_ >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_write_, &byte, 1);  // a full pipe wakes anyway
  }
}

void TF_Control::DeliverOperatorMessages(TControlView& l_View) {
  std::deque<String> waiting;
  {
    std::lock_guard<std::mutex> lock(messages_mutex_);
    waiting.swap(messages_);
  }
  for (const String& text : waiting) l_View.ShowOperatorMessage(text);
}

}  // namespace nebix

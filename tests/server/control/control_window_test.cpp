// Tests of the control window: the start-up and shut-down orders against fake parts, the tick with
// its counter texts, colours and the two flags, the timers on a fake clock, the buttons, the main
// loop with a fake view; and one black-box run of build/velmora-server without a terminal that must
// come up, answer signals and end with status 0 on SIGTERM.
#include "server/control/control_window.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lib_string.h"
#include "platform/platform_test_util.h"

// The test's own environment. ServerProcess copies it for the child, leaving out only the
// common-folder variable it replaces.
extern char** environ;

using namespace nebix;
using nebix::testing::OperatorCapture;
using nebix::testing::ScratchDir;

namespace {

std::string U8(const String& s) { return StringToUtf8(s); }

// Gives each hook a name for the call log. The "?" after the switch covers values outside the four
// listed hooks.
const char* HookName(TControlHook h) {
  switch (h) {
    case TControlHook::Certificates:
      return "Certificates";
    case TControlHook::ServerInfo:
      return "ServerInfo";
    case TControlHook::Clouds:
      return "Clouds";
    case TControlHook::CloudServer:
      return "CloudServer";
  }
  return "?";
}

// Records every call that changes something; reads of settings are not recorded.
class FakeParts : public TControlParts {
 public:
  void CreatePageServer() override { calls.push_back("CreatePageServer"); }
  void SetRootPath(const String& p) override { calls.push_back("SetRootPath " + U8(p)); }
  void SetSite(const String& s) override { calls.push_back("SetSite " + U8(s)); }
  // Returns the stored value or the caller's default, so a missing key behaves like a setting that
  // was never written.
  String GetValue(const String& f, const String& d) override {
    auto it = settings.find(f);
    return it == settings.end() ? d : it->second;
  }
  // The call is logged even when it is refused, so a test sees the attempt. With settings_writable
  // false it returns false and the map keeps its old value.
  bool SetValue(const String& f, const String& v) override {
    calls.push_back("SetValue " + U8(f) + "=" + U8(v));
    if (!settings_writable) return false;
    settings[f] = v;
    return true;
  }
  void SetPort(int32_t p) override { calls.push_back("SetPort " + std::to_string(p)); }
  int32_t BoundPort() override { return bound_port; }
  void SetSessionTimeout(int32_t ms) override { calls.push_back("SetSessionTimeout " + std::to_string(ms)); }
  // The window reference is ignored; only the hook's name goes into the log.
  void AddHook(TControlHook h, TF_Control&) override {
    calls.push_back(std::string("AddHook ") + HookName(h));
  }
  // start_result is handed to the window as the page server's start status. The tests use 0 for a
  // good start and 1 for a taken port.
  int32_t StartPageServer() override {
    calls.push_back("StartPageServer");
    return start_result;
  }
  void StopPageServer() override { calls.push_back("StopPageServer"); }
  void FreePageServer() override { calls.push_back("FreePageServer"); }
  void CreateCloudServer() override { calls.push_back("CreateCloudServer"); }
  bool InitializeCloudServer(const String& p) override {
    calls.push_back("InitializeCloudServer " + U8(p));
    return true;
  }
  void SaveConnections() override { calls.push_back("SaveConnections"); }
  void LoadConnections() override { calls.push_back("LoadConnections"); }
  // Counted rather than logged, so the timer tests can tell how many ticks ran without every tick
  // filling the call log.
  TControlCounters ReadCounters() override {
    ++counter_reads;
    return counters;
  }
  void FreeCloudServer() override { calls.push_back("FreeCloudServer"); }
  void LoadServerState() override { calls.push_back("LoadServerState"); }
  void InitCertificates() override { calls.push_back("InitCertificates"); }

  // Returns the log so far and empties it, so each check sees only the calls made since the last
  // Take.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }

  std::vector<std::string> calls;
  // Port 49222 shows up in the expected start order, in the taken-port message and in the admin
  // address opened by a button.
  std::map<String, String> settings{{u"ServerPort", u"49222"}};
  bool settings_writable = true;
  int32_t start_result = 0;
  // The port reported as bound; the port-file test sets it to 40123 for the case where the
  // settings ask for port 0.
  int32_t bound_port = 0;
  TControlCounters counters;
  int counter_reads = 0;
};

// The time comes from the now field, which the timer tests move by hand. Power requests are
// recorded as their flag values and opened addresses as UTF-8 text.
class FakeSystem : public TControlSystem {
 public:
  int64_t NowMillis() override { return now; }
  bool ShutdownWindows(uint16_t flags) override {
    power.push_back(flags);
    return true;
  }
  bool ShutdownConfigured(uint16_t) override { return true; }
  void ShellOpenFile(const String& url) override { opened.push_back(U8(url)); }
  String CommonAppDataFolder() override { return common; }
  // The trailing slash is gone in the Setuppath that the start writes ("/opt/velmora"), so the
  // window strips it before storing.
  String ProgramFolder() override { return u"/opt/velmora/"; }

  int64_t now = 0;
  std::vector<int> power;
  std::vector<std::string> opened;
  // The root folder is this folder plus the server folder name, as the start order shows.
  String common = u"/srv/common/";
};

// A window started on fakes.
struct Started {
  // FormCreate runs the whole start order, and Take throws that log away, so tests of the tick and
  // the buttons see only their own calls.
  Started() {
    EXPECT_TRUE(window.FormCreate());
    parts.Take();
  }
  FakeParts parts;
  FakeSystem system;
  // Declared after parts and system, so both exist before the window takes references to them and
  // are destroyed after it.
  TF_Control window{parts, system};
};

TControlCounters Counters(int32_t connections, int32_t users, int32_t concurrent) {
  TControlCounters c;
  c.ConnectionCount = connections;
  c.UserCount = users;
  c.ConcurrentUserCount = concurrent;
  return c;
}

}  // namespace

// ---- start-up and shut-down ----

TEST(ControlStartUp, FirstStartRunsTheOrderAndFillsTheFolders) {
  FakeParts parts;
  FakeSystem system;
  TF_Control window(parts, system);
  ASSERT_TRUE(window.FormCreate());
  // With no Setuppath stored, the program folder is written there. With no Cloudpath, the root
  // folder itself is passed to the cloud server with a trailing slash. The session timeout of
  // 600000 ms is ten minutes. The hooks are added before the page server starts, and server state
  // and certificates load after it.
  const std::vector<std::string> expected = {
      "CreatePageServer",
      "SetRootPath /srv/common/Velmora Server",
      "SetSite vaultkeeper",
      "SetPort 49222",
      "SetSessionTimeout 600000",
      "SetValue Setuppath=/opt/velmora",
      "CreateCloudServer",
      "InitializeCloudServer /srv/common/Velmora Server/",
      "AddHook Certificates",
      "AddHook ServerInfo",
      "AddHook Clouds",
      "AddHook CloudServer",
      "StartPageServer",
      "LoadServerState",
      "InitCertificates",
  };
  EXPECT_EQ(parts.Take(), expected);

  const TControlDisplay& d = window.Display();
  EXPECT_EQ(d.PrgVersion, u"Version 2019.08.16 (Build unbekannt)");
  EXPECT_TRUE(d.ConnectionCount.empty() && d.UserCount.empty() && d.ConcurrentUserCount.empty());
  // The counter texts keep their xyz1 placeholder; the first tick fills the display from them.
  EXPECT_EQ(window.c_ConnectionCountText, u"xyz1 Datenbankverbindung(en) aktiv");
  EXPECT_EQ(window.c_UserCountText, u"xyz1 Benutzer angemeldet");
  EXPECT_EQ(window.c_ConcurrentUserCountText, u"xyz1 Concurrent User in Benutzung");
  EXPECT_FALSE(d.UpdateButtonVisible);
  EXPECT_FALSE(d.CrewLink57PanelVisible);
  // -1 means no state version has been seen yet; the first tick that reads a higher version
  // replaces it.
  EXPECT_EQ(window.c_LastUserState, -1);
  EXPECT_EQ(window.c_LastLocalDBState, -1);
  EXPECT_FALSE(window.CloseRequested());
  EXPECT_TRUE(window.PendingShutDown().empty());
  // The teamwork object exists after the start but stays inactive, with mode 1 and a delay of 1000
  // ms.
  ASSERT_NE(window.c_TeamWork, nullptr);
  EXPECT_EQ(window.c_TeamWork->Mode, 1);
  EXPECT_EQ(window.c_TeamWork->Delay, 1000);
  EXPECT_FALSE(window.c_TeamWork->Active);
}

TEST(ControlStartUp, PortAndFoldersComeFromTheSettings) {
  struct Case {
    const char16_t* port;  // nullptr: no such setting
    int expected_port;
  } cases[] = {{u"8080", 8080}, {nullptr, 0}, {u"abc", 0}, {u"99999999999", 0}};
  for (const Case& c : cases) {
    FakeParts parts;
    parts.settings = {{u"Setuppath", u"/usr/lib/velmora"}, {u"Cloudpath", u"/data/clouds"}};
    if (c.port) parts.settings[u"ServerPort"] = c.port;
    FakeSystem system;
    TF_Control window(parts, system);
    ASSERT_TRUE(window.FormCreate());
    const auto calls = parts.Take();
    SCOPED_TRACE(c.port ? U8(c.port) : "missing");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetPort " + std::to_string(c.expected_port)),
              calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "InitializeCloudServer /data/clouds/"), calls.end());
    // Setuppath is already present and Cloudpath lies outside the root folder, so neither is
    // written back.
    for (const auto& call : calls) EXPECT_NE(call.rfind("SetValue", 0), 0u) << call;
  }
}

// Folders inside the root folder are stored relative to it, so a copy of the root folder serves its
// own databases; an absolute one inside the root folder (written by an older start) becomes relative.
TEST(ControlStartUp, FoldersInsideTheRootFolderAreStoredRelativeToIt) {
  struct Case {
    const char16_t* stored;   // Cloudpath before the start; nullptr: none
    const char* written;      // the SetValue call, or "" for none
    const char* initialized;  // the cloud server's folder
  } cases[] = {
      {nullptr, "", "/srv/common/Velmora Server/"},
      {u"/srv/common/Velmora Server", "SetValue Cloudpath=", "/srv/common/Velmora Server/"},
      {u"/srv/common/Velmora Server/", "SetValue Cloudpath=", "/srv/common/Velmora Server/"},
      {u"/srv/common/Velmora Server/data", "SetValue Cloudpath=data", "/srv/common/Velmora Server/data/"},
      {u"data", "", "/srv/common/Velmora Server/data/"},
      {u"/srv/common/Velmora Server2", "", "/srv/common/Velmora Server2/"},
      {u"/srv/common/Velmora Server/../elsewhere", "", "/srv/common/elsewhere/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? U8(c.stored) : "none");
    FakeParts parts;
    parts.settings = {{u"Setuppath", u"/usr/lib/velmora"}};
    if (c.stored) parts.settings[u"Cloudpath"] = c.stored;
    FakeSystem system;
    TF_Control window(parts, system);
    ASSERT_TRUE(window.FormCreate());
    const auto calls = parts.Take();
    const auto written = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.rfind("SetValue Cloudpath", 0) == 0;
    });
    EXPECT_EQ(written == calls.end() ? std::string() : *written, c.written);
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("InitializeCloudServer ") + c.initialized),
              calls.end());
  }
  // PathForSettings drops the root and the trailing slash. PathFromSettings turns the empty value
  // into the root itself. PathInsideRoot resolves .. first, so a path ending in a sibling folder
  // is outside, while the root with a trailing slash is inside.
  EXPECT_EQ(PathForSettings(u"/r/Velmora Server", u"/r/Velmora Server/a/b/"), u"a/b");
  EXPECT_EQ(PathFromSettings(u"/r/Velmora Server", u""), u"/r/Velmora Server");
  EXPECT_EQ(PathFromSettings(u"/r/Velmora Server", u"a/b"), u"/r/Velmora Server/a/b");
  EXPECT_FALSE(PathInsideRoot(u"/r/Velmora Server", u"/r/Velmora Server/../Velmora Server2"));
  EXPECT_TRUE(PathInsideRoot(u"/r/Velmora Server", u"/r/Velmora Server/"));
}

// A refused settings write does not stop the start; the absolute root folder is still handed to
// the cloud server.
TEST(ControlStartUp, UnwritableSettingsKeepTheCloudFolderAbsolute) {
  FakeParts parts;
  parts.settings_writable = false;
  FakeSystem system;
  TF_Control window(parts, system);
  ASSERT_TRUE(window.FormCreate());
  const auto calls = parts.Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "InitializeCloudServer /srv/common/Velmora Server/"),
            calls.end());
}

// A file system that refuses to make the port file.
class NoPortFileEnv : public platform::EnvWrapper {
 public:
  // Wraps the default environment and passes every call through, except an open of a path
  // containing /server.port.
  NoPortFileEnv() : EnvWrapper(platform::Env::Default()) {}
  std::unique_ptr<platform::File> OpenFile(const std::string& path,
                                           const platform::OpenOptions& options) override {
    // A null file is how a refused open is reported to the caller.
    if (path.find("/server.port") != std::string::npos) return nullptr;
    return target()->OpenFile(path, options);
  }
};

// When the system chose the port, the root folder's port file names it from the start to the end;
// a fixed port needs no port file, and one that cannot be written is reported.
TEST(ControlStartUp, PortFileNamesAChosenPortUntilTheEnd) {
  // With port 0, the bound port 40123 is written with a newline. A fixed port makes no file. A
  // refused open leaves no file and logs exactly one operator message.
  struct Case {
    const char* name;
    const char16_t* port;
    bool refused;
    const char* content;  // "" for no file
  } cases[] = {
      {"chosen by the system", u"0", false, "40123\n"},
      {"fixed", u"40123", false, ""},
      {"file refused", u"0", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorCapture log;
    NoPortFileEnv refusing;
    std::unique_ptr<nebix::testing::ScopedEnv> scoped;
    // The refusing environment is only in effect for the refused case. Because scoped is declared
    // before dir and window, it stays in effect until they are gone.
    if (c.refused) scoped = std::make_unique<nebix::testing::ScopedEnv>(&refusing);
    ScratchDir dir;
    const std::string root = dir / "Velmora Server";
    std::filesystem::create_directories(root);
    FakeParts parts;
    parts.settings[u"ServerPort"] = c.port;
    parts.bound_port = 40123;
    FakeSystem system;
    system.common = Utf8ToString(dir.path() + "/");
    TF_Control window(parts, system);
    ASSERT_TRUE(window.FormCreate());
    EXPECT_EQ(nebix::testing::ReadFile(root + "/server.port"), c.content);
    EXPECT_EQ(log.Count("server.port kann nicht geschrieben werden"), c.refused ? 1 : 0);
    // FormDestroy runs while the scratch folder still exists, so the removal of the port file can
    // be checked before dir deletes the folder.
    window.FormDestroy();
    // Nothing is left behind, no temporary file either.
    EXPECT_TRUE(std::filesystem::is_empty(root));
  }
}

// Without a common folder, the start stops before the cloud server is created; with a taken port,
// it stops when StartPageServer fails. In both cases LoadServerState never runs and FormDestroy
// leaves out SaveConnections, so the saved connection list is not replaced.
TEST(ControlStartUp, AFailedStartEndsWithoutOverwritingTheSavedList) {
  OperatorCapture log;
  struct Case {
    const char* name;
    bool no_common_folder;
    int32_t start_result;
    const char* message;
  } cases[] = {
      {"no common folder", true, 0, "VELMORA_COMMON_APPDATA"},
      {"port taken", false, 1, "kann nicht auf Port 49222"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeParts parts;
    parts.start_result = c.start_result;
    FakeSystem system;
    if (c.no_common_folder) system.common.clear();
    TF_Control window(parts, system);
    EXPECT_FALSE(window.FormCreate());
    auto calls = parts.Take();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "LoadServerState"), calls.end());
    // CreateCloudServer is missing exactly when the common folder is missing.
    EXPECT_EQ(c.no_common_folder, std::find(calls.begin(), calls.end(), "CreateCloudServer") == calls.end());
    window.FormDestroy();
    EXPECT_EQ(parts.Take(),
              (std::vector<std::string>{"StopPageServer", "FreeCloudServer", "FreePageServer"}));
    // Each failure logs one operator message: the missing folder names its environment variable,
    // and the taken port names 49222.
    EXPECT_EQ(log.Count(c.message), 1);
  }
}

// FormDestroy saves the connections, stops the page server, frees the cloud server and then the
// page server, and drops the teamwork object. A second call finds nothing left to do and logs
// nothing.
TEST(ControlShutDown, SavesStopsAndFreesInOrderOnce) {
  auto s = std::make_unique<Started>();
  s->window.FormDestroy();
  EXPECT_EQ(s->parts.Take(), (std::vector<std::string>{"SaveConnections", "StopPageServer", "FreeCloudServer",
                                                       "FreePageServer"}));
  EXPECT_EQ(s->window.c_TeamWork, nullptr);
  s->window.FormDestroy();
  EXPECT_TRUE(s->parts.calls.empty());

  // A window that is destroyed without FormDestroy runs the order itself.
  FakeParts parts;
  FakeSystem system;
  {
    TF_Control window(parts, system);
    window.FormCreate();
    parts.Take();
  }
  // parts and system outlive the window, so the destructor's calls can still be read. Its first
  // call is SaveConnections, the same as in FormDestroy.
  EXPECT_EQ(parts.Take().front(), "SaveConnections");
}

// ---- the tick ----

TEST(ControlTick, CounterTextsAndColours) {
  // The colour follows the connection count alone: one value at 0 and another for any positive
  // count, whatever the user counts are.
  struct Case {
    TControlCounters counters;
    const char16_t* connections;
    const char16_t* users;
    const char16_t* concurrent;
    uint32_t colour;
  } cases[] = {
      {Counters(0, 0, 0), u"0 Datenbankverbindung(en) aktiv", u"0 Benutzer angemeldet",
       u"0 Concurrent User in Benutzung", 0xFF808080},
      {Counters(1, 1, 0), u"1 Datenbankverbindung(en) aktiv", u"1 Benutzer angemeldet",
       u"0 Concurrent User in Benutzung", 0xFFFF0000},
      {Counters(12, 3, 2), u"12 Datenbankverbindung(en) aktiv", u"3 Benutzer angemeldet",
       u"2 Concurrent User in Benutzung", 0xFFFF0000},
      // Users without open connections do not happen, but the colour follows connections only.
      {Counters(0, 2, 2), u"0 Datenbankverbindung(en) aktiv", u"2 Benutzer angemeldet",
       u"2 Concurrent User in Benutzung", 0xFF808080},
  };
  Started s;
  for (const Case& c : cases) {
    s.parts.counters = c.counters;
    s.window.InfoTimerTimer();
    const TControlDisplay& d = s.window.Display();
    EXPECT_EQ(d.ConnectionCount, c.connections);
    EXPECT_EQ(d.UserCount, c.users);
    EXPECT_EQ(d.ConcurrentUserCount, c.concurrent);
    EXPECT_EQ(d.CounterColour, c.colour);
  }
  // Every placeholder, in any case, is replaced.
  s.window.c_UserCountText = u"XyZ1 von xyz1 (XYZ1)";
  s.parts.counters = Counters(7, 7, 0);
  s.window.InfoTimerTimer();
  EXPECT_EQ(s.window.Display().UserCount, u"7 von 7 (7)");
}

// Each version keeps the highest value seen: 5 and then 3 keeps 5, while 2 and then 9 takes 9.
TEST(ControlTick, KeepsTheHighestStateVersions) {
  Started s;
  s.parts.counters.UserStateVersion = 5;
  s.parts.counters.LocalDBStateVersion = 2;
  s.window.InfoTimerTimer();
  EXPECT_EQ(s.window.c_LastUserState, 5);
  EXPECT_EQ(s.window.c_LastLocalDBState, 2);
  s.parts.counters.UserStateVersion = 3;
  s.parts.counters.LocalDBStateVersion = 9;
  s.window.InfoTimerTimer();
  EXPECT_EQ(s.window.c_LastUserState, 5);
  EXPECT_EQ(s.window.c_LastLocalDBState, 9);
}

TEST(ControlTick, ShutDownRequestsMapToPowerFlags) {
  struct Case {
    const char16_t* value;
    // Values must match exactly, in upper case. The INSTANT_ prefix adds 4 to the flags of the
    // plain request (ASK 1 to 5, REBOOT 2 to 6, LOGOUT 0 to 4). Unknown values are dropped at the
    // tick without a power call, and the pending request is cleared either way.
    int flags;  // -1: dropped without action
  } cases[] = {{u"ASK", 1},    {u"INSTANT", 5},        {u"REBOOT", 2}, {u"INSTANT_REBOOT", 6},
               {u"LOGOUT", 0}, {u"INSTANT_LOGOUT", 4}, {u"ask", -1},   {u" ASK", -1},
               {u"HALT", -1}};
  Started s;
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.value));
    s.system.power.clear();
    s.window.RequestShutDown(c.value);
    s.window.InfoTimerTimer();
    EXPECT_EQ(s.system.power, c.flags < 0 ? std::vector<int>{} : std::vector<int>{c.flags});
    EXPECT_TRUE(s.window.PendingShutDown().empty());
    s.window.InfoTimerTimer();  // carried out once
    EXPECT_EQ(s.system.power.size(), c.flags < 0 ? 0u : 1u);
  }
}

// While the counters stand at 1, the request waits across ticks. A new request replaces the
// pending one instead of queuing. Once the counters drop to 0, the latest request, INSTANT, runs
// as flags 5.
TEST(ControlTick, ShutDownWaitsForTheLastUserAndTakesTheLatestRequest) {
  Started s;
  s.parts.counters = Counters(1, 1, 0);
  s.window.RequestShutDown(u"REBOOT");
  s.window.InfoTimerTimer();
  s.window.InfoTimerTimer();
  EXPECT_TRUE(s.system.power.empty());
  EXPECT_EQ(s.window.PendingShutDown(), u"REBOOT");
  s.window.RequestShutDown(u"INSTANT");  // replaces the first
  s.parts.counters = Counters(0, 0, 0);
  s.window.InfoTimerTimer();
  EXPECT_EQ(s.system.power, std::vector<int>{5});
  EXPECT_TRUE(s.window.PendingShutDown().empty());
  EXPECT_FALSE(s.window.Closed());  // a power action never closes the program itself
}

// RequestClose only marks the request, so Closed stays false until a tick acts on it, and that
// tick makes no logged part call.
TEST(ControlTick, CloseRequestFromAnotherThreadClosesAtTheNextTick) {
  Started s;
  std::thread([&] { s.window.RequestClose(); }).join();
  EXPECT_FALSE(s.window.Closed());
  s.window.InfoTimerTimer();
  EXPECT_TRUE(s.window.Closed());
  EXPECT_TRUE(s.parts.calls.empty());  // closing leaves the shut-down order to FormDestroy
}

// Pump takes the clock in ms and returns the wait until the next call. The first call arms the
// timers at 10000. At 10999 one ms is left, and at 11000 the tick runs. A late call at 15300 runs
// one tick, with no catch-up for the missed seconds, and the next tick is due at 16300, one period
// later.
TEST(ControlTimers, TickEverySecondOnTheClockWithoutMakingUpMissedTicks) {
  Started s;
  EXPECT_EQ(s.window.Pump(10000), 500);  // starts the timers
  EXPECT_EQ(s.parts.counter_reads, 0);
  EXPECT_EQ(s.window.Pump(10999), 1);
  EXPECT_EQ(s.parts.counter_reads, 0);
  EXPECT_EQ(s.window.Pump(11000), 500);
  EXPECT_EQ(s.parts.counter_reads, 1);
  EXPECT_EQ(s.window.Display().ConnectionCount, u"0 Datenbankverbindung(en) aktiv");
  s.window.Pump(15300);  // the main thread was held up: one tick, then the cadence again
  EXPECT_EQ(s.parts.counter_reads, 2);
  s.window.Pump(15999);
  EXPECT_EQ(s.parts.counter_reads, 2);
  s.window.Pump(16300);
  EXPECT_EQ(s.parts.counter_reads, 3);
}

TEST(ControlTimers, TeamModeStaysInactive) {
  Started s;
  // While the object is inactive, the timer changes no stamp.
  s.window.TeamworkTimer(1000000);
  EXPECT_EQ(s.window.c_TeamWork->LastTickUser, 0);
  // Only an active object takes the stamps that are due.
  s.window.c_TeamWork->Active = true;
  s.window.c_TeamWork->LastTickRefresh = 995000;
  // Once active, at 1000000 the user and data stamps move to now. The refresh stamp from 5000 ms
  // earlier stays where it is.
  s.window.TeamworkTimer(1000000);
  EXPECT_EQ(s.window.c_TeamWork->LastTickUser, 1000000);
  EXPECT_EQ(s.window.c_TeamWork->LastTickRefresh, 995000);
  EXPECT_EQ(s.window.c_TeamWork->LastTickData, 1000000);
  EXPECT_TRUE(s.window.c_TeamWork->Start());
}

// ---- buttons and the loop ----

TEST(ControlButtons, ActionsReachTheirButtons) {
  struct Case {
    TControlAction action;
    std::vector<std::string> calls;
    std::vector<std::string> opened;
  } cases[] = {
      {TControlAction::SaveConnections, {"SaveConnections"}, {}},
      {TControlAction::LoadConnections, {"LoadConnections"}, {}},
      {TControlAction::AdminLogin, {}, {"http://localhost:49222"}},
      {TControlAction::Redraw, {}, {}},
      {TControlAction::None, {}, {}},
  };
  Started s;
  for (const Case& c : cases) {
    s.system.opened.clear();
    s.window.Perform(c.action);
    EXPECT_EQ(s.parts.Take(), c.calls);
    EXPECT_EQ(s.system.opened, c.opened);
    EXPECT_FALSE(s.window.Closed());
  }
  s.window.Perform(TControlAction::Close);
  EXPECT_TRUE(s.window.Closed());
}

namespace {

// Records what the loop shows; each read advances the fake clock and may close the window.
class FakeView : public TControlView {
 public:
  explicit FakeView(FakeSystem& system) : system_(system) {}
  // Every frame the loop shows is copied, so tests can look at the first and the last frame.
  void Show(const TControlDisplay& d) override { shown.push_back(d); }
  void ShowOperatorMessage(const String& text) override { messages.push_back(U8(text)); }
  // Queued actions come first and leave the clock alone. Otherwise the clock moves on by advance,
  // and the read closes the window once the awaited message is among those shown. After 200 reads
  // it always closes.
  TControlAction ReadInput() override {
    if (++reads > 200) return TControlAction::Close;  // a safety net: the test must not hang
    if (!pending.empty()) {
      TControlAction a = pending.front();
      pending.erase(pending.begin());
      return a;
    }
    system_.now += advance;
    for (const auto& m : messages)
      if (m == close_on_message) return TControlAction::Close;
    return TControlAction::None;
  }

  std::vector<TControlDisplay> shown;
  std::vector<std::string> messages;
  std::vector<TControlAction> pending;
  std::string close_on_message;
  int64_t advance = 0;
  int reads = 0;

 private:
  FakeSystem& system_;
};

}  // namespace

// The message is logged and flushed before Run, so it is waiting when the loop starts. The view
// hands back the queued SaveConnections first and closes on a later read, once the message has
// been shown.
TEST(ControlLoop, ShowsTheWindowAndHandsOverOperatorMessages) {
  OperatorCapture log;  // keeps the message off stderr
  Started s;
  FakeView view(s.system);
  view.close_on_message = "Meldung für das Fenster";
  view.pending = {TControlAction::SaveConnections};
  platform::OperatorMessage("Meldung für das Fenster");
  platform::FlushOperatorLog();
  s.window.Run(view, {});
  EXPECT_TRUE(s.window.Closed());
  ASSERT_FALSE(view.shown.empty());
  // The very first frame already carries the version line.
  EXPECT_EQ(view.shown.front().PrgVersion, ControlVersionLine());
  // After what the start logged (the fake cloud folder does not exist).
  ASSERT_FALSE(view.messages.empty());
  EXPECT_EQ(view.messages.back(), "Meldung für das Fenster");
  // The message reaches the view once, even though the loop runs for several rounds.
  EXPECT_EQ(std::count(view.messages.begin(), view.messages.end(), "Meldung für das Fenster"), 1);
  EXPECT_EQ(s.parts.Take(), std::vector<std::string>{"SaveConnections"});
  EXPECT_LT(view.reads, 200);
}

// With the clock moving 600 ms per read, a tick comes due within two reads of arming. That tick
// reads the counters once, shows them and acts on the close request.
TEST(ControlLoop, CloseRequestEndsTheLoopAtTheFirstTick) {
  Started s;
  FakeView view(s.system);
  view.advance = 600;  // each round of the loop moves the clock on
  s.window.RequestClose();
  s.window.Run(view, {});
  EXPECT_TRUE(s.window.Closed());
  EXPECT_LT(view.reads, 200);
  EXPECT_EQ(s.parts.counter_reads, 1);
  // The tick's counters were shown before the loop ended.
  EXPECT_EQ(view.shown.back().ConnectionCount, u"0 Datenbankverbindung(en) aktiv");
}

// ---- the program, black box ----

namespace {

// A non-empty build-folder variable takes precedence. Otherwise the binary is looked for two
// folders above the test's own executable, which is read from /proc/self/exe.
std::string ServerBinary() {
  if (const char* dir = getenv("VELMORA_BUILD_DIR"); dir && *dir) return std::string(dir) + "/velmora-server";
  std::error_code ec;
  // If the link cannot be read, self is empty and the result is the bare file name in the current
  // folder.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "velmora-server").string();
}

bool Listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A missing file reads as the empty text, and atoi turns that into 0, which the port polls treat
// as not yet known.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The port the settings file names; 0 when there is none yet.
int PortFromSettings(const std::string& ini) {
  std::istringstream in(ReadAll(ini));
  for (std::string line; std::getline(in, line);) {
    // The tests write CRLF lines, so a trailing CR is dropped first. 11 is the length of
    // "ServerPort=".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("ServerPort=", 0) == 0) return StrToIntSafe(Utf8ToString(line.substr(11)));
  }
  return 0;
}

// The server as a child process with stdin from /dev/null and its output in a file; killed when
// the test leaves early.
class ServerProcess {
 public:
  // The child's environment is the test's own, minus any common-folder variable, plus one that
  // points at appdata. Stdin is /dev/null, so no terminal is attached. Stdout goes to the log
  // file, created with mode 0600.
  ServerProcess(const std::string& appdata, const std::string& log) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("VELMORA_COMMON_APPDATA=", 0) != 0) env_text.push_back(*e);
    env_text.push_back("VELMORA_COMMON_APPDATA=" + appdata);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string binary = ServerBinary();
    char* argv[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in order, so this comes after fd 1 is opened and stderr joins the same log
    // file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A failed spawn leaves pid -1, which the callers' check on pid() catches.
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A child that is still owned when the test leaves is killed and reaped, so no server outlives a
  // failed assertion.
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // True while waitpid reports no change. Once the child has ended, or the wait fails, Reap clears
  // the pid and answers false, so later calls and the destructor leave it alone.
  bool Running() { return pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == 0 ? true : Reap(); }
  // Waits up to the limit for the end; the wait status, or -1 when it did not end.
  int WaitForExit(std::chrono::milliseconds limit) {
    // Polls every 20 ms. On exit the pid is cleared, so the destructor does not signal a process
    // that has already been reaped.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  bool Reap() {
    pid_ = -1;
    return false;
  }
  pid_t pid_ = -1;
  int status_ = 0;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Polls every 50 ms and asks pred once more after the limit, so a condition met during the last
// sleep still counts.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace

// Starts the real binary without a terminal and waits for the port file. It then checks the log
// lines, the settings file and signal handling, and expects SIGTERM to end the server with status
// 0 and the port closed.
TEST(ControlProgram, StartsWithoutTerminalAnswersSignalsAndEndsOnSigterm) {
  ASSERT_TRUE(std::filesystem::exists(ServerBinary())) << "build velmora-server first: " << ServerBinary();
  ScratchDir dir;
  // "ServerPort=0": the system chooses the port at the bind and the root folder's port file names
  // it, so parallel runs never meet on one port.
  const std::string config = dir / "Velmora Server/config";
  std::filesystem::create_directories(config);
  std::ofstream(config + "/pager.ini") << "ServerPort=0\r\n";
  const std::string port_file = dir / "Velmora Server/server.port";
  const std::string log = dir / "server.log";
  ServerProcess server(dir.path(), log);
  ASSERT_GT(server.pid(), 0);
  int port = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        port = std::atoi(ReadAll(port_file).c_str());
        // Stops waiting as soon as the child has ended, so a crash fails the next assertion at
        // once instead of after 120 s.
        return port > 0 || !server.Running();
      },
      std::chrono::seconds(120)))
      << ReadAll(log);
  ASSERT_GT(port, 0) << ReadAll(log);
  EXPECT_TRUE(Listens(port));
  // The start names where it listens.
  EXPECT_TRUE(WaitFor([&] { return Contains(ReadAll(log), "Port " + std::to_string(port)); },
                      std::chrono::seconds(60)))
      << ReadAll(log);
  // The headless view logs the counters at the first tick.
  EXPECT_TRUE(
      WaitFor([&] { return ReadAll(log).find("0 Datenbankverbindung(en) aktiv") != std::string::npos; },
              std::chrono::seconds(60)))
      << ReadAll(log);
  const std::string ini = ReadAll(config + "/pager.ini");
  // The root folder is stored as no line, so a copy of it never names this one.
  EXPECT_EQ(ini.find("Cloudpath="), std::string::npos) << ini;
  EXPECT_EQ(ini.find(dir.path() + "/Velmora Server"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Setuppath="), std::string::npos) << ini;

  ::kill(server.pid(), SIGUSR1);
  ::kill(server.pid(), SIGUSR2);
  // SIGUSR1 and SIGUSR2 must not end the process. The log naming SIGUSR2 shows the signal was
  // handled, and the SIGTERM that follows must still find the process running.
  EXPECT_TRUE(
      WaitFor([&] { return ReadAll(log).find("SIGUSR2") != std::string::npos; }, std::chrono::seconds(60)));
  ::kill(server.pid(), SIGTERM);
  const int status = server.WaitForExit(std::chrono::seconds(120));
  ASSERT_NE(status, -1) << "no exit within 120 s\n" << ReadAll(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadAll(log);
  // After the exit, nothing accepts connections on the port any more.
  EXPECT_FALSE(Listens(port));
}

TEST(ControlProgram, EndsWithStatusOneWhenItsPortIsTaken) {
  ASSERT_TRUE(std::filesystem::exists(ServerBinary())) << "build velmora-server first: " << ServerBinary();
  ScratchDir dir;
  // Binding port 0 on any address takes a free port, and getsockname reads which one. The settings
  // then name it, so the server's own bind on that port fails.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string config = dir / "Velmora Server/config";
  std::filesystem::create_directories(config);
  std::ofstream(config + "/pager.ini") << "ServerPort=" << ntohs(addr.sin_port) << "\r\n";
  const std::string log = dir / "server.log";

  ServerProcess server(dir.path(), log);
  ASSERT_GT(server.pid(), 0);
  // The blocking socket stays open until the server has ended or the wait has run out.
  const int status = server.WaitForExit(std::chrono::seconds(120));
  ::close(blocker);
  ASSERT_NE(status, -1) << "no exit within 120 s\n" << ReadAll(log);
  // A taken port ends the server with status 1, and its log names the port.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << ReadAll(log);
  EXPECT_NE(ReadAll(log).find(std::to_string(ntohs(addr.sin_port))), std::string::npos) << ReadAll(log);
}

// "ServerPort=0": the system chooses the port; the start line names address, port and the site's
// address, a file in the root folder names the port, and the orderly end removes the file. The
// terminal view (on a pseudo terminal) shows the same line.
TEST(ControlProgram, PortZeroTakesAFreePortAndNamesItInBothViews) {
  ASSERT_TRUE(std::filesystem::exists(ServerBinary())) << "build velmora-server first: " << ServerBinary();
  // Runs once headless, through ServerProcess, and once on a pseudo terminal from forkpty, where
  // the terminal view shows the output and q quits.
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal view" : "headless view");
    ScratchDir dir;
    const std::string root = dir / "Velmora Server";
    std::filesystem::create_directories(root + "/config");
    std::ofstream(root + "/config/pager.ini") << "ServerPort=0\r\n";
    const std::string port_file = root + "/server.port";
    const std::string log = dir / "server.log";

    std::string screen;  // what the terminal view wrote
    int master = -1;
    std::unique_ptr<ServerProcess> headless;
    pid_t pid = -1;
    if (terminal) {
      winsize size{};
      size.ws_row = 40;
      size.ws_col = 160;
      std::string binary = ServerBinary();
      const std::string appdata = "VELMORA_COMMON_APPDATA=" + dir.path();
      // The child gets the pseudo terminal as its controlling terminal, and the parent reads its
      // output through master.
      pid = ::forkpty(&master, nullptr, nullptr, &size);
      ASSERT_GE(pid, 0);
      // Only in the child. putenv keeps a pointer to appdata's text, which stays valid until execv
      // replaces the process. If execv fails, the child ends with 127.
      if (pid == 0) {
        ::putenv(const_cast<char*>(appdata.c_str()));
        ::setenv("TERM", "vt100", 1);  // plain text runs: no repeat sequences
        char* argv[] = {binary.data(), nullptr};
        ::execv(binary.c_str(), argv);
        ::_exit(127);
      }
      ::fcntl(master, F_SETFL, O_NONBLOCK);
    } else {
      headless = std::make_unique<ServerProcess>(dir.path(), log);
      pid = headless->pid();
      ASSERT_GT(pid, 0);
    }
    // A test that leaves early leaves no program behind.
    struct Reaper {
      // A reference, so setting pid to -1 after a reaped exit tells the destructor there is
      // nothing left to kill.
      pid_t& pid;
      ~Reaper() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
    } reaper{pid};
    // Headless output is the log file. Terminal output is drained from the non-blocking master
    // into screen, which keeps everything read so far, so calling it in each poll keeps reading
    // while the test waits.
    auto output = [&] {
      if (!terminal) return ReadAll(log);
      char buffer[4096];
      for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, size_t(n));
      return screen;
    };

    int port = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          output();
          port = std::atoi(ReadAll(port_file).c_str());
          return port > 0;
        },
        std::chrono::seconds(120)))
        << output();
    EXPECT_TRUE(Listens(port));
    // The port file holds just the number and a newline.
    EXPECT_EQ(ReadAll(port_file), std::to_string(port) + "\n");
    const std::string line = "Der Server hört auf Adresse 0.0.0.0, Port " + std::to_string(port) +
                             "; die Site ist http://localhost:" + std::to_string(port) + "/";
    EXPECT_TRUE(WaitFor([&] { return Contains(output(), line); }, std::chrono::seconds(60))) << output();
    // The settings keep "the system chooses".
    EXPECT_EQ(PortFromSettings(root + "/config/pager.ini"), 0);

    int status = -1;
    if (terminal) {
      // Sends q to the terminal view to end it. The poll keeps draining output while it waits for
      // the exit.
      ASSERT_EQ(::write(master, "q", 1), 1);
      if (WaitFor(
              [&] {
                output();
                return ::waitpid(pid, &status, WNOHANG) == pid;
              },
              std::chrono::seconds(120)))
        pid = -1;
      ::close(master);
    } else {
      ::kill(pid, SIGTERM);
      status = headless->WaitForExit(std::chrono::seconds(120));
    }
    ASSERT_NE(status, -1) << "no exit within 120 s\n" << output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The orderly end removed the port file in both views.
    EXPECT_FALSE(std::filesystem::exists(port_file));
  }
}

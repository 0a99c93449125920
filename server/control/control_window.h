// server/control/ — the control window's logic, the wiring of the running server's parts (page
// server, protocol server, service state, certificates) and the saved connection list. The only
// folder that may call all the others; app/ calls it.
//
// The control window: the program's owner object. TF_Control builds and starts the whole server in a
// fixed order, shows the program name, version and three live counters, answers its buttons, carries
// out on the main thread the two requests that request threads leave for it (close the program, ask
// for a power action once no user is connected) and takes the server down in a fixed order. It has
// no user-interface library inside: a view (terminal or headless, in app/) shows its display record
// and hands back the user's actions, and the main loop (Run) drives its timers. The servers it starts
// are reached through TControlParts, the system through TControlSystem, so tests put fakes there.
// Depends on foundation/ (strings, os services), platform/operator_log.h and server/control/teamwork.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/lib_base.h"
#include "server/control/teamwork.h"

namespace nebix {

inline constexpr char16_t kControlVersionText[] = u"Version 2019.08.16";
// The build the program names beside the version: the commit it was built from ("-dirty" with
// changes not committed; "ohne Git" outside a checkout), set by main() at the start ("unbekannt"
// until then), and the version line that names it: "Version 2019.08.16 (Build <commit>)".
void SetControlBuildText(const String& l_Build);
String ControlBuildText();
String ControlVersionLine();
inline constexpr char16_t kControlSiteName[] = u"vaultkeeper";
inline constexpr char16_t kControlRootFolderName[] = u"Velmora Server";
// The file in the root folder that names the port the system chose for "ServerPort=0"; removed at
// the orderly end.
inline constexpr char16_t kControlPortFileName[] = u"server.port";
inline constexpr int32_t kControlSessionTimeout = 600000;
inline constexpr int64_t kInfoTimerInterval = 1000;
inline constexpr int64_t kTeamworkTimerInterval = 500;
// Opaque ARGB font colours of the counter labels.
inline constexpr uint32_t kCounterColourActive = 0xFFFF0000;  // red: a connection is open
inline constexpr uint32_t kCounterColourIdle = 0xFF808080;    // grey: none is open
// The placeholder in the counter texts that the tick replaces by the number.
inline constexpr char16_t kCounterPlaceholder[] = u"xyz1";

// Folders in the settings file ("Cloudpath", "Setuppath"). One inside the root folder is kept
// relative to it ("" for the root folder itself, which an empty setting means), so a copy of the
// root folder started elsewhere serves its own databases; others stay as they are.
String PathForSettings(const String& l_Root, const String& l_Folder);
// The folder a setting names, without a trailing delimiter: a relative one is taken from the root
// folder (an empty one is the root folder itself).
String PathFromSettings(const String& l_Root, const String& l_Setting);
// Whether the folder is the root folder or lies inside it.
bool PathInsideRoot(const String& l_Root, const String& l_Folder);

// What the info timer reads from the cloud server's controllers at every tick.
struct TControlCounters {
  int32_t ConnectionCount = 0;
  int32_t UserCount = 0;
  int32_t ConcurrentUserCount = 0;
  int32_t UserStateVersion = 0;     // state version of the connection controller
  int32_t LocalDBStateVersion = 0;  // state version of the database controller
};

// The request hooks the window registers after the page server's own one, in its own order.
enum class TControlHook { Certificates, ServerInfo, Clouds, CloudServer };

class TF_Control;

// The servers that the window creates, drives and frees: the page server, the cloud server with its
// controllers, the service state and the client certificates. All calls come from the main thread.
// An implementation whose server does not exist (not yet created, or already freed) does nothing
// and answers the neutral value.
class TControlParts {
 public:
  virtual ~TControlParts() = default;

  // Page server: created not listening, with its own login hook first; sets the global reference.
  virtual void CreatePageServer() = 0;
  virtual void SetRootPath(const String& l_Path) = 0;
  virtual void SetSite(const String& l_Site) = 0;
  virtual String GetValue(const String& l_Field, const String& l_Default) = 0;
  virtual bool SetValue(const String& l_Field, const String& l_Value) = 0;
  virtual void SetPort(int32_t l_Port) = 0;
  virtual void SetSessionTimeout(int32_t l_msec) = 0;
  // Appends one hook; the window's own hooks get the window they belong to.
  virtual void AddHook(TControlHook l_Hook, TF_Control& l_Window) = 0;
  // Starts listening: 0, or a non-zero code when the port cannot be taken.
  virtual int32_t StartPageServer() = 0;
  // Stops listening; when it returns no request reaches a hook any more.
  virtual void StopPageServer() = 0;
  // Where the page server listens: its address, and the port it took (0 while not listening).
  virtual String ListenAddress() { return String(); }
  virtual int32_t BoundPort() { return 0; }
  virtual void FreePageServer() = 0;

  // Cloud server and its controllers.
  virtual void CreateCloudServer() = 0;
  virtual bool InitializeCloudServer(const String& l_RootPath) = 0;
  virtual void SaveConnections() = 0;
  virtual void LoadConnections() = 0;
  virtual TControlCounters ReadCounters() = 0;
  // Closes and frees folder connections, user connections and open databases, in that order.
  virtual void FreeCloudServer() = 0;

  // The service state file and the client certificates.
  virtual void LoadServerState() = 0;
  virtual void InitCertificates() = 0;
};

// What the window asks of the system.
class TControlSystem {
 public:
  virtual ~TControlSystem() = default;
  // Milliseconds of a steady clock.
  virtual int64_t NowMillis();
  // The power action of the flags (0 log off, 1 shut down, 2 restart, +4 forced).
  virtual bool ShutdownWindows(uint16_t l_Flags);
  // Whether a command is configured for that power action (logs why not).
  virtual bool ShutdownConfigured(uint16_t l_Flags);
  // Opens a URL in the browser, or logs it without a display.
  virtual void ShellOpenFile(const String& l_Url);
  // The common application-data folder with a trailing delimiter (created); "" when unknown.
  virtual String CommonAppDataFolder();
  // The program's folder with a trailing delimiter.
  virtual String ProgramFolder();
};

// The texts and colours of the window as a view shows them.
struct TControlDisplay {
  String Caption = u"Velmora Vaultkeeper";
  String PrgName = u"Velmora";
  String PrgType = u"Vaultkeeper";  // placed right after PrgName
  String PrgVersion;
  String ConnectionCount = u"xyz1 Datenbankverbindung(en) aktiv";
  String UserCount = u"xyz1 Benutzer angemeldet";
  String ConcurrentUserCount = u"xyz1 Concurrent User in Benutzung";
  uint32_t CounterColour = kCounterColourIdle;  // font colour of the three counter labels
  String Button1 = u"Verbindungen sichern";
  String Button3 = u"Vorhergehende Verbindungen laden";
  String Button2 = u"Als Administrator anmelden";
  String UpdateButton = u"Update";
  bool UpdateButtonVisible = true;
  bool CrewLink57PanelVisible = true;
  String CrewLink57 = u"Aktivieren";
  String CrewLink57Mode = u"---";
  String Label1;
  String Label2;
  String Listening;  // where the server listens and the site's address; empty before the start
};

// What the user asked for in a view, or what a signal stands for.
enum class TControlAction { None, SaveConnections, LoadConnections, AdminLogin, Close, Redraw };

// A source of actions that the main loop watches: a view's keyboard, the signal pipe.
class TControlInput {
 public:
  virtual ~TControlInput() = default;
  // A descriptor that becomes readable when input waits; -1 when there is none to watch.
  virtual int InputDescriptor() const { return -1; }
  // Reads what is waiting without blocking; None when nothing is.
  virtual TControlAction ReadInput() { return TControlAction::None; }
};

// A view shows the window on the main thread.
class TControlView : public TControlInput {
 public:
  virtual void Show(const TControlDisplay& l_Display) = 0;
  // One operator message (the operator log's text), in the order posted.
  virtual void ShowOperatorMessage(const String& l_Text) = 0;
};

class TF_Control {
 public:
  // Subscribes to the operator log; the parts and the system must outlive the window.
  TF_Control(TControlParts& l_Parts, TControlSystem& l_System);
  // Runs the shut-down order when the start-up ran and the shut-down did not; unsubscribes.
  ~TF_Control();
  TF_Control(const TF_Control&) = delete;
  TF_Control& operator=(const TF_Control&) = delete;

  // The start-up order. False when the server could not be started (no common application-data
  // folder, or the port cannot be taken); the operator log tells why, and the caller ends the
  // program through FormDestroy.
  bool FormCreate();
  // The shut-down order; runs once, later calls do nothing.
  void FormDestroy();
  // The one-second tick (main thread).
  void InfoTimerTimer();
  // The half-second team-mode tick (main thread).
  void TeamworkTimer(int64_t l_Now);

  void Button1Click();   // "Verbindungen sichern"
  void Button3Click();   // "Vorhergehende Verbindungen laden"
  void Button2Click();   // "Als Administrator anmelden"
  void Button21Click();  // the hidden "Update" button: nothing
  void CrewLink57Click();
  void SetActiveCloudPath(const String& l_path);
  String GetActiveCloudPath() const;

  // Set from any thread (the administration functions); carried out by the next tick.
  void RequestClose();
  // A power request ("ASK", "REBOOT", ...); false when the value is unknown or no command is
  // configured for it.
  bool RequestShutDown(const String& l_Value);
  bool CloseRequested() const;
  String PendingShutDown() const;

  // Closes the window: the main loop ends, and the caller runs FormDestroy.
  void Close();
  bool Closed() const { return closed_; }

  // Fires the timers that are due at l_Now (the first call starts them); answers the milliseconds
  // until the next one is due.
  int64_t Pump(int64_t l_Now);
  // Carries out one action of a view or a signal.
  void Perform(TControlAction l_Action);
  // The main loop: shows the window, fires the timers, hands over operator messages and carries out
  // the inputs' actions until the window is closed. The view is watched as an input too.
  void Run(TControlView& l_View, const std::vector<TControlInput*>& l_Inputs);

  const TControlDisplay& Display() const { return display_; }
  // The root folder of the start-up (without trailing delimiter); "" before it.
  const String& RootFolder() const { return root_folder_; }

  // Fields of the window.
  int32_t c_ActivePort = 0;  // not used
  std::unique_ptr<TTeamwork> c_TeamWork;
  int32_t c_LastUserState = -1;
  int32_t c_LastLocalDBState = -1;
  String c_ConnectionCountText;
  String c_UserCountText;
  String c_ConcurrentUserCountText;

 private:
  void OnOperatorMessage(const std::string& l_Text);  // writer thread of the operator log
  void DeliverOperatorMessages(TControlView& l_View);

  TControlParts& parts_;
  TControlSystem& system_;
  TControlDisplay display_;
  String root_folder_;
  std::string port_file_;      // written at the start when the system chose the port
  bool created_ = false;       // FormCreate ran
  bool started_ = false;       // the server reached listening
  bool destroyed_ = false;     // FormDestroy ran
  bool closed_ = false;        // the window was closed
  bool display_dirty_ = true;  // the view has not seen the display yet
  int teamwork_tag_ = 0;

  // Timers; started by the first Pump.
  bool timers_started_ = false;
  int64_t info_due_ = 0;
  int64_t teamwork_due_ = 0;

  // The two flags that request threads set.
  std::atomic<bool> c_Close{false};
  mutable std::mutex shutdown_mutex_;
  String c_ShutDown;  // guarded by shutdown_mutex_

  // Operator messages waiting for the main thread; guarded by messages_mutex_.
  std::mutex messages_mutex_;
  std::deque<String> messages_;
  int listener_id_ = 0;
  int wake_read_ = -1;  // readable when a message waits
  int wake_write_ = -1;
};

// The flags of the power action that a shut-down request names, compared exactly; -1 for any
// other text.
int32_t ShutDownFlagsFor(const String& l_Value);

}  // namespace nebix

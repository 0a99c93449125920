// server/pages/ — the page server. Owns HTTP (listener, request road, parameters, static files),
// the settings file, sessions, templates, the site install and the administrator's login; other
// jobs reach requests only as hooks. May call foundation/ and platform/; never the engine front,
// the protocol or the registries (they plug in as hooks).
//
// The HTTP page server of the program: THtmlPager listens on the server's port (cpp-httplib with a
// pool of worker threads), keeps the settings file "pager.ini" and the server password, holds the
// session list, and carries every GET and POST through the request road: payload, certificate check,
// static files of the site folder, then the hooks in registration order. THttpPagerEvent is one
// request as the hooks see it: parameters, session values, payload, reply text and the template
// routines (frames, chapters, placeholders). The page server's own hook answers the login, logout
// and password change and fills every HTML page.
//
// Depends on foundation/ (texts, XML model, Base64 and scrambler, paths, computer name), platform/
// (Env for files, clock and random bytes; settings store; operator log), cpp-httplib (only in the
// .cpp files) and libcrypto (password hashing).
//
// Threads: the request road, the hooks and the session list run on the worker threads, many at once.
// Lock order: password_mutex_ > settings_mutex_ > config_mutex_; run_mutex_, hooks_mutex_,
// TMySessionList::mutex_ and TMySession::mutex_ are each taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/lib_base.h"
#include "foundation/lib_string.h"
#include "foundation/lib_xml.h"
#include "server/pages/http_listener.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace nebix {

class THtmlPager;
class THttpPagerEvent;

// A hook: takes the page event, answers an integer that the page server ignores.
using THttpHookFunction = std::function<int(THttpPagerEvent& l_Event)>;

// "<" name ">" text "</" name ">"; the text is not escaped.
String XmlTag(const String& l_Name, const String& l_Text);

// ---------------------------------------------------------------------------------------------
// Request parameters
// ---------------------------------------------------------------------------------------------

// One request parameter as the server decoded it once: the whole piece ("+" as blank, "%XY" as
// UTF-8 bytes), split at its first "=" (a piece without "=" has that text as name, empty value).
struct THttpParam {
  String Line;
  String Name;
  String Value;
  bool Utf8 = true;  // the decoded bytes were UTF-8; else Line holds U+FFFD in place of the bad ones
};
using THttpParams = std::vector<THttpParam>;

namespace pager {
// The pieces of a query string or form body between "&", in their order; empty pieces skipped.
THttpParams ParseParams(std::string_view l_Encoded);
// "%XY" sequences decoded as UTF-8 bytes ("+" stays); a "%" without two hex digits stays as it is.
String DecodePercent(const String& l_Text);
}  // namespace pager

// ---------------------------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------------------------

// One client session: a random 128-bit id (32 upper-case hex digits) and the session values as
// lines of a name, "=" and a value.
class TMySession {
 public:
  TMySession(String l_SessionID, String l_RemoteIP);

  const String SessionID;
  const String RemoteIP;  // the address the session was started from

  // Values by name, without regard to case; "" when absent.
  bool GetValue(const String& l_Name, String* l_Value) const;
  // An empty value removes the line; a new name is appended.
  void SetValue(const String& l_Name, const String& l_Value);
  TStringList Content() const;
  void SetContent(TStringList l_Lines);

 private:
  mutable std::mutex mutex_;
  TStringList content_;  // guarded by mutex_
};

// The session list. A session is made only when a request stores a value (the login, the
// certificate check), so clients that never send the cookie back leave nothing behind but what
// they stored; the list holds at most a fixed number of sessions and evicts first those whose
// cookie never came back, then the least recently used. Sessions expire after the time-out since
// their last use (sliding). Any thread.
class TMySessionList {
 public:
  explicit TMySessionList(size_t l_Capacity = 10000);

  void SetTimeout(int64_t l_Milliseconds);
  int64_t Timeout() const;
  // The live session of that id, marked as used now; nullptr when unknown or expired.
  std::shared_ptr<TMySession> Find(const String& l_SessionID);
  // A new session with a fresh random id; nullptr only when the random source fails.
  std::shared_ptr<TMySession> CreateSession(const String& l_RemoteIP);
  // A new session with a fresh id and the content of l_Old, which is dropped (login).
  std::shared_ptr<TMySession> Renew(const std::shared_ptr<TMySession>& l_Old, const String& l_RemoteIP);
  void Remove(const String& l_SessionID);
  size_t Count();

 private:
  struct Entry {
    std::shared_ptr<TMySession> session;
    int64_t last_used = 0;
    bool returned = false;  // the client sent the cookie back at least once
  };
  using Order = std::list<String>;
  struct Slot {
    Entry entry;
    Order::iterator where;
  };
  void PurgeExpired(int64_t l_Now);                                                          // needs mutex_
  void Drop(const String& l_SessionID);                                                      // needs mutex_
  std::shared_ptr<TMySession> Insert(std::shared_ptr<TMySession> l_Session, int64_t l_Now);  // needs mutex_

  const size_t capacity_;
  std::atomic<int64_t> timeout_ms_{600000};
  std::mutex mutex_;
  std::unordered_map<String, Slot> sessions_;  // guarded by mutex_
  Order fresh_;     // ids whose cookie never came back, oldest first; guarded by mutex_
  Order returned_;  // ids used again, least recently used first; guarded by mutex_
};

// ---------------------------------------------------------------------------------------------
// The page event
// ---------------------------------------------------------------------------------------------

class THttpPagerEvent {
 public:
  // An event without a request (tests, templates only).
  THttpPagerEvent();
  // An event for one request; the page server keeps request and reply alive for its life.
  THttpPagerEvent(THtmlPager* l_Pager, const httplib::Request* l_Request, httplib::Response* l_Response);
  ~THttpPagerEvent();
  THttpPagerEvent(const THttpPagerEvent&) = delete;
  THttpPagerEvent& operator=(const THttpPagerEvent&) = delete;

  THtmlPager* HttpServer = nullptr;
  const httplib::Request* ARequestInfo = nullptr;
  httplib::Response* AResponseInfo = nullptr;
  int Certificate = 0;        // certificate check: 0 none given, 1 accepted, -1 refused
  std::unique_ptr<TXML> Xml;  // the request's payload, or nullptr
  bool XmlNotUtf8 = false;    // the payload's text was not UTF-8, so it was not read (Xml is nullptr)
  String Html;                // the reply text the hooks build
  String HtmlType;            // its MIME type
  bool HasFile = false;       // a static file (or its refusal) was written as the reply

  void SetSite(const String& l_Site);
  void SetRootPath(const String& l_RootPath);

  // The request path as sent, without the query and without decoding.
  String GetUrl() const;
  // The address the session was started from; the request's address while there is no session.
  String RemoteIP();
  // "" while the request has no session.
  String SessionID();

  // ---- session values (names without regard to case) ----
  String GetText(const String& l_FieldName, const String& l_Default);
  int32_t GetInt(const String& l_FieldName, int32_t l_Default);
  double GetFloat(const String& l_FieldName, double l_Default);
  bool GetBool(const String& l_FieldName, bool l_Default);
  // An empty value removes the value; storing a value makes the session when there is none.
  void SetText(const String& l_FieldName, const String& l_Value);
  void SetInt(const String& l_FieldName, int32_t l_Value);
  void SetFloat(const String& l_FieldName, double l_Value);
  void SetBool(const String& l_FieldName, bool l_Value);
  // Moves the session's values to a new session id (a new session when there is none); the old
  // id stops working. The reply carries the new cookie.
  bool RenewSession();

  // ---- request parameters ----
  // l_DefaultIfMissing without such a parameter (name without regard to case); else its value
  // decoded once more ("%XY"); with l_DefaultIfEmpty an empty value gives the default too.
  String GetParam(const String& l_FieldName, const String& l_DefaultIfMissing, bool l_DefaultIfEmpty);
  // The parameters as the server decoded them: the form fields of a form-encoded POST body first,
  // then those of the query, in their order.
  const THttpParams& Params() const;
  // The parameters as lines of a name, "=" and a value, each followed by CR LF.
  String ParamsText() const;
  // True for a POST whose body is form-encoded.
  bool HasFormBody() const;
  // "GET", "POST", ... ("" without a request).
  String RequestMethod() const;
  const std::string& RequestBody() const;

  // ---- request classification ----
  // The lower-cased extension of the request path's file name; "html" when it has none.
  const String& ContentType() const;
  // The file name of the request path without its last extension, else l_default, else "index";
  // the first call decides for the whole request.
  String ContentID(const String& l_default);
  // ContentID(""), lower-cased: the name of a function ("name.function"), as every hook that
  // may answer one asks for it.
  const String& FunctionID();
  // True for every type but "html", "function" and "transaction".
  static bool IsNativeContentType(const String& l_contenttype);

  // ---- folders and files ----
  String Site(const String& l_Default);
  String RootPath();
  // RootPath + "sites/" + site + "/".
  String SitePath();
  // Writes the site folder's file l_contentfile (a path below the site folder) as the reply:
  // status 200, its MIME type, sent as an attachment named after it. A path that leaves the
  // site folder ("..", also percent-encoded; a link pointing outside) or names no file gets 404.
  // HasFile := True. Always "".
  String GetNativeFile(const String& l_contentfile);
  // The expanded template of that content id (frames, "[ServerName]"); a missing template gives
  // "File not found: " and the content id.
  String GetContentFile(const String& l_contentid);
  // Whether the site has a template of that content id.
  bool HasContentFile(const String& l_contentid);

  // ---- chapters and placeholders (on Html) ----
  String GetChapter(const String& l_chapter, const String& l_html);
  void DeleteChapter(const String& l_chapter);
  void RemoveChapterTags(const String& l_chapter);
  void PrepaereContent();
  void PrepaereLogin();

  // ---- writing the reply directly (bulk answers, downloads) ----
  // Answers a request whose command document cannot be read, so that nothing of it runs: HTTP 400
  // with the text "no command document", followed by why when its text is not UTF-8 (l_NotUtf8).
  void RefuseCommandDocument(bool l_NotUtf8);
  void SetReplyStatus(int l_Status);
  void SetReplyHeader(const std::string& l_Name, const std::string& l_Value);
  // The bytes as the reply body with that content type.
  void SetReplyBody(std::string l_Body, const std::string& l_ContentType);
  // Streams the file as the reply body (status 200); with a non-empty l_AttachmentName the reply
  // offers it as a download of that name. False (reply untouched) when the file cannot be opened.
  bool SetReplyFile(const String& l_FileName, const std::string& l_ContentType,
                    const String& l_AttachmentName);

  // True for a POST whose header "X-CSRF-Token" (or form field "whtoken") equals the session's
  // token (made at login); compared in constant time. False without a session or token.
  bool CheckCsrfToken();

  // Adds the session cookie to the reply when the request made or renewed its session
  // (the page server calls it last).
  void FinishSession();

 private:
  friend class THtmlPager;
  std::shared_ptr<TMySession> LookUpSession();
  String ContentFile(const String& l_contentid, int l_Depth);
  // The last part of the address's path (after its last "/", "\\" or ":"), taken once.
  const String& UrlName() const;

  String _rootpath, _sitepath, _site, _contentid, function_id_;
  bool has_contentid_ = false;
  bool has_function_id_ = false;
  mutable String content_type_;  // ContentType(), taken from the address once
  mutable String url_name_;      // UrlName() once asked
  mutable bool url_name_read_ = false;
  mutable int form_body_ = -1;  // HasFormBody() once asked (-1: not yet)
  // Parsed on first use: a command's payload is read from the body itself, so a large POST is
  // not held again as parameters unless a hook asks for them.
  mutable THttpParams params_;
  mutable bool params_parsed_ = false;
  bool session_checked_ = false;
  bool session_changed_ = false;  // the reply must carry the cookie
  std::shared_ptr<TMySession> session_;
};

// ---------------------------------------------------------------------------------------------
// The page server
// ---------------------------------------------------------------------------------------------

// Name of the session cookie (sent HttpOnly and SameSite=Strict) of a server listening on the port
// (0: not listening). A browser sends a host's cookies to every port of it, so the name carries the
// port: two servers on one machine keep their logins apart in one browser.
inline std::string SessionCookieName(int l_Port) {
  return l_Port > 0 ? "VELMORASESSION-" + std::to_string(l_Port) : std::string("VELMORASESSION");
}
// The session value that holds the token of the administrator's state-changing requests; pages
// get it through the placeholder "[CsrfToken]" (frame: <meta name="csrf-token">).
inline constexpr char16_t kSessionCsrfToken[] = u"csrftoken";
// Failed logins (or password changes) from one address before each further try must wait, the
// wait doubling from one second up to the longest.
inline constexpr int kLoginFreeFailures = 3;
inline constexpr int kLoginLongestWaitSeconds = 300;
// Across all addresses: once this many tries failed within the window, only one try a second is
// checked, from whatever address, until fewer failed within the window; tries the login vouches
// for (see TLoginLimiter) are checked besides.
inline constexpr int kLoginGlobalFreeFailures = 20;
inline constexpr int64_t kLoginGlobalWindowMs = 60 * 1000;
inline constexpr int64_t kLoginGlobalIntervalMs = 1000;
// Addresses that logged in successfully are remembered this long after their latest login, at most
// this many (the oldest go first), in this file of the config folder.
inline constexpr int64_t kLoginKnownAddressDays = 90;
inline constexpr size_t kLoginKnownAddressCapacity = 1000;
inline constexpr char16_t kLoginKnownAddressFileName[] = u"loginaddresses.txt";
// Where the built-in default password may be changed, and its built-in value.
inline constexpr char kPagerSettingsKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server";
inline constexpr char kDefaultPasswordSettingsName[] = "DefaultServerPassword";
inline constexpr char16_t kBuiltInDefaultPassword[] = u"nebix";
// Settings (kPagerSettingsKey) that bound what one client may make the server hold: the largest
// request body in bytes (larger ones are answered 413) and the open connections of one address.
inline constexpr char kMaxRequestBodySettingsName[] = "MaxRequestBodyBytes";
inline constexpr int32_t kDefaultMaxRequestBody = 64 * 1024 * 1024;
inline constexpr char kMaxConnectionsPerAddressSettingsName[] = "MaxConnectionsPerAddress";
inline constexpr int32_t kDefaultMaxConnectionsPerAddress = 256;
// The largest file upload of the folder commands in bytes (streamed to a temporary file).
inline constexpr char kMaxUploadSettingsName[] = "MaxUploadBytes";
inline constexpr int64_t kDefaultMaxUpload = 4LL * 1024 * 1024 * 1024;
// What the requests of one address may hold at once: uploads on disk, and bodies in memory.
inline constexpr char kMaxUploadSpoolPerAddressSettingsName[] = "MaxUploadSpoolBytesPerAddress";
inline constexpr int64_t kDefaultMaxUploadSpoolPerAddress = 4LL * 1024 * 1024 * 1024;
inline constexpr char kMaxBodyMemoryPerAddressSettingsName[] = "MaxBodyMemoryPerAddress";
inline constexpr int64_t kDefaultMaxBodyMemoryPerAddress = 128LL * 1024 * 1024;
// The same for the requests of all addresses together.
inline constexpr char kMaxUploadSpoolTotalSettingsName[] = "MaxUploadSpoolBytesTotal";
inline constexpr int64_t kDefaultMaxUploadSpoolTotal = 16LL * 1024 * 1024 * 1024;
inline constexpr char kMaxBodyMemoryTotalSettingsName[] = "MaxBodyMemoryTotal";
inline constexpr int64_t kDefaultMaxBodyMemoryTotal = 1024LL * 1024 * 1024;
// Requests one kept-alive connection may carry before the server closes it.
inline constexpr int kPagerKeepAliveRequests = 10000;
// The address the page server listens on: every IPv4 address of the machine.
inline constexpr char kPagerListenAddress[] = "0.0.0.0";

class THtmlPager {
 public:
  THtmlPager();
  ~THtmlPager();
  THtmlPager(const THtmlPager&) = delete;
  THtmlPager& operator=(const THtmlPager&) = delete;

  int HasTraffic = 0;
  std::atomic<int> ServerState{3};  // 3 created or stopped, 1 listening
  std::atomic<bool> Terminated{false};

  // Root folder (warns when missing, makes "config" and the first settings file).
  void SetRootPath(const String& l_Path);
  String RootPath() const;
  String ConfigPath() const;
  void SetPort(int l_Port);
  void SetSite(const String& l_Site);
  String Site() const;
  void SetSessionTimeout(int l_msec);
  // Starts listening on all addresses at the port (port 0: a free port); 0 on success, -1 when the
  // port cannot be bound (reported to the operator).
  int Start();
  // Stops listening and waits for the requests in progress; 0.
  int Stop();
  void Terminate();
  // The port listened on (the chosen one for port 0); 0 while not listening.
  int BoundPort() const;

  void AddHookFunction(THttpHookFunction l_Function);
  // The client certificate check run on every request after its payload is read; its result goes
  // into the event's Certificate. None set: 0.
  void SetCertificateCheck(std::function<int(THttpPagerEvent&)> l_Check);
  // Whether a request is a file upload that may go to a temporary file as it arrives, asked with
  // the event of its line and headers (its payload parsed from the query; no body, no reply) on
  // the listener's loop thread. None set: no upload is spooled. Call before Start.
  void SetUploadCheck(std::function<bool(THttpPagerEvent&)> l_Check);

  // The text scrambler with its default key (certificate files).
  static String Crypt(const String& l_Value);
  static String Uncrypt(const String& l_Value);

  // True when the password is the server password; compared in constant time. While the setting
  // "ServerPassword" is absent or empty the default password applies.
  bool CheckServerPassword(const String& l_Password);
  // With the right old password, stores a salted hash of the new one; False (nothing written)
  // otherwise or when writing fails.
  bool SetServerPassword(const String& l_PasswordOld, const String& l_PasswordNew);
  // The default password: the settings store's value when set, else the built-in one.
  static String DefaultServerPassword();

  // Settings of "pager.ini" (names without regard to case). GetValue: l_Default when absent or
  // unreadable. SetValue: read, change (empty removes), write to a temporary file and rename;
  // False when the file is missing or cannot be read or written.
  String GetValue(const String& l_Field, const String& l_Default);
  bool SetValue(const String& l_Field, const String& l_Value);

  // The page server's own hook: login, logout, password change and the template pages.
  int HttpHookFunction(THttpPagerEvent& l_Event);
  // The request road; called on the worker threads.
  void OnCommandGet(const httplib::Request& l_Request, httplib::Response& l_Response);

  TMySessionList& Sessions() { return sessions_; }
  // The MIME type of a file name by its extension (/etc/mime.types); "application/octet-stream"
  // when unknown.
  static std::string MimeTypeOf(const String& l_FileName);

  // Copies the shipped site into RootPath + "sites/" + site, file by file: a file missing there
  // is copied; one the server installed and nobody changed since (its hash is the one listed in
  // ConfigPath + "sites-" + site + ".sha256") is renewed when the shipped one differs; any other
  // (changed by the administrator, or installed before the list was kept) stays. l_SourceFolder "":
  // the first folder found of <program folder>/../site/<site> and the source tree's site/<site>.
  // True when the site folder exists afterwards.
  bool InstallSite(const String& l_SourceFolder = String());
  static String FindSiteSource(const String& l_Site);

 private:
  bool ReadSettings(TStringList* l_Lines);         // needs settings_mutex_ or reading only
  bool WriteSettings(const TStringList& l_Lines);  // needs settings_mutex_
  String HashPassword(const String& l_Password);

  std::mutex run_mutex_;                   // Start / Stop
  std::unique_ptr<THttpListener> server_;  // guarded by run_mutex_
  std::atomic<int> port_{80};
  std::atomic<int> bound_port_{0};

  // What every request reads and the set-up seldom changes: the folders, the site, the hooks. A
  // change publishes a whole new road; the old ones stay until the pager goes, so that a request
  // reads the current one with a plain load, never a lock or a count that the processors would
  // pass between them.
  struct TRoad {
    String RootPath, ConfigPath, Site;
    std::vector<THttpHookFunction> Hooks;
    std::function<int(THttpPagerEvent&)> CertCheck;
    std::function<bool(THttpPagerEvent&)> UploadCheck;
  };
  const TRoad& Road() const { return *road_.load(std::memory_order_acquire); }
  // Publishes a copy of the current road as l_Change leaves it.
  void ChangeRoad(const std::function<void(TRoad&)>& l_Change);

  std::mutex road_mutex_;                         // one change at a time
  std::vector<std::unique_ptr<const TRoad>> roads_;  // every road published; under road_mutex_
  std::atomic<const TRoad*> road_{nullptr};

  std::mutex password_mutex_;  // check and change of the password as one step
  std::mutex settings_mutex_;  // read-modify-write of pager.ini

  TMySessionList sessions_;

 public:
  // Failed password tries per client address (login and password change), and across addresses.
  // A try the caller vouches for (from the server's own machine, from an address that logged in
  // before, with the session of an earlier login) is checked outside the limit across addresses;
  // the wait of its own address holds all the same.
  class TLoginLimiter {
   public:
    // The file that keeps the addresses of successful logins across restarts (mode 0600); reads
    // it. Without one they are kept in memory only.
    void SetKnownAddressFile(const std::string& l_Path);
    // True when the address logged in successfully within the time addresses are remembered.
    bool IsKnownAddress(const std::string& l_Address);
    // Seconds the address must still wait before its next try is checked; 0 when it may try (the
    // try then takes the next checked slot while tries are limited across addresses, unless
    // l_Vouched). l_Global (when given) tells whether the wait is the limit across addresses.
    int64_t WaitSeconds(const std::string& l_Address, bool l_Vouched, bool* l_Global = nullptr);
    // Records a failure; the seconds the next try must wait (0 below the free failures).
    int64_t Failed(const std::string& l_Address);
    // Forgets the address's failures and remembers it as one that logged in (and writes the file).
    void Succeeded(const std::string& l_Address);

   private:
    struct Entry {
      int failures = 0;
      int64_t last_ms = 0;
      int64_t wait_until_ms = 0;
    };
    // True while the failures within the window reach the global free failures; needs mutex_.
    bool GlobalLimitHolds(int64_t l_NowMs);
    // Drops remembered addresses past their time and the oldest beyond the capacity; needs mutex_.
    void TrimKnownAddresses(int64_t l_WallMs);
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
    std::deque<int64_t> recent_failures_;             // the latest failures' times; guarded by mutex_
    int64_t next_global_try_ms_ = 0;                  // guarded by mutex_
    bool global_engaged_ = false;                     // guarded by mutex_
    // Addresses of successful logins with the wall-clock time (ms since 1970) of the latest.
    std::unordered_map<std::string, int64_t> known_;  // guarded by mutex_
    std::string known_file_;                          // guarded by mutex_
    std::mutex file_mutex_;                           // one writer of the file at a time; before mutex_
  };
  TLoginLimiter& LoginLimiter() { return login_limiter_; }

 private:
  TLoginLimiter login_limiter_;
};

}  // namespace nebix

// Transmission of the cloud client engine: the process-wide host states, kept-alive libcurl
// handles per host, Transmit with its host failover and re-login, and the transaction queue sent
// as one batch. Depends on lib_nebixcloud.h, foundation/ (XML model, texts, client options, the
// request chain, computer name), platform/ (the steady clock of the host states) and libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <thread>

#include "engines/cloud/lib_nebixcloud.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_http.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"
#include "model/wire_form.h"
#include "platform/env.h"
#include "platform/operator_log.h"

namespace nebix::cloud {

namespace {

// ---- host states ----

std::mutex g_HostMutex;
std::vector<TNebixHostState> g_HostStates;                             // guarded by g_HostMutex
std::chrono::milliseconds g_HostRetryPause{kDefaultHostRetryPauseMs};  // guarded by g_HostMutex

TNebixHostState* FindHost(const String& l_Upper) {
  for (TNebixHostState& state : g_HostStates) {
    if (state.Name == l_Upper) return &state;
  }
  return nullptr;
}

// The state of a host, appended when absent. Needs g_HostMutex.
TNebixHostState& HostStateLocked(const String& l_Upper) {
  if (TNebixHostState* state = FindHost(l_Upper)) return *state;
  g_HostStates.push_back(TNebixHostState{l_Upper, 0, 0});
  return g_HostStates.back();
}

void SetHostState(const String& l_Host, int32_t l_State, bool l_Append) {
  if (l_Host.empty()) return;
  const String upper = UpperCase(l_Host);
  std::lock_guard<std::mutex> lock(g_HostMutex);
  TNebixHostState* state = l_Append ? &HostStateLocked(upper) : FindHost(upper);
  if (state == nullptr) return;
  state->State = l_State;
  if (l_State == -1) state->FailedAtMs = platform::Env::Default()->SteadyMillis();
}

// What the operator log said last of one connection file's requests to one host. Kept per file, so
// that databases on one other server neither answer for each other nor log by turns; the pause
// stays the host's.
struct TLoggedState {
  std::string Cause;  // the failure last logged; empty once a request of the file was answered
  std::string Fault;  // the wrong answer last logged; empty once one was answered as it should
};
std::map<std::pair<String, String>, TLoggedState> g_Logged;  // by upper host and file, guarded by g_HostMutex

std::pair<String, String> LoggedKey(const String& l_Host, const String& l_File) {
  return {UpperCase(l_Host), UpperCase(l_File)};
}

// The start of a line: the connection file whose request it was, and the host.
std::string LineHead(const String& l_Host, const String& l_File) {
  std::string head = "Verkettung: ";
  if (!l_File.empty()) head += "die Datenbank " + StringToUtf8(FileNamePart(l_File)) + ": ";
  return head + UrlForLog(l_Host);
}

// Keeps the cause in the file's field for the host and logs the line with it, once per cause: a
// request that fails as the one before logs nothing.
void NoteHostCause(const String& l_Host, const String& l_File, std::string TLoggedState::*l_Field,
                   const std::string& l_Cause, const char* l_Words) {
  if (l_Host.empty()) return;
  {
    std::lock_guard<std::mutex> lock(g_HostMutex);
    std::string& logged = g_Logged[LoggedKey(l_Host, l_File)].*l_Field;
    if (logged == l_Cause) return;
    logged = l_Cause;
  }
  platform::OperatorMessage(LineHead(l_Host, l_File) + l_Words + l_Cause);
}

// A host failed (no connection, no reply in time, a broken connection).
void NoteHostFailure(const String& l_Host, const String& l_File, const std::string& l_Cause) {
  NoteHostCause(l_Host, l_File, &TLoggedState::Cause, l_Cause, " ist nicht erreichbar: ");
}

// A host answered with something that is no reply of this kind of server: no outage (no pause,
// and no "antwortet wieder" after it); a later reply of this kind forgets it without a line.
void NoteHostFault(const String& l_Host, const String& l_File, const std::string& l_Cause) {
  NoteHostCause(l_Host, l_File, &TLoggedState::Fault, l_Cause, " antwortet, aber nicht wie erwartet: ");
}

// Marks a host reachable and logs, once, that it answers the file's request again after a failure
// of the file's was logged.
void NoteHostAnswered(const String& l_Host, const String& l_File) {
  if (l_Host.empty()) return;
  {
    std::lock_guard<std::mutex> lock(g_HostMutex);
    HostStateLocked(UpperCase(l_Host)).State = 1;
    if (g_Logged.empty()) return;
    const auto logged = g_Logged.find(LoggedKey(l_Host, l_File));
    if (logged == g_Logged.end()) return;
    const bool failed = !logged->second.Cause.empty();
    g_Logged.erase(logged);
    if (!failed) return;
  }
  platform::OperatorMessage(LineHead(l_Host, l_File) + " antwortet wieder.");
}

// ---- callbacks ----

std::mutex g_HookMutex;
TTransmitHook g_BeginHook;       // guarded by g_HookMutex
TTransmitHook g_EndHook;         // guarded by g_HookMutex
TTransmitRetryHook g_RetryHook;  // guarded by g_HookMutex

void CallHook(const TTransmitHook& l_Hook) {
  if (l_Hook) l_Hook();
}

bool AskTransmitRetry() {
  TTransmitRetryHook hook;
  {
    std::lock_guard<std::mutex> lock(g_HookMutex);
    hook = g_RetryHook;
  }
  if (!hook) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool stop = hook();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return stop;
}

// ---- kept-alive transfers ----

struct CurlPool {
  std::mutex Mutex;
  std::map<std::string, std::vector<CURL*>> Idle;  // by host, guarded by Mutex
  ~CurlPool() {
    for (auto& [host, handles] : Idle) {
      for (CURL* c : handles) curl_easy_cleanup(c);
    }
  }
};

CurlPool& Pool() {
  static CurlPool* pool = new CurlPool();  // lives to the end of the program
  return *pool;
}

constexpr size_t kIdlePerHost = 32;

// A handle of the host (an idle one, so its connection is reused, or a new one).
CURL* TakeHandle(const std::string& l_Host) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  {
    CurlPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.Mutex);
    auto it = pool.Idle.find(l_Host);
    if (it != pool.Idle.end() && !it->second.empty()) {
      CURL* c = it->second.back();
      it->second.pop_back();
      curl_easy_reset(c);  // options only; the live connection stays
      return c;
    }
  }
  return curl_easy_init();
}

void GiveHandle(const std::string& l_Host, CURL* l_Handle, bool l_Healthy) {
  if (l_Handle == nullptr) return;
  if (l_Healthy) {
    CurlPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.Mutex);
    std::vector<CURL*>& idle = pool.Idle[l_Host];
    if (idle.size() < kIdlePerHost) {
      idle.push_back(l_Handle);
      return;
    }
  }
  curl_easy_cleanup(l_Handle);
}

// Where a reply's bytes go as they arrive; false from the sink ends the transfer.
struct ReplySink {
  CURL* Handle = nullptr;
  const TReplyChunk* Chunk = nullptr;
  bool Refused = false;
  std::chrono::steady_clock::time_point NextClientLook{};
};

// Only the body of a 200 reply reaches the sink; any other is passed over.
size_t PassBytes(char* l_Data, size_t l_Size, size_t l_Count, void* l_Sink) {
  auto* sink = static_cast<ReplySink*>(l_Sink);
  long status = 0;
  curl_easy_getinfo(sink->Handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return l_Size * l_Count;
  if (!(*sink->Chunk)(l_Data, l_Size * l_Count)) {
    sink->Refused = true;
    return 0;
  }
  return l_Size * l_Count;
}

// Ends a transfer once the client it is made for has gone (looked at twice a second at most).
int EndWhenClientGone(void* l_Sink, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<ReplySink*>(l_Sink);
  const auto now = std::chrono::steady_clock::now();
  if (now < sink->NextClientLook) return 0;
  sink->NextClientLook = now + std::chrono::milliseconds(500);
  return RequestClientGone() ? 1 : 0;
}

// Percent-encodes every byte outside letters, digits and "-._~" (the Base64 padding "#" included,
// which would end a URL).
std::string PercentEncode(std::string_view l_Bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(l_Bytes.size() + 16);
  for (const char ch : l_Bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

enum class TPerformed { kReply, kFailed, kNotSent, kRefused };

// Counts the times a transfer is about to send its request. libcurl sends a request again on a
// fresh connection by itself when a reused one fails before any byte of the reply; for a change,
// which the other server may have carried out, the second sending is refused.
int RefuseSecondSending(void* l_Sendings, char*, char*, int, int) {
  int& sendings = *static_cast<int*>(l_Sendings);
  return ++sendings > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Commands whose sending twice changes nothing: libcurl may send them again on its own.
bool MaySendTwice(const String& l_Command) {
  static const String kReads[] = {
      u"opendatabase",     u"gettablestructure", u"getvalue",     u"objectcount",
      u"getobject",        u"getobjects",        u"objectexists", u"getobjecttype",
      u"getrelationfield", u"listdatabases",     u"ping"};
  return std::find(std::begin(kReads), std::end(kReads), LowerCase(l_Command)) != std::end(kReads);
}

// True when a failed transfer never began to send its request: the host could not be resolved or
// connected to (also within the connect bound), or the connection never became ready to send (a
// TLS handshake that failed). Any other failure may have come after the other server had the
// request.
bool NeverSent(CURL* l_Handle, CURLcode l_Code) {
  if (l_Code == CURLE_COULDNT_RESOLVE_HOST || l_Code == CURLE_COULDNT_RESOLVE_PROXY ||
      l_Code == CURLE_COULDNT_CONNECT)
    return true;
  curl_off_t ready = 0;
  return curl_easy_getinfo(l_Handle, CURLINFO_PRETRANSFER_TIME_T, &ready) == CURLE_OK && ready == 0;
}

// One transfer on a kept-alive handle: a form POST of l_Body, or a GET without one, ended after
// l_TimeoutMs and, with l_ForClient, once the client of the calling thread's request has gone.
// kReply when an HTTP reply arrived (its status in l_Status, its body handed to l_Chunk piece by
// piece); kRefused when l_Chunk refused a piece (the host answered, but the reply is not taken);
// kNotSent when the request never began to leave, kFailed when it failed later, both with
// libcurl's words for it in l_Error (when given).
TPerformed Perform(const std::string& l_Host, const std::string& l_Url, const std::string* l_Body,
                   const TReplyChunk& l_Chunk, int64_t l_TimeoutMs, bool l_ForClient, long& l_Status,
                   std::string* l_Error = nullptr, bool l_Once = false) {
  CURL* c = TakeHandle(l_Host);
  if (c == nullptr) return TPerformed::kFailed;
  const THttpClientOptions options = GetHttpClientOptions();
  curl_easy_setopt(c, CURLOPT_URL, l_Url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.CaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.CaFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.ConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(l_TimeoutMs));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  EndWithProgram(c);
  const std::string chain = std::string(kChainHeader) + ": " + OutgoingChain();
  curl_slist* headers = curl_slist_append(nullptr, chain.c_str());
  headers = curl_slist_append(headers, "Expect:");
  if (l_Body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(l_Body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, l_Body->data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  ReplySink sink{c, &l_Chunk, false};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, PassBytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (l_ForClient) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, EndWhenClientGone);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  int sendings = 0;
  if (l_Once) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, RefuseSecondSending);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &sendings);
  }
  const CURLcode rc = curl_easy_perform(c);
  l_Status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &l_Status);
  const bool never_sent = rc != CURLE_OK && NeverSent(c, rc);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  GiveHandle(l_Host, c, rc == CURLE_OK);
  if (rc == CURLE_OK) return TPerformed::kReply;
  if (sink.Refused) return TPerformed::kRefused;
  if (l_Error != nullptr) {
    *l_Error = sendings > 1 ? std::string("Verbindung brach vor der Antwort ab") : curl_easy_strerror(rc);
  }
  // A change never left only when no try of it got as far as sending: libcurl's own second try may
  // fail to connect after the first one sent it.
  return never_sent && sendings == 0 ? TPerformed::kNotSent : TPerformed::kFailed;
}

// A sink that keeps the reply in l_Reply up to the reply bound.
TReplyChunk KeepBounded(std::string& l_Reply) {
  const int64_t bound = GetHttpClientOptions().MaxReplyBytes;
  return [&l_Reply, bound](const char* l_Data, size_t l_Size) {
    if (static_cast<int64_t>(l_Reply.size() + l_Size) > bound) {
      if (DebugLogActive()) DebugLog(u"TransmitXml", u"reply exceeds " + IntToStrSafe(bound) + u" bytes", 4);
      return false;
    }
    l_Reply.append(l_Data, l_Size);
    return true;
  };
}

// The RESULT "value" of a reply as an integer; 0 when the element or the attribute is missing.
int64_t ResultValue(const TXML& l_Reply) {
  auto node = l_Reply.GetNodeDirect(u"RESULT");
  if (!node) return 0;
  return StrToIntSafe(node->GetText(u"value", u"0"));
}

// Set while a thread logs in again, so the login's own transmission never logs in once more.
thread_local bool t_InLogin = false;

}  // namespace

void MarkHostReachable(const String& l_Host) { SetHostState(l_Host, 1, true); }
void MarkHostFailed(const String& l_Host) { SetHostState(l_Host, -1, true); }
void ResetHostState(const String& l_Host) { SetHostState(l_Host, 0, false); }

bool HostUsable(const String& l_Host) {
  if (l_Host.empty()) return false;
  const String upper = UpperCase(l_Host);
  std::lock_guard<std::mutex> lock(g_HostMutex);
  const TNebixHostState* state = FindHost(upper);
  if (state == nullptr || state->State != -1) return true;
  return platform::Env::Default()->SteadyMillis() - state->FailedAtMs >= g_HostRetryPause.count();
}

bool SelectHost(String& l_Host, int32_t& l_HostType, const String& l_Intranet, const String& l_Internet) {
  if (HostUsable(l_Host)) return true;
  if (!l_Intranet.empty() && HostUsable(l_Intranet)) {
    l_Host = l_Intranet;
    l_HostType = 1;
    return true;
  }
  if (!l_Internet.empty() && HostUsable(l_Internet)) {
    l_Host = l_Internet;
    l_HostType = 2;
    return true;
  }
  return false;
}

int32_t HostStateOf(const String& l_Host) {
  std::lock_guard<std::mutex> lock(g_HostMutex);
  const TNebixHostState* state = FindHost(UpperCase(l_Host));
  return state != nullptr ? state->State : 0;
}

void ClearHostStates() {
  std::lock_guard<std::mutex> lock(g_HostMutex);
  g_HostStates.clear();
  g_Logged.clear();
}

void SetHostRetryPause(std::chrono::milliseconds l_Pause) {
  std::lock_guard<std::mutex> lock(g_HostMutex);
  g_HostRetryPause = l_Pause;
}

void SetTransmitHooks(TTransmitHook l_Begin, TTransmitHook l_End, TTransmitRetryHook l_Retry) {
  std::lock_guard<std::mutex> lock(g_HookMutex);
  g_BeginHook = std::move(l_Begin);
  g_EndHook = std::move(l_End);
  g_RetryHook = std::move(l_Retry);
}

// ---------------------------------------------------------------------------------------------

TDatabaseEngine::TDatabaseEngine() = default;

TDatabaseEngine::~TDatabaseEngine() {
  std::lock_guard<std::mutex> lock(mutex_);
  dbTransactionList.clear();
}

String TDatabaseEngine::Host() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dbHost;
}

String TDatabaseEngine::Session() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dbConnection;
}

int32_t TDatabaseEngine::TransLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dbTransaction;
}

bool TDatabaseEngine::DBIsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !dbConnection.empty();
}

std::unique_ptr<TXML> TDatabaseEngine::NewCommand(const String& l_Command) const {
  auto doc = NewRequestDocument();
  doc->AddNode(u"COMMAND");
  doc->ActiveNode->SetText(u"command", l_Command);
  return doc;
}

void TDatabaseEngine::StampSession(TXML& l_Xml) const {
  if (auto command = l_Xml.GetNodeDirect(u"COMMAND")) command->SetText(u"dbconnection", Session());
}

int32_t TDatabaseEngine::Post(const String& l_Host, const char* l_Path, const std::string& l_Body,
                              std::unique_ptr<TXML>& l_Reply, std::string& l_Cause, bool& l_Sent,
                              bool l_Once) {
  l_Cause.clear();
  l_Sent = false;
  if (l_Host.empty()) return kTransmitFailed;
  const std::string host = StringToUtf8(l_Host);
  std::string reply;
  long status = 0;
  const TPerformed performed = Perform(host, host + l_Path, &l_Body, KeepBounded(reply), dbTimeLimitMs.load(),
                                       false, status, &l_Cause, l_Once);
  if (performed == TPerformed::kNotSent) return kTransmitFailed;
  l_Sent = true;
  if (performed == TPerformed::kFailed) return kTransmitFailed;
  // A reply past the bound fails the command; the host itself answered.
  if (performed == TPerformed::kRefused) return kTransmitNotXml;
  if (status != 200) {
    l_Cause = "HTTP " + std::to_string(status);
    return kTransmitNotXml;
  }
  // Parsed from the bytes: no wide copy of the reply is made, and the reply goes before the tree
  // is built.
  if (!reply.empty() && reply[0] != '<') reply = SafeBase64DecodeToUtf8(reply);
  std::unique_ptr<TXML> doc = TXML::CreateFromUtf8(reply, 0);
  std::string().swap(reply);
  if (!doc || !doc->RootNode) {
    if (DebugLogActive()) DebugLog(u"TransmitXml", u"XML-Error", 4);
    l_Cause = "Antwort ist kein XML-Dokument";
    return kTransmitNotXml;
  }
  l_Reply = std::move(doc);
  return kTransmitReply;
}

std::unique_ptr<TXML> TDatabaseEngine::LoginDocument() const {
  auto doc = NewCommand(u"opendatabase");
  doc->ActiveNode->SetText(u"username", dbUser);
  doc->ActiveNode->SetText(u"password", dbPassword);
  doc->ActiveNode->SetText(u"device", GetLocalComputerName());
  doc->ActiveNode->SetText(u"database", dbDatabase);
  doc->ActiveNode->SetText(u"filesreadonly", dbFilesReadOnly ? u"True" : u"False");
  doc->ActiveNode->SetText(u"clientfilepath", dbFilesPath);
  return doc;
}

namespace {

constexpr std::string_view kBatchOpen = "<TRANSACTION>";
constexpr std::string_view kBatchClose = "</TRANSACTION>";

// The command lines of a batch text; false when the text is no batch.
bool BatchLines(const std::string& l_Text, std::vector<std::string>& l_Lines) {
  if (l_Text.size() < kBatchOpen.size() + kBatchClose.size() || l_Text.rfind(kBatchOpen, 0) != 0 ||
      l_Text.compare(l_Text.size() - kBatchClose.size(), kBatchClose.size(), kBatchClose) != 0)
    return false;
  const std::string body =
      l_Text.substr(kBatchOpen.size(), l_Text.size() - kBatchOpen.size() - kBatchClose.size());
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find("\r\n", start);
    if (end == std::string::npos) end = body.size();
    if (end > start) l_Lines.push_back(body.substr(start, end - start));
    start = end + 2;
  }
  return true;
}

String SessionOf(const std::string& l_Text) {
  std::unique_ptr<TXML> doc = TXML::Create(Utf8ToString(l_Text), 0);
  auto command = doc ? doc->GetNodeDirect(u"COMMAND") : nullptr;
  return command ? command->GetText(u"dbconnection", String()) : String();
}

// The command text with its session replaced; unchanged when it holds no COMMAND.
std::string WithSession(const std::string& l_Text, const String& l_Session) {
  std::unique_ptr<TXML> doc = TXML::Create(Utf8ToString(l_Text), 0);
  auto command = doc ? doc->GetNodeDirect(u"COMMAND") : nullptr;
  if (!command) return l_Text;
  command->SetText(u"dbconnection", l_Session);
  return doc->AsBase64Bytes(true);
}

// True when the other server ran nothing of a batch it answered -1049: every line carried the one
// session it did not know (so each was refused before it ran), and it wrote no transaction.
bool BatchRanNothing(const std::vector<std::string>& l_Lines, const TXML& l_Reply) {
  if (l_Lines.empty()) return false;
  const String session = SessionOf(l_Lines.front());
  for (const std::string& line : l_Lines) {
    if (SessionOf(line) != session) return false;
  }
  auto result = l_Reply.GetNodeDirect(u"RESULT");
  const String written = result ? result->GetText(u"transactions", String()) : String();
  size_t start = 0;
  while (start <= written.size()) {
    size_t end = written.find(u' ', start);
    if (end == String::npos) end = written.size();
    if (written.compare(start, end - start, u"0") == 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool TDatabaseEngine::LogInAgain(const String& l_Used, String& l_Session) {
  std::lock_guard<std::mutex> login(loginMutex_);
  {
    // Another thread logged in again meanwhile: its session serves this command too.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dbConnection.empty() && dbConnection != l_Used) {
      l_Session = dbConnection;
      return true;
    }
  }
  std::unique_ptr<TXML> doc = LoginDocument();
  t_InLogin = true;
  const int32_t rc = Transmit(doc, false, String());
  t_InLogin = false;
  if (rc != kTransmitReply || !doc) return false;
  auto result = doc->GetNodeDirect(u"RESULT");
  if (!result || ResultValue(*doc) != 0) return false;
  l_Session = result->GetText(u"dbconnection", String());
  if (l_Session.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  dbConnection = l_Session;
  return true;
}

bool TDatabaseEngine::Relogin(const std::string& l_SentText, std::string& l_Patched) {
  std::unique_ptr<TXML> sent = TXML::Create(Utf8ToString(l_SentText), 0);
  auto command = sent ? sent->GetNodeDirect(u"COMMAND") : nullptr;
  std::vector<std::string> lines;
  const bool batch = !command && BatchLines(l_SentText, lines);
  String used = command ? command->GetText(u"dbconnection", String()) : String();
  if (batch && !lines.empty()) used = SessionOf(lines.front());
  String session;
  if (!LogInAgain(used, session)) return false;
  // Every line of a batch carries one session: each gets the new one.
  if (batch) {
    l_Patched = std::string(kBatchOpen);
    for (const std::string& line : lines) l_Patched += WithSession(line, session) + "\r\n";
    l_Patched += kBatchClose;
    return true;
  }
  if (!command) {
    l_Patched = l_SentText;
    return true;
  }
  command->SetText(u"dbconnection", session);
  l_Patched = sent->AsBase64Bytes(true);
  return true;
}

int32_t TDatabaseEngine::Transmit(std::unique_ptr<TXML>& l_Xml, bool l_Transaction,
                                  const String& l_XmlTransaction, bool* l_Left) {
  if (l_Left != nullptr) *l_Left = false;
  const char* path = "/nebix.function";
  std::string text;
  String line_session;
  bool once = true;  // a batch, or a command that changes data
  if (l_Xml) {
    // On COMMAND even when a further element (TABLES, OBJECT) is active: a field of that element
    // must not be mistaken for the certificate, nor the certificate for a field.
    if (auto command = l_Xml->GetNodeDirect(u"COMMAND")) {
      command->SetText(u"certificate", dbCertID);
    } else if (l_Xml->ActiveNode) {
      l_Xml->ActiveNode->SetText(u"certificate", dbCertID);
    }
    if (auto command = l_Xml->GetNodeDirect(u"COMMAND")) {
      line_session = command->GetText(u"dbconnection", String());
      once = !MaySendTwice(command->GetText(u"command", String()));
    }
    text = l_Xml->AsBase64Bytes(true);
    l_Xml.reset();
  } else {
    text = StringToUtf8(l_XmlTransaction);
    path = "/nebix.transaction";
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (l_Transaction && dbTransaction > 0) {
      dbTransactionList.push_back(Utf8ToString(text));
      dbTransactionSessions.push_back(line_session);
      return kTransmitQueued;
    }
  }
  TTransmitHook begin, end;
  {
    std::lock_guard<std::mutex> lock(g_HookMutex);
    begin = g_BeginHook;
    end = g_EndHook;
  }
  CallHook(begin);

  int32_t result = kTransmitNoHost;
  bool relogged = t_InLogin;  // a login never logs in again
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < kMaxTransmitRounds; ++round) {
    // The program's end stops the failover too: no further host is tried.
    if (TransfersEnding()) break;
    if (round > 0) {
      if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kTransmitBudgetMs)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kRoundPauseMs));
    }
    String host, left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      left = dbHost;
      if (!SelectHost(dbHost, dbHostType, dbCertServerIntranet, dbCertServerInternet)) {
        // Within the retry pause of every host: nothing sent, so no write counts as done. A
        // failure of this call's own keeps its result.
        if (result != kTransmitFailed) result = kTransmitNoHost;
        break;
      }
      host = dbHost;
    }
    if (!left.empty() && UpperCase(left) != UpperCase(host))
      platform::OperatorMessage(LineHead(left, dbFileName) + " fällt aus, weiter über " + UrlForLog(host));
    std::unique_ptr<TXML> reply;
    const std::string body = "$xml=" + PercentEncode(text);
    std::string cause;
    bool sent = false;
    const int32_t rc = Post(host, path, body, reply, cause, sent, once);
    if (sent && l_Left != nullptr) *l_Left = true;
    if (rc == kTransmitNotXml) {
      // The host answered, though not as a server of this kind: no outage, so no pause.
      MarkHostReachable(host);
      if (!cause.empty()) NoteHostFault(host, dbFileName, cause);
      result = kTransmitNotXml;
      break;
    }
    if (rc == kTransmitFailed) {
      NoteHostFailure(host, dbFileName, cause.empty() ? std::string("keine Antwort") : cause);
      MarkHostFailed(host);
      result = kTransmitFailed;
      // A request that left may have been carried out there: sent again, to this host or to
      // another address of the same server, a write could be made twice. Only one that never left
      // goes to the next host, and only to one outside its pause: a host that failed is passed
      // over by every database of this server until its pause is over.
      if (sent || AskTransmitRetry()) break;
      continue;
    }
    NoteHostAnswered(host, dbFileName);
    // A batch is sent again under a new session only when none of it ran: else a part that ran
    // would run twice.
    std::vector<std::string> lines;
    if (ResultValue(*reply) != kErrNoConnection || relogged ||
        (BatchLines(text, lines) && !BatchRanNothing(lines, *reply))) {
      l_Xml = std::move(reply);
      result = kTransmitReply;
      break;
    }
    // The server no longer knows the session: one fresh login, then the command once more.
    relogged = true;
    std::string patched;
    if (!Relogin(text, patched)) {
      if (DebugLogActive()) DebugLog(u"xml", u"invalid connection", 4);
      l_Xml = std::move(reply);
      result = kTransmitReply;
      break;
    }
    text = std::move(patched);
    --round;  // the resend is no failover round
  }
  CallHook(end);
  return result;
}

bool TDatabaseEngine::TransBegin() {
  try {
    bool outermost = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outermost = dbTransaction == 0;
      if (outermost) {
        dbTransactionList.clear();
        dbTransactionSessions.clear();
      }
      ++dbTransaction;
    }
    // Inner levels are only counted: the batch carries one "begintransaction" for its one
    // "endtransaction", so the other server's transaction closes with it.
    if (!outermost) return true;
    std::unique_ptr<TXML> doc = NewCommand(u"begintransaction");
    StampSession(*doc);
    Transmit(doc, true, String());
    return true;
  } catch (...) {
    return false;
  }
}

bool TDatabaseEngine::TransEnd(bool l_Update) {
  bool posts = false;  // the level comes back to 0 with l_Update: the queue goes as a batch
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posts = l_Update && dbTransaction <= 1;
  }
  const TTransactionOutcome outcome = TransFinish(l_Update);
  return !posts || outcome == TTransactionOutcome::kWritten;
}

TTransactionOutcome TDatabaseEngine::TransFinish(bool l_Update) {
  bool closing = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing = dbTransaction == 1;
  }
  if (closing) {
    try {
      std::unique_ptr<TXML> doc = NewCommand(u"endtransaction");
      StampSession(*doc);
      Transmit(doc, true, String());
    } catch (...) {
    }
  }
  TStringList lines, sessions;
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dbTransaction > 0) --dbTransaction;
    if (dbTransaction == 0) {
      if (l_Update) {
        lines.swap(dbTransactionList);
        sessions.swap(dbTransactionSessions);
        post = true;
      }
      // Levels left open keep the queue for the outermost end.
      dbTransactionList.clear();
      dbTransactionSessions.clear();
    }
  }
  if (!post) return TTransactionOutcome::kNotWritten;
  bool left = false;
  try {
    // Every line carries the session current now (a read may have logged in again since a line
    // was queued): the other server runs the batch as one transaction of one connection, or
    // refuses all of it. Without a session, log in first.
    String session = Session();
    if (session.empty() && !LogInAgain(String(), session)) return TTransactionOutcome::kNotWritten;
    String batch = u"<TRANSACTION>";
    for (size_t i = 0; i < lines.size(); ++i) {
      batch += i < sessions.size() && sessions[i] == session
                   ? lines[i]
                   : Utf8ToString(WithSession(StringToUtf8(lines[i]), session));
      batch += u"\r\n";
    }
    batch += u"</TRANSACTION>";
    std::unique_ptr<TXML> reply;
    if (Transmit(reply, true, batch, &left) != kTransmitReply || !reply) {
      // A batch that left may have run there whole.
      return left ? TTransactionOutcome::kUnknown : TTransactionOutcome::kNotWritten;
    }
    const int64_t value = ResultValue(*reply);
    if (value != 0 && DebugLogActive()) DebugLog(u"ERROR", u"TransEnd: " + IntToStrSafe(value), 4);
    // The other server says what its end of the transaction came to (its own database may be
    // chained again, or have no transactions); one that does not, by its value.
    auto result = reply->GetNodeDirect(u"RESULT");
    const String said = result ? result->GetText(u"transactions", String()) : String();
    if (const std::optional<TTransactionOutcome> outcome = TransactionOutcomeOfCode(said)) return *outcome;
    return value == 0 ? TTransactionOutcome::kWritten : TTransactionOutcome::kNotWritten;
  } catch (...) {
    return left ? TTransactionOutcome::kUnknown : TTransactionOutcome::kNotWritten;
  }
}

// ---------------------------------------------------------------------------------------------

String TDatabaseEngine::CommandUrl(std::unique_ptr<TXML> l_Xml) const {
  if (l_Xml) {
    if (auto command = l_Xml->GetNodeDirect(u"COMMAND")) command->SetText(u"certificate", dbCertID);
  }
  const std::string text = l_Xml ? l_Xml->AsBase64Bytes(true) : std::string();
  return Host() + u"/nebix.function?$xml=" + Utf8ToString(PercentEncode(text));
}

bool TDatabaseEngine::Revive() {
  std::unique_ptr<TXML> doc = NewCommand(u"objectexists");
  doc->ActiveNode->SetText(u"id", String());
  StampSession(*doc);
  return Transmit(doc, false, String()) == kTransmitReply && doc && ResultValue(*doc) != kErrNoConnection;
}

bool TDatabaseEngine::FetchCommand(std::unique_ptr<TXML> l_Xml, const TReplyChunk& l_Chunk) {
  const String host = Host();
  if (host.empty()) return false;
  const std::string url = StringToUtf8(CommandUrl(std::move(l_Xml)));
  long status = 0;
  return Perform(StringToUtf8(host), url, nullptr, l_Chunk, dbTimeLimitMs.load(), true, status) ==
             TPerformed::kReply &&
         status == 200;
}

}  // namespace nebix::cloud

// The page server's own hook, the first of every request: the administrator's login, logout and
// password change as "function" requests, and every HTML page built from its template with the
// content placeholders, the login chapters and the session's request token. Password tries are
// limited per address and, once failures pile up, across addresses, except for tries from where the
// administrator logged in before. Depends on server/pages/pager.h, foundation/lib_string.h,
// platform/ (files, random bytes, clock, local addresses, operator log) and libcrypto (constant-time
// compare).
#include <httplib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "server/pages/pager.h"

namespace nebix {

namespace {

constexpr char16_t kSessionLogin[] = u"serverlogin";
// Set at every successful login and kept through logout and failed tries: the session of an earlier
// login, whose tries the limit across addresses leaves alone.
constexpr char16_t kSessionLoginBefore[] = u"serverloginbefore";
// Passes over a page until nothing changes; a page never needs more than a few.
constexpr int kMaxPagePasses = 64;

// Addresses remembered at most; the quietest go first, but never one that must still wait (the
// limit across addresses keeps those few). Entries older than a day are dropped.
constexpr size_t kLimiterCapacity = 10000;
constexpr int64_t kLimiterForgetMs = 24LL * 3600 * 1000;

void AnswerTag(THttpPagerEvent& l_Event, const String& l_Tag) {
  l_Event.Html = XmlTag(u"result", l_Tag);
  l_Event.HtmlType = u"text/plain";
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string AddressOf(THttpPagerEvent& l_Event) {
  return l_Event.ARequestInfo ? l_Event.ARequestInfo->remote_addr : std::string();
}

String NewToken() {
  uint8_t bytes[16] = {};
  if (!platform::Env::Default()->RandomBytes(bytes, sizeof bytes)) return String();
  return Utf8ToString(platform::HexText(bytes, sizeof bytes));
}

int64_t WallMs() { return platform::Env::Default()->WallClockNanos() / 1000000; }

// The server's own machine: the loopback addresses a browser on it reaches the server by and the
// addresses of its interfaces.
bool IsOwnMachine(const std::string& l_Address) {
  return platform::IsOwnMachineAddress(l_Address, platform::Env::Default()->LocalAddresses());
}

// A try the limit across addresses leaves alone: from the server's own machine, from an address
// that logged in before, or with the session of an earlier login. An address that merely has not
// failed yet is none of these, or a flood would move on to ever new addresses.
bool Vouched(THtmlPager& l_Pager, THttpPagerEvent& l_Event, const std::string& l_Address) {
  return IsOwnMachine(l_Address) || l_Pager.LoginLimiter().IsKnownAddress(l_Address) ||
         l_Event.GetText(kSessionLoginBefore, String()) == u"1";
}

// Runs a password check unless the address must still wait; the answer for a refused wait is
// "[WAIT]". l_Check answers whether the password was right.
template <class TCheck>
String LimitedTry(THtmlPager& l_Pager, THttpPagerEvent& l_Event, const char* l_What, TCheck l_Check,
                  const String& l_Right, const String& l_Wrong) {
  const std::string address = AddressOf(l_Event);
  bool global = false;
  if (const int64_t wait =
          l_Pager.LoginLimiter().WaitSeconds(address, Vouched(l_Pager, l_Event, address), &global);
      wait > 0) {
    // Tries held back by the limit across addresses are not logged one by one; its start is.
    if (!global)
      platform::OperatorMessage(std::string(l_What) + " von " + address + " abgewiesen: noch " +
                                std::to_string(wait) + " s Wartezeit nach Fehlversuchen.");
    return u"[WAIT]";
  }
  if (l_Check()) {
    l_Pager.LoginLimiter().Succeeded(address);
    return l_Right;
  }
  if (const int64_t wait = l_Pager.LoginLimiter().Failed(address); wait > 0) {
    platform::OperatorMessage(std::string(l_What) + ": wiederholte Fehlversuche von " + address +
                              "; der nächste Versuch wird erst nach " + std::to_string(wait) + " s geprüft.");
  }
  return l_Wrong;
}

}  // namespace

// ---- failed tries per address ----

bool THtmlPager::TLoginLimiter::GlobalLimitHolds(int64_t l_NowMs) {
  while (!recent_failures_.empty() && l_NowMs - recent_failures_.front() > kLoginGlobalWindowMs)
    recent_failures_.pop_front();
  const bool holds = recent_failures_.size() >= static_cast<size_t>(kLoginGlobalFreeFailures);
  if (holds && !global_engaged_) {
    platform::OperatorMessage("Anmeldung: " + std::to_string(kLoginGlobalFreeFailures) +
                              " Fehlversuche innerhalb von " + std::to_string(kLoginGlobalWindowMs / 1000) +
                              " s von allen Adressen; bis auf Weiteres wird höchstens ein Versuch je " +
                              "Sekunde geprüft.");
  }
  global_engaged_ = holds;
  return holds;
}

int64_t THtmlPager::TLoginLimiter::WaitSeconds(const std::string& l_Address, bool l_Vouched, bool* l_Global) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = NowMs();
  if (l_Global) *l_Global = false;
  auto it = entries_.find(l_Address);
  if (it != entries_.end() && it->second.wait_until_ms > now)
    return (it->second.wait_until_ms - now + 999) / 1000;
  if (!l_Vouched && GlobalLimitHolds(now)) {
    if (now < next_global_try_ms_) {
      if (l_Global) *l_Global = true;
      return (next_global_try_ms_ - now + 999) / 1000;
    }
    next_global_try_ms_ = now + kLoginGlobalIntervalMs;
  }
  return 0;
}

int64_t THtmlPager::TLoginLimiter::Failed(const std::string& l_Address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = NowMs();
  recent_failures_.push_back(now);
  if (recent_failures_.size() > static_cast<size_t>(kLoginGlobalFreeFailures)) recent_failures_.pop_front();
  GlobalLimitHolds(now);
  if (entries_.size() >= kLimiterCapacity && !entries_.count(l_Address)) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now - it->second.last_ms > kLimiterForgetMs ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= kLimiterCapacity) {
      // The quietest of those that need not wait; an address that must wait stays until its wait
      // ends, whatever else arrives.
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.wait_until_ms <= now &&
            (oldest == entries_.end() || it->second.last_ms < oldest->second.last_ms))
          oldest = it;
      }
      if (oldest != entries_.end()) entries_.erase(oldest);
    }
  }
  Entry& e = entries_[l_Address];
  if (now - e.last_ms > kLimiterForgetMs) e = Entry();
  ++e.failures;
  e.last_ms = now;
  if (e.failures < kLoginFreeFailures) return 0;
  const int shift = std::min(e.failures - kLoginFreeFailures, 20);
  const int64_t wait = std::min<int64_t>(int64_t(1) << shift, kLoginLongestWaitSeconds);
  e.wait_until_ms = now + wait * 1000;
  return wait;
}

void THtmlPager::TLoginLimiter::Succeeded(const std::string& l_Address) {
  // The file is written outside mutex_, so a slow disk holds up no other try; file_mutex_ keeps
  // the latest list the one written last.
  std::lock_guard<std::mutex> file_lock(file_mutex_);
  std::string path, bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(l_Address);
    const int64_t now = WallMs();
    known_[l_Address] = now;
    TrimKnownAddresses(now);
    path = known_file_;
    for (const auto& [address, ms] : known_) bytes += address + " " + std::to_string(ms) + "\n";
  }
  if (!path.empty() && !platform::ReplaceFileContents(platform::Env::Default(), path, bytes, 0600))
    platform::OperatorMessage("Anmeldung: die Adressen erfolgreicher Anmeldungen können nicht in " + path +
                              " gespeichert werden.");
}

// ---- addresses of successful logins ----

void THtmlPager::TLoginLimiter::TrimKnownAddresses(int64_t l_WallMs) {
  const int64_t oldest = l_WallMs - kLoginKnownAddressDays * 24 * 3600 * 1000;
  std::erase_if(known_, [&](const auto& entry) { return entry.second < oldest; });
  while (known_.size() > kLoginKnownAddressCapacity) {
    known_.erase(std::min_element(known_.begin(), known_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

void THtmlPager::TLoginLimiter::SetKnownAddressFile(const std::string& l_Path) {
  // Lines "address milliseconds-since-1970"; anything else is skipped.
  std::string bytes;
  if (auto file = platform::Env::Default()->OpenFile(l_Path, platform::OpenOptions{false})) {
    uint64_t size = 0;
    size_t got = 0;
    // Never more than the capacity's worth of lines is written; a larger file is not ours.
    if (file->GetSize(&size) && size <= kLoginKnownAddressCapacity * 128) {
      bytes.resize(static_cast<size_t>(size));
      if (!file->ReadAt(0, bytes.data(), bytes.size(), &got) || got != size) bytes.clear();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  known_file_ = l_Path;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(start, end - start);
    start = end + 1;
    const size_t blank = line.find(' ');
    if (blank == 0 || blank == std::string::npos) continue;
    int64_t ms = 0;
    const char* first = line.data() + blank + 1;
    const char* last = line.data() + line.size();
    if (std::from_chars(first, last, ms).ptr != last) continue;
    int64_t& kept = known_[line.substr(0, blank)];
    kept = std::max(kept, ms);
  }
  TrimKnownAddresses(WallMs());
}

bool THtmlPager::TLoginLimiter::IsKnownAddress(const std::string& l_Address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = known_.find(l_Address);
  return it != known_.end() && it->second >= WallMs() - kLoginKnownAddressDays * 24 * 3600 * 1000;
}

// ---- the request token ----

bool THttpPagerEvent::CheckCsrfToken() {
  if (RequestMethod() != u"POST" || SessionID().empty()) return false;
  const std::string expected = StringToUtf8(GetText(kSessionCsrfToken, String()));
  if (expected.empty()) return false;
  std::string sent = ARequestInfo ? ARequestInfo->get_header_value("X-CSRF-Token") : std::string();
  if (sent.empty()) sent = StringToUtf8(GetParam(u"whtoken", String(), false));
  return sent.size() == expected.size() && CRYPTO_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

int THtmlPager::HttpHookFunction(THttpPagerEvent& l_Event) {
  const String& type = l_Event.ContentType();
  using namespace std::string_view_literals;
  if (type == u"function"sv) {
    const String& id = l_Event.FunctionID();
    if (id == u"serverlogin") {
      const String answer = LimitedTry(
          *this, l_Event, "Anmeldung",
          [&] { return CheckServerPassword(l_Event.GetParam(u"whpassword", String(), false)); },
          u"[SUCCESSFUL]", u"[INVALID_PASSWORD]");
      if (answer == u"[SUCCESSFUL]") {
        // A new session id at every login, so an id known before cannot ride on it.
        l_Event.RenewSession();
        l_Event.SetText(kSessionLogin, u"1");
        l_Event.SetText(kSessionLoginBefore, u"1");
        l_Event.SetText(kSessionCsrfToken, NewToken());
      } else {
        l_Event.SetText(kSessionLogin, String());
        l_Event.SetText(kSessionCsrfToken, String());
      }
      AnswerTag(l_Event, answer);
    } else if (id == u"serverlogout") {
      l_Event.SetText(kSessionLogin, String());
      l_Event.SetText(kSessionCsrfToken, String());
      AnswerTag(l_Event, u"[SUCCESSFUL]");
    } else if (id == u"serverpasswordchange") {
      // It needs the old password only, so it is limited like the login.
      const String answer = LimitedTry(
          *this, l_Event, "Passwortänderung",
          [&] {
            return SetServerPassword(l_Event.GetParam(u"whpasswordold", String(), false),
                                     l_Event.GetParam(u"whpasswordnew", String(), false));
          },
          u"[SUCCESSFUL]", u"[ERROR]");
      AnswerTag(l_Event, answer);
    }
  } else if (type == u"html") {
    l_Event.HtmlType = u"text/html";
    const String page = l_Event.ContentID(String());
    if (!l_Event.HasContentFile(page)) l_Event.SetReplyStatus(404);  // the body still names it
    l_Event.Html = l_Event.GetContentFile(page);
    String before;
    int passes = 0;
    do {
      before = l_Event.Html;
      l_Event.PrepaereContent();
      l_Event.PrepaereLogin();
    } while (l_Event.Html != before && ++passes < kMaxPagePasses);
    l_Event.Html = StrReplaceAll(l_Event.Html, u"[CsrfToken]",
                                 HtmlEscape(l_Event.GetText(kSessionCsrfToken, String())), false);
  }
  return 0;
}

}  // namespace nebix

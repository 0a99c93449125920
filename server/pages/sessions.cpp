// The page server's session list: sessions with random 128-bit ids, a sliding time-out, and a cap
// with eviction so that clients that never return the cookie cannot grow the list. Depends on
// server/pages/pager.h, foundation/lib_string.h (case) and platform/env.h (clock, random bytes).
#include <algorithm>

#include "foundation/lib_string.h"
#include "platform/env.h"
#include "server/pages/pager.h"

namespace nebix {

namespace {

// The text before the first "=" of a session line, upper-cased for comparing.
String LineName(const String& l_Line) {
  // The name ends at the first "=", and a line without one is all name, so "user=bob" gives "USER"
  // and "flag" gives "FLAG".
  const size_t eq = l_Line.find(u'=');
  return UpperCase(eq == String::npos ? l_Line : l_Line.substr(0, eq));
}

// 16 random bytes as 32 upper-case hex digits; "" when the random source fails.
String NewSessionID() {
  // CreateSession treats the empty result as a failure and creates no session.
  return Utf8ToString(platform::RandomHex(platform::Env::Default(), 16, true));
}

int64_t NowMillis() { return platform::Env::Default()->SteadyMillis(); }

}  // namespace

// ---- TMySession ----

TMySession::TMySession(String l_SessionID, String l_RemoteIP)
    : SessionID(std::move(l_SessionID)), RemoteIP(std::move(l_RemoteIP)) {}

// Names are compared in upper case and the first matching line wins; a stored line without "="
// still matches and yields an empty value with true.
bool TMySession::GetValue(const String& l_Name, String* l_Value) const {
  const String name = UpperCase(l_Name);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const String& line : content_) {
    if (LineName(line) != name) continue;
    const size_t eq = line.find(u'=');
    *l_Value = eq == String::npos ? String() : line.substr(eq + 1);
    return true;
  }
  return false;
}

// An empty value deletes the first matching line, otherwise that line is rewritten with the
// caller's spelling of the name, or a new line is appended, so "User" and "USER" address one
// entry.
void TMySession::SetValue(const String& l_Name, const String& l_Value) {
  const String name = UpperCase(l_Name);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(content_.begin(), content_.end(),
                         [&](const String& line) { return LineName(line) == name; });
  if (l_Value.empty()) {
    if (it != content_.end()) content_.erase(it);
  } else if (it != content_.end()) {
    *it = l_Name + u"=" + l_Value;
  } else {
    content_.push_back(l_Name + u"=" + l_Value);
  }
}

// Returns a copy taken under the lock, so the caller can read the lines without holding mutex_.
TStringList TMySession::Content() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return content_;
}

void TMySession::SetContent(TStringList l_Lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  content_ = std::move(l_Lines);
}

// ---- TMySessionList ----

TMySessionList::TMySessionList(size_t l_Capacity) : capacity_(std::max<size_t>(l_Capacity, 1)) {}

// The floor of 1 ms keeps sessions alive for at least a moment: with 0, now - last_used >= 0 would
// expire every session at once.
void TMySessionList::SetTimeout(int64_t l_Milliseconds) {
  timeout_ms_ = std::max<int64_t>(l_Milliseconds, 1);
}

int64_t TMySessionList::Timeout() const { return timeout_ms_; }

// The caller must hold mutex_; the stored list iterator removes the id from whichever order holds
// it without scanning.
void TMySessionList::Drop(const String& l_SessionID) {
  auto it = sessions_.find(l_SessionID);
  if (it == sessions_.end()) return;
  (it->second.entry.returned ? returned_ : fresh_).erase(it->second.where);
  sessions_.erase(it);
}

// Caller holds mutex_; ids whose map entry is already gone are popped as well. With a 1000 ms
// time-out, an entry last used at 5000 is purged at 6000.
void TMySessionList::PurgeExpired(int64_t l_Now) {
  // Both orders are by last use, so the expired ones are at their fronts.
  for (Order* order : {&fresh_, &returned_}) {
    while (!order->empty()) {
      auto it = sessions_.find(order->front());
      if (it != sessions_.end() && l_Now - it->second.entry.last_used < timeout_ms_) break;
      if (it != sessions_.end()) sessions_.erase(it);
      order->pop_front();
    }
  }
}

// Caller holds mutex_; eviction takes the oldest fresh session first and only then the oldest
// returned one, so with capacity 2, fresh A and returned B, inserting C evicts A.
std::shared_ptr<TMySession> TMySessionList::Insert(std::shared_ptr<TMySession> l_Session, int64_t l_Now) {
  PurgeExpired(l_Now);
  while (sessions_.size() >= capacity_) {
    Order& victims = fresh_.empty() ? returned_ : fresh_;
    if (victims.empty()) break;
    sessions_.erase(victims.front());
    victims.pop_front();
  }
  fresh_.push_back(l_Session->SessionID);
  // operator[] creates the slot, and where is set to the id just pushed at the back of fresh_.
  Slot& slot = sessions_[l_Session->SessionID];
  slot.entry.session = l_Session;
  slot.entry.last_used = l_Now;
  slot.entry.returned = false;
  slot.where = std::prev(fresh_.end());
  return l_Session;
}

// The clock is read before taking the lock; a hit moves the session to the back of returned_ and
// resets last_used, which makes the time-out slide.
std::shared_ptr<TMySession> TMySessionList::Find(const String& l_SessionID) {
  if (l_SessionID.empty()) return nullptr;
  const int64_t now = NowMillis();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(l_SessionID);
  if (it == sessions_.end()) return nullptr;
  Slot& slot = it->second;
  // An expired session is dropped here even if no purge has run since it expired.
  if (now - slot.entry.last_used >= timeout_ms_) {
    Drop(l_SessionID);
    return nullptr;
  }
  // Used again: to the back of the returned order.
  (slot.entry.returned ? returned_ : fresh_).erase(slot.where);
  returned_.push_back(l_SessionID);
  slot.where = std::prev(returned_.end());
  slot.entry.returned = true;
  slot.entry.last_used = now;
  return slot.entry.session;
}

// Ids are drawn until one is unused; a failing random source returns nullptr.
std::shared_ptr<TMySession> TMySessionList::CreateSession(const String& l_RemoteIP) {
  const int64_t now = NowMillis();
  std::lock_guard<std::mutex> lock(mutex_);
  String id;
  do {
    id = NewSessionID();
    if (id.empty()) return nullptr;
  } while (sessions_.count(id) != 0);
  return Insert(std::make_shared<TMySession>(id, l_RemoteIP), now);
}

// The copy and the removal of the old id each lock separately; if creation fails the old session
// stays in the list.
std::shared_ptr<TMySession> TMySessionList::Renew(const std::shared_ptr<TMySession>& l_Old,
                                                  const String& l_RemoteIP) {
  std::shared_ptr<TMySession> fresh = CreateSession(l_RemoteIP);
  if (!fresh) return nullptr;
  if (l_Old) {
    fresh->SetContent(l_Old->Content());
    Remove(l_Old->SessionID);
  }
  return fresh;
}

void TMySessionList::Remove(const String& l_SessionID) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drop(l_SessionID);
}

// Purging first keeps expired sessions out of the count.
size_t TMySessionList::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  PurgeExpired(NowMillis());
  return sessions_.size();
}

}  // namespace nebix

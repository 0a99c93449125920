// The page event's plumbing: parameters, session values and the session cookie, the request's
// classification (content type and id), the site and root folders, static files confined to the
// site folder, and writing a reply directly. Depends on server/pages/pager.h, foundation/ (strings, paths)
// and cpp-httplib.
#include <fcntl.h>
#include <httplib.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "server/pages/http_request_head.h"
#include "server/pages/pager.h"

namespace nebix {

namespace {

// A site name is a bare folder name.
bool IsBareName(const String& l_Name) {
  // A bare name is non-empty, is not "." or "..", and holds no "/", "\", ":" or NUL. For example,
  // "demo" passes, while "a/b" and ".." fail.
  return !l_Name.empty() && l_Name != u"." && l_Name != u".." &&
         l_Name.find_first_of(u"/\\:") == String::npos && l_Name.find(u'\0') == String::npos;
}

// True when some "/"-separated segment of the path is "..".
bool ClimbsUp(const String& l_Path) {
  // The loop runs while start <= size, so the empty segment after a trailing "/" is visited too.
  // After the last segment, start passes the size and the loop ends. For example, "a/../b" gives
  // the segments "a", "..", "b" and returns true, while "a/..x" returns false.
  size_t start = 0;
  while (start <= l_Path.size()) {
    size_t end = l_Path.find(u'/', start);
    if (end == String::npos) end = l_Path.size();
    if (l_Path.compare(start, end - start, u"..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// The canonical absolute form of an existing path; "" when it cannot be resolved.
std::string RealPath(const std::string& l_Path) {
  // realpath follows links and fails for a path that does not exist, so a missing file comes back
  // as "".
  char buffer[PATH_MAX];
  return realpath(l_Path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// The session id named by the request's cookie header of that name; "" when there is none of our
// form.
String CookieSessionID(const httplib::Request& l_Request, const std::string& l_CookieName) {
  // The "=" is part of the prefix, so a longer cookie name that begins with this one does not
  // match.
  const std::string name = l_CookieName + "=";
  // Walks every Cookie header by index until HeaderValue gives nullptr.
  for (size_t n = 0; const std::string* cookie = HeaderValue(l_Request, "Cookie", n); ++n) {
    const std::string& header = *cookie;
    size_t start = 0;
    while (start < header.size()) {
      size_t end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      // Blanks after a ";" are skipped, and first < end keeps the match inside this piece.
      size_t first = header.find_first_not_of(' ', start);
      if (first != std::string::npos && first < end && header.compare(first, name.size(), name) == 0) {
        const std::string value = header.substr(first + name.size(), end - first - name.size());
        // Only values of exactly 32 upper-case hex digits are taken. Any other value is passed
        // over, and the search goes on, so a malformed pair does not hide a later valid one.
        if (value.size() == 32 && value.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
          return Utf8ToString(value);
        }
      }
      start = end + 1;
    }
  }
  return String();
}

// httplib keeps headers in a multimap and set_header adds to it, so the erase first leaves exactly
// one header of that name.
void ReplaceHeader(httplib::Response& l_Response, const std::string& l_Name, const std::string& l_Value) {
  l_Response.headers.erase(l_Name);
  l_Response.set_header(l_Name, l_Value);
}

}  // namespace

THttpPagerEvent::THttpPagerEvent() = default;

THttpPagerEvent::THttpPagerEvent(THtmlPager* l_Pager, const httplib::Request* l_Request,
                                 httplib::Response* l_Response)
    : HttpServer(l_Pager), ARequestInfo(l_Request), AResponseInfo(l_Response) {}

bool THttpPagerEvent::HasFormBody() const {
  // form_body_ caches the answer: -1 means not asked yet. A form body needs a request, a non-empty
  // body and a form content type.
  if (form_body_ < 0)
    form_body_ = ARequestInfo && !ARequestInfo->body.empty() && HasFormContentType(*ARequestInfo) ? 1 : 0;
  return form_body_ == 1;
}

const THttpParams& THttpPagerEvent::Params() const {
  // Parsed at most once. Without a request the list stays empty.
  if (params_parsed_ || !ARequestInfo) return params_;
  params_parsed_ = true;
  // Form fields of a form-encoded body first, then the query's, as they arrived.
  if (HasFormBody()) params_ = pager::ParseParams(ARequestInfo->body);
  // The query runs from the first "?" up to a "#". For example, "/a.html?x=1&y=2#top" gives
  // "x=1&y=2", and its parameters are appended after any form fields.
  const size_t query = ARequestInfo->target.find('?');
  if (query != std::string::npos) {
    std::string_view rest(ARequestInfo->target);
    rest = rest.substr(query + 1);
    rest = rest.substr(0, rest.find('#'));
    THttpParams more = pager::ParseParams(rest);
    params_.insert(params_.end(), more.begin(), more.end());
  }
  return params_;
}

THttpPagerEvent::~THttpPagerEvent() = default;

void THttpPagerEvent::SetSite(const String& l_Site) { _site = l_Site; }

void THttpPagerEvent::SetRootPath(const String& l_RootPath) { _rootpath = l_RootPath; }

String THttpPagerEvent::GetUrl() const {
  if (!ARequestInfo) return String();
  const std::string& target = ARequestInfo->target;
  // No decoding is done. For example, "/docs/a%20b.pdf?x=1" gives "/docs/a%20b.pdf".
  return Utf8ToString(target.substr(0, target.find_first_of("?#")));
}

String THttpPagerEvent::RequestMethod() const {
  return ARequestInfo ? Utf8ToString(ARequestInfo->method) : String();
}

const std::string& THttpPagerEvent::RequestBody() const {
  // The static empty string keeps the returned reference valid when there is no request.
  static const std::string empty;
  return ARequestInfo ? ARequestInfo->body : empty;
}

String THttpPagerEvent::ParamsText() const {
  String text;
  // For example, the parameters a=1 and b give "a=1\r\nb\r\n".
  for (const THttpParam& p : Params()) text += p.Line + u"\r\n";
  return text;
}

// ---- sessions ----

std::shared_ptr<TMySession> THttpPagerEvent::LookUpSession() {
  // The lookup runs once per event, and a null result is cached too. Afterwards only SetText and
  // RenewSession replace session_.
  if (!session_checked_) {
    session_checked_ = true;
    // Without a cookie (a cloud client's request) there is nothing to look up.
    if (HttpServer && ARequestInfo && HeaderValue(*ARequestInfo, "Cookie") != nullptr)
      session_ = HttpServer->Sessions().Find(
          CookieSessionID(*ARequestInfo, SessionCookieName(HttpServer->BoundPort())));
  }
  return session_;
}

String THttpPagerEvent::RemoteIP() {
  // With a session, the address it was started from wins over the request's address.
  if (auto session = LookUpSession()) return session->RemoteIP;
  return ARequestInfo ? Utf8ToString(ARequestInfo->remote_addr) : String();
}

String THttpPagerEvent::SessionID() {
  auto session = LookUpSession();
  return session ? session->SessionID : String();
}

String THttpPagerEvent::GetText(const String& l_FieldName, const String& l_Default) {
  String value;
  auto session = LookUpSession();
  // l_Default is returned both when there is no session and when the name is absent.
  return session && session->GetValue(l_FieldName, &value) ? value : l_Default;
}

int32_t THttpPagerEvent::GetInt(const String& l_FieldName, int32_t l_Default) {
  String value;
  auto session = LookUpSession();
  return session && session->GetValue(l_FieldName, &value) ? StrToIntSafe(value) : l_Default;
}

double THttpPagerEvent::GetFloat(const String& l_FieldName, double l_Default) {
  String value;
  auto session = LookUpSession();
  return session && session->GetValue(l_FieldName, &value) ? StrToFloatDot(value, 0) : l_Default;
}

bool THttpPagerEvent::GetBool(const String& l_FieldName, bool l_Default) {
  String value;
  auto session = LookUpSession();
  return session && session->GetValue(l_FieldName, &value) ? StrIsTrue(UpperCase(value)) : l_Default;
}

void THttpPagerEvent::SetText(const String& l_FieldName, const String& l_Value) {
  auto session = LookUpSession();
  if (!session) {
    // With no session, an empty value has nothing to remove, so the method returns without making
    // a session.
    if (l_Value.empty() || !HttpServer) return;  // nothing to remove, nowhere to keep it
    // The new session is started from the request's address. session_changed_ makes FinishSession
    // send its cookie.
    session_ = HttpServer->Sessions().CreateSession(ARequestInfo ? Utf8ToString(ARequestInfo->remote_addr)
                                                                 : String());
    if (!session_) return;
    session_changed_ = true;
    session = session_;
  }
  session->SetValue(l_FieldName, l_Value);
}

void THttpPagerEvent::SetInt(const String& l_FieldName, int32_t l_Value) {
  SetText(l_FieldName, IntToStrSafe(l_Value));
}

void THttpPagerEvent::SetFloat(const String& l_FieldName, double l_Value) {
  SetText(l_FieldName, FloatToStrDot(l_Value));
}

void THttpPagerEvent::SetBool(const String& l_FieldName, bool l_Value) {
  SetText(l_FieldName, BoolToJN(l_Value));
}

bool THttpPagerEvent::RenewSession() {
  if (!HttpServer) return false;
  // LookUpSession may give nullptr here; Renew then stands for making a fresh session.
  auto renewed = HttpServer->Sessions().Renew(
      LookUpSession(), ARequestInfo ? Utf8ToString(ARequestInfo->remote_addr) : String());
  if (!renewed) return false;
  session_ = renewed;
  session_changed_ = true;
  return true;
}

void THttpPagerEvent::FinishSession() {
  // The cookie is sent only after a create or renew. Clearing the flag makes a second call add no
  // second Set-Cookie. Port 0 gives the cookie name without a port.
  if (!session_changed_ || !session_ || !AResponseInfo) return;
  AResponseInfo->set_header("Set-Cookie", SessionCookieName(HttpServer ? HttpServer->BoundPort() : 0) + "=" +
                                              StringToUtf8(session_->SessionID) +
                                              "; Path=/; HttpOnly; SameSite=Strict");
  session_changed_ = false;
}

// ---- parameters ----

String THttpPagerEvent::GetParam(const String& l_FieldName, const String& l_DefaultIfMissing,
                                 bool l_DefaultIfEmpty) {
  // Both names are upper-cased for the comparison. The first match wins, and form fields come
  // first in Params, so a form field beats a query parameter of the same name. For example, a raw
  // "%2541" was decoded to "%41" by the parser and becomes "A" here.
  const String name = UpperCase(l_FieldName);
  for (const THttpParam& p : Params()) {
    if (UpperCase(p.Name) != name) continue;
    const String value = pager::DecodePercent(p.Value);
    return l_DefaultIfEmpty && value.empty() ? l_DefaultIfMissing : value;
  }
  return l_DefaultIfMissing;
}

// ---- classification ----

const String& THttpPagerEvent::UrlName() const {
  // For example, "/shop/list.function?x=1" ends before "?" and starts after the last "/", giving
  // "list.function".
  if (!url_name_read_ && ARequestInfo) {
    // Cut at the ASCII separators before the text is widened: no UTF-8 sequence holds one.
    // Plain loops: find_first_of and find_last_of look each character up in the set by a call.
    const std::string_view target(ARequestInfo->target);
    size_t end = 0;
    while (end < target.size() && target[end] != '?' && target[end] != '#') ++end;
    size_t start = end;
    while (start > 0 && target[start - 1] != '/' && target[start - 1] != '\\' && target[start - 1] != ':')
      --start;
    url_name_ = Utf8ToString(target.substr(start, end - start));
  }
  // The flag is set even without a request, so the name stays "" from then on.
  url_name_read_ = true;
  return url_name_;
}

const String& THttpPagerEvent::ContentType() const {
  // An empty content_type_ means not yet computed; a computed type is never empty. For example,
  // "a.PDF" gives "pdf", while "a." and "a" give "html".
  if (!content_type_.empty()) return content_type_;
  const String& name = UrlName();
  const size_t dot = name.rfind(u'.');
  if (dot == String::npos || dot + 1 == name.size()) {
    content_type_ = u"html";
  } else {
    content_type_.assign(name, dot + 1);
    content_type_ = LowerCase(std::move(content_type_));
  }
  return content_type_;
}

String THttpPagerEvent::ContentID(const String& l_default) {
  // The first call decides, so l_default matters only then. For example, "report.v2.html" gives
  // "report.v2", and ".x" empties to l_default or "index".
  if (has_contentid_) return _contentid;
  String name = UrlName();
  const size_t dot = name.rfind(u'.');
  if (dot != String::npos) name.erase(dot);
  if (name.empty()) name = l_default;
  if (name.empty()) name = u"index";
  _contentid = name;
  has_contentid_ = true;
  return _contentid;
}

const String& THttpPagerEvent::FunctionID() {
  if (!has_function_id_) {
    // If ContentID already ran with a default, that default carries over here.
    function_id_ = LowerCase(ContentID(String()));
    has_function_id_ = true;
  }
  return function_id_;
}

bool THttpPagerEvent::IsNativeContentType(const String& l_contenttype) {
  using namespace std::string_view_literals;
  // The type must differ from the three names both as given and lower-cased. For example, "HTML"
  // passes the first test but fails the second, so it is not native.
  const auto native = [](std::u16string_view l_Type) {
    return l_Type != u"html"sv && l_Type != u"function"sv && l_Type != u"transaction"sv;
  };
  // The types of ContentType come lower-cased already: no copy for them.
  return native(l_contenttype) && native(LowerCase(l_contenttype));
}

// ---- folders and files ----

String THttpPagerEvent::Site(const String& l_Default) {
  // A site set directly wins. Otherwise the session's "$Site" is used, else the request parameter
  // "$Site", which is stored in the session when bare so later requests keep it. An invalid name
  // falls back to l_Default, and an empty result is looked up again on the next call.
  if (!_site.empty()) return _site;
  String site = GetText(u"$Site", String());
  if (site.empty()) {
    site = GetParam(u"$Site", String(), false);
    if (IsBareName(site)) SetText(u"$Site", site);
  }
  if (!IsBareName(site)) site = l_Default;
  _site = site;
  return _site;
}

String THttpPagerEvent::RootPath() {
  if (_rootpath.empty()) _rootpath = NormalizePathDelimiters(u"c:\\wwwroot\\inetpub\\");
  return _rootpath;
}

String THttpPagerEvent::SitePath() {
  if (_sitepath.empty()) {
    // Built once: later SetSite or SetRootPath calls do not change it.
    _sitepath = NormalizePathDelimiters(AddPathDelimiter(RootPath()) + u"sites/" + Site(String()) + u"/");
  }
  return _sitepath;
}

String THttpPagerEvent::GetNativeFile(const String& l_contentfile) {
  // Set first, so a 404 also counts as the reply being written.
  HasFile = true;
  if (!AResponseInfo) return String();
  String relative = NormalizePathDelimiters(l_contentfile);
  while (!relative.empty() && relative[0] == u'/') relative.erase(0, 1);
  // The decoded form is checked too. For example, "%2e%2e/secret" decodes to "../secret" and is
  // refused.
  const String decoded = NormalizePathDelimiters(pager::DecodePercent(relative));
  bool served = false;
  if (!relative.empty() && relative.find(u'\0') == String::npos && decoded.find(u'\0') == String::npos &&
      !ClimbsUp(relative) && !ClimbsUp(decoded)) {
    // The file must resolve (links followed) to a regular file below the resolved site folder.
    const std::string base = RealPath(StringToUtf8(SitePath()));
    // Both paths are resolved, so a link that leads outside the site folder is caught by the
    // prefix test below.
    const std::string file = RealPath(StringToUtf8(SitePath() + relative));
    struct stat st {};
    // The file must lie strictly below base. For example, with base "/srv/sites/demo", the file
    // "/srv/sites/demo2/x" fails because the character at base.size() is '2', not '/'.
    if (!base.empty() && !file.empty() && file.size() > base.size() + 1 &&
        file.compare(0, base.size(), base) == 0 && file[base.size()] == '/' && stat(file.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      // The attachment name is the last segment of the request path, not of the resolved one. For
      // example, "docs/a.pdf" gives "a.pdf".
      const String name =
          relative.substr(relative.find_last_of(u'/') == String::npos ? 0 : relative.find_last_of(u'/') + 1);
      served = SetReplyFile(Utf8ToString(file), THtmlPager::MimeTypeOf(name), name);
    }
  }
  // Any refusal, including a failed SetReplyFile, ends as a plain-text 404.
  if (!served) {
    AResponseInfo->status = 404;
    ReplaceHeader(*AResponseInfo, "Content-Type", "text/plain");
    AResponseInfo->body = "Not Found";
  }
  return String();
}

// ---- writing the reply directly ----

void THttpPagerEvent::RefuseCommandDocument(bool l_NotUtf8) {
  SetReplyStatus(400);
  SetReplyBody(l_NotUtf8 ? "no command document: the text is not UTF-8" : "no command document",
               "text/plain");
}

void THttpPagerEvent::SetReplyStatus(int l_Status) {
  if (AResponseInfo) AResponseInfo->status = l_Status;
}

void THttpPagerEvent::SetReplyHeader(const std::string& l_Name, const std::string& l_Value) {
  if (AResponseInfo) ReplaceHeader(*AResponseInfo, l_Name, l_Value);
}

void THttpPagerEvent::SetReplyBody(std::string l_Body, const std::string& l_ContentType) {
  if (!AResponseInfo) return;
  // Any earlier Content-Type is dropped so only the one set below remains.
  AResponseInfo->headers.erase("Content-Type");
  // As set_content does, without copying the body: a type with a line break is left out.
  AResponseInfo->body = std::move(l_Body);
  // A type holding CR or LF is left out entirely, while the body is still set.
  if (l_ContentType.find('\r') == std::string::npos && l_ContentType.find('\n') == std::string::npos)
    AResponseInfo->headers.emplace("Content-Type", l_ContentType);
}

bool THttpPagerEvent::SetReplyFile(const String& l_FileName, const std::string& l_ContentType,
                                   const String& l_AttachmentName) {
  if (!AResponseInfo) return false;
  const int fd = open(StringToUtf8(l_FileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // fstat checks the open descriptor, so the check and the reads concern the same file even if the
  // name is changed later.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // The descriptor lives as long as the provider; the reply owns it.
  std::shared_ptr<int> handle(new int(fd), [](int* p) {
    close(*p);
    delete p;
  });
  // Set only once the file is open and regular, so a false return leaves the reply untouched.
  AResponseInfo->status = 200;
  if (!l_AttachmentName.empty()) {
    std::string name = StringToUtf8(l_AttachmentName);
    for (char& c : name) {
      // Quotes, backslashes and control bytes become '_', so the name cannot end the quoted string
      // or break the header line. For example, a"b.txt becomes a_b.txt.
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    ReplaceHeader(*AResponseInfo, "Content-Disposition", "attachment; filename=\"" + name + "\"");
  }
  // set_content_provider sets the type itself; erasing first avoids a duplicate header.
  AResponseInfo->headers.erase("Content-Type");
  // The length is the size at open time. Each call reads at most 64 KiB with pread at the given
  // offset, so no file position is shared between calls. The lambda's copy of handle keeps the
  // descriptor open until the provider is released.
  AResponseInfo->set_content_provider(static_cast<size_t>(st.st_size), l_ContentType,
                                      [handle](size_t l_Offset, size_t l_Length, httplib::DataSink& l_Sink) {
                                        char buffer[65536];
                                        const size_t want = std::min(l_Length, sizeof buffer);
                                        ssize_t got;
                                        do {
                                          got = pread(*handle, buffer, want, static_cast<off_t>(l_Offset));
                                        } while (got < 0 && errno == EINTR);
                                        if (got <= 0)
                                          return false;  // the file shrank or failed: end the reply
                                        return l_Sink.write(buffer, static_cast<size_t>(got));
                                      });
  return true;
}

}  // namespace nebix

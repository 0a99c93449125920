// The page server's core: creating and running the HTTP server (cpp-httplib, a pool of worker
// threads), the hook list, the request road from the raw request to the reply, the parameter
// parser, the MIME table and the small text helpers of the unit. Depends on server/pages/pager.h,
// foundation/ (strings, Base64, XML model, scrambler) and platform/operator_log.h.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "foundation/lib_http.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "platform/operator_log.h"
#include "platform/settings_store.h"
#include "server/pages/pager.h"

namespace nebix {

namespace {

// A reply that tells nothing about the fault; the operator log has the detail.
void SetServerError(httplib::Response& l_Response) {
  if (l_Response.content_provider_resource_releaser_) {
    l_Response.content_provider_resource_releaser_(false);
  }
  l_Response = httplib::Response();
  l_Response.status = 500;
  l_Response.set_content("Internal Server Error", "text/plain");
}

void LogRequestFault(const httplib::Request& l_Request, const std::string& l_What) {
  platform::OperatorMessage("HTTP " + l_Request.method + " " + l_Request.path + " von " +
                            l_Request.remote_addr + ": " + l_What);
}

using MimeTable = std::unordered_map<std::string, std::string>;

MimeTable LoadMimeTable() {
  MimeTable table = {{"html", "text/html"},
                     {"htm", "text/html"},
                     {"css", "text/css"},
                     {"js", "text/javascript"},
                     {"json", "application/json"},
                     {"svg", "image/svg+xml"},
                     {"png", "image/png"},
                     {"jpg", "image/jpeg"},
                     {"jpeg", "image/jpeg"},
                     {"gif", "image/gif"},
                     {"ico", "image/vnd.microsoft.icon"},
                     {"txt", "text/plain"},
                     {"xml", "application/xml"},
                     {"pdf", "application/pdf"},
                     {"woff2", "font/woff2"}};
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) {
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      table[ext] = type;
    }
  }
  return table;
}

}  // namespace

// ---- text helpers ----

String XmlTag(const String& l_Name, const String& l_Text) {
  return u"<" + l_Name + u">" + l_Text + u"</" + l_Name + u">";
}

namespace pager {

THttpParams ParseParams(std::string_view l_Encoded) {
  THttpParams params;
  size_t start = 0;
  while (start <= l_Encoded.size()) {
    size_t amp = l_Encoded.find('&', start);
    if (amp == std::string_view::npos) amp = l_Encoded.size();
    const std::string_view piece = l_Encoded.substr(start, amp - start);
    if (!piece.empty()) {
      THttpParam p;
      const std::string bytes = DecodeUrlBytes(piece, true);
      p.Utf8 = IsValidUtf8(bytes);
      p.Line = Utf8ToString(bytes);
      const size_t eq = p.Line.find(u'=');
      p.Name = eq == String::npos ? p.Line : p.Line.substr(0, eq);
      p.Value = eq == String::npos ? String() : p.Line.substr(eq + 1);
      params.push_back(std::move(p));
    }
    start = amp + 1;
  }
  return params;
}

String DecodePercent(const String& l_Text) { return DecodeUrlParam(l_Text); }

}  // namespace pager

// ---- THtmlPager: life cycle ----

THtmlPager::THtmlPager() {
  auto road = std::make_unique<TRoad>();
  road->Hooks.push_back([this](THttpPagerEvent& l_Event) { return HttpHookFunction(l_Event); });
  road_.store(road.get(), std::memory_order_release);
  roads_.push_back(std::move(road));
  sessions_.SetTimeout(600000);
}

THtmlPager::~THtmlPager() { Stop(); }

void THtmlPager::ChangeRoad(const std::function<void(TRoad&)>& l_Change) {
  std::lock_guard<std::mutex> lock(road_mutex_);
  auto road = std::make_unique<TRoad>(Road());
  l_Change(*road);
  road_.store(road.get(), std::memory_order_release);
  roads_.push_back(std::move(road));
}

void THtmlPager::SetPort(int l_Port) { port_ = l_Port; }

void THtmlPager::SetSite(const String& l_Site) {
  ChangeRoad([&](TRoad& l_Road) { l_Road.Site = l_Site; });
}

String THtmlPager::Site() const { return Road().Site; }

String THtmlPager::RootPath() const { return Road().RootPath; }

String THtmlPager::ConfigPath() const { return Road().ConfigPath; }

void THtmlPager::SetSessionTimeout(int l_msec) { sessions_.SetTimeout(l_msec); }

int THtmlPager::BoundPort() const { return bound_port_; }

namespace {

// The payload of a POST: the whole parameter text less a leading "$xml=", in URL-safe Base64 or
// plain XML; nullptr when it is none, and then l_NotUtf8 says whether that is because the text is
// not UTF-8 (URL-safe Base64 stands for one character per byte, so only a plain text can fail so).
// A form body of one field (a command as clients send it) is decoded straight from its bytes, so a
// large command is not also held as wide text.
std::unique_ptr<TXML> PostPayload(const THttpPagerEvent& l_Event, const httplib::Request& l_Request,
                                  bool& l_NotUtf8) {
  l_NotUtf8 = false;
  if (l_Event.HasFormBody() && l_Request.target.find('?') == std::string::npos &&
      l_Request.body.find('&') == std::string::npos) {
    // A body with nothing to decode (Base64 as clients send it) is read where it is.
    std::string text;
    std::string_view payload(l_Request.body);
    if (PlainUrlRun(payload, true) != payload.size()) {
      text = DecodeUrlBytes(payload, true);
      payload = text;
    }
    if (payload.size() >= 5 && (payload[0] == '$') && (payload[1] | 0x20) == 'x' &&
        (payload[2] | 0x20) == 'm' && (payload[3] | 0x20) == 'l' && payload[4] == '=')
      payload.remove_prefix(5);
    if (payload.empty()) return nullptr;
    if (payload[0] != '<') {
      // Each decoded byte is one character (0..255); as UTF-8 for the parser.
      std::string utf8 = SafeBase64DecodeToUtf8(payload);
      if (utf8.empty() || utf8[0] != '<') return nullptr;
      text.clear();
      text.shrink_to_fit();
      return TXML::CreateFromUtf8(utf8, 0);
    }
    if (IsValidUtf8(payload)) return TXML::CreateFromUtf8(payload, 0);
    // The one field is the whole body: it is not UTF-8, decoded once more or not.
    l_NotUtf8 = true;
    return nullptr;
  }
  const THttpParams& params = l_Event.Params();
  if (std::any_of(params.begin(), params.end(), [](const THttpParam& p) { return !p.Utf8; })) {
    l_NotUtf8 = true;
    return nullptr;
  }
  String text = l_Event.ParamsText();
  if (UpperCase(StrLeft(text, 5)) == u"$XML=") text = CutLeft(text, 5);
  if (!text.empty() && text[0] != u'<') text = SafeBase64Decode(text);
  if (!text.empty() && text[0] == u'<') return TXML::Create(text, 0);
  return nullptr;
}

// A whole positive number of the server's settings key; the default when absent or not one.
int64_t PositiveSetting(const char* l_Name, int64_t l_Default) {
  return platform::SettingsStore::Default().GetPositive(kPagerSettingsKey, l_Name, l_Default);
}

}  // namespace

int THtmlPager::Start() {
  std::lock_guard<std::mutex> lock(run_mutex_);
  if (server_) return 0;
  THttpLimits limits;
  limits.KeepAliveRequests = kPagerKeepAliveRequests;
  limits.MaxBodyBytes = PositiveSetting(kMaxRequestBodySettingsName, kDefaultMaxRequestBody);
  limits.MaxConnectionsPerAddress = static_cast<int>(std::min<int64_t>(
      PositiveSetting(kMaxConnectionsPerAddressSettingsName, kDefaultMaxConnectionsPerAddress), INT32_MAX));
  limits.MaxSpooledBodyBytes = PositiveSetting(kMaxUploadSettingsName, kDefaultMaxUpload);
  // Unset, the bounds per address never refuse the one largest body the other limits allow (a form
  // body at what it costs decoded), nor the bounds in total what one address may hold.
  limits.MaxSpoolBytesPerAddress =
      PositiveSetting(kMaxUploadSpoolPerAddressSettingsName,
                      std::max(kDefaultMaxUploadSpoolPerAddress, limits.MaxSpooledBodyBytes));
  limits.MaxBodyMemoryPerAddress =
      PositiveSetting(kMaxBodyMemoryPerAddressSettingsName,
                      std::max(kDefaultMaxBodyMemoryPerAddress, FormBodyCost(limits.MaxBodyBytes)));
  limits.MaxSpoolBytes =
      PositiveSetting(kMaxUploadSpoolTotalSettingsName,
                      std::max(kDefaultMaxUploadSpoolTotal, limits.MaxSpoolBytesPerAddress));
  limits.MaxBodyMemory = PositiveSetting(
      kMaxBodyMemoryTotalSettingsName, std::max(kDefaultMaxBodyMemoryTotal, limits.MaxBodyMemoryPerAddress));
  auto server = std::make_unique<THttpListener>(
      limits, [this](const httplib::Request& l_Request, httplib::Response& l_Response) {
        OnCommandGet(l_Request, l_Response);
      });
  server->SetUploadCheck([this](const httplib::Request& l_Request) {
    const auto& check = Road().UploadCheck;
    if (!check) return false;
    THttpPagerEvent event(this, &l_Request, nullptr);
    event.Xml = PostPayload(event, l_Request, event.XmlNotUtf8);
    return check(event);
  });
  // Where the administrator logged in before keeps room when many addresses take the connections.
  server->SetKeptRoomCheck(
      [this](const std::string& l_Address) { return LoginLimiter().IsKnownAddress(l_Address); });
  const int port = port_;
  std::string reason;
  const int bound = server->Bind(kPagerListenAddress, port, &reason);
  if (bound <= 0 || !server->Start()) {
    platform::OperatorMessage("Der Port " + std::to_string(port) + " kann nicht geöffnet werden" +
                              (reason.empty() ? std::string(".") : ": " + reason));
    return -1;
  }
  server_ = std::move(server);
  bound_port_ = bound;
  ServerState = 1;
  return 0;
}

int THtmlPager::Stop() {
  std::lock_guard<std::mutex> lock(run_mutex_);
  if (server_) {
    server_->Stop();  // ends the listener; the requests in progress are answered first
    server_.reset();
  }
  bound_port_ = 0;
  ServerState = 3;
  return 0;
}

void THtmlPager::Terminate() {
  Terminated = true;
  Stop();
}

void THtmlPager::AddHookFunction(THttpHookFunction l_Function) {
  ChangeRoad([&](TRoad& l_Road) { l_Road.Hooks.push_back(std::move(l_Function)); });
}

void THtmlPager::SetCertificateCheck(std::function<int(THttpPagerEvent&)> l_Check) {
  ChangeRoad([&](TRoad& l_Road) { l_Road.CertCheck = std::move(l_Check); });
}

void THtmlPager::SetUploadCheck(std::function<bool(THttpPagerEvent&)> l_Check) {
  ChangeRoad([&](TRoad& l_Road) { l_Road.UploadCheck = std::move(l_Check); });
}

String THtmlPager::Crypt(const String& l_Value) { return CryptText(l_Value); }

String THtmlPager::Uncrypt(const String& l_Value) { return UncryptText(l_Value); }

std::string THtmlPager::MimeTypeOf(const String& l_FileName) {
  static const MimeTable table = LoadMimeTable();
  const String name = l_FileName.substr(
      l_FileName.find_last_of(u"/\\") == String::npos ? 0 : l_FileName.find_last_of(u"/\\") + 1);
  const size_t dot = name.rfind(u'.');
  if (dot == String::npos) return "application/octet-stream";
  std::string ext = StringToUtf8(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

// ---- the request road ----

void THtmlPager::OnCommandGet(const httplib::Request& l_Request, httplib::Response& l_Response) {
  if (Terminated) return;
  THttpPagerEvent event(this, &l_Request, &l_Response);
  const TRoad& road = Road();
  event.SetSite(road.Site);
  event.SetRootPath(road.RootPath);
  try {
    // The payload: "$xml" of a GET; the whole parameter text of a POST.
    if (l_Request.method == "GET" || l_Request.method == "HEAD") {
      const THttpParam* xml = nullptr;
      for (const THttpParam& p : event.Params()) {
        if (UpperCase(p.Name) == u"$XML") {
          xml = &p;
          break;
        }
      }
      if (xml != nullptr && !xml->Value.empty()) {
        if (xml->Utf8) event.Xml = TXML::Create(xml->Value, 0);
        if (!event.Xml) {
          // The client's fault, answered as a POST without a command document is.
          LogRequestFault(l_Request, xml->Utf8 ? "the $xml parameter is no XML document"
                                               : "the $xml parameter is not UTF-8");
          event.RefuseCommandDocument(!xml->Utf8);
          return;
        }
      }
    } else if (l_Request.method == "POST") {
      event.Xml = PostPayload(event, l_Request, event.XmlNotUtf8);
    }

    event.Certificate = road.CertCheck ? road.CertCheck(event) : 0;

    const String& content_type = event.ContentType();
    if (THttpPagerEvent::IsNativeContentType(content_type)) {
      event.GetNativeFile(event.GetUrl());
    } else {
      for (const THttpHookFunction& hook : road.Hooks) hook(event);
    }

    if (!event.Html.empty()) {
      std::string type = StringToUtf8(event.HtmlType.empty() ? String(u"text/html") : event.HtmlType);
      if (content_type == u"html" || LowerCase(event.HtmlType) == u"text/xml") type += "; charset=utf-8";
      l_Response.headers.erase("Content-Type");
      l_Response.set_content(StringToUtf8(event.Html), type);
    }
    event.FinishSession();
  } catch (const std::exception& e) {
    LogRequestFault(l_Request, e.what());
    SetServerError(l_Response);
  } catch (...) {
    LogRequestFault(l_Request, "unknown exception");
    SetServerError(l_Response);
  }
}

}  // namespace nebix

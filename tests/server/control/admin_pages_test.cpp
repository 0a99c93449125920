// Black-box tests of the administration site as the browser uses it, against build/velmora-server:
// login (limited per address), the session token that every changing function needs, the server
// information page with the service state across a restart, the set-up change, the clouds and
// users pages, the certificates page with create, edit, show, download and delete, and the end of
// the program through "serviceterminate".
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "platform/env.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/protocol/small_disk.h"
#include "server/server_harness.h"

namespace nebix {
namespace {

using testing::THarnessMode;
using testing::TServerHarness;
namespace fs = std::filesystem;

constexpr char kForm[] = "application/x-www-form-urlencoded";

std::string Encode(const std::string& l_Value) {
  // The site encodes values twice; the server decodes them once more on reading.
  return TServerHarness::PercentEncode(TServerHarness::PercentEncode(l_Value));
}

// One browser: its session cookie and the page's token.
class TBrowser {
 public:
  explicit TBrowser(int l_Port) : client_("127.0.0.1", l_Port) { client_.set_read_timeout(30, 0); }

  std::string Login(const std::string& l_Password) {
    auto reply =
        client_.Post("/serverlogin.function", Headers(false), "whpassword=" + Encode(l_Password), kForm);
    if (!reply) return "no reply";
    const std::string set = reply->get_header_value("Set-Cookie");
    if (!set.empty()) cookie_ = set.substr(0, set.find(';'));
    if (reply->body.find("[SUCCESSFUL]") != std::string::npos) {
      const std::string page = GetPage("/");
      std::smatch m;
      if (std::regex_search(page, m, std::regex("<meta name=\"csrf-token\" content=\"([0-9a-f]+)\">")))
        token_ = m[1];
    }
    return reply->body;
  }
  std::string GetPage(const std::string& l_Target) {
    auto reply = client_.Get(l_Target.c_str(), Headers(false));
    return reply ? reply->body : "no reply";
  }
  httplib::Result GetRaw(const std::string& l_Target) {
    return client_.Get(l_Target.c_str(), Headers(false));
  }
  // Posts name.function with the pairs; with the token unless told otherwise.
  std::string Call(const std::string& l_Function,
                   const std::vector<std::pair<std::string, std::string>>& l_Pairs = {},
                   bool l_WithToken = true) {
    std::string body;
    for (const auto& [k, v] : l_Pairs) body += (body.empty() ? "" : "&") + k + "=" + Encode(v);
    auto reply = client_.Post(("/" + l_Function + ".function").c_str(), Headers(l_WithToken), body, kForm);
    return reply ? reply->body : "no reply";
  }
  std::string Load(const std::string& l_Content) {
    return Call("loadcontent", {{"whcontent", l_Content}}, false);
  }
  const std::string& Token() const { return token_; }

 private:
  httplib::Headers Headers(bool l_WithToken) const {
    httplib::Headers h;
    if (!cookie_.empty()) h.emplace("Cookie", cookie_);
    if (l_WithToken && !token_.empty()) h.emplace("X-CSRF-Token", token_);
    return h;
  }
  httplib::Client client_;
  std::string cookie_, token_;
};

const std::string kOk = "<result>[SUCCESSFUL]</result>";
const std::string kError = "<result>[ERROR]</result>";

// A refusal that says why (the reason HTML-escaped).
std::string Refused(const std::string& l_Reason) { return kError + "<reason>" + l_Reason + "</reason>"; }

bool Contains(const std::string& l_Text, const std::string& l_Part) {
  return l_Text.find(l_Part) != std::string::npos;
}

std::string ReadFile(const std::string& l_Path) {
  std::ifstream in(l_Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AdminPages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }
  TServerHarness server{THarnessMode::kBinary};
};

TEST_F(AdminPages, NothingWithoutLoginAndNoChangeWithoutToken) {
  TBrowser stranger(server.Port());
  EXPECT_EQ(stranger.Load("states"), "[ERRORLOGIN]");
  EXPECT_EQ(stranger.Load("certificates"), "[ERRORLOGIN]");
  fs::create_directories(server.LocalDbFolder());
  std::ofstream(server.LocalDbFolder() + "/keep.nebixdbx") << "x";
  EXPECT_EQ(stranger.Call("deletecloud", {{"whcloudname", "keep"}}), "");
  EXPECT_EQ(stranger.Call("servicestart"), "");
  EXPECT_TRUE(fs::exists(server.LocalDbFolder() + "/keep.nebixdbx"));

  TBrowser admin(server.Port());
  ASSERT_EQ(admin.Login("nebix"), kOk);
  ASSERT_EQ(admin.Token().size(), 32u);
  // Logged in, but a request without the page's token (as another site would send it) changes nothing.
  for (const char* function :
       {"servicestart", "deletecloud", "createcloud", "createcertificate", "changesetup"}) {
    EXPECT_EQ(admin.Call(function, {{"whcloudname", "keep"}, {"whcaption", "x"}}, false), kError) << function;
  }
  EXPECT_TRUE(fs::exists(server.LocalDbFolder() + "/keep.nebixdbx"));
  EXPECT_TRUE(Contains(admin.Load("states"), "Pausiert"));
  // A GET is never taken for a changing function, even with the token in the query.
  EXPECT_EQ(admin.GetPage("/servicestart.function?whtoken=" + admin.Token()), kError);
  // The token also works as the form field "whtoken".
  EXPECT_EQ(admin.Call("servicestart", {{"whtoken", admin.Token()}}, false), kOk);
  EXPECT_TRUE(server.WaitForLog("ohne gültiges Sitzungs-Token")) << server.ProgramLog();
}

TEST_F(AdminPages, LoginTriesAreLimitedPerAddress) {
  TBrowser browser(server.Port());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(browser.Login("falsch-" + std::to_string(i)), "<result>[INVALID_PASSWORD]</result>");
  // The right password right after is not even checked.
  EXPECT_EQ(browser.Login("nebix"), "<result>[WAIT]</result>");
  EXPECT_EQ(
      browser.Call("serverpasswordchange", {{"whpasswordold", "nebix"}, {"whpasswordnew", "neu"}}, false),
      "<result>[WAIT]</result>");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(browser.Login("nebix"), kOk);
  EXPECT_TRUE(server.WaitForLog("Fehlversuche von 127.0.0.1")) << server.ProgramLog();
  const std::string log = server.ProgramLog();
  EXPECT_FALSE(Contains(log, "falsch-"));
  EXPECT_FALSE(Contains(log, "nebix\n"));
  // The default password is still in force: the start said so, the state page says so.
  EXPECT_TRUE(Contains(log, "Standard-Passwort"));
  EXPECT_TRUE(Contains(browser.Load("states"), "Standard-Passwort"));
}

// One login try from a loopback address of its own, with the cookie when given; the reply body ("" when
// none came). l_SetCookie receives the session cookie the reply sets ("" for none).
std::string LoginFrom(int l_Port, const std::string& l_Source, const std::string& l_Password,
                      const std::string& l_Cookie = std::string(), std::string* l_SetCookie = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, l_Source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(l_Port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string body = "whpassword=" + Encode(l_Password);
    const std::string request = "POST /serverlogin.function HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                (l_Cookie.empty() ? std::string() : "Cookie: " + l_Cookie + "\r\n") +
                                "Content-Type: " + std::string(kForm) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  const size_t end = reply.find("\r\n\r\n");
  if (l_SetCookie != nullptr) {
    std::smatch m;
    const std::string head = reply.substr(0, end);
    *l_SetCookie = std::regex_search(head, m, std::regex("\r\nSet-Cookie: ([^;\r]+)")) ? m[1].str() : "";
  }
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

const std::string kWait = "<result>[WAIT]</result>";
const std::string kInvalid = "<result>[INVALID_PASSWORD]</result>";

// The n-th address of a flood: loopback addresses other than 127.0.0.1, which a program on the
// machine can choose freely, so they count as addresses from elsewhere.
std::string FloodAddress(int l_N) {
  return "127.0." + std::to_string(1 + l_N / 200) + "." + std::to_string(10 + l_N % 200);
}

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Login tries that count against the limit across addresses, one after the other, each with the
// times it was sent and answered on the steady clock (which the server's clock shares). Whatever
// the machine's speed, a try answered after it was sent was checked in between, so two checked
// tries while the limit held must span at least a second from the first one's sending to the
// second one's answer.
class TBudgetedTries {
 public:
  explicit TBudgetedTries(int l_Port) : port_(l_Port) {}

  std::string Try(const std::string& l_Source, const std::string& l_Password) {
    Entry e;
    e.sent_ms = SteadyNowMs();
    const std::string answer = LoginFrom(port_, l_Source, l_Password);
    e.answered_ms = SteadyNowMs();
    e.failed = answer == kInvalid;
    e.checked = e.failed || answer == "<result>[SUCCESSFUL]</result>";
    EXPECT_TRUE(e.checked || answer == kWait) << answer;
    tries_.push_back(e);
    return answer;
  }
  // Expects no two tries checked within a second while the limit surely held (20 failures of these
  // tries surely within the minute before). The number of tries at which it surely held.
  int ExpectOneCheckASecondWhileLimited() const {
    int limited = 0, too_close = 0;
    std::string first;
    const Entry* last_checked = nullptr;
    for (size_t j = 0; j < tries_.size(); ++j) {
      int failures = 0;
      for (size_t k = 0; k < j; ++k)
        if (tries_[k].failed && tries_[k].sent_ms >= tries_[j].answered_ms - 60000) ++failures;
      if (failures < 20) continue;
      ++limited;
      if (!tries_[j].checked) continue;
      if (last_checked != nullptr && tries_[j].answered_ms - last_checked->sent_ms < 1000 && too_close++ == 0)
        first = "try " + std::to_string(j) + " checked " +
                std::to_string(tries_[j].answered_ms - last_checked->sent_ms) + " ms after the one before";
      last_checked = &tries_[j];
    }
    EXPECT_EQ(too_close, 0) << first;
    return limited;
  }

 private:
  struct Entry {
    int64_t sent_ms = 0, answered_ms = 0;
    bool checked = false, failed = false;
  };
  int port_;
  std::vector<Entry> tries_;
};

TEST_F(AdminPages, WrongGuessesFromManyAddressesAreLimitedTogether) {
  // Three wrong guesses from each of 150 addresses: each address alone stays below its own limit,
  // but once failures pile up only one guess a second is checked, from whatever address.
  TBudgetedTries tries(server.Port());
  for (int a = 0; a < 150; ++a) {
    for (int i = 0; i < 3; ++i) tries.Try(FloodAddress(a), "falsch-" + std::to_string(i));
  }
  EXPECT_GT(tries.ExpectOneCheckASecondWhileLimited(), 0);
  EXPECT_TRUE(server.WaitForLog("höchstens ein Versuch je Sekunde")) << server.ProgramLog();
}

// During a flood of wrong passwords from ever new addresses the administrator gets in at the first
// try from the server's own machine, from an address that logged in before (across a restart too)
// and with the site session of an earlier login; the right password from a new address is one try
// of the flood's budget like any other.
TEST_F(AdminPages, TheAdministratorGetsInDuringAFlood) {
  const int port = server.Port();
  const std::string remembered = "127.0.100.1";
  ASSERT_EQ(LoginFrom(port, remembered, "nebix"), kOk);
  std::string cookie;
  ASSERT_EQ(LoginFrom(port, "127.0.100.2", "nebix", std::string(), &cookie), kOk);
  ASSERT_FALSE(cookie.empty());

  TBudgetedTries flood(port);
  int next = 0;
  auto wrong = [&] { flood.Try(FloodAddress(next++), "falsch"); };
  for (int i = 0; i < 25; ++i) wrong();
  // Each right after a try of the flood, which took (or found taken) this second's checked try.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    wrong();
    EXPECT_EQ(TBrowser(port).Login("nebix"), kOk) << "the server's own machine";
    wrong();
    EXPECT_EQ(LoginFrom(port, remembered, "nebix"), kOk) << "an address that logged in before";
    wrong();
    EXPECT_EQ(LoginFrom(port, "127.0.101." + std::to_string(round + 1), "nebix", cookie, &cookie), kOk)
        << "a new address with the session of an earlier login";
  }
  // The right password from new addresses, which have not failed yet: tries of the budget all the same.
  for (int i = 0; i < 20; ++i) {
    wrong();
    flood.Try("127.0.102." + std::to_string(i + 1), "nebix");
  }
  EXPECT_GT(flood.ExpectOneCheckASecondWhileLimited(), 0);

  // The addresses are remembered across a restart, in a file only the server's user reads.
  ASSERT_TRUE(server.Terminate());
  const fs::path file = server.RootFolder() + "/config/loginaddresses.txt";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  ASSERT_TRUE(server.Restart());
  TBudgetedTries again(server.Port());
  for (int i = 0; i < 25; ++i) again.Try(FloodAddress(next++), "falsch");
  EXPECT_EQ(LoginFrom(server.Port(), remembered, "nebix"), kOk);
  EXPECT_GT(again.ExpectOneCheckASecondWhileLimited(), 0);
}

TEST_F(AdminPages, StatePageServiceStateAndSetup) {
  TBrowser admin(server.Port());
  ASSERT_EQ(admin.Login("nebix"), kOk);
  const std::string index = admin.GetPage("/");
  EXPECT_TRUE(Contains(index, "<meta name=\"csrf-token\" content=\"" + admin.Token() + "\">"));

  // A session that never chose a page gets the state page.
  const std::string states = admin.Call("loadcontent", {}, false);
  for (const char* part : {"Serverinformationen", "Software-Version:", "2019.08.16", "Port:",
                           "Speicher Gesamt:", "Speicher Frei:", "Speicher Belegt:", "Datenbank-Verzeichnis:",
                           "Server-Dienst:", "Pausiert", "data-function=\"servicestart\""}) {
    EXPECT_TRUE(Contains(states, part)) << part;
  }
  EXPECT_FALSE(Contains(states, "<serveractive>"));
  EXPECT_FALSE(Contains(states, "data-function=\"servicestop\""));
  EXPECT_FALSE(Contains(states, "Speicher Gesamt:</th><td>???"));

  EXPECT_EQ(admin.Call("servicestart"), kOk);
  EXPECT_TRUE(Contains(admin.Load("states"), "data-function=\"servicestop\""));
  EXPECT_EQ(ReadFile(server.RootFolder() + "/config/serverstate.txt").substr(0, 1), "1");
  EXPECT_EQ(admin.Call("servicestop"), kOk);
  EXPECT_EQ(admin.Call("servicestart"), kOk);

  // The set-up page comes back as the last page; its change strips a trailing "/" and removes
  // emptied keys; values are escaped on the page.
  EXPECT_TRUE(Contains(admin.Load("serversetup"), "name=\"whcloudpath\""));
  EXPECT_TRUE(Contains(admin.Call("loadcontent", {}, false), "name=\"whcloudpath\""));
  const std::string cloud = server.RootFolder();
  EXPECT_EQ(admin.Call("changesetup", {{"whintranet", ""},
                                       {"whinternet", "http://x.example/\"><script>"},
                                       {"whsetuppath", "/opt/velmora/"},
                                       {"whcloudpath", cloud + "/"}}),
            kOk);
  const std::string ini = ReadFile(server.RootFolder() + "/config/pager.ini");
  EXPECT_FALSE(Contains(ini, "Intranet="));
  EXPECT_TRUE(Contains(ini, "Setuppath=/opt/velmora\r\n"));
  // The root folder as cloud folder is stored as no line; a folder inside it relative to it.
  EXPECT_FALSE(Contains(ini, "Cloudpath="));
  const std::string setup = admin.Load("serversetup");
  EXPECT_TRUE(Contains(setup, "value=\"" + cloud + "\""));
  EXPECT_TRUE(Contains(setup, "http://x.example/&quot;&gt;&lt;script&gt;"));
  EXPECT_FALSE(Contains(setup, "<script>"));
  const std::string internet = "http://x.example/\"><script>";
  EXPECT_EQ(admin.Call("changesetup", {{"whinternet", internet},
                                       {"whsetuppath", "/opt/velmora"},
                                       {"whcloudpath", cloud + "/data"}}),
            kOk);
  EXPECT_TRUE(Contains(ReadFile(server.RootFolder() + "/config/pager.ini"), "Cloudpath=data\r\n"));
  EXPECT_TRUE(Contains(admin.Load("serversetup"), "value=\"" + cloud + "/data\""));
  // A cloud folder outside the root folder: the state page says that a copy would serve it.
  EXPECT_FALSE(Contains(admin.Load("states"), "des Stammordners; eine Kopie"));
  EXPECT_EQ(admin.Call("changesetup",
                       {{"whinternet", internet}, {"whsetuppath", "/opt/velmora"}, {"whcloudpath", "/tmp"}}),
            kOk);
  EXPECT_TRUE(Contains(admin.Load("states"), "des Stammordners; eine Kopie"));
  EXPECT_EQ(admin.Call("changesetup",
                       {{"whinternet", internet}, {"whsetuppath", "/opt/velmora"}, {"whcloudpath", cloud}}),
            kOk);
  // The missing set-up folder is warned about; the page is built all the same.
  EXPECT_TRUE(Contains(admin.Load("states"), "Das Verzeichnis konnte auf dem Server nicht gefunden werden!"));

  // The menus and the other pages.
  EXPECT_TRUE(Contains(admin.Load("header_menu_top"), "data-content=\"certificates\""));
  EXPECT_TRUE(Contains(admin.Load("header_menu_right"), "data-content=\"changepassword\""));
  EXPECT_TRUE(Contains(admin.Load("changepassword"), "serverpasswordchange"));
  const std::string imprint = admin.Load("impressum");
  EXPECT_TRUE(Contains(imprint, "<h1>Impressum</h1>"));
  EXPECT_FALSE(Contains(imprint, "[ServerName]")) << imprint;
  // The imprint is now the last page chosen.
  EXPECT_TRUE(Contains(admin.Call("loadcontent", {}, false), "<h1>Impressum</h1>"));

  // The state survives a restart of the program; the protocol answers in either state.
  ASSERT_TRUE(server.Terminate());
  ASSERT_TRUE(server.Restart());
  TBrowser again(server.Port());
  ASSERT_EQ(again.Login("nebix"), kOk);
  EXPECT_TRUE(Contains(again.Load("states"), "Aktiv"));
  EXPECT_EQ(again.Call("servicestop"), kOk);
  ASSERT_TRUE(server.Terminate());
  ASSERT_TRUE(server.Restart());
  TBrowser third(server.Port());
  ASSERT_EQ(third.Login("nebix"), kOk);
  EXPECT_TRUE(Contains(third.Load("states"), "Pausiert"));
  auto ping = TServerHarness::Command(u"ping");
  EXPECT_EQ(server.Post(*ping).Value(), u"0");
}

TEST_F(AdminPages, CloudsAndUsers) {
  TBrowser admin(server.Port());
  ASSERT_EQ(admin.Login("nebix"), kOk);
  EXPECT_TRUE(Contains(admin.Load("users"), "kein Benutzer"));
  EXPECT_EQ(admin.Call("createcloud", {{"whcloudname", "kunden"}}), kOk);
  EXPECT_EQ(admin.Call("editcloud", {{"whcloudname", "lager"}}), kOk);
  // A refused name says why.
  const auto no_name = [](const std::string& l_Name) {
    return "„" + l_Name + "“ ist kein gültiger Name: Er darf weder „/“ noch „\\“ noch „..“ enthalten.";
  };
  const std::string taken = "Die Datenbank „kunden.nebixdbx“ gibt es schon";
  const std::pair<const char*, std::string> refusals[] = {
      {"kunden", taken + "."},
      {"KUNDEN",
       taken + "; Namen, die sich nur in Groß- und Kleinschreibung unterscheiden, gelten als derselbe."},
      {"../aus", no_name("../aus")},
      {"a/b", no_name("a/b")},
      {"a\\b", no_name("a\\b")},
      {"..", no_name("..")},
      {"", "Bitte geben Sie einen Namen für die Datenbank ein."},
      {"   ", "Bitte geben Sie einen Namen für die Datenbank ein."},
  };
  for (const auto& [name, reason] : refusals)
    EXPECT_EQ(admin.Call("createcloud", {{"whcloudname", name}}), Refused(reason)) << name;
  EXPECT_FALSE(fs::exists(server.RootFolder() + "/aus.nebixdbx"));
  EXPECT_EQ(admin.Call("getcloud"), "");

  // Two clients on one cloud, none on the other.
  for (const char16_t* user : {u"anna <b>", u"bob"}) {
    auto open = TServerHarness::Command(
        u"opendatabase", {{u"username", user}, {u"device", u"pc"}, {u"database", u"kunden.nebixdbx"}});
    ASSERT_EQ(server.Post(*open).Value(), u"0");
  }
  const std::string clouds = admin.Load("clouds");
  EXPECT_TRUE(Contains(clouds, "<td>kunden</td>"));
  EXPECT_TRUE(Contains(clouds, "<td>lager</td>"));
  EXPECT_TRUE(Contains(clouds, "state-yes"));
  EXPECT_TRUE(Contains(clouds, "state-no"));
  EXPECT_FALSE(Contains(clouds, "<templates>"));
  const std::string users = admin.Load("users");
  EXPECT_TRUE(Contains(users, "<h2>kunden</h2>"));
  EXPECT_FALSE(Contains(users, "<h2>lager</h2>"));
  EXPECT_TRUE(Contains(users, "anna &lt;b&gt;"));
  EXPECT_TRUE(Contains(users, "<td>bob</td>"));
  EXPECT_TRUE(Contains(users, "<strong>2</strong> Datenbankverbindung(en)"));
  EXPECT_FALSE(Contains(users, "kein Benutzer"));

  // Deleting an open cloud closes it first.
  EXPECT_EQ(admin.Call("deletecloud", {{"whcloudname", "kunden"}}), kOk);
  EXPECT_FALSE(fs::exists(server.LocalDbFolder() + "/kunden.nebixdbx"));
  EXPECT_EQ(admin.Call("deletecloud", {{"whcloudname", "kunden"}}),
            Refused("Die Datenbank „kunden.nebixdbx“ gibt es nicht (mehr)."));
  EXPECT_EQ(admin.Call("deletecloud", {{"whcloudname", "../config/pager.ini"}}),
            Refused("Das ist kein gültiger Datenbankname."));
  EXPECT_TRUE(fs::exists(server.RootFolder() + "/config/pager.ini"));
}

// The rows of the clouds page by the file each shows (as written into the page): the names its
// delete button posts ("whcloudname|whfilename"), empty for a row without one.
std::map<std::string, std::string> DeleteOffers(const std::string& l_Page) {
  std::map<std::string, std::string> rows;
  const std::regex row("<tr>([\\s\\S]*?)</tr>"), file("<td class=\"file\">([^<]*)</td>"),
      offer(
          "data-function=\"deletecloud\"[^>]*data-param-whcloudname=\"([^\"]*)\"[^>]*"
          "data-param-whfilename=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(l_Page.begin(), l_Page.end(), row); it != std::sregex_iterator();
       ++it) {
    const std::string cells = (*it)[1];
    std::smatch f, o;
    if (!std::regex_search(cells, f, file)) continue;
    rows[f[1]] = std::regex_search(cells, o, offer) ? o[1].str() + "|" + o[2].str() : "";
  }
  return rows;
}

// Each database of localdb shows as its file, whatever its extension; only an SQLite database
// (.nebixdbx) offers a delete, and its button names the file. A post whose file is not the
// .nebixdbx database of the name, or whose database is gone, is refused with the reason and
// deletes nothing; the row's own post deletes that file and no other of its stem.
TEST_F(AdminPages, TheCloudsPageShowsEachFileAndDeletesOnlyTheOneARowShows) {
  TBrowser admin(server.Port());
  ASSERT_EQ(admin.Login("nebix"), kOk);
  for (const char* name : {"kunden", "a<b>&\"c"})
    ASSERT_EQ(admin.Call("createcloud", {{"whcloudname", name}}), kOk);
  for (const char16_t* file : {u"kunden.nebix", u"kunden.xyz"}) {
    auto create = TServerHarness::Command(u"createdatabase", {{u"filename", file}});
    ASSERT_EQ(server.Post(*create).Value(), u"0");
  }
  EXPECT_EQ(DeleteOffers(admin.Load("clouds")),
            (std::map<std::string, std::string>{{"kunden.nebixdbx", "kunden|kunden.nebixdbx"},
                                                {"kunden.nebix", ""},
                                                {"kunden.xyz", ""},
                                                {"a&lt;b&gt;&amp;&quot;c.nebixdbx",
                                                 "a&lt;b&gt;&amp;&quot;c|a&lt;b&gt;&amp;&quot;c.nebixdbx"}}));

  const struct {
    const char* name;
    const char* file;  // nullptr: not sent
    std::string reason;
  } refused[] = {
      {"kunden", "kunden.nebix",
       "Hier werden nur SQLite-Datenbanken (.nebixdbx) gelöscht: „kunden.nebix“ ist nicht "
       "„kunden.nebixdbx“."},
      {"kunden", "kunden.xyz",
       "Hier werden nur SQLite-Datenbanken (.nebixdbx) gelöscht: „kunden.xyz“ ist nicht „kunden.nebixdbx“."},
      {"a<b>&\"c", "a<b>&\"c.nebix",
       "Hier werden nur SQLite-Datenbanken (.nebixdbx) gelöscht: „a&lt;b&gt;&amp;&quot;c.nebix“ ist nicht "
       "„a&lt;b&gt;&amp;&quot;c.nebixdbx“."},
      {"kunden.nebix", nullptr, "Die Datenbank „kunden.nebix.nebixdbx“ gibt es nicht (mehr)."},
      {"", "kunden.nebixdbx", "Das ist kein gültiger Datenbankname."},
  };
  for (const auto& c : refused) {
    std::vector<std::pair<std::string, std::string>> pairs{{"whcloudname", c.name}};
    if (c.file != nullptr) pairs.emplace_back("whfilename", c.file);
    EXPECT_EQ(admin.Call("deletecloud", pairs), Refused(c.reason)) << c.name;
  }
  for (const char* file : {"kunden.nebixdbx", "kunden.nebix", "kunden.xyz", "a<b>&\"c.nebixdbx"})
    EXPECT_TRUE(fs::exists(server.LocalDbFolder() + "/" + file)) << file;

  EXPECT_EQ(admin.Call("deletecloud", {{"whcloudname", "kunden"}, {"whfilename", "kunden.nebixdbx"}}), kOk);
  EXPECT_EQ(admin.Call("deletecloud", {{"whcloudname", "a<b>&\"c"}, {"whfilename", "a<b>&\"c.nebixdbx"}}),
            kOk);
  EXPECT_EQ(DeleteOffers(admin.Load("clouds")),
            (std::map<std::string, std::string>{{"kunden.nebix", ""}, {"kunden.xyz", ""}}));
  EXPECT_EQ(admin.Call("deletecloud", {{"whcloudname", "kunden"}, {"whfilename", "kunden.nebixdbx"}}),
            Refused("Die Datenbank „kunden.nebixdbx“ gibt es nicht (mehr)."));
}

// A cloud whose name a closed record still carries (kept from a saved list) and that a client has
// open again: the page shows it open, and deleting it closes the open record, not the old one.
TEST_F(AdminPages, CloudStateAndDeleteFollowTheOpenRecord) {
  TBrowser admin(server.Port());
  ASSERT_EQ(admin.Login("nebix"), kOk);
  ASSERT_EQ(admin.Call("createcloud", {{"whcloudname", "kunden"}}), kOk);
  const std::string list = server.RootFolder() + "/connections.txt";
  std::ofstream(list, std::ios::binary) << "DATABASE DatabaseName=\"kunden\" State=0 \r\n";
  ASSERT_TRUE(server.Signal(SIGUSR2));
  for (int i = 0; i < 200 && fs::exists(list); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_FALSE(fs::exists(list));

  auto open = TServerHarness::Command(
      u"opendatabase", {{u"username", u"anna"}, {u"device", u"pc"}, {u"database", u"kunden.nebixdbx"}});
  const testing::THarnessReply opened = server.Post(*open);
  ASSERT_EQ(opened.Value(), u"0");
  const String connection = opened.Result(u"dbconnection", u"");
  EXPECT_TRUE(Contains(admin.Load("clouds"), "state-yes"));
  EXPECT_TRUE(Contains(admin.Load("users"), "<h2>kunden</h2>"));
  // A database of the same name with another extension is another database: closed, it shows
  // closed; open, it stays open when the cloud is deleted.
  auto create = TServerHarness::Command(u"createdatabase", {{u"filename", u"kunden.nebix"}});
  ASSERT_EQ(server.Post(*create).Value(), u"0");
  EXPECT_TRUE(Contains(admin.Load("clouds"), "state-no"));
  auto open_native = TServerHarness::Command(
      u"opendatabase", {{u"username", u"bob"}, {u"device", u"pc"}, {u"database", u"kunden.nebix"}});
  const String native = server.Post(*open_native).Result(u"dbconnection", u"");
  ASSERT_FALSE(native.empty());

  EXPECT_EQ(admin.Call("deletecloud", {{"whcloudname", "kunden"}}), kOk);
  EXPECT_FALSE(fs::exists(server.LocalDbFolder() + "/kunden.nebixdbx"));
  auto set = TServerHarness::Command(u"setvalue",
                                     {{u"dbconnection", native}, {u"fieldname", u"w"}, {u"value", u"v"}});
  EXPECT_EQ(server.Post(*set).Value(), u"0");
  auto close_native = TServerHarness::Command(u"closedatabase", {{u"dbconnection", native}});
  server.Post(*close_native);
  // The client's connection still names the closed database: its database commands fail.
  auto get = TServerHarness::Command(u"getvalue", {{u"dbconnection", connection}, {u"fieldname", u"w"}});
  EXPECT_NE(server.Post(*get).Value(), u"0");
  EXPECT_TRUE(Contains(admin.Load("users"), "kein Benutzer"));
}

// One link item per local address of the machine, only the first with a caption.
TEST_F(AdminPages, StatePageListsEveryLocalAddress) {
  TBrowser admin(server.Port());
  ASSERT_EQ(admin.Login("nebix"), kOk);
  const std::string page = admin.Load("states");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("Port:</th><td>([0-9]+)<")));
  const std::string port = m[1];
  String addresses = GetLocalIPList(u"|");
  size_t count = 0;
  while (!addresses.empty()) {
    const std::string address = StringToUtf8(Trim(CutToken(u"|", addresses)));
    if (address.empty()) continue;
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    EXPECT_TRUE(Contains(page, ">http://" + host + ":" + port + "</a>")) << address;
    ++count;
  }
  size_t captions = 0;
  for (size_t at = page.find("Weitere IP-Adresse(n)"); at != std::string::npos;
       at = page.find("Weitere IP-Adresse(n)", at + 1)) {
    ++captions;
  }
  EXPECT_EQ(captions, count > 0 ? 1u : 0u);
}

TEST_F(AdminPages, CertificatesPage) {
  TBrowser admin(server.Port());
  ASSERT_EQ(admin.Login("nebix"), kOk);
  EXPECT_TRUE(Contains(admin.Load("certificates"), "<table class=\"list\">"));
  ASSERT_EQ(admin.Call("createcertificate", {{"whcaption", "Filiale/Nord <b>"},
                                             {"whclientusernames", "anna|bob"},
                                             {"whvalidto", "2030-01-31"},
                                             {"whsetupfrom", "2030-1-5"},
                                             {"whsetuppassword", "geheim1"},
                                             {"whserverpassword", "geheim2"}}),
            kOk);
  const std::string page = admin.Load("certificates");
  EXPECT_TRUE(Contains(page, "Filiale/Nord &lt;b&gt;"));
  EXPECT_FALSE(Contains(page, "<templates>"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("data-edit-certificate=\"([^\"]+)\"")));
  const std::string id = m[1];
  EXPECT_EQ(
      std::distance(fs::directory_iterator(server.RootFolder() + "/certificates"), fs::directory_iterator()),
      1);

  std::string shown = admin.Call("getcertificate", {{"whid", id}}, false);
  EXPECT_TRUE(Contains(shown, "<result>[SUCCESSFUL]</result><id>" + id + "</id>")) << shown;
  EXPECT_TRUE(Contains(shown, "<caption>Filiale/Nord &lt;b&gt;</caption>"));
  EXPECT_TRUE(Contains(shown, "<validto>2030-01-31</validto>"));
  EXPECT_TRUE(Contains(shown, "<setupfrom></setupfrom>"));  // one-digit month: no date
  EXPECT_TRUE(Contains(shown, "<setuppassword></setuppassword>"));
  EXPECT_FALSE(Contains(shown, "geheim"));

  // The download name is the caption with "_" for what a file name cannot hold.
  auto first_download = admin.GetRaw("/downloadcertificate.function?whid=" + id);
  ASSERT_TRUE(first_download);
  EXPECT_EQ(first_download->get_header_value("Content-Disposition"),
            "attachment; filename=\"Filiale_Nord _b_.certificate\"");

  // An edit keeps id and file, raises the version and keeps passwords left empty.
  ASSERT_EQ(admin.Call("editcertificate",
                       {{"whid", id}, {"whcaption", "Filiale Süd"}, {"whvalidto", "2031-12-01"}}),
            kOk);
  shown = admin.Call("getcertificate", {{"whid", id}}, false);
  EXPECT_TRUE(Contains(shown, "<caption>Filiale Süd</caption>"));
  EXPECT_TRUE(Contains(shown, "<validto>2031-12-01</validto>"));
  EXPECT_TRUE(Contains(admin.Load("certificates"), "<td>2</td>"));
  EXPECT_EQ(admin.Call("editcertificate", {{"whid", "no-such-id"}, {"whcaption", "x"}}), kError);

  auto download = admin.GetRaw("/downloadcertificate.function?whid=" + id);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->get_header_value("Content-Disposition"),
            "attachment; filename=\"Filiale Süd.certificate\"");
  EXPECT_EQ(download->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(download->body, ReadFile(server.RootFolder() + "/certificates/" + id + ".certificate"));
  EXPECT_FALSE(Contains(download->body, "geheim"));
  auto traversal = admin.GetRaw("/downloadcertificate.function?whid=..%252Fconfig%252Fpager.ini");
  ASSERT_TRUE(traversal);
  EXPECT_EQ(traversal->status, 404);
  TBrowser stranger(server.Port());
  auto foreign = stranger.GetRaw("/downloadcertificate.function?whid=" + id);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->body, "");

  // The protocol's requests are checked against it (recorded, never refused).
  auto ping = TServerHarness::Command(u"ping");
  EXPECT_EQ(server
                .GetRaw("/nebix.function?whcertificate=" + id + "&whusername=anna&$xml=" +
                        TServerHarness::PercentEncode(StringToUtf8(ping->AsText(false, true))))
                .Value(),
            u"0");

  EXPECT_EQ(admin.Call("deletecertificate", {{"whid", id}}), kOk);
  EXPECT_EQ(admin.Call("deletecertificate", {{"whid", id}}), kError);
  EXPECT_EQ(admin.Call("deletecertificate", {{"whid", "../config/pager.ini"}}), kError);
  EXPECT_TRUE(fs::exists(server.RootFolder() + "/config/pager.ini"));
  EXPECT_EQ(admin.Call("getcertificate", {{"whid", id}}, false), kError);
}

// A certificate whose file cannot be written is an error, and the list shown stays as it was.
TEST_F(AdminPages, CertificateThatCannotBeWritten) {
  TBrowser admin(server.Port());
  ASSERT_EQ(admin.Login("nebix"), kOk);
  ASSERT_EQ(admin.Call("createcertificate", {{"whcaption", "eins"}}), kOk);
  std::smatch m;
  const std::string page = admin.Load("certificates");
  ASSERT_TRUE(std::regex_search(page, m, std::regex("data-edit-certificate=\"([^\"]+)\"")));
  const std::string id = m[1];
  const std::string folder = server.RootFolder() + "/certificates";
  fs::rename(folder, folder + ".away");
  std::ofstream(folder) << "no folder";
  EXPECT_EQ(admin.Call("createcertificate", {{"whcaption", "zwei"}}), kError);
  EXPECT_EQ(admin.Call("editcertificate", {{"whid", id}, {"whcaption", "eins neu"}}), kError);
  const std::string after = admin.Load("certificates");
  EXPECT_TRUE(Contains(after, "<td>eins</td>"));
  EXPECT_TRUE(Contains(after, "<td>1</td>"));
  EXPECT_FALSE(Contains(after, "zwei"));
}

TEST_F(AdminPages, PasswordsOfAnyLengthAndThePowerCommand) {
  // A default password of 5000 characters with the settings file's special characters.
  std::string password = "a=b\\c[x]\"ü ";
  while (password.size() < 5000) password += "0123456789";
  std::string escaped;
  for (char c : password) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string marker = server.RootFolder() + "/power-marker";
  {
    std::ofstream conf(server.RootFolder() + "/config/registry.conf", std::ios::binary);
    conf << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server]\nDefaultServerPassword=" << escaped
         << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server\\Power]\nRestart=touch \"" << marker << "\"\n";
  }
  TBrowser admin(server.Port());
  ASSERT_EQ(admin.Login(password), kOk);
  const std::string longer = password + password;
  EXPECT_EQ(admin.Call("serverpasswordchange", {{"whpasswordold", password}, {"whpasswordnew", longer}}),
            kOk);
  TBrowser again(server.Port());
  EXPECT_EQ(again.Login(password), "<result>[INVALID_PASSWORD]</result>");
  EXPECT_EQ(again.Login(longer), kOk);
  EXPECT_FALSE(Contains(server.ProgramLog(), "0123456789"));

  // Only a restart has a command: every other request is refused (and the log says why), as
  // nothing would carry it out.
  for (const char* value : {"ASK", "INSTANT", "LOGOUT", "INSTANT_LOGOUT", "HALT"})
    EXPECT_EQ(again.Call("shutdown", {{"whshutdown", value}}), kError) << value;
  EXPECT_TRUE(server.WaitForLog("Energieaktion Shutdown abgewiesen: kein Befehl eingerichtet"))
      << server.ProgramLog();
  EXPECT_TRUE(server.WaitForLog("Energieaktion Logoff (forced) abgewiesen: kein Befehl eingerichtet"))
      << server.ProgramLog();
  EXPECT_FALSE(fs::exists(marker));
  // A restart request is carried out by the configured command once no user is connected.
  EXPECT_EQ(again.Call("shutdown", {{"whshutdown", "REBOOT"}}), kOk);
  bool ran = false;
  for (int i = 0; i < 100 && !ran; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran = fs::exists(marker);
  }
  EXPECT_TRUE(ran);
}

TEST_F(AdminPages, AnUnknownPageIsNotFound) {
  TBrowser browser(server.Port());
  for (const char* target : {"/nothere", "/nothere.html", "/sub/nothere.html?x=1"}) {
    auto reply = browser.GetRaw(target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 404) << target;
    EXPECT_EQ(reply->body.rfind("File not found: ", 0), 0u) << reply->body;
  }
  auto index = browser.GetRaw("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
}

TEST_F(AdminPages, SecretsInASettingsFileOthersCanReadAreWarnedAboutAtStart) {
  const std::string conf = server.RootFolder() + "/config/registry.conf";
  const struct {
    const char* values;
    fs::perms mode;
    const char* warned;  // the value named in the warning, or nullptr for none
  } cases[] = {
      {"DefaultServerPassword=geheim\n", fs::perms(0644), "DefaultServerPassword"},
      {"CryptDefaultKey=schluessel\n", fs::perms(0640), "CryptDefaultKey"},
      {"DefaultServerPassword=geheim\nCryptDefaultKey=schluessel\n", fs::perms(0600), nullptr},
      {"MaxConnectionsPerAddress=300\n", fs::perms(0644), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    ASSERT_TRUE(server.Terminate());
    std::ofstream(conf, std::ios::binary) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server]\n" << c.values;
    fs::permissions(conf, c.mode);
    ASSERT_TRUE(server.Restart());
    // The default password's warning, which every case gets, follows the check.
    EXPECT_TRUE(server.WaitForLog("Standard-Passwort"));
    const std::string log = server.ProgramLog();
    EXPECT_EQ(Contains(log, "für andere Benutzer lesbar"), c.warned != nullptr) << log;
    if (c.warned != nullptr) {
      EXPECT_TRUE(Contains(log, std::string(c.warned) + " und ist")) << log;
    }
    EXPECT_FALSE(Contains(log, "geheim"));
    EXPECT_FALSE(Contains(log, "schluessel"));
  }
}

TEST_F(AdminPages, ServiceTerminateEndsTheProgram) {
  TBrowser admin(server.Port());
  ASSERT_EQ(admin.Login("nebix"), kOk);
  const std::string reply = admin.Call("serviceterminate");
  EXPECT_TRUE(Contains(reply, "Der Server wird beendet")) << reply;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto ping = TServerHarness::Command(u"ping");
    ended = server.Post(*ping).Status == 0;
  }
  EXPECT_TRUE(ended);
}

// The pages while a disk is full, with the server's root folder on a small tmpfs of the test's own
// (needs root; skipped otherwise): the state page warns, and the databases page marks the database
// whose writes fail instead of showing it as opened; once room is back, both are as before.
TEST(AdminPagesOnAFullDisk, SayThatWritesFailUntilRoomIsBack) {
  testing::TSmallDisk disk;
  const std::string why = disk.Mount("velmora-fullpages");
  if (!why.empty()) GTEST_SKIP() << why;
  std::unique_ptr<TServerHarness> server = disk.StartServer();
  ASSERT_TRUE(server);
  const String db = u"voll.nebix";
  auto client = testing::OpenClient(*server, db);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->AddTable(u"Note", {{u"Text", 51}}), u"0");
  const std::string filler = disk.Path() + "/filler";
  std::ofstream(filler, std::ios::binary) << std::string(1 << 20, 'f');
  bool full = false;
  for (int i = 0; i < 10000 && !full; ++i)
    full = client->Update(u"CREATE", u"Note", String(), {{u"text", String(4000, u'x')}}).Value() != u"0";
  ASSERT_TRUE(full) << "the disk never filled";
  // What the failed write gave back is taken too: the disk has no byte left.
  const std::string rest = disk.Path() + "/rest";
  {
    std::ofstream out(rest, std::ios::binary);
    const std::string block(4096, 'r');
    for (int i = 0; i < 4096 && out.write(block.data(), block.size()) && out.flush(); ++i) {
    }
  }

  TBrowser admin(server->Port());
  ASSERT_EQ(admin.Login("nebix"), kOk);
  const std::string failing =
      "Schreiben fehlgeschlagen: Datenbank voll.nebix (" + platform::SystemErrorText(ENOSPC) + ")";
  const std::string no_room = "Der Datenträger des Datenbank-Verzeichnisses ist voll";
  std::string states = admin.Load("states");
  EXPECT_TRUE(Contains(states, failing)) << states;
  EXPECT_TRUE(Contains(states, no_room)) << states;
  std::string clouds = admin.Load("clouds");
  EXPECT_TRUE(Contains(clouds, "state-failed")) << clouds;
  EXPECT_FALSE(Contains(clouds, "state-yes")) << clouds;

  fs::remove(filler);
  fs::remove(rest);
  EXPECT_EQ(client->Update(u"CREATE", u"Note", String(), {{u"text", u"klein"}}).Value(), u"0");
  ASSERT_TRUE(server->WaitForLog("Datenbank voll.nebix: Schreiben gelingt wieder."));
  states = admin.Load("states");
  EXPECT_FALSE(Contains(states, failing)) << states;
  EXPECT_FALSE(Contains(states, no_room)) << states;
  clouds = admin.Load("clouds");
  EXPECT_TRUE(Contains(clouds, "state-yes")) << clouds;
  EXPECT_FALSE(Contains(clouds, "state-failed")) << clouds;
}

}  // namespace
}  // namespace nebix

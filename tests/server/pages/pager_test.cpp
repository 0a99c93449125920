// Tests of the page server's units without a network: the settings file and its first contents,
// the password hash, the session list, request classification and parameters, templates with
// frames, chapters and placeholders, and the site installer.
#include "server/pages/pager.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "platform/platform_test_util.h"
#include "platform/settings_store.h"

namespace nebix {
namespace {

namespace fs = std::filesystem;

using Scratch = testing::ScratchDir;

using testing::WriteFile;

using testing::ReadFile;

// A clock the test moves by hand; everything else is the real system.
class ClockEnv : public platform::EnvWrapper {
 public:
  ClockEnv() : EnvWrapper(platform::Env::Default()) {}
  int64_t SteadyMillis() override { return now; }
  std::atomic<int64_t> now{1000000};
};

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SettingsStore::SetDefaultPath(scratch.path() + "/registry.conf");
    root = scratch.path() + "/root";
    fs::create_directories(root);
    pager.SetRootPath(Utf8ToString(root));
    pager.SetSite(u"vaultkeeper");
    site = root + "/sites/vaultkeeper/";
  }

  // An event for a request of that method and target (raw, as a client sends it).
  std::unique_ptr<THttpPagerEvent> Event(
      const std::string& l_Method, const std::string& l_Target, const std::string& l_Body = std::string(),
      const std::string& l_ContentType = "application/x-www-form-urlencoded") {
    request.method = l_Method;
    request.target = l_Target;
    request.body = l_Body;
    request.remote_addr = "10.1.2.3";
    request.headers.clear();
    if (!l_Body.empty()) request.set_header("Content-Type", l_ContentType);
    auto event = std::make_unique<THttpPagerEvent>(&pager, &request, &response);
    event->SetSite(pager.Site());
    event->SetRootPath(pager.RootPath());
    return event;
  }

  std::string PagerIni() { return ReadFile(root + "/config/pager.ini"); }

  Scratch scratch;
  std::string root, site;
  THtmlPager pager;
  httplib::Request request;
  httplib::Response response;
};

// ---------------------------------------------------------------------------------------------
// Settings file
// ---------------------------------------------------------------------------------------------

TEST(PagerSettings, FirstStartWritesThreeSettingsAndWarnsAboutAMissingRoot) {
  Scratch scratch;
  platform::SettingsStore::SetDefaultPath(scratch.path() + "/registry.conf");
  std::vector<std::string> messages;
  std::mutex m;
  const int listener = platform::AddOperatorListener([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(m);
    messages.push_back(text);
  });
  THtmlPager pager;
  const std::string root = scratch.path() + "/Velmora Server";
  pager.SetRootPath(Utf8ToString(root));
  platform::FlushOperatorLog();
  platform::RemoveOperatorListener(listener);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Rootpath nicht gefunden: " + root), messages.end());

  const std::string ini = ReadFile(root + "/config/pager.ini");
  const std::string computer = StringToUtf8(GetLocalComputerName());
  // Exactly these three lines, in this order; the password only as a salted hash.
  std::istringstream lines(ini);
  std::string l1, l2, l3, rest;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, rest, '\0');
  EXPECT_EQ(l1.rfind("ServerPassword=PBKDF2-SHA256$", 0), 0u) << l1;
  EXPECT_EQ(l2, "ServerPort=49222\r");
  EXPECT_EQ(l3, "Intranet=http://" + computer + ":49222\r");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(ini.find(StringToUtf8(kBuiltInDefaultPassword)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((root + "/config/pager.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the password hash
  EXPECT_TRUE(pager.CheckServerPassword(kBuiltInDefaultPassword));

  // A second start keeps the file as it is.
  ASSERT_TRUE(pager.SetValue(u"ServerPort", u"50000"));
  THtmlPager again;
  again.SetRootPath(Utf8ToString(root));
  EXPECT_EQ(again.GetValue(u"ServerPort", u""), u"50000");
}

TEST(PagerSettings, HostingDefaultsReplaceTheIntranetAddress) {
  Scratch scratch;
  platform::SettingsStore::SetDefaultPath(scratch.path() + "/registry.conf");
  ASSERT_TRUE(platform::SettingsStore::Default().SetValue(
      "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Domains\\"
      "panel.velmorahost.net",
      "http", "2"));
  THtmlPager pager;
  pager.SetRootPath(Utf8ToString(scratch.path()));
  const std::string ini = ReadFile(scratch.path() + "/config/pager.ini");
  const std::string computer = StringToUtf8(GetLocalComputerName());
  const size_t port = ini.find("ServerPort=80\r\n");
  const size_t internet = ini.find("Internet=http://" + computer + ".velmorahost.net\r\n");
  const size_t datapath = ini.find("Datapath=/srv/VelmoraClouds\r\n");
  EXPECT_NE(port, std::string::npos);
  EXPECT_NE(internet, std::string::npos);
  EXPECT_NE(datapath, std::string::npos);
  EXPECT_TRUE(port < internet && internet < datapath);
  EXPECT_EQ(ini.find("Intranet"), std::string::npos);
}

TEST(PagerLoginLimiter, AnAddressThatMustWaitIsNotForgottenForOthers) {
  THtmlPager::TLoginLimiter limiter;
  // Ten failures: a wait of minutes, far longer than the flood below takes.
  for (int i = 0; i < 10; ++i) limiter.Failed("10.0.0.1");
  ASSERT_GT(limiter.WaitSeconds("10.0.0.1", false), 60);
  // More other addresses than the limiter remembers, each failing once.
  for (int i = 0; i < 10200; ++i)
    limiter.Failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  EXPECT_GT(limiter.WaitSeconds("10.0.0.1", false), 60);
}

TEST_F(PagerTest, SettingsAreReadWithoutCaseAndRemovedByAnEmptyValue) {
  ASSERT_TRUE(pager.SetValue(u"Cloudpath", u"/data/clouds=1"));
  EXPECT_EQ(pager.GetValue(u"cloudpath", u"x"), u"/data/clouds=1");  // the rest of the line
  ASSERT_TRUE(pager.SetValue(u"CLOUDPATH", u"/other"));
  EXPECT_EQ(pager.GetValue(u"Cloudpath", u"x"), u"/other");
  EXPECT_NE(PagerIni().find("Cloudpath=/other\r\n"), std::string::npos);  // the line keeps its name

  ASSERT_TRUE(pager.SetValue(u"Internet", u"http://a"));
  ASSERT_TRUE(pager.SetValue(u"Internet", u""));
  EXPECT_EQ(PagerIni().find("Internet"), std::string::npos);
  EXPECT_EQ(pager.GetValue(u"Internet", u"none"), u"none");

  // A value is one line; a line break would smuggle in another setting.
  EXPECT_FALSE(pager.SetValue(u"Intranet", u"x\r\nServerPassword=y"));
  EXPECT_EQ(PagerIni().find("ServerPassword=y"), std::string::npos);

  // No temporary files are left beside the settings file.
  int files = 0;
  for (auto& entry : fs::directory_iterator(root + "/config")) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);

  // Without the file: the default, and nothing is written.
  fs::remove(root + "/config/pager.ini");
  EXPECT_EQ(pager.GetValue(u"ServerPort", u"d"), u"d");
  EXPECT_FALSE(pager.SetValue(u"ServerPort", u"1"));
  EXPECT_FALSE(fs::exists(root + "/config/pager.ini"));
}

TEST_F(PagerTest, ConcurrentWritersLoseNoSetting) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i)
        pager.SetValue(Utf8ToString("Key" + std::to_string(t) + "_" + std::to_string(i)), u"v");
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(pager.GetValue(Utf8ToString("Key" + std::to_string(t) + "_" + std::to_string(i)), u""), u"v");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Server password
// ---------------------------------------------------------------------------------------------

TEST_F(PagerTest, PasswordChangeNeedsTheOldPasswordAndStoresOnlyAHash) {
  EXPECT_FALSE(pager.SetServerPassword(u"wrong", u"Geheim%41ü"));
  EXPECT_TRUE(pager.CheckServerPassword(kBuiltInDefaultPassword));

  ASSERT_TRUE(pager.SetServerPassword(kBuiltInDefaultPassword, u"Geheim%41ü"));
  EXPECT_TRUE(pager.CheckServerPassword(u"Geheim%41ü"));
  EXPECT_FALSE(pager.CheckServerPassword(u"GeheimAü"));
  EXPECT_FALSE(pager.CheckServerPassword(kBuiltInDefaultPassword));
  EXPECT_EQ(PagerIni().find("Geheim"), std::string::npos);

  // An empty new password is a password: the empty one, not the default.
  ASSERT_TRUE(pager.SetServerPassword(u"Geheim%41ü", u""));
  EXPECT_TRUE(pager.CheckServerPassword(u""));
  EXPECT_FALSE(pager.CheckServerPassword(kBuiltInDefaultPassword));
}

TEST_F(PagerTest, DefaultPasswordAppliesWithoutStoredValueAndComesFromTheSettingsStore) {
  ASSERT_TRUE(pager.SetValue(u"ServerPassword", u""));
  EXPECT_TRUE(pager.CheckServerPassword(kBuiltInDefaultPassword));
  ASSERT_TRUE(
      platform::SettingsStore::Default().SetValue(kPagerSettingsKey, kDefaultPasswordSettingsName, "anders"));
  EXPECT_TRUE(pager.CheckServerPassword(u"anders"));
  EXPECT_FALSE(pager.CheckServerPassword(kBuiltInDefaultPassword));
  platform::SettingsStore::Default().DeleteValue(kPagerSettingsKey, kDefaultPasswordSettingsName);
}

TEST_F(PagerTest, ScrambledPasswordOfAnOlderSettingsFileIsAccepted) {
  // The scrambler writes lines of 60 digits; the setting keeps them as one line.
  String scrambled = StrReplaceAll(THtmlPager::Crypt(u"ein langes altes Passwort"), u"\r\n", u"", true);
  ASSERT_TRUE(pager.SetValue(u"ServerPassword", scrambled));
  EXPECT_TRUE(pager.CheckServerPassword(u"ein langes altes Passwort"));
  EXPECT_FALSE(pager.CheckServerPassword(u"ein langes altes"));
}

// ---------------------------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------------------------

TEST(PagerSessions, IdsAreRandomAndExpireAfterTheSlidingTimeout) {
  ClockEnv clock;
  platform::Env* previous = platform::Env::SetDefaultForTesting(&clock);
  TMySessionList list;
  list.SetTimeout(1000);
  auto a = list.CreateSession(u"10.0.0.1");
  auto b = list.CreateSession(u"10.0.0.1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->SessionID.size(), 32u);
  EXPECT_NE(a->SessionID, b->SessionID);

  clock.now += 900;
  EXPECT_EQ(list.Find(a->SessionID), a);  // used: a lives on
  clock.now += 900;
  EXPECT_EQ(list.Find(a->SessionID), a);
  EXPECT_EQ(list.Find(b->SessionID), nullptr);  // b was idle for 1800 ms
  clock.now += 1000;
  EXPECT_EQ(list.Find(a->SessionID), nullptr);
  EXPECT_EQ(list.Count(), 0u);
  platform::Env::SetDefaultForTesting(previous);
}

TEST(PagerSessions, CapEvictsSessionsWhoseCookieNeverCameBackFirst) {
  TMySessionList list(4);
  auto admin = list.CreateSession(u"10.0.0.1");
  ASSERT_NE(list.Find(admin->SessionID), nullptr);  // the browser sent its cookie back
  // A protocol client that stores a value at every request and never returns the cookie.
  for (int i = 0; i < 1000; ++i) list.CreateSession(u"10.0.0.2")->SetValue(u"certID", u"x");
  EXPECT_EQ(list.Count(), 4u);
  EXPECT_NE(list.Find(admin->SessionID), nullptr);

  auto renewed = list.Renew(admin, u"10.0.0.1");
  ASSERT_NE(renewed, nullptr);
  EXPECT_EQ(list.Find(admin->SessionID), nullptr);
  EXPECT_NE(list.Find(renewed->SessionID), nullptr);
}

TEST_F(PagerTest, SessionIsMadeOnlyWhenAValueIsStored) {
  auto event = Event("GET", "/nebix.function");
  EXPECT_EQ(event->GetText(u"serverlogin", u"none"), u"none");
  event->SetText(u"serverlogin", u"");  // removing from no session makes none
  EXPECT_EQ(event->SessionID(), u"");
  EXPECT_EQ(event->RemoteIP(), u"10.1.2.3");
  EXPECT_EQ(pager.Sessions().Count(), 0u);

  event->SetText(u"ActiveContent", u"clouds");
  event->SetInt(u"n", 42);
  event->SetBool(u"b", true);
  event->SetFloat(u"f", 1.5);
  EXPECT_EQ(event->GetText(u"activecontent", u""), u"clouds");
  EXPECT_EQ(event->GetInt(u"N", 0), 42);
  EXPECT_TRUE(event->GetBool(u"b", false));
  EXPECT_DOUBLE_EQ(event->GetFloat(u"f", 0), 1.5);
  EXPECT_EQ(event->GetInt(u"missing", 7), 7);
  ASSERT_EQ(pager.Sessions().Count(), 1u);
  const std::string id = StringToUtf8(event->SessionID());
  event->FinishSession();
  EXPECT_EQ(response.get_header_value("Set-Cookie"),
            SessionCookieName(pager.BoundPort()) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");

  // The next request with the cookie finds the values; a made-up id finds nothing.
  response = httplib::Response();
  auto next = Event("GET", "/x.function");
  request.set_header("Cookie", "a=b; " + SessionCookieName(pager.BoundPort()) + "=" + id);
  EXPECT_EQ(next->GetText(u"ActiveContent", u""), u"clouds");
  auto forged = Event("GET", "/x.function");
  request.set_header("Cookie", SessionCookieName(pager.BoundPort()) + "=00000000000000000000000000000000");
  EXPECT_EQ(forged->GetText(u"ActiveContent", u"none"), u"none");
  // The header's name in any case, and the cookie in a later header of that name.
  auto later = Event("GET", "/x.function");
  request.set_header("cOOKIE", "a=b");
  request.set_header("COOKIE", SessionCookieName(pager.BoundPort()) + "=" + id);
  EXPECT_EQ(later->GetText(u"ActiveContent", u""), u"clouds");
}

// ---------------------------------------------------------------------------------------------
// Classification and parameters
// ---------------------------------------------------------------------------------------------

TEST_F(PagerTest, ContentTypeAndIdFollowTheFileNameOfThePath) {
  struct Case {
    const char* target;
    const char16_t* type;
    const char16_t* id;
  } cases[] = {
      {"/", u"html", u"index"},
      {"/index.html", u"html", u"index"},
      {"/nebix.function?$xml=abc", u"function", u"nebix"},
      {"/nebix.TRANSACTION", u"transaction", u"nebix"},
      {"/styles/site.CSS?v=2", u"css", u"site"},
      {"/a.b.function", u"function", u"a.b"},
      {"/folder.v2/page", u"html", u"page"},
      {"/x%2Ehtml", u"html", u"x%2Ehtml"},
      {"/dir\\sub:name.Function#top", u"function", u"name"},
      {"/ordner/datei\xC3\xBC.\xC3\x9C", u"\u00fc", u"datei\u00fc"},
      {"/x\xE2/y.css", u"css", u"y"},
  };
  for (const Case& c : cases) {
    auto event = Event("GET", c.target);
    EXPECT_EQ(event->ContentType(), c.type) << c.target;
    EXPECT_EQ(event->ContentID(u""), c.id) << c.target;
  }
  EXPECT_TRUE(THttpPagerEvent::IsNativeContentType(u"css"));
  for (const char16_t* type : {u"html", u"FUNCTION", u"transaction"}) {
    EXPECT_FALSE(THttpPagerEvent::IsNativeContentType(type));
  }
  // The first call decides.
  auto event = Event("GET", "/");
  EXPECT_EQ(event->ContentID(u"start"), u"start");
  EXPECT_EQ(event->ContentID(u"other"), u"start");
}

TEST_F(PagerTest, ParametersKeepTheirOrderAndAreDecodedOnceMoreOnReading) {
  auto event = Event("POST", "/login.function?whB=query&whA=second", "whA=first&x+y=a+b%2B%2541&empty=&flag");
  std::vector<String> names;
  for (const THttpParam& p : event->Params()) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<String>{u"whA", u"x y", u"empty", u"flag", u"whB", u"whA"}));
  EXPECT_EQ(event->ParamsText(),
            u"whA=first\r\nx y=a b+%41\r\nempty=\r\nflag\r\nwhB=query\r\nwhA=second\r\n");
  EXPECT_EQ(event->GetParam(u"WHA", u"d", false), u"first");  // the first of that name
  EXPECT_EQ(event->GetParam(u"x y", u"d", false), u"a b+A");  // "%41" after the server's decoding
  EXPECT_EQ(event->GetParam(u"empty", u"d", false), u"");
  EXPECT_EQ(event->GetParam(u"empty", u"d", true), u"d");
  EXPECT_EQ(event->GetParam(u"missing", u"d", false), u"d");

  // The content type's header name counts in any case.
  request.headers.clear();
  request.set_header("content-TYPE", "Application/X-WWW-Form-Urlencoded; charset=UTF-8");
  auto lower = std::make_unique<THttpPagerEvent>(&pager, &request, &response);
  ASSERT_EQ(lower->Params().size(), 6u);
  EXPECT_EQ(lower->Params()[0].Line, u"whA=first");

  // A body that is no form stays out of the parameters.
  auto raw = Event("POST", "/nebix.function?$xml=abc", "a=1", "application/octet-stream");
  ASSERT_EQ(raw->Params().size(), 1u);
  EXPECT_EQ(raw->Params()[0].Value, u"abc");

  EXPECT_EQ(pager::DecodePercent(u"%C3%BC%zz%4"), u"ü%zz%4");
}

// ---------------------------------------------------------------------------------------------
// Templates
// ---------------------------------------------------------------------------------------------

TEST_F(PagerTest, TemplatesIncludeNestedFramesAndFillTheServerName) {
  WriteFile(site + "templates/outer.html", "<html>[BODY]</html>");
  WriteFile(site + "templates/frame.html", "  #IncludeFrame: outer \r\n<main>[body]|[servername]</main>");
  WriteFile(site + "templates/page.html", "#includeframe:frame\r\nline 1\r\nline 2");
  WriteFile(site + "templates/loop.html", "#includeframe:loop\r\nx");
  auto event = Event("GET", "/page.html");
  const String computer = GetLocalComputerName();
  EXPECT_EQ(event->GetContentFile(u"page"),
            u"<html><main>line 1\r\nline 2\r\n|" + computer + u"</main>\r\n</html>\r\n");
  // A frame that includes itself ends instead of recursing for ever.
  EXPECT_NE(event->GetContentFile(u"loop").find(u"x"), String::npos);
}

TEST_F(PagerTest, MissingTemplateNamesOnlyTheEscapedContentId) {
  auto event = Event("GET", "/x.html");
  EXPECT_EQ(event->GetContentFile(u"<img src=x>"), u"File not found: &lt;img src=x&gt;");
  EXPECT_EQ(event->GetContentFile(u"../../config/pager"), u"File not found: ../../config/pager");
  WriteFile(site + "templates/page.html", "#includeframe:nowhere\r\nbody");
  EXPECT_EQ(event->GetContentFile(u"page"), u"File not found: nowhere");
}

TEST_F(PagerTest, ChaptersAreTakenDeletedAndUnwrappedWithoutRegardToCase) {
  auto event = Event("GET", "/x.html");
  event->Html = u"a<Item>one</ITEM>b<item>two</item>c<tail>rest";
  EXPECT_EQ(event->GetChapter(u"item", u""), u"one");
  EXPECT_EQ(event->GetChapter(u"tail", u""), u"rest");  // no closing tag: to the end
  EXPECT_EQ(event->GetChapter(u"none", u""), u"");
  EXPECT_EQ(event->GetChapter(u"x", u"<x>given</x>"), u"given");

  event->DeleteChapter(u"ITEM");
  EXPECT_EQ(event->Html, u"abc<tail>rest");
  event->DeleteChapter(u"tail");  // only the opening tag when there is no closing one
  EXPECT_EQ(event->Html, u"abcrest");

  event->Html = u"<t>1</T>-<T>2</t>";
  event->RemoveChapterTags(u"t");
  EXPECT_EQ(event->Html, u"1-2");
}

TEST_F(PagerTest, ContentPlaceholdersAndLoginChapters) {
  auto event = Event("GET", "/");
  event->Html = u"[isContent:INDEX] [iscontent:clouds] [iscontent:x";
  event->PrepaereContent();
  EXPECT_EQ(event->Html, u"yes no [iscontent:x");

  const String page = u"<serverlogin>in</serverlogin>|<ServerLogout>out</serverlogout>";
  event->Html = page;
  event->PrepaereLogin();
  EXPECT_EQ(event->Html, u"|out");
  event->SetText(u"serverlogin", u"1");
  event->Html = page;
  event->PrepaereLogin();
  EXPECT_EQ(event->Html, u"in|");
}

TEST_F(PagerTest, HtmlPagesAndLoginFunctionsOfTheOwnHook) {
  WriteFile(site + "templates/index.html",
            "<serverlogout>form</serverlogout><serverlogin>admin [iscontent:index]</serverlogin>");
  auto page = Event("GET", "/");
  pager.HttpHookFunction(*page);
  EXPECT_EQ(page->HtmlType, u"text/html");
  EXPECT_EQ(page->Html, u"form\r\n");

  auto wrong = Event("POST", "/serverlogin.function", "whpassword=falsch");
  pager.HttpHookFunction(*wrong);
  EXPECT_EQ(wrong->Html, u"<result>[INVALID_PASSWORD]</result>");
  EXPECT_EQ(wrong->HtmlType, u"text/plain");
  EXPECT_EQ(pager.Sessions().Count(), 0u);

  auto right = Event("POST", "/serverLogin.function", "whpassword=" + StringToUtf8(kBuiltInDefaultPassword));
  pager.HttpHookFunction(*right);
  EXPECT_EQ(right->Html, u"<result>[SUCCESSFUL]</result>");
  EXPECT_EQ(right->GetText(u"serverlogin", u""), u"1");

  // Logged in, the same page shows the other chapter.
  const std::string id = StringToUtf8(right->SessionID());
  auto again = Event("GET", "/");
  request.set_header("Cookie", SessionCookieName(pager.BoundPort()) + "=" + id);
  pager.HttpHookFunction(*again);
  EXPECT_EQ(again->Html, u"admin yes\r\n");

  auto change = Event("POST", "/serverpasswordchange.function", "whpasswordold=x&whpasswordnew=y");
  pager.HttpHookFunction(*change);
  EXPECT_EQ(change->Html, u"<result>[ERROR]</result>");
}

// ---------------------------------------------------------------------------------------------
// Site installation
// ---------------------------------------------------------------------------------------------

TEST_F(PagerTest, SiteIsInstalledFileByFileWithoutReplacingChanges) {
  const std::string source = scratch.path() + "/shipped";
  WriteFile(source + "/templates/index.html", "shipped index");
  WriteFile(source + "/styles/site.css", "body{}");
  WriteFile(site + "templates/index.html", "operator's index");
  fs::create_symlink("/etc", source + "/outside");
  ASSERT_TRUE(pager.InstallSite(Utf8ToString(source)));
  EXPECT_EQ(ReadFile(site + "templates/index.html"), "operator's index");
  EXPECT_EQ(ReadFile(site + "styles/site.css"), "body{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(site + "outside")));

  // The administrator's page is kept; a file of a new release is added.
  WriteFile(source + "/templates/news.html", "new page");
  ASSERT_TRUE(pager.InstallSite(Utf8ToString(source)));
  EXPECT_EQ(ReadFile(site + "templates/index.html"), "operator's index");
  EXPECT_EQ(ReadFile(site + "templates/news.html"), "new page");

  // The shipped site of the source tree is found and holds the start page and its frame.
  const String shipped = THtmlPager::FindSiteSource(u"vaultkeeper");
  ASSERT_FALSE(shipped.empty());
  EXPECT_TRUE(fs::exists(StringToUtf8(shipped) + "/templates/index.html"));
  EXPECT_TRUE(fs::exists(StringToUtf8(shipped) + "/templates/frame.html"));
}

// An upgraded server renews the files it installed and nobody changed since; a file the
// administrator changed stays, also when the new release changes it, and so does every differing
// file of a site installed before the list of installed files was kept.
TEST_F(PagerTest, AnUpgradeRenewsTheInstalledFilesAndKeepsTheChangedOnes) {
  testing::OperatorCapture log;
  const std::string source = scratch.path() + "/shipped";
  WriteFile(source + "/templates/index.html", "index 1");
  WriteFile(source + "/templates/_states.html", "states 1");
  WriteFile(source + "/styles/site.css", "css 1");
  ASSERT_TRUE(pager.InstallSite(Utf8ToString(source)));
  EXPECT_TRUE(fs::exists(root + "/config/sites-vaultkeeper.sha256"));
  WriteFile(site + "templates/index.html", "administrator's index");  // changed on the server

  // The next release changes all three files.
  WriteFile(source + "/templates/index.html", "index 2");
  WriteFile(source + "/templates/_states.html", "states 2");
  WriteFile(source + "/styles/site.css", "css 2");
  ASSERT_TRUE(pager.InstallSite(Utf8ToString(source)));
  EXPECT_EQ(ReadFile(site + "templates/index.html"), "administrator's index");
  EXPECT_EQ(ReadFile(site + "templates/_states.html"), "states 2");
  EXPECT_EQ(ReadFile(site + "styles/site.css"), "css 2");
  EXPECT_EQ(log.Count("2 Dateien auf diese Fassung erneuert"), 1);
  EXPECT_EQ(log.Count("1 Dateien weichen von dieser Fassung ab und bleiben, wie sie sind"), 1);
  EXPECT_EQ(log.Count("templates/index.html"), 1);

  // The changed file stays changed through the release after, too.
  WriteFile(source + "/templates/index.html", "index 3");
  ASSERT_TRUE(pager.InstallSite(Utf8ToString(source)));
  EXPECT_EQ(ReadFile(site + "templates/index.html"), "administrator's index");

  // Installed by an older release, without a list: a differing file cannot be told from a change.
  fs::remove(root + "/config/sites-vaultkeeper.sha256");
  WriteFile(source + "/styles/site.css", "css 3");
  ASSERT_TRUE(pager.InstallSite(Utf8ToString(source)));
  EXPECT_EQ(ReadFile(site + "styles/site.css"), "css 2");
  EXPECT_EQ(ReadFile(site + "templates/_states.html"), "states 2");
  // From then on the files that were equal are renewed.
  WriteFile(source + "/templates/_states.html", "states 3");
  ASSERT_TRUE(pager.InstallSite(Utf8ToString(source)));
  EXPECT_EQ(ReadFile(site + "templates/_states.html"), "states 3");
}

}  // namespace
}  // namespace nebix

// Black-box tests of the page server: a THtmlPager listening on a free loopback port, spoken to
// with cpp-httplib's client. Covers the request road (payloads, hooks, replies, failures), static
// files and their confinement to the site folder, the login with its session cookie, the shipped
// site, and the worker pool.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "platform/operator_log.h"
#include "platform/settings_store.h"
#include "server/pages/pager.h"
#include "platform/platform_test_util.h"

namespace nebix {
namespace {

namespace fs = std::filesystem;

using Scratch = testing::ScratchDir;

using testing::WriteFile;

// What a hook saw of one request.
struct Seen {
  String content_type, content_id, root_title;
  bool has_xml = false;
  int certificate = 0;
};

class PagerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings store path points into the scratch folder before the pager is built or
    // configured, so no test reads or writes a settings file outside it.
    platform::SettingsStore::SetDefaultPath(scratch.path() + "/registry.conf");
    root = scratch.path() + "/root";
    site = root + "/sites/vaultkeeper/";
    fs::create_directories(root);
    pager.SetRootPath(Utf8ToString(root));
    pager.SetSite(u"vaultkeeper");
    // Port 0 lets the system pick a free port; the tests read the chosen one back with BoundPort.
    pager.SetPort(0);
    // The check returns 1 only when a document was parsed, so the certificate value a hook sees
    // shows whether the check ran after the payload was read.
    pager.SetCertificateCheck([](THttpPagerEvent& l_Event) { return l_Event.Xml ? 1 : 0; });
    // Added in SetUp, this recording hook comes before any hook a test adds later; it returns 0
    // and leaves the reply as it is.
    pager.AddHookFunction([this](THttpPagerEvent& l_Event) {
      Seen seen;
      seen.content_type = l_Event.ContentType();
      seen.content_id = l_Event.ContentID(String());
      seen.has_xml = l_Event.Xml != nullptr;
      // Xml is null when the request carried no payload that parsed, so the root name stays empty
      // then.
      if (l_Event.Xml) seen.root_title = Utf8ToString(l_Event.Xml->RootNode.name());
      seen.certificate = l_Event.Certificate;
      // Hooks run on the server's worker threads while the test thread reads the log, so only the
      // push needs the lock; the copies above touch only this request's event.
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(seen);
      return 0;
    });
  }
  // Stops the server after every test, also after a failed assertion, so no worker thread keeps
  // writing into the fixture's log.
  void TearDown() override { pager.Stop(); }

  void Start() {
    // ASSERT_ here returns only from Start, not from the test; the test body goes on, and its next
    // ASSERT_TRUE on a reply stops it.
    ASSERT_EQ(pager.Start(), 0);
    ASSERT_GT(pager.BoundPort(), 0);
  }
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", pager.BoundPort());
    client.set_url_encode(false);  // paths go out exactly as written
    return client;
  }
  // Hands back the entries logged since the last call and empties the log, so each check sees only
  // the requests made in between.
  std::vector<Seen> TakeLog() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(log, {});
  }

  Scratch scratch;
  std::string root, site;
  THtmlPager pager;
  std::mutex mutex;
  std::vector<Seen> log;
};

// The form type of every post below; a body under another type stays out of the parameters.
const char kForm[] = "application/x-www-form-urlencoded";

// Each body is posted to /nebix.function, must get status 200 and must reach the hooks exactly
// once; the table says whether a document should parse and what its root is named.
TEST_F(PagerServer, PayloadOfPostAndGetReachesTheHooks) {
  Start();
  auto client = Client();
  const String xml = u"<ROOT title=\"t\"><COMMAND command=\"ping\"/></ROOT>";
  const std::string b64 = StringToUtf8(SafeBase64Encode(xml));
  // The plain document is percent-encoded so its quotes, brackets and spaces arrive as one form
  // value; the table encodes the base64 text the same way.
  const std::string encoded_plain = httplib::detail::encode_query_param(StringToUtf8(xml));

  struct Case {
    const char* name;
    std::string body;
    bool has_xml;
    const char16_t* root;
  } cases[] = {
      {"base64 in $xml", "$xml=" + httplib::detail::encode_query_param(b64), true, u"ROOT"},
      {"base64 alone, as the client engine posts it", httplib::detail::encode_query_param(b64), true,
       u"ROOT"},
      {"plain xml", "$XML=" + encoded_plain, true, u"ROOT"},
      {"batch lines",
       httplib::detail::encode_query_param("<TRANSACTION>" + b64) + "&" +
           httplib::detail::encode_query_param("</TRANSACTION>"),
       true, u"TRANSACTION"},
      {"neither", "whpassword=abc", false, u""},
      {"broken xml", "$xml=%3CROOT%3E%3C", false, u""},
  };
  // TakeLog empties the log on each pass, so every row is checked against its own single request.
  for (const Case& c : cases) {
    auto reply = client.Post("/nebix.function", c.body, kForm);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    auto seen = TakeLog();
    ASSERT_EQ(seen.size(), 1u) << c.name;  // the request reached the hooks in every case
    EXPECT_EQ(seen[0].has_xml, c.has_xml) << c.name;
    EXPECT_EQ(seen[0].root_title, c.root) << c.name;
    EXPECT_EQ(seen[0].certificate, c.has_xml ? 1 : 0) << c.name;  // the check ran after the payload
    EXPECT_EQ(seen[0].content_type, u"function");
    EXPECT_EQ(seen[0].content_id, u"nebix");
  }

  // The GET carries the same payload in the query; with URL encoding off the base64 text goes out
  // as written.
  auto get = client.Get(("/nebix.function?$xml=" + b64).c_str());
  ASSERT_TRUE(get);
  auto seen = TakeLog();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].has_xml);

  // A GET payload that does not parse ends the request before any hook, as the client's fault.
  auto bad = client.Get("/nebix.function?$xml=%3CROOT%3E%3C%2F");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "no command document");
  // An empty log proves that not even the fixture's recording hook ran.
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(PagerServer, HooksRunInOrderAndTheirAnswerBecomesTheReply) {
  std::vector<int> order;
  // The fixture's hook comes first and records nothing here, so order holds 2 and 3 for the two
  // hooks added in this test; the content id of the path picks what this hook does.
  pager.AddHookFunction([&](THttpPagerEvent& l_Event) {
    order.push_back(2);
    const String id = l_Event.ContentID(String());
    if (id == u"tag") {
      // One way to answer is Html with HtmlType; the direct case below instead sets the reply
      // bytes and their type in one call.
      l_Event.Html = XmlTag(u"result", u"[SUCCESSFUL]");
      l_Event.HtmlType = u"text/plain";
    } else if (id == u"xml") {
      l_Event.Html = u"<ROOT/>";
      l_Event.HtmlType = u"text/xml";
    } else if (id == u"direct") {
      l_Event.SetReplyBody("bytes\x01", "application/octet-stream");
    } else if (id == u"fails") {
      throw std::runtime_error("secret detail /var/lib/x");
    }
    return 0;
  });
  pager.AddHookFunction([&](THttpPagerEvent&) {
    order.push_back(3);
    return 0;
  });
  Start();
  auto client = Client();

  auto tag = client.Get("/tag.function");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->body, "<result>[SUCCESSFUL]</result>");
  EXPECT_EQ(tag->get_header_value("Content-Type"), "text/plain");  // no character set named
  EXPECT_EQ(order, (std::vector<int>{2, 3}));

  auto xml = client.Post("/xml.function", "", kForm);
  ASSERT_TRUE(xml);
  // Unlike text/plain above, text/xml set through HtmlType comes back with a character set
  // appended.
  EXPECT_EQ(xml->get_header_value("Content-Type"), "text/xml; charset=utf-8");

  auto direct = client.Get("/direct.function");
  ASSERT_TRUE(direct);
  // The control byte comes back as it was set.
  EXPECT_EQ(direct->body, "bytes\x01");
  EXPECT_EQ(direct->get_header_value("Content-Type"), "application/octet-stream");

  // No hook answers for this id: the reply is an empty 200.
  auto nobody = client.Get("/nobody.function");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->status, 200);
  EXPECT_EQ(nobody->body, "");
  // A path as long as the server takes still reaches the hooks.
  auto long_path = client.Get(("/" + std::string(8000, 'a') + ".function").c_str());
  ASSERT_TRUE(long_path);
  EXPECT_EQ(long_path->status, 200);

  // A hook that raises: status 500 without its text; the later hooks do not run.
  order.clear();
  auto fails = client.Get("/fails.function");
  ASSERT_TRUE(fails);
  EXPECT_EQ(fails->status, 500);
  // Neither the thrown message nor the path in it may reach the client.
  EXPECT_EQ(fails->body.find("secret"), std::string::npos);
  EXPECT_EQ(fails->body.find("/var/lib"), std::string::npos);
  EXPECT_EQ(order, (std::vector<int>{2}));
}

TEST_F(PagerServer, StaticFilesComeFromTheSiteFolderOnly) {
  // The site gets a nested file, a name with a space and a folder named like a css file; outside
  // it lies a secret file, reached from inside by two symbolic links.
  WriteFile(site + "styles/sub/deep.css", "body { color: red }");
  WriteFile(site + "my file.css", "spaced");
  fs::create_directories(site + "styles/folder.css");
  WriteFile(scratch.path() + "/secret.txt", "SECRET");
  fs::create_symlink(scratch.path() + "/secret.txt", site + "styles/link.txt");
  fs::create_symlink(scratch.path(), site + "up");
  Start();
  auto client = Client();

  // The query is ignored for the lookup; the type follows the extension and the file is sent as an
  // attachment under its own name.
  auto css = client.Get("/styles/sub/deep.css?v=3");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, "body { color: red }");
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css");
  EXPECT_EQ(css->get_header_value("Content-Disposition"), "attachment; filename=\"deep.css\"");
  EXPECT_TRUE(TakeLog().empty());  // no hook runs for a static file

  // Every one of these paths must get 404 and leak neither the secret nor the settings file's
  // password line: missing files, a folder, dot-dot steps in plain, escaped and backslash forms,
  // links out of the site and an escaped NUL byte.
  for (const char* path : {"/my%20file.css",  // looked up with the escapes as they arrived
                           "/styles/missing.css", "/styles/folder.css", "/../secret.txt",
                           "/styles/../../../secret.txt", "/%2e%2e/%2e%2e/%2e%2e/secret.txt",
                           "/styles/..%2f..%2f..%2fsecret.txt", "/styles/..\\..\\..\\secret.txt",
                           "/styles/link.txt", "/up/secret.txt", "/../../config/pager.ini", "/x%00.css"}) {
    auto reply = client.Get(path);
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 404) << path;
    EXPECT_EQ(reply->body.find("SECRET"), std::string::npos) << path;
    EXPECT_EQ(reply->body.find("ServerPassword"), std::string::npos) << path;
  }
}

TEST_F(PagerServer, LoginGivesANewHttpOnlySessionAndPagesFollowIt) {
  // The first line of index names frame as its frame, and frame puts the rest of index where
  // [body] stands.
  WriteFile(site + "templates/frame.html", "<p>[body]</p>");
  WriteFile(
      site + "templates/index.html",
      "#includeframe:frame\r\n<serverlogout>anmelden</serverlogout><serverlogin>verwalten</serverlogin>");
  Start();
  auto client = Client();
  // Keeps only name=value of the Set-Cookie header, dropping its attributes.
  auto cookie_of = [](const httplib::Result& l_Reply) {
    const std::string header = l_Reply->get_header_value("Set-Cookie");
    return header.substr(0, header.find(';'));
  };
  // Fetches the start page, sending the cookie when one is given; a failed request yields "no
  // reply" so the comparison fails visibly.
  auto page = [&](const std::string& l_Cookie) {
    httplib::Headers headers;
    if (!l_Cookie.empty()) headers.emplace("Cookie", l_Cookie);
    auto reply = client.Get("/", headers);
    return reply ? reply->body : std::string("no reply");
  };

  auto first = client.Get("/");
  ASSERT_TRUE(first);
  // Not logged in, only the serverlogout chapter's text is left, inside the frame; each included
  // line gains CRLF.
  EXPECT_EQ(first->body, "<p>anmelden\r\n</p>\r\n");
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Showing a page stores no value, so no session is made and no cookie sent.
  EXPECT_FALSE(first->has_header("Set-Cookie"));

  auto wrong = client.Post("/serverlogin.function", "whpassword=falsch", kForm);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->body, "<result>[INVALID_PASSWORD]</result>");
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  const std::string login = "whpassword=" + StringToUtf8(kBuiltInDefaultPassword);
  auto right = client.Post("/serverlogin.function", login, kForm);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->body, "<result>[SUCCESSFUL]</result>");
  const std::string header = right->get_header_value("Set-Cookie");
  EXPECT_NE(header.find("HttpOnly"), std::string::npos);
  EXPECT_NE(header.find("SameSite=Strict"), std::string::npos);
  const std::string cookie = cookie_of(right);
  EXPECT_EQ(page(cookie), "<p>verwalten\r\n</p>\r\n");

  // Logging in again from that session moves it to a new id; the old one is dead.
  httplib::Headers with_cookie = {{"Cookie", cookie}};
  // The old cookie goes along with the second login, which is what moves its session to a new id.
  auto again = client.Post("/serverlogin.function", with_cookie, login, kForm);
  ASSERT_TRUE(again);
  const std::string renewed = cookie_of(again);
  EXPECT_NE(renewed, cookie);
  EXPECT_EQ(page(cookie), "<p>anmelden\r\n</p>\r\n");
  EXPECT_EQ(page(renewed), "<p>verwalten\r\n</p>\r\n");

  // A wrong password logs the session out.
  httplib::Headers with_renewed = {{"Cookie", renewed}};
  auto bad = client.Post("/serverlogin.function", with_renewed, "whpassword=x", kForm);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, "<result>[INVALID_PASSWORD]</result>");
  EXPECT_EQ(page(renewed), "<p>anmelden\r\n</p>\r\n");

  // The password change needs the old password, not a login; values arrive encoded twice.
  auto change = client.Post("/serverpasswordchange.function",
                            "whpasswordold=" + login.substr(11) + "&whpasswordnew=neu%2525%2B1", kForm);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->body, "<result>[SUCCESSFUL]</result>");
  EXPECT_TRUE(pager.CheckServerPassword(u"neu%+1"));
  // The logout is sent with the renewed cookie, the session the wrong password above has already
  // logged out.
  auto logout = client.Post("/serverlogout.function", with_renewed, "", kForm);
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->body, "<result>[SUCCESSFUL]</result>");

  // Protocol requests without a cookie leave no session behind.
  const size_t sessions = pager.Sessions().Count();
  for (int i = 0; i < 50; ++i) client.Post("/nebix.function", "$xml=abc", kForm);
  EXPECT_EQ(pager.Sessions().Count(), sessions);
}

TEST_F(PagerServer, ShippedSiteServesTheLoginPageAndItsStyles) {
  // InstallSite copies the shipped site into the site folder before the server starts.
  ASSERT_TRUE(pager.InstallSite());
  Start();
  auto client = Client();
  auto index = client.Get("/");
  ASSERT_TRUE(index);
  // The login form must be there, while placeholders and chapter tags must all have been replaced
  // or removed.
  EXPECT_NE(index->body.find("name=\"whpassword\""), std::string::npos);
  EXPECT_NE(index->body.find("data-function=\"serverlogin\""), std::string::npos);
  EXPECT_EQ(index->body.find("[body]"), std::string::npos);
  EXPECT_EQ(index->body.find("<serverlogin>"), std::string::npos);
  EXPECT_EQ(index->body.find("Abmelden"), std::string::npos);  // the logged-in header is left out
  EXPECT_EQ(index->body.find("://"), std::string::npos);       // nothing from outside
  for (const char* path : {"/styles/vaultkeeper.css", "/scripts/vaultkeeper.js", "/images/logo.svg"}) {
    auto reply = client.Get(path);
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 200) << path;
  }
}

// Each of 64 threads sends one request that the hook holds until all 64 are inside; with fewer
// workers the held ones time out after 20 s and answer "alone".
TEST_F(PagerServer, AtLeast64RequestsAreServedAtOnce) {
  std::mutex m;
  std::condition_variable all_in;
  int inside = 0;
  pager.AddHookFunction([&](THttpPagerEvent& l_Event) {
    // Every other request, such as none here, passes straight through.
    if (l_Event.ContentID(String()) != u"wait") return 0;
    std::unique_lock<std::mutex> lock(m);
    ++inside;
    // Wakes the earlier waiters so they check the count again.
    all_in.notify_all();
    // Held until all 64 are inside at the same time (a smaller pool never gets there).
    const bool together = all_in.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 64; });
    l_Event.Html = together ? u"together" : u"alone";
    return 0;
  });
  Start();
  std::vector<std::thread> threads;
  std::atomic<int> together{0};
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", pager.BoundPort());
      // The 30 s read timeout outlasts the hook's 20 s wait, so even a request that waited alone
      // still gets its reply.
      client.set_read_timeout(30, 0);
      auto reply = client.Get("/wait.function");
      if (reply && reply->body == "together") ++together;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(together.load(), 64);
}

TEST_F(PagerServer, StopEndsServingAndABusyPortIsReported) {
  Start();
  const int port = pager.BoundPort();
  // A second pager on the port already bound must fail to start with -1 and report the same state
  // 3 as the stopped server below.
  THtmlPager second;
  second.SetPort(port);
  EXPECT_EQ(second.Start(), -1);
  EXPECT_EQ(second.ServerState.load(), 3);

  EXPECT_EQ(pager.Stop(), 0);
  EXPECT_EQ(pager.ServerState.load(), 3);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1, 0);
  // After Stop, a connection with a 1 s timeout gets no reply and no hook logs anything.
  EXPECT_FALSE(client.Get("/x.function"));
  EXPECT_TRUE(TakeLog().empty());
}

}  // namespace
}  // namespace nebix

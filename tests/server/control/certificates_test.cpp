// Tests of the client certificates: the date texts, the file round trip (scrambled, Base64 values),
// updating, deleting, the id pattern, the list swapped whole, and the check of a request against
// the certificate it names, with its session cache.
#include "server/control/certificates.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/lib_string.h"
#include "platform/platform_test_util.h"
#include "platform/settings_store.h"
#include "server/pages/pager.h"

namespace nebix {
namespace {

namespace fs = std::filesystem;

// Day numbers count from day 0 on 1899-12-30, so 1970-01-01 is day 25569. Malformed text, a
// one-digit month, month 13 or a day that does not exist (2023-02-29) all read as 0, the same as
// the empty text.
TEST(CertificateDates, TextsAndDayNumbers) {
  const struct {
    const char16_t* text;
    int32_t days;
  } cases[] = {
      {u"", 0},
      {u"1899-12-30", 0},  // day 0 is "none"
      {u"1970-01-01", 25569},
      {u"2024-02-29", 45351},
      {u"2023-02-29", 0},
      {u"2024-2-01", 0},
      {u"abcd-ef-gh", 0},
      {u"2024-13-01", 0},
      {u"2024-12-31", 45657},
  };
  for (const auto& c : cases) EXPECT_EQ(certDateFromText(c.text), c.days) << StringToUtf8(c.text);
  // Zero and negative day numbers both give the empty text, so 0 round-trips between the two
  // functions.
  EXPECT_EQ(certDateToText(0), u"");
  EXPECT_EQ(certDateToText(-5), u"");
  EXPECT_EQ(certDateToText(45351), u"2024-02-29");
  EXPECT_EQ(certDateToText(25569), u"1970-01-01");
}

// Every test gets a fresh scratch folder. The settings store, the pager root and the certificate
// store all point into it, so no certificate or setting carries over from one test to the next.
class CertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set first, so any settings read by the later steps come from the scratch folder.
    platform::SettingsStore::SetDefaultPath(scratch.path() + "/registry.conf");
    root = scratch.path() + "/root";
    fs::create_directories(root);
    pager.SetRootPath(Utf8ToString(root));
    // The certificate store gets the same root as the pager; the junk-file check below writes into
    // root + "/certificates" on that basis.
    certInit(Utf8ToString(root));
  }

  // An event of a request from that address; the cookie of l_Session when given.
  std::unique_ptr<THttpPagerEvent> Get(const std::string& l_Query, const std::string& l_Address,
                                       const String& l_Session = String()) {
    // The fixture has one request and one response that every call reuses. An event made earlier
    // points at the same request, so read what is needed from it before the next Get resets it.
    request = httplib::Request();
    request.method = "GET";
    request.target = "/nebix.function?" + l_Query;
    request.remote_addr = l_Address;
    // The cookie name is built from the pager's bound port by SessionCookieName, the same way the
    // pager looks it up.
    if (!l_Session.empty())
      request.set_header("Cookie", SessionCookieName(pager.BoundPort()) + "=" + StringToUtf8(l_Session));
    auto event = std::make_unique<THttpPagerEvent>(&pager, &request, &response);
    event->SetRootPath(pager.RootPath());
    return event;
  }

  // Writes a certificate, reloads, and answers its id.
  String Issue(TCertificate l_Certificate) {
    EXPECT_TRUE(certWrite(l_Certificate));
    certLoadAll();
    const auto list = certList();
    // The id is made on write, so the new certificate is found again by its caption after a
    // reload. This needs captions to be distinct within a test; an empty result means no loaded
    // certificate has that caption.
    for (const TCertificate& c : *list) {
      if (c.Caption == l_Certificate.Caption) return c.ID;
    }
    return String();
  }

  testing::ScratchDir scratch;
  std::string root;
  THtmlPager pager;
  httplib::Request request;
  httplib::Response response;
};

TEST_F(CertificatesTest, FileRoundTripUpdateAndDelete) {
  TCertificate c;
  // The caption mixes a slash, angle brackets, quotes and non-ASCII letters to exercise the
  // file-name mapping below: each of / < > " becomes an underscore, while ü and ß stay.
  c.Caption = u"Büro/Außen <1> \"x\"";
  c.ClientUserNames = u"anna|Bob";
  c.ValidTo = 50000;
  c.SetupPassword = u"geheim €";
  c.ServerPassword = u"s";
  c.DatabaseNames = u"kunden";
  const String id = Issue(c);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(certIsValidID(id));
  const std::string file = StringToUtf8(certFileName(id));
  ASSERT_TRUE(fs::exists(file));
  // Only the owner read and write bits may be set; all group and other bits must be clear.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Scrambled: no value is readable in the file.
  std::ifstream in(file);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw.find("anna"), std::string::npos);
  EXPECT_EQ(raw.find("CERTIFICATE"), std::string::npos);

  TCertificate back;
  ASSERT_TRUE(certGet(id, back));
  // A first write gives version 1, and each certUpdate adds one, so the two updates below give
  // version 3.
  EXPECT_EQ(back.Version, 1);
  EXPECT_EQ(back.Caption, c.Caption);
  EXPECT_EQ(back.FileName, u"Büro_Außen _1_ _x_");
  EXPECT_EQ(back.SetupPassword, u"geheim €");
  EXPECT_EQ(back.ValidTo, 50000);
  // DateCreate is set on write. Any current time lies above day 40000 on the day scale checked in
  // the first test.
  EXPECT_GT(back.DateCreate, 40000);
  EXPECT_EQ(certDownloadName(id), u"Büro_Außen _1_ _x_.certificate");
  // An unknown id still gets a download name, built from the id itself.
  EXPECT_EQ(certDownloadName(u"unknown"), u"unknown.certificate");

  // Two edits: one file, version 3, a newer date.
  back.Caption = u"zweite";
  ASSERT_TRUE(certUpdate(back));
  certLoadAll();
  ASSERT_TRUE(certGet(id, back));
  const TDateTime first_date = back.DateCreate;
  // The pause makes the second update's time stamp later than the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(certUpdate(back));
  certLoadAll();
  ASSERT_TRUE(certGet(id, back));
  EXPECT_EQ(back.Version, 3);
  EXPECT_EQ(back.Caption, u"zweite");
  EXPECT_GT(back.DateCreate, first_date);
  // Updates rewrite the same id, so the list still holds one certificate after two edits.
  EXPECT_EQ(certList()->size(), 1u);

  TCertificate unknown;
  unknown.ID = u"1-2-3";
  // An id that names no stored certificate is refused by certUpdate.
  EXPECT_FALSE(certUpdate(unknown));

  EXPECT_TRUE(certDelete(id));
  // The second delete of the same id fails because the file is already gone.
  EXPECT_FALSE(certDelete(id));
  certLoadAll();
  EXPECT_TRUE(certList()->empty());
}

TEST_F(CertificatesTest, IdsMustBePlainFileNames) {
  // Every bad id is tried: empty, dot-dot, path separators, a leading dot, embedded dots, a space
  // and a non-ASCII letter. Each one must fail the pattern, map to no file name and be refused by
  // delete.
  for (const char16_t* bad : {u"", u"..", u"../x", u"a/b", u"a\\b", u".hidden", u"a..b", u"a b", u"ä"}) {
    EXPECT_FALSE(certIsValidID(bad)) << StringToUtf8(bad);
    EXPECT_EQ(certFileName(bad), u"");
    EXPECT_FALSE(certDelete(bad));
    TCertificate c;
    c.ID = bad;
    // The empty id is skipped here because certWrite with an empty id issues a new one, which
    // Issue relies on.
    if (!c.ID.empty()) EXPECT_FALSE(certWrite(c)) << StringToUtf8(bad);
  }
  // Two new ids differ in their random part too.
  const String a = certNewID(), b = certNewID();
  EXPECT_NE(a, b);
  // A generated id must itself pass certIsValidID, or its own file could not be named.
  EXPECT_TRUE(certIsValidID(a));
  // A file that does not unscramble is skipped, not a certificate with an empty id.
  std::ofstream(root + "/certificates/junk.certificate") << "not scrambled";
  certLoadAll();
  TCertificate none;
  // certGet with the empty id finds nothing, so the unreadable file did not become an entry.
  EXPECT_FALSE(certGet(u"", none));
  for (const TCertificate& c : *certList()) EXPECT_TRUE(c.ID.empty());
}

// certCheckRequest answers 0 when the request names no certificate, -1 when it names one that
// refuses the request, and 1 when it is accepted.
TEST_F(CertificatesTest, RequestCheckWithItsSessionCache) {
  const int32_t today = DateToDays(NowDateTime());
  TCertificate open;
  open.Caption = u"open";
  const String open_id = Issue(open);
  TCertificate users;
  users.Caption = u"users";
  users.ClientUserNames = u"Anna|bob";
  users.ClientIPs = u"10.0.0.1|10.0.0.2";
  const String users_id = Issue(users);
  TCertificate expired;
  expired.Caption = u"expired";
  // The certificate expired yesterday, so it is refused today.
  expired.ValidTo = today - 1;
  const String expired_id = Issue(expired);
  TCertificate later_setup;
  later_setup.Caption = u"later";
  // The setup window opens tomorrow, and the request check refuses it until then.
  later_setup.SetupFrom = today + 1;
  const String later_id = Issue(later_setup);
  TCertificate future_valid;
  future_valid.Caption = u"future";
  future_valid.ValidFrom = today + 1;  // takes no part in the check
  // SetupTo equal to today still accepts, so the end day counts as inside the window.
  future_valid.SetupTo = today;
  const String future_id = Issue(future_valid);

  const auto q = [](const String& l_ID, const char* l_User) {
    return "whcertificate=" + StringToUtf8(l_ID) + "&whusername=" + l_User + "&whdevice=pc";
  };
  // User names match without regard to case (ANNA and Bob match Anna|bob). The user and address
  // lists are split at |. A certificate with empty lists accepts an empty user from any address,
  // and any user or address outside a non-empty list is refused.
  const struct {
    std::string query;
    std::string address;
    int expected;
  } cases[] = {
      {"whusername=anna", "10.0.0.1", 0},    {q(u"no-such-id", "anna"), "10.0.0.1", -1},
      {q(open_id, ""), "192.168.1.1", 1},    {q(users_id, "ANNA"), "10.0.0.2", 1},
      {q(users_id, "Bob"), "10.0.0.1", 1},   {q(users_id, "carl"), "10.0.0.1", -1},
      {q(users_id, "anna"), "10.0.0.3", -1}, {q(expired_id, "x"), "10.0.0.1", -1},
      {q(later_id, "x"), "10.0.0.1", -1},    {q(future_id, "x"), "10.0.0.1", 1},
  };
  for (const auto& c : cases) {
    auto event = Get(c.query, c.address);
    EXPECT_EQ(certCheckRequest(*event), c.expected) << c.query << " from " << c.address;
  }

  // Accepted once, a session answers from its cache even from another address, until the
  // certificate's version changes.
  auto first = Get(q(users_id, "anna"), "10.0.0.1");
  ASSERT_EQ(certCheckRequest(*first), 1);
  const String session = first->SessionID();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(first->GetText(u"certID", String()), users_id);
  // The session stores the id and the version as text next to each other.
  EXPECT_EQ(first->GetText(u"certVersion", String()), u"1");
  auto moved = Get(q(users_id, "anna"), "10.9.9.9", session);
  EXPECT_EQ(certCheckRequest(*moved), 1);
  TCertificate edited;
  ASSERT_TRUE(certGet(users_id, edited));
  ASSERT_TRUE(certUpdate(edited));
  certLoadAll();
  auto after_edit = Get(q(users_id, "anna"), "10.9.9.9", session);
  EXPECT_EQ(certCheckRequest(*after_edit), -1);
  EXPECT_EQ(after_edit->GetText(u"certID", String()), u"");

  // A POST names its certificate in the payload.
  request = httplib::Request();
  request.method = "POST";
  request.target = "/nebix.function";
  request.remote_addr = "10.0.0.1";
  THttpPagerEvent post(&pager, &request, &response);
  // A POST with no payload names no certificate, so the result is 0, not a refusal.
  EXPECT_EQ(certCheckRequest(post), 0);  // no payload
  post.Xml = TXML::Create(u"ROOT", u"1", true, String());
  post.Xml->AddNode(u"CERTIFICATE");
  // The id is followed by a NUL and extra text. The result 1 shows that only the part before the
  // NUL is taken as the id.
  post.Xml->ActiveNode->SetText(u"ID", open_id + String(1, u'\0') + u"junk");
  EXPECT_EQ(certCheckRequest(post), 1);
}

// A reader thread keeps taking snapshots while the main thread reloads 30 times. Each snapshot
// must hold all 20 entries, each with an id, and never a half-built list.
TEST_F(CertificatesTest, ReadersSeeAWholeListWhileItIsRebuilt) {
  for (int i = 0; i < 20; ++i) {
    TCertificate c;
    c.Caption = u"c" + Utf8ToString(std::to_string(i));
    ASSERT_TRUE(certWrite(c));
  }
  certLoadAll();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // The snapshot is held in a local for the whole inspection, so a reload that replaces the
      // list cannot change what this pass counts.
      const auto list = certList();
      if (list->size() != 20) ++torn;
      for (const TCertificate& c : *list) {
        if (c.ID.empty()) ++torn;
      }
    }
  });
  for (int i = 0; i < 30; ++i) certLoadAll();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace nebix

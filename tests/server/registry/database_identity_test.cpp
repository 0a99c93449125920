// Black-box tests of how the server tells its databases apart: file names that differ in their
// extension are different databases, names that differ only in letter case name one database, and
// a name needs a name before its extension.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"

namespace nebix::testing {
namespace {

// Tests share the fixture's one static server_, so each test makes its database names with
// UniqueDbName to keep its files apart from the other tests' files.
class DatabaseIdentity : public TSharedServerTest<DatabaseIdentity> {
 protected:
  // Posts a command outside any client connection; callers read the command's answer with Value().
  static THarnessReply Send(const String& l_Word, const TAttrs& l_Attributes) {
    return server_->Post(*TServerHarness::Command(l_Word, l_Attributes));
  }
  // Asks the client's own database how many Item objects it holds, as text from the result's
  // objectcount field.
  static String Count(const TClient& l_Client) {
    return l_Client.Send(u"objectcount", {{u"types", u"Item"}}).Result(u"objectcount");
  }
};

TEST_F(DatabaseIdentity, EachDatabaseCountsOnlyWhatItsOwnClientsCreated) {
  // s gets three extensions, while t and its upper-cased copy t_upper get different extensions, so
  // every name here must still be a separate database.
  const std::string s = StringToUtf8(UniqueDbName("same", ""));
  const std::string t = StringToUtf8(UniqueDbName("case", ""));
  std::string t_upper = t;
  for (char& c : t_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> names = {s + ".nebix", s + ".nebixdbx", s + ".nebixnas", t + ".nebix",
                                          t_upper + ".nebixdbx"};
  // Each name gets two clients: the first opens with the default flag and adds the Item table, the
  // second opens with false.
  std::vector<std::vector<std::unique_ptr<TClient>>> clients(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    clients[i].push_back(OpenClient(*server_, Utf8ToString(names[i])));
    clients[i].push_back(OpenClient(*server_, Utf8ToString(names[i]), false));
    ASSERT_EQ(clients[i][0]->AddTable(u"Item", {{u"Name", kVarTypeVarchar}}), u"0") << names[i];
  }
  // Interleaved, so that whichever database a wrong lookup would hand out is open at each create.
  for (int round = 0; round < 3; ++round) {
    // Each client of the database at index i creates i + 1 items per round.
    for (size_t i = 0; i < names.size(); ++i) {
      for (const auto& client : clients[i]) {
        for (size_t k = 0; k <= i; ++k) ASSERT_FALSE(client->Create(u"Item", {{u"name", u"x"}}).empty());
      }
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // Three rounds, two clients, i + 1 items each: for i = 2 that is 3 * 2 * 3 = 18.
    const String expected = IntToStrSafe(static_cast<int64_t>(3 * 2 * (i + 1)));
    EXPECT_EQ(Count(*clients[i][1]), expected) << names[i];
    // A client opened only now sees the same count, so the count comes from the database and not
    // from one connection.
    EXPECT_EQ(Count(*OpenClient(*server_, Utf8ToString(names[i]), false)), expected) << names[i];
  }
}

TEST_F(DatabaseIdentity, NamesDifferingOnlyInCaseNameOneDatabase) {
  const String lower = UniqueDbName("shop", ".nebix");
  const String upper = UpperCase(lower);
  // Upper-cases only the first character, as a third spelling between lower and upper.
  const String mixed = UpperCase(lower.substr(0, 1)) + lower.substr(1);
  std::unique_ptr<TClient> owner = OpenClient(*server_, lower);
  ASSERT_EQ(owner->AddTable(u"Item", {{u"Name", kVarTypeVarchar}}), u"0");
  ASSERT_FALSE(owner->Create(u"Item", {{u"name", u"x"}}).empty());

  // Refused with the same answer a create of an existing file gets, because the owner's database
  // already has this name in another case.
  EXPECT_EQ(Send(u"createdatabase", {{u"filename", mixed}}).Value(), u"-1039");
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(server_->LocalDbFolder()) / StringToUtf8(mixed)));
  EXPECT_EQ(Send(u"databaseexists", {{u"filename", upper}}).Value(), u"True");
  for (const String& name : {upper, mixed}) {
    // Both other spellings open the owner's database and see its one item.
    EXPECT_EQ(Count(*OpenClient(*server_, name, false)), u"1") << StringToUtf8(name);
  }

  // Deleting reaches the one file too (the name without its extension, as the command takes it).
  const String sqlite = UniqueDbName("Cart", ".nebixdbx");
  ASSERT_EQ(Send(u"createdatabase", {{u"filename", sqlite}}).Value(), u"0");
  // Nine is the length of ".nebixdbx", so stem is the name without its extension, upper-cased.
  const String stem = UpperCase(sqlite.substr(0, sqlite.size() - 9));
  EXPECT_EQ(Send(u"deletedatabase", {{u"filename", stem}}).Value(), u"True");
  EXPECT_EQ(Send(u"databaseexists", {{u"filename", sqlite}}).Value(), u"False");
}

// Letter case as Unicode folds it, in every script: a name differing from an existing one only
// there names that database; one differing otherwise is another database.
TEST_F(DatabaseIdentity, LetterCaseOfEveryScriptIsOneDatabase) {
  // When one is true, other differs from first only in letter case; ß against ss and é against e
  // plus a combining accent must stay two databases.
  const struct {
    String first, other;
    bool one;
  } cases[] = {
      {u"\u00ff", u"\u0178", true},          // y with diaeresis
      {u"\u01c6", u"\u01c4", true},          // DZ with caron, small and capital
      {u"\u01c6", u"\u01c5", true},          // and title case
      {u"k", u"\u212a", true},               // Kelvin sign
      {u"\u0561", u"\u0531", true},          // Armenian
      {u"\U00010428", u"\U00010400", true},  // Deseret
      {u"\u00df", u"ss", false},
      {u"\u00e9", u"e\u0301", false},
  };
  const std::filesystem::path folder = server_->LocalDbFolder();
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.first + u" / " + c.other));
    // A fresh suffix for each case keeps the files of earlier cases from meeting this one.
    const String unique = UniqueDbName("_", ".nebix");
    ASSERT_EQ(Send(u"createdatabase", {{u"filename", c.first + unique}}).Value(), u"0");
    EXPECT_EQ(Send(u"createdatabase", {{u"filename", c.other + unique}}).Value(), c.one ? u"-1039" : u"0");
    // A second file appears only when the names are two databases; either way databaseexists
    // answers True at the next line.
    EXPECT_EQ(std::filesystem::exists(folder / StringToUtf8(c.other + unique)), !c.one);
    EXPECT_EQ(Send(u"databaseexists", {{u"filename", c.other + unique}}).Value(), u"True");
  }
}

// Every case spelling of one name created at once: one of them makes the file, the others find it.
// Each client is connected before they all send, so the creations meet in the server.
TEST_F(DatabaseIdentity, CaseSpellingsCreatedAtOnceMakeOneFile) {
  // Six letters give 2^6 = 64 spellings: bit i of mask upper-cases letter i, so mask 5 (binary
  // 101) gives "AbCdef".
  const std::string letters = "abcdef";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const String unique = UniqueDbName("_", ".nebixdbx");
    std::vector<String> names;
    for (unsigned mask = 0; mask < (1u << letters.size()); ++mask) {
      std::string spelling = letters;
      for (size_t i = 0; i < spelling.size(); ++i)
        if (mask & (1u << i))
          spelling[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(spelling[i])));
      names.push_back(Utf8ToString(spelling) + unique);
    }
    std::vector<String> answers(names.size());
    // Each thread first pings, so its connection is made, and then waits here until all 64 are
    // ready before it sends its create.
    std::latch start(static_cast<std::ptrdiff_t>(names.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < names.size(); ++i) {
      threads.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", server_->Port());
        client.set_keep_alive(true);
        client.set_read_timeout(60, 0);
        // A failed request or an unreadable reply gives "no reply", which is neither "0" nor
        // "-1039", so the counts below fail.
        auto post = [&](TXML& l_Document) {
          auto reply = client.Post("/nebix.function", "$xml=" + StringToUtf8(l_Document.AsText(false, true)),
                                   "application/x-www-form-urlencoded");
          auto xml = reply ? TXML::Create(Utf8ToString(reply->body), 0) : nullptr;
          auto result = xml ? xml->GetNodeDirect(u"RESULT") : nullptr;
          return result ? result->GetText(u"value", u"") : String(u"no reply");
        };
        post(*TServerHarness::Command(u"ping"));
        auto create = TServerHarness::Command(u"createdatabase", {{u"filename", names[i]}});
        start.arrive_and_wait();
        answers[i] = post(*create);
      });
    }
    for (std::thread& t : threads) t.join();
    // Exactly one create makes the file; the other 63 are refused as existing.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), u"0"), 1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), u"-1039"), static_cast<long>(names.size()) - 1);
    int files = 0;
    // Counts the folder's files whose names match names[0] in any case.
    for (const auto& entry : std::filesystem::directory_iterator(server_->LocalDbFolder()))
      if (UpperCase(Utf8ToString(entry.path().filename().string())) == UpperCase(names[0])) ++files;
    EXPECT_EQ(files, 1);
  }
}

TEST_F(DatabaseIdentity, ANameNeedsANameBeforeItsExtension) {
  // Each name is only an extension, so create and open must both fail and no file may appear.
  for (const String name : {u".nebix", u".nebixdbx", u".s3db", u".nebixnas"}) {
    EXPECT_NE(Send(u"createdatabase", {{u"filename", name}}).Value(), u"0") << StringToUtf8(name);
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(server_->LocalDbFolder()) / StringToUtf8(name)))
        << StringToUtf8(name);
    EXPECT_NE(Send(u"opendatabase", {{u"username", u"u"}, {u"database", name}}).Value(), u"0");
  }
}

TEST(DatabaseIdentityAcrossARestart, SavedConnectionsComeBackToTheirOwnFiles) {
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  std::vector<std::pair<std::unique_ptr<TClient>, String>> clients;
  // The three names differ in extension or case, and each connection stores its own name in field
  // w.
  for (const String name : {u"pair.nebix", u"pair.nebixdbx", u"Pair.nebixnas"}) {
    clients.emplace_back(OpenClient(server, name), name);
    ASSERT_EQ(clients.back().first->Send(u"setvalue", {{u"fieldname", u"w"}, {u"value", name}}).Value(),
              u"0");
  }
  ASSERT_TRUE(server.Terminate());  // saves the connection list
  ASSERT_TRUE(server.Restart());
  const std::string list = server.RootFolder() + "/connections.txt";
  // The test takes the removal of the saved list as the point where the connections are back,
  // waiting up to 400 × 25 ms = 10 s.
  ASSERT_TRUE(server.Signal(SIGUSR2));
  for (int i = 0; i < 400 && std::filesystem::exists(list); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_FALSE(std::filesystem::exists(list));
  // The old clients do not reopen: each must read back its own name, so each reloaded connection
  // must reach its own file.
  for (const auto& [client, name] : clients) {
    EXPECT_EQ(client->Send(u"getvalue", {{u"fieldname", u"w"}}).Result(u"value_field"), name)
        << StringToUtf8(name);
  }
}

}  // namespace
}  // namespace nebix::testing

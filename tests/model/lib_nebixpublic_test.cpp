// Tests of the shared model's error routine, object ids and small routines (name alphabet, type
// guessing, quoting, "//" type lists, date literals for SQL, scrambled XML files, file-lock records).
#include "model/lib_nebixpublic.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"
#include "platform/operator_log.h"
#include "platform/platform_test_util.h"
#include "platform/write_faults.h"

namespace nebix {
namespace {

using namespace std::string_literals;
using nebix::testing::OperatorCapture;

// Each case checks three things: the return value, the one line shown to the operator, and whether
// LastDbeError changed. Code 0 returns false, shows nothing and keeps the previous code. A
// non-empty detail is added after ": ", and an empty detail leaves the line ending in "5:" with no
// blank after it.
TEST(SetLastDbeError, ShowsExactTextAndKeepsLastCode) {
  struct Case {
    int32_t code;
    std::u16string detail;
    bool result;
    const char* message;  // nullptr: nothing shown
  };
  const Case cases[] = {
      {0, u"x", false, nullptr},
      {-1016, u"", true, "Fehler: -1016: eine Where-Klausel ergibt keinen Wahrheitswert"},
      {-1000, u"", true, "Fehler: -1000: eine Tabelle dieses Namens gibt es schon"},
      {-1003, u"ORDERS", true, "Fehler: -1003: keine Tabelle dieses Namens für ein neues Objekt: ORDERS"},
      {-1020, u"Größe", true,
       "Fehler: -1020: keine Tabellendefinition dieses Namens: Gr\xC3\xB6\xC3\x9F"
       "e"},
      {5, u"x", true, "Fehler: 5: x"},
      {5, u"", true, "Fehler: 5:"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so each case sees only the lines its own call produced.
    OperatorCapture capture;
    // Read before the call, so the case with code 0 can prove that the last code was left alone.
    const int32_t before = LastDbeError();
    EXPECT_EQ(SetLastDbeError(c.code, c.detail), c.result) << c.code;
    const std::vector<std::string> messages = capture.Messages();
    if (c.message == nullptr) {
      EXPECT_TRUE(messages.empty());
      EXPECT_EQ(LastDbeError(), before);
    } else {
      // ASSERT rather than EXPECT, so that messages[0] is never read from an empty vector.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0], c.message);
      EXPECT_EQ(LastDbeError(), c.code);
    }
  }
  // The form without a detail: -1015 shows its fixed text with nothing after it, and 0 returns
  // false without adding a line, so the capture holds exactly one line.
  OperatorCapture capture;
  EXPECT_TRUE(SetLastDbeErrorCode(-1015));
  EXPECT_FALSE(SetLastDbeErrorCode(0));
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>{"Fehler: -1015: eine Where-Klausel ist nicht lesbar"});
}

// Inside a request on a database, an error line that is no failed write names the database; a
// failed write's line is left to the request's one line about the full disk.
TEST(SetLastDbeError, NamesTheDatabaseOfTheRequest) {
  // The capture is made before the fault scope and read after its closing brace, so both calls
  // fall inside the scope and only the -1046 line, with the database prefix, is expected.
  OperatorCapture capture;
  {
    platform::TWriteFaultScope faults("shop.nebix");
    SetLastDbeError(-1046, u"TransEnd");
    SetLastDbeError(-1005, u"write");
  }
  EXPECT_EQ(
      capture.Messages(),
      std::vector<std::string>{"Datenbank shop.nebix: Fehler: -1046: unerwarteter Fehler beim Öffnen, Leeren "
                               "einer Tabelle, Wiederherstellen oder Durchsuchen: TransEnd"});
}

TEST(SetLastDbeError, NeverWaitsForAStalledOperator) {
  // Stderr output is turned off for the 20000 calls and turned back on before the checks.
  platform::SetOperatorLogToStderr(false);
  std::promise<void> release;
  // A shared_future can be copied, so the listener lambda holds its own copy by value and blocks
  // in wait() until release is set.
  std::shared_future<void> released = release.get_future().share();
  const int id = platform::AddOperatorListener([released](const std::string&) { released.wait(); });
  auto calls = std::async(std::launch::async, [] {
    for (int i = 0; i < 20000; ++i) SetLastDbeError(-1046, u"stalled");
  });
  // A hang guard only: the calls must come back while the listener is still blocked.
  const bool returned = calls.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The listener is released before calls.wait(), so that wait returns even if the calls did hang.
  // It also means the listener is no longer blocked when the log is flushed and the listener
  // removed.
  release.set_value();
  calls.wait();
  platform::FlushOperatorLog();
  platform::RemoveOperatorListener(id);
  platform::SetOperatorLogToStderr(true);
  // The checks come after the cleanup, so a failure still restores the listener list and the
  // stderr setting for later tests.
  EXPECT_TRUE(returned);
  EXPECT_EQ(LastDbeError(), -1046);
}

TEST(NewObjectID, FormAndRunPrefix) {
  const std::string first = StringToUtf8(NewObjectID());
  const std::string second = StringToUtf8(NewObjectID());
  // Four groups of decimal digits, in the form "A-B.C-D". Between two calls in a row, the first
  // three groups match and the last one rises by exactly one.
  const std::regex form(R"(^(\d+)-(\d+)\.(\d+)-(\d+)$)");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(first, a, form)) << first;
  ASSERT_TRUE(std::regex_match(second, b, form)) << second;
  EXPECT_EQ(a[1], b[1]);
  EXPECT_EQ(a[2], b[2]);
  EXPECT_EQ(a[3], b[3]);
  EXPECT_EQ(std::stoll(b[4]), std::stoll(a[4]) + 1);
  // Day 1 is 1 January of year 1; 30 December 1899 (day number 0) is day 693594 of that count.
  const long long today = static_cast<long long>(std::floor(NowDateTime())) + 693594;
  // The ids are made before NowDateTime is read, so if midnight passes in between, the id's day is
  // one behind. For example, 1 February 2020 is day 43862, so today is 43862 + 693594 = 737456,
  // and an id day of 737455 is also accepted.
  const long long day = std::stoll(a[2]);
  EXPECT_TRUE(day == today || day == today - 1) << day << " vs " << today;
  // 86400000 is the number of milliseconds in one day (24·60·60·1000).
  EXPECT_LT(std::stoll(a[3]), 86400000);
}

TEST(NewObjectID, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<String>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only to its own vector in made, so the threads share nothing that needs a
    // lock until the join.
    threads.emplace_back([&made, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewObjectID());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<String> all;
  std::set<long long> counters;
  for (const auto& ids : made) {
    for (const String& id : ids) {
      all.insert(id);
      // The counter is the text after the last '-'. With 8 × 5000 = 40000 ids, a span from the
      // smallest to the largest counter of exactly 40000 leaves no gap.
      counters.insert(std::stoll(StringToUtf8(id.substr(id.rfind(u'-') + 1))));
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // No counter value was skipped or taken twice.
  EXPECT_EQ(*counters.rbegin() - *counters.begin() + 1, kThreads * kPerThread);
}

// Per the cases, only kNameAlphabetBlank accepts a blank. Both accept the empty text, umlauts, ß,
// digits, '_', brackets and '$'. Both refuse '-', '.', 'Ç' and a tab.
TEST(ContainsOnlyChars, NameAlphabets) {
  struct Case {
    std::u16string text;
    bool native;
    bool others;
  };
  const Case cases[] = {
      {u"Order List", false, true},  {u"", true, true},          {u"Größe_1", true, true},
      {u"[sys_Parent]", true, true}, {u"$FILELIST", true, true}, {u"a-b", false, false},
      {u"a.b", false, false},        {u"Ça", false, false},      {u"x\ty", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainsOnlyChars(c.text, kNameAlphabet), c.native) << StringToUtf8(c.text);
    EXPECT_EQ(ContainsOnlyChars(c.text, kNameAlphabetBlank), c.others) << StringToUtf8(c.text);
  }
}

// GuessVarType gives 2 for a whole number (up to the largest 64-bit value), 3 for a number with a
// fraction, 8 for the yes/no words shown, and 4 otherwise. GuessNumericVarType gives 4 wherever
// GuessVarType gives 8.
TEST(GuessVarType, ValueTexts) {
  struct Case {
    std::u16string value;
    int32_t guess;
    int32_t numeric;
  };
  const Case cases[] = {
      {u"12", 2, 2},   {u"-7", 2, 2}, {u"12.5", 3, 3}, {u"12.0", 3, 3},    {u"0.0", 4, 4},
      {u" yes", 4, 4}, {u"j", 8, 4},  {u"TRUE", 8, 4}, {u" false ", 8, 4}, {u"n", 8, 4},
      {u"Y", 8, 4},    {u"JA", 4, 4}, {u"abc", 4, 4},  {u"", 4, 4},        {u"9223372036854775807", 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GuessVarType(c.value), c.guess) << StringToUtf8(c.value);
    EXPECT_EQ(GuessNumericVarType(c.value), c.numeric) << StringToUtf8(c.value);
  }
}

TEST(DoubleQuotedStr, DoublesInnerQuotes) {
  EXPECT_EQ(DoubleQuotedStr(u"a\"b"), u"\"a\"\"b\"");
  EXPECT_EQ(DoubleQuotedStr(u""), u"\"\"");
  // Each inner quote is doubled: two inner quotes become four, plus the two outer quotes.
  EXPECT_EQ(DoubleQuotedStr(u"\"\""), u"\"\"\"\"\"\"");
}

TEST(TypesFromObjectIDs, ResolvesTypeListFromIds) {
  struct Case {
    std::u16string types;
    TStringList ids;
    std::u16string result;
    TStringList idsAfter;
  };
  // With the list "//", every id of the form "n@Type" adds its type once, in first-seen order, and
  // is cut down to its trimmed number part. If one id has no type or only a blank type, the list
  // stays "//" and no id changes. Text after a NUL is dropped. A list other than "//" is returned
  // unchanged.
  const Case cases[] = {
      {u"//", {u"1@Orders", u"2@Items", u"3@Orders"}, u"/Orders/Items/", {u"1", u"2", u"3"}},
      {u"//", {u" 7 @ Orders ", u"7@Orders"}, u"/Orders/", {u"7", u"7"}},
      {u"//", {u"1@Orders", u"4"}, u"//", {u"1@Orders", u"4"}},
      {u"//", {u"1@Orders", u"5@ "}, u"//", {u"1@Orders", u"5@ "}},
      {u"//", {u"1@Ord\0junk"s, u"2\0x@Items"s}, u"/Ord/Items/", {u"1", u"2"}},
      {u"//", {}, u"//", {}},
      {u"/Orders/", {u"1@Items"}, u"/Orders/", {u"1@Items"}},
      // A type that holds another as a piece is still listed on its own.
      {u"//", {u"1@Order", u"2@Orders", u"3@Order"}, u"/Order/Orders/", {u"1", u"2", u"3"}},
  };
  for (const Case& c : cases) {
    // The ids are an in/out argument, so a copy is passed and then compared with idsAfter.
    TStringList ids = c.ids;
    EXPECT_EQ(TypesFromObjectIDs(c.types, ids), c.result) << StringToUtf8(c.result);
    EXPECT_EQ(ids, c.idsAfter);
  }
}

// Runs the body with a fixed time zone one hour east of UTC without summer time.
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    // In the POSIX form "CET-1", the -1 puts the zone one hour east of UTC, and with no second
    // part there is no summer time. tzset makes the C library read the new value.
    setenv("TZ", "CET-1", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ apart from an empty one, so TearDown can unset it rather than set it to "".
  bool had_ = false;
  std::string old_;
};

TEST_F(FixedZone, WhereDatesToSqlRewritesLiterals) {
  struct Case {
    std::u16string where;
    char16_t quote;
    std::u16string sql;
  };
  // Dates such as #dd.mm.yyyy# or #yyyy-mm-dd# become a quoted day number counted from 30.12.1899,
  // with 01.02.2020 giving 43862. Impossible dates give "0.0", and text inside quotes or brackets
  // is left alone. In this zone #43862.5# becomes 43862.5 − 1/24 ≈ 43862.4583333333.
  const Case cases[] = {
      {u"[Date] >= #01.02.2020#", u'"', u"[Date] >= \"43862\""},
      {u"#2020-02-01#", u'"', u"\"43862\""},
      {u"#31.02.2020#", u'"', u"\"0.0\""},
      {u"#2019-13-01#", u'"', u"\"0.0\""},
      {u"#29.02.2020# #29.02.2019#", u'"', u"\"43890\" \"0.0\""},
      {u"#30.12.1899#", u'"', u"\"0\""},
      {u"[a] = \"x#1#y\"", u'"', u"[a] = \"x#1#y\""},
      {u"#abc#", u'"', u"abc"},
      {u"[a] = \"it\"\"s\" AND [d] = #01.02.2020#", u'"', u"[a] = \"it\"\"s\" AND [d] = \"43862\""},
      {u"[a] = \"#\"\"#\" OR #1.2.3#", u'"', u"[a] = \"#\"\"#\" OR 1.2.3"},
      {u"[d] = #01.02.2020", u'"', u"[d] = \"43862\""},
      {u"#43862.5#", u'"', u"\"43862.4583333333\""},
      {u"#0#", u'"', u"\"0\""},
      {u"#-5#", u'"', u"-5"},
      {u"##", u'"', u""},
      {u"", u'"', u""},
      {u"[a] = 'x#1#' OR [d] = #2020-02-01#", u'\'', u"[a] = 'x#1#' OR [d] = '43862'"},
      {u"[Nr#] = #01.02.2020# OR [#x#] = 1", u'"', u"[Nr#] = \"43862\" OR [#x#] = 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringToUtf8(WhereDatesToSql(c.where, c.quote)), StringToUtf8(c.sql)) << StringToUtf8(c.where);
  }
  // Whether every literal held a date or day number it could read.
  const struct {
    std::u16string where;
    bool read;
  } reads[] = {{u"[d] = #01.02.2020# OR [d] = #45000.5#", true},
               {u"[Nr#] = 1", true},
               {u"[d] = #01.02.2020", false},
               {u"#31.02.2020#", false},
               {u"#abc#", false},
               {u"##", false},
               {u"[d] = #1.2.2020#", false},
               {u"\"#x\" = [d]", true}};
  for (const auto& r : reads) {
    // Set to the opposite of the expected value, so the check only passes if WhereDatesToSql
    // writes the flag. Per the cases, a one-digit day such as #1.2.2020# counts as not read, even
    // though it is rewritten.
    bool read = !r.read;
    WhereDatesToSql(r.where, u'"', &read);
    EXPECT_EQ(read, r.read) << StringToUtf8(r.where);
  }
}

class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so after the call pattern holds the name of the folder
    // it created.
    char pattern[] = "/tmp/model_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { DeleteFolderTree(Utf8ToString(folder_), true); }
  // Path("") gives the folder itself followed by "/", which the load test uses as a path that
  // names a folder.
  String Path(const char* name) const { return Utf8ToString(folder_ + "/" + name); }

 private:
  std::string folder_;
};

TEST_F(ScratchFolder, LoadScrambledXml) {
  TXML source(u"certificate", u"1", false, u"");
  std::unique_ptr<TXmlNode> node;
  ASSERT_TRUE(source.AddNode(u"Data", node));
  node->SetText(u"Owner", u"Jürgen");
  const String good = Path("good.certificate");
  // The good file holds the CryptText form of the XML text, which is what LoadScrambledXml
  // unscrambles.
  ASSERT_TRUE(SaveTextFile(CryptText(source.AsText(false, false)), good));
  const String bad = Path("bad.certificate");
  ASSERT_TRUE(SaveTextFile(u"not scrambled at all", bad));
  const String empty = Path("empty.certificate");
  ASSERT_TRUE(SaveTextFile(u"", empty));

  std::unique_ptr<TXML> xml;
  ASSERT_TRUE(LoadScrambledXml(good, xml));
  ASSERT_NE(xml, nullptr);
  EXPECT_FALSE(xml->CaseInsensitive);
  EXPECT_EQ(xml->GetNodeText(u"Data", u"Owner", u"?"), u"Jürgen");
  // Case counts in the loaded document.
  EXPECT_EQ(xml->GetNodeText(u"DATA", u"Owner", u"?"), u"?");

  // A missing file (or a folder) leaves the caller's document alone.
  TXML* kept = xml.get();
  // A missing file or a folder returns false and leaves the caller's pointer on the same document.
  EXPECT_FALSE(LoadScrambledXml(Path("missing.certificate"), xml));
  EXPECT_EQ(xml.get(), kept);
  EXPECT_FALSE(LoadScrambledXml(Path(""), xml));
  EXPECT_EQ(xml.get(), kept);

  // A file that does not unscramble into a document gives nothing.
  EXPECT_FALSE(LoadScrambledXml(bad, xml));
  EXPECT_EQ(xml, nullptr);
  // The good document is loaded again first, so the null check after the empty file proves that
  // this call cleared it.
  ASSERT_TRUE(LoadScrambledXml(good, xml));
  EXPECT_FALSE(LoadScrambledXml(empty, xml));
  EXPECT_EQ(xml, nullptr);
}

TEST(TNebixFileLocking, Locked) {
  TNebixFileLocking lock;
  lock.Exists = true;
  lock.Device = u"PC-OFFICE";
  lock.Username = u"anna";
  lock.AppUserName = u"Anna Berg";
  struct Case {
    std::u16string device, user, appUser;
    bool locked;
  };
  // Per the cases, the device, user and app user are compared trimmed and without regard to case,
  // and an empty argument is not compared. Once Exists is false, no arguments count as locked.
  const Case cases[] = {
      {u"", u"", u"", true},         {u" pc-office ", u"ANNA", u"anna berg", true},
      {u"PC-HOME", u"", u"", false}, {u"", u"bert", u"", false},
      {u"", u"", u"Bert", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lock.Locked(c.device, c.user, c.appUser), c.locked) << StringToUtf8(c.device);
  }
  lock.Exists = false;
  EXPECT_FALSE(lock.Locked(u"", u"", u""));
}

TEST(TNebixFileLocking, LockedBySelf) {
  TNebixFileLocking lock;
  lock.Exists = true;
  // The stored device is the local computer name, lower-cased and padded with blanks, so a match
  // also shows that LockedBySelf trims and ignores case when it compares the device.
  lock.Device = u" " + LowerCase(GetLocalComputerName()) + u" ";
  lock.Username = GetWindowsUserName();
  lock.AppUserName = u"Anna";
  EXPECT_TRUE(lock.LockedBySelf(u""));
  EXPECT_TRUE(lock.LockedBySelf(u" ANNA "));
  EXPECT_FALSE(lock.LockedBySelf(u"Bert"));
  // Each copy starts again from lock, so exactly one field differs from the record that
  // LockedBySelf accepts.
  TNebixFileLocking other = lock;
  other.Device = u"SOMEWHERE-ELSE";
  EXPECT_FALSE(other.LockedBySelf(u""));
  other = lock;
  other.Username = u"someone-else";
  EXPECT_FALSE(other.LockedBySelf(u""));
  other = lock;
  other.Exists = false;
  EXPECT_FALSE(other.LockedBySelf(u""));
}

}  // namespace
}  // namespace nebix

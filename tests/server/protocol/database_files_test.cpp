// Black-box tests of the files that databases keep beside each other in the localdb folder: the
// lock files of a native database never take or remove another database, a name that one database
// uses for its lock files, journal or (SQLite) WAL and shared-memory file cannot be created as a
// database (nor the other way round), deleting one database leaves the folder store that another
// database of the same stem shares, and the listing names every database whatever its extension
// but none of the files beside them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"

namespace nebix::testing {
namespace {

namespace fs = std::filesystem;

// The computer name a session file of this machine carries.
std::string ComputerName() {
  char buffer[256] = {};
  gethostname(buffer, sizeof buffer - 1);
  std::string name(buffer);
  name = name.substr(0, name.find('.'));
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return name.substr(0, 15);
}

class DatabaseFiles : public TSharedServerTest<DatabaseFiles> {
 protected:
  static THarnessReply Create(const std::string& l_Name) {
    return server_->Post(*TServerHarness::Command(u"createdatabase", {{u"filename", Utf8ToString(l_Name)}}));
  }
  static fs::path Local(const std::string& l_Name) { return fs::path(server_->LocalDbFolder()) / l_Name; }
  static std::string Stem(const char* l_Prefix) {
    const std::string name = StringToUtf8(UniqueDbName(l_Prefix, ""));
    return name;
  }
  // How often "listdatabases" names the stem.
  static int Listed(const std::string& l_Stem) {
    const THarnessReply reply = server_->Post(*TServerHarness::Command(u"listdatabases"));
    int count = 0;
    for (pugi::xml_node node : Children(reply, "DATABASES", "DATABASE")) {
      TXmlNode handle(node, true, reply.Xml->IsBase64);
      if (handle.GetText(u"name", u"<none>") == Utf8ToString(l_Stem)) ++count;
    }
    return count;
  }
  // An SQLite database under l_Name holding 10 objects of the table Item, closed, with no WAL file
  // left beside it.
  static void MakeTenObjects(const std::string& l_Name) {
    std::unique_ptr<TClient> made = OpenClient(*server_, Utf8ToString(l_Name));
    ASSERT_EQ(made->AddTable(u"Item", {{u"Name", kVarTypeVarchar}}), u"0");
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(made->Create(u"Item", {{u"name", u"stored"}}).empty());
    made->Send(u"closedatabase");
    ASSERT_FALSE(fs::exists(Local(l_Name + "-wal")));
  }
};

TEST_F(DatabaseFiles, ANameOfADatabasesFilesBesideIsNoNewDatabaseAndTheOtherWayRound) {
  struct Case {
    const char* first;
    const char* second;
    bool refused;
  };
  const Case cases[] = {
      {".nebix", ".log.nebixdbx", true},      {".log.nebixdbx", ".nebix", true},
      {".nebix", ".log.s3db", true},          {".nebix", ".nebix.log", true},
      {".nebix.log", ".nebix", true},         {".nebix", ".log.admin", true},
      {".log.admin", ".nebix", true},         {".log.host", ".nebix", true},
      {".nebix", ".log.nebix", true},         {".nebix", ".LOG.admin", true},
      {".nebix", ".nebixdbx", false},         {".nebix", ".logs.nebixdbx", false},
      {".log.nebixdbx", ".log.nebix", false},
      {".nebix", ".nebix-journal", true},     {".nebix", ".NEBIX-Journal", true},
      {".nebix-journal", ".nebix", true},     {".nebix", ".nebix-journals", false},
      {".nebixdbx", ".nebixdbx-journal", true}, {".nebixdbx", ".NebixDbx-WAL", true},
      {".s3db", ".s3db-shm", true},           {".sqlite", ".sqlite-wal", true},
      {".nebixdbx-journal", ".nebixdbx", true}, {".s3db-wal", ".s3db", true},
      {".sqlite-shm", ".SQLITE", true},       {".nebixdbx", ".nebixdbx-wals", false},
      {".nebixdbx", ".nebixdbx.journal", false},
  };
  for (const Case& c : cases) {
    const std::string stem = Stem("lockname");
    const std::string first = stem + c.first, second = stem + c.second;
    ASSERT_EQ(Create(first).Value(), u"0") << first;
    EXPECT_EQ(Create(second).Value(), c.refused ? u"-1039" : u"0") << first << " then " << second;
    EXPECT_EQ(fs::exists(Local(second)), !c.refused) << second;
    EXPECT_TRUE(fs::exists(Local(first))) << first;
  }
}

// Two clients create, at the same moment, a database and one under the name of its side files
// (journal, WAL, lock file): in every round exactly one of them is refused, and the one
// acknowledged opens and keeps what is written to it (an SQLite file as the sqlite3 tool reads it).
TEST_F(DatabaseFiles, CreatesOfADatabaseAndItsSideFileNameAtOnceRefuseOne) {
  const std::pair<const char*, const char*> pairs[] = {
      {".nebix", ".nebix-journal"}, {".s3db", ".s3db-wal"}, {".nebix", ".log.x"}};
  constexpr int kRounds = 150;
  for (const auto& [first, second] : pairs) {
    bool failed = false;  // one failing round is enough to tell
    for (int round = 0; round < kRounds && !failed; ++round) {
      const std::string stem = Stem("race");
      const std::string names[2] = {stem + first, stem + second};
      std::promise<void> go;
      std::shared_future<void> start = go.get_future().share();
      std::future<String> other = std::async(std::launch::async, [&] {
        start.wait();
        return Create(names[1]).Value();
      });
      go.set_value();
      const String answers[2] = {Create(names[0]).Value(), other.get()};
      SCOPED_TRACE(names[0] + " " + StringToUtf8(answers[0]) + ", " + names[1] + " " +
                   StringToUtf8(answers[1]));
      const int made = answers[0] == u"0" ? 0 : 1;
      failed = answers[1 - made] != u"-1039" || answers[made] != u"0";
      EXPECT_EQ(answers[1 - made], u"-1039");
      EXPECT_EQ(answers[made], u"0");
      for (int i = 0; i < 2; ++i) {
        if (answers[i] != u"0") continue;
        std::unique_ptr<TClient> user = OpenClient(*server_, Utf8ToString(names[i]), false);
        ASSERT_EQ(user->AddTable(u"Item", {{u"Name", kVarTypeVarchar}}), u"0");
        ASSERT_FALSE(user->Create(u"Item", {{u"name", u"acknowledged"}}).empty());
        user->Send(u"closedatabase");
        std::unique_ptr<TClient> again = OpenClient(*server_, Utf8ToString(names[i]), false);
        EXPECT_EQ(again->Send(u"objectcount", {{u"types", u"Item"}}).Result(u"objectcount"), u"1")
            << names[i];
        again->Send(u"closedatabase");
        if (!names[i].ends_with(".nebix")) {
          EXPECT_EQ(Sqlite3On(Local(names[i]).string(), "SELECT count(*) FROM ITEM"), "1") << names[i];
        }
      }
    }
  }
}

// A database that already lies under a lock file's name (put there by hand, or made before such
// names were refused) keeps every object while the native database of that name is opened,
// written, defragmented and closed around it.
TEST_F(DatabaseFiles, TheLockFilesOfANativeDatabaseNeverTakeAnotherDatabase) {
  const std::string computer = ComputerName();
  ASSERT_FALSE(computer.empty());
  for (const std::string& suffix :
       {std::string(".log.nebixdbx"), std::string(".log.s3db"), std::string(".nebix.log"),
        std::string(".log.admin"), std::string(".log.host"), ".log." + computer}) {
    const std::string stem = Stem("sweep");
    const std::string native = stem + ".nebix", other = stem + suffix;
    SCOPED_TRACE(other);
    {
      std::unique_ptr<TClient> made = OpenClient(*server_, Utf8ToString(native));
      ASSERT_EQ(made->AddTable(u"Note", {{u"Text", kVarTypeVarchar}}), u"0");
      made->Send(u"closedatabase");
    }
    // The other database, made under a name of its own and then moved under the lock file's name.
    const std::string source = StringToUtf8(UniqueDbName("source", ".nebixdbx"));
    ASSERT_NO_FATAL_FAILURE(MakeTenObjects(source));
    fs::rename(Local(source), Local(other));

    std::unique_ptr<TClient> owner = OpenClient(*server_, Utf8ToString(other), false);
    ASSERT_FALSE(owner->Create(u"Item", {{u"name", u"stored"}}).empty());
    {
      std::unique_ptr<TClient> user = OpenClient(*server_, Utf8ToString(native), false);
      EXPECT_FALSE(user->Create(u"Note", {{u"text", u"written"}}).empty());
      user->Send(u"closedatabase");
    }
    server_->Post(*TServerHarness::Command(u"defragdatabase", {{u"filename", Utf8ToString(native)}}));
    {
      std::unique_ptr<TClient> user = OpenClient(*server_, Utf8ToString(native), false);
      EXPECT_EQ(user->Send(u"objectcount", {{u"types", u"Note"}}).Result(u"objectcount"), u"1");
      user->Send(u"closedatabase");
    }
    EXPECT_FALSE(owner->Create(u"Item", {{u"name", u"stored"}}).empty());
    EXPECT_EQ(owner->Send(u"objectcount", {{u"types", u"Item"}}).Result(u"objectcount"), u"12");
    owner->Send(u"closedatabase");
    ASSERT_TRUE(fs::exists(Local(other)));
    EXPECT_EQ(Sqlite3On(Local(other).string(), "SELECT count(*) FROM ITEM"), "12");
  }
}

// The copy that a defragmentation writes, and every file that copy brings with it, lies under a
// name no database can have: a database under the names the copy once had (the file name plus
// ".temp", its journal, its lock files) keeps every object, whether the defragmentation succeeds
// or fails.
TEST_F(DatabaseFiles, DefragmentingNeverTakesAnotherDatabase) {
  struct Case {
    const char* defragged;  // the extension of the database that is defragmented
    const char* type;       // the kind the client names
    const char* other;      // what follows the stem in the other database's name
    const char* result;
  };
  const Case cases[] = {
      {".nebix", "0", ".nebix.temp", "0"},        {".nebix", "2", ".nebix.temp", "0"},
      {".nebix", "0", ".nebix.temp-journal", "0"}, {".nebix", "0", ".nebix.temp.log", "0"},
      {".nebix", "0", ".nebix.log.admin", "0"},    {".s3db", "2", ".s3db.temp", "-1010"},
  };
  for (const Case& c : cases) {
    const std::string stem = Stem("defrag");
    const std::string defragged = stem + c.defragged, other = stem + c.other;
    SCOPED_TRACE(defragged + " type " + c.type + " beside " + other);
    {
      std::unique_ptr<TClient> made = OpenClient(*server_, Utf8ToString(defragged));
      ASSERT_EQ(made->AddTable(u"Note", {{u"Text", kVarTypeVarchar}}), u"0");
      ASSERT_FALSE(made->Create(u"Note", {{u"text", u"kept"}}).empty());
      made->Send(u"closedatabase");
    }
    ASSERT_NO_FATAL_FAILURE(MakeTenObjects(other));
    const THarnessReply defrag = server_->Post(*TServerHarness::Command(
        u"defragdatabase", {{u"filename", Utf8ToString(defragged)}, {u"type", Utf8ToString(c.type)}}));
    EXPECT_EQ(defrag.Value(), Utf8ToString(c.result));

    EXPECT_TRUE(fs::exists(Local(other)));
    EXPECT_EQ(Sqlite3On(Local(other).string(), "SELECT count(*) FROM ITEM"), "10");
    {
      std::unique_ptr<TClient> owner = OpenClient(*server_, Utf8ToString(other), false);
      EXPECT_EQ(owner->Send(u"objectcount", {{u"types", u"Item"}}).Result(u"objectcount"), u"10");
      owner->Send(u"closedatabase");
    }
    std::unique_ptr<TClient> user = OpenClient(*server_, Utf8ToString(defragged), false);
    EXPECT_EQ(user->Send(u"objectcount", {{u"types", u"Note"}}).Result(u"objectcount"), u"1");
    user->Send(u"closedatabase");
  }
}

// A database under a native database's journal name (put there by hand, or made before such names
// were refused) is no journal: opening, writing and defragmenting the native database, or creating
// it again, leave it whole. A rollback journal of SQLite beside an SQLite file stays as well when
// the file is defragmented as a native database. Creating an SQLite database beside a database
// under its journal's, WAL's or shared-memory file's name is refused and leaves that one whole.
TEST_F(DatabaseFiles, TheJournalOfADatabaseNeverTakesAnotherDatabase) {
  struct Case {
    const char* native;  // the database opened and defragmented (as the kind "type" names)
    const char* type;    // the kind the defragmentation names
    const char* other;   // what follows the stem in the other file's name
    bool made;           // the native database exists before the other one comes
    const char* create;  // the reply to creating the native database afterwards; "" for none
    bool crashed = false;  // the other file is a rollback journal of SQLite beside a copy
  };
  const Case cases[] = {
      {".nebix", "0", ".nebix-journal", true, "-1039"},
      {".nebix", "0", ".NEBIX-JOURNAL", true, "-1039"},
      {".nebix", "0", ".nebix-journal", false, "-1039"},
      {".s3db", "2", ".s3db-journal", false, "", true},
      {".nebixdbx", "0", ".nebixdbx-journal", false, "-1039"},
      {".nebixdbx", "0", ".NEBIXDBX-Journal", false, "-1039"},
      {".s3db", "0", ".s3db-wal", false, "-1039"},
      {".sqlite", "0", ".sqlite-shm", false, "-1039"},
  };
  for (const Case& c : cases) {
    const std::string stem = Stem("journal");
    const std::string native = stem + c.native, other = stem + c.other;
    SCOPED_TRACE(native + " beside " + other);
    if (c.made) {
      std::unique_ptr<TClient> made = OpenClient(*server_, Utf8ToString(native));
      ASSERT_EQ(made->AddTable(u"Note", {{u"Text", kVarTypeVarchar}}), u"0");
      ASSERT_FALSE(made->Create(u"Note", {{u"text", u"kept"}}).empty());
      made->Send(u"closedatabase");
    }
    // The other database, made under a name of its own and then moved under the journal's name.
    const std::string source = StringToUtf8(UniqueDbName("source", ".nebixdbx"));
    ASSERT_NO_FATAL_FAILURE(MakeTenObjects(source));
    const std::string bytes = ReadFileBytes(Local(source).string());
    if (c.crashed) {
      // An SQLite file with its rollback journal, as a crash leaves them.
      fs::copy_file(Local(source), Local(native));
      std::ofstream(Local(other), std::ios::binary) << std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8)
                                                    << bytes;
    } else {
      fs::rename(Local(source), Local(other));
    }
    const std::string before = ReadFileBytes(Local(other).string());

    if (*c.create != '\0') EXPECT_EQ(Create(native).Value(), Utf8ToString(c.create));
    if (c.made) {
      std::unique_ptr<TClient> user = OpenClient(*server_, Utf8ToString(native), false);
      user->Create(u"Note", {{u"text", u"written"}});
      user->Send(u"closedatabase");
    }
    server_->Post(*TServerHarness::Command(
        u"defragdatabase", {{u"filename", Utf8ToString(native)}, {u"type", Utf8ToString(c.type)}}));
    if (c.made) {
      std::unique_ptr<TClient> user = OpenClient(*server_, Utf8ToString(native), false);
      EXPECT_NE(user->Send(u"objectcount", {{u"types", u"Note"}}).Result(u"objectcount"), u"0");
      user->Send(u"closedatabase");
    }

    ASSERT_TRUE(fs::exists(Local(other)));
    EXPECT_EQ(ReadFileBytes(Local(other).string()), before);
    if (c.crashed) continue;
    EXPECT_EQ(Sqlite3On(Local(other).string(), "SELECT count(*) FROM ITEM"), "10");
    std::unique_ptr<TClient> owner = OpenClient(*server_, Utf8ToString(other), false);
    EXPECT_EQ(owner->Send(u"objectcount", {{u"types", u"Item"}}).Result(u"objectcount"), u"10");
    owner->Send(u"closedatabase");
    if (!c.made) EXPECT_FALSE(fs::exists(Local(native))) << "made beside a database under its name";
  }
}

TEST_F(DatabaseFiles, DeletingADatabaseKeepsTheStoreThatAnotherOfItsStemShares) {
  struct Case {
    const char* kept;  // the database of the same stem that remains; none: the store goes
    bool open;         // it stays open with a folder connection while the other is deleted
  };
  const Case cases[] = {
      {".nebix", true}, {".nebix", false}, {".NEBIX", false}, {".s3db", false}, {"", false}};
  for (const Case& c : cases) {
    const std::string stem = Stem("shared");
    SCOPED_TRACE(stem + c.kept);
    const fs::path stored = Local(stem) / "docs" / "report.txt";
    std::unique_ptr<TClient> keeper;
    String folder;
    if (*c.kept != '\0') {
      keeper = OpenClient(*server_, Utf8ToString(stem + c.kept));
      folder = keeper->Send(u"folder.connect").Value();
      ASSERT_GE(StrToIntDefault(folder, -1), 0);
      ASSERT_EQ(keeper->Send(u"folder.create", {{u"folderconnection", folder}, {u"path", u"docs"}}).Value(),
                u"0");
      ASSERT_TRUE(UploadToStore(*keeper, folder, u"docs/report.txt", "acknowledged"));
      ASSERT_EQ(ReadFileBytes(stored), "acknowledged");
      if (!c.open) keeper->Send(u"closedatabase");
    }
    {
      std::unique_ptr<TClient> deleted = OpenClient(*server_, Utf8ToString(stem + ".nebixdbx"));
      deleted->Send(u"closedatabase");
    }
    fs::create_directories(Local(stem));
    const THarnessReply reply =
        server_->Post(*TServerHarness::Command(u"deletedatabase", {{u"filename", Utf8ToString(stem)}}));
    EXPECT_EQ(reply.Value(), u"True");
    EXPECT_FALSE(fs::exists(Local(stem + ".nebixdbx")));
    if (*c.kept == '\0') {
      EXPECT_FALSE(fs::exists(Local(stem)));
      continue;
    }
    EXPECT_EQ(ReadFileBytes(stored), "acknowledged");
    if (c.open) {
      const THarnessReply info = keeper->Send(
          u"folder.getfileinfoin", {{u"folderconnection", folder}, {u"filename", u"docs/report.txt"}});
      ASSERT_NE(info.Xml, nullptr);
      EXPECT_EQ(Attributes(info, info.Xml->xml.document_element().child("FILE")).front(),
                (std::pair<std::string, std::string>{"exists", "True"}));
      keeper->Send(u"closedatabase");
    }
  }
}

// A delete moves the store aside before it removes the database file: after a kill in between, the
// next start puts the store back while the file is there, and otherwise finishes the delete. Only
// folders of that exact form are touched.
TEST_F(DatabaseFiles, AStartFinishesADeleteThatAKillInterrupted) {
  const std::string kept = Stem("kept"), gone = Stem("gone"), other = Stem("other");
  ASSERT_EQ(Create(kept + ".nebixdbx").Value(), u"0");
  const std::string hex = "0123456789abcdef";
  const std::string aside[] = {kept + "..deleted-" + hex, gone + "..deleted-" + hex,
                               other + "..deleted-" + hex.substr(1), other + "..deleted-" + hex + "0"};
  for (const std::string& folder : aside) {
    fs::create_directories(Local(folder) / "docs");
    std::ofstream(Local(folder) / "docs" / "report.txt", std::ios::binary) << "acknowledged";
  }
  ASSERT_TRUE(server_->Kill());
  ASSERT_TRUE(server_->Restart());
  EXPECT_EQ(ReadFileBytes((Local(kept) / "docs" / "report.txt").string()), "acknowledged");
  for (const std::string& folder : {aside[0], aside[1], gone})
    EXPECT_FALSE(fs::exists(Local(folder))) << folder;
  for (const std::string& folder : {aside[2], aside[3]}) EXPECT_TRUE(fs::exists(Local(folder))) << folder;
  EXPECT_EQ(
      server_->Post(*TServerHarness::Command(u"deletedatabase", {{u"filename", Utf8ToString(kept)}})).Value(),
      u"True");
  EXPECT_FALSE(fs::exists(Local(kept)));
}

// A database is listed whatever its extension (an unknown one opens as SQLite), also under a name
// that looks like a file beside another database; the journals, WAL and shared-memory files, lock
// and claim files that lie beside databases, and the server's own temporary copies, are not.
TEST_F(DatabaseFiles, TheListingNamesEveryDatabaseAndNoFileBesideOne) {
  const std::string computer = ComputerName();
  ASSERT_FALSE(computer.empty());
  const std::string sqlite = Stem("made") + ".nebixdbx";
  ASSERT_EQ(Create(sqlite).Value(), u"0");
  const std::string database = ReadFileBytes(Local(sqlite).string());
  const std::string wal_header("\x37\x7f\x06\x82\x00\x2d\xe2\x18", 8);
  const std::string journal_header("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  struct Case {
    std::string after_stem;    // the file is the stem followed by this
    const std::string* bytes;  // nullptr: created by "createdatabase"
    bool listed;
  };
  const std::string none, zeros(4096, '\0'), wal = wal_header + zeros, journal = journal_header + zeros;
  const Case cases[] = {
      {".xyz", nullptr, true},
      {".log.admin", nullptr, true},
      {".nebixdbx-wal", &database, true},
      {".nebixdbx-journal", &journal, false},
      {".nebixdbx-wal", &wal, false},
      {".nebixdbx-shm", &zeros, false},
      {".nebix-journal", &zeros, false},
      {".nebix.log", &none, false},
      {".log.admin", &none, false},
      {".log.host", &none, false},
      {".log." + computer, &none, false},
      {".0001.nebixdbf.log", &none, false},
      {".nebix..temp", &database, false},
  };
  for (const Case& c : cases) {
    const std::string stem = Stem("listed"), file = stem + c.after_stem;
    SCOPED_TRACE(file);
    if (c.bytes == nullptr) {
      ASSERT_EQ(Create(file).Value(), u"0");
    } else {
      std::ofstream(Local(file), std::ios::binary) << *c.bytes;
    }
    // The file name without its last extension is the name listed.
    const std::string name = file.substr(0, file.rfind('.'));
    EXPECT_EQ(Listed(name), c.listed ? 1 : 0);
  }
  // A partial copy of a stored file lies under a name no database can have.
  std::ofstream(Local(".velmora-copy-0123456789abcdef"), std::ios::binary) << database;
  EXPECT_EQ(Listed(""), 0);

  // Open databases with the files their engines keep beside them: each is listed once.
  for (const auto& [extension, beside] : {std::pair<std::string, std::string>{".nebixdbx", ".nebixdbx-wal"},
                                          {".nebixdbx", ".nebixdbx-shm"},
                                          {".nebix", ".nebix.log"},
                                          {".nebix", ".log." + computer}}) {
    const std::string stem = Stem("open");
    SCOPED_TRACE(stem + extension);
    std::unique_ptr<TClient> user = OpenClient(*server_, Utf8ToString(stem + extension));
    ASSERT_EQ(user->AddTable(u"Note", {{u"Text", kVarTypeVarchar}}), u"0");
    ASSERT_FALSE(user->Create(u"Note", {{u"text", u"kept"}}).empty());
    ASSERT_TRUE(fs::exists(Local(stem + beside))) << beside;
    EXPECT_EQ(Listed(stem), 1);
    user->Send(u"closedatabase");
  }
}

}  // namespace
}  // namespace nebix::testing

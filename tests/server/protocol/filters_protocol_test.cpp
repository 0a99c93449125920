// Black-box tests of what selects objects, run on each kind of database (native, SQLite,
// file-folder) against the running server: where clauses that cannot be read as written, what a
// clause reads (unset fields, fields of some tables, pseudo-fields, the one-character wildcard), type lists
// separated by "|" in every command that takes one, id lists that restrict a listing, number fields with a
// fraction compared with whole numbers, and the answer of a batch whose command failed. The same
// rule holds on every kind, so each case runs on all three.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

class FiltersProtocol : public TSharedServerTest<FiltersProtocol>,
                        public ::testing::WithParamInterface<std::string> {
 protected:
  // A fresh database with two tables: Konten (Anna 12.5, Bert 12, Carl 7) and Orte (Köln).
  void SetUp() override {
    name_ = UniqueDbName("filters", GetParam());
    client_ = OpenClient(*server_, name_);
    ASSERT_FALSE(client_->Connection().empty());
    ASSERT_EQ(
        client_->AddTable(
            u"Konten", {{u"Name", kVarTypeVarchar}, {u"Credit", kVarTypeFloat}, {u"Code", kVarTypeVarchar}}),
        u"0");
    ASSERT_EQ(client_->AddTable(u"Orte", {{u"Stadt", kVarTypeVarchar}}), u"0");
    anna_ = client_->Create(u"Konten", {{u"name", u"Anna"}, {u"credit", u"12.5"}, {u"code", u"007"}});
    bert_ = client_->Create(u"Konten", {{u"name", u"Bert"}, {u"credit", u"12"}, {u"code", u"7"}});
    carl_ = client_->Create(u"Konten", {{u"name", u"Carl"}, {u"credit", u"7"}});
    koeln_ = client_->Create(u"Orte", {{u"stadt", u"Köln"}});
    ASSERT_FALSE(anna_.empty() || bert_.empty() || carl_.empty() || koeln_.empty());
  }

  bool Sqlite() const { return GetParam() == ".nebixdbx"; }
  // The rows of a table as the sqlite3 tool counts them in the database file.
  std::string RowsInFile(const char* l_Table) const {
    return Sqlite3On(server_->LocalDbFolder() + "/" + StringToUtf8(name_),
                     std::string("SELECT count(*) FROM ") + l_Table);
  }

  String Count(const String& l_Types, const String& l_Where = String()) const {
    return client_->Send(u"objectcount", {{u"types", l_Types}, {u"where", l_Where}}).Result(u"objectcount");
  }
  // The names (or towns) of a getobjects reply, sorted; "<failed>" when it did not answer 0.
  std::vector<std::string> Listed(const TAttrs& l_Attributes) const {
    const THarnessReply reply = client_->Send(u"getobjects", l_Attributes);
    if (reply.Value() != u"0") return {"<failed " + StringToUtf8(reply.Value()) + ">"};
    std::vector<std::string> names;
    for (pugi::xml_node o : Children(reply, "OBJECTS", "OBJECT")) {
      std::string name = "<no field>";
      for (const auto& [field, text] : Attributes(reply, o)) {
        if (field == "name" || field == "stadt") name = text;
      }
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  String name_;
  std::unique_ptr<TClient> client_;
  String anna_, bert_, carl_, koeln_;
};

using TNames = std::vector<std::string>;

// A clause that cannot be read as written answers 4 in every command that takes one (a relation
// lookup answers its default) and runs nothing: it does not parse, leaves a text open, or names a
// field that no table of the scan has.
TEST_P(FiltersProtocol, WhereClauseThatCannotBeReadAnswersFourAndTouchesNothing) {
  struct Case {
    String Types;
    String Where;
  };
  std::vector<Case> cases = {
      {u"Konten", u"[Name = 3"},
      {u"Konten", u"[Name] = \"Anna\" AND"},
      {u"Konten", u"[Name] = \"Anna"},
      {u"Konten", u"[Name] <> \"An\"\"na"},
      {u"Konten", u"[Citty] <> \"Bremen\""},
      {u"Konten", u"[Name] <> \"x\" OR [!Citty] = \"\""},
      {u"Konten|Orte", u"[Citty.key] <> \"Bremen\""},
  };
  // On SQLite a clause is SQL, and this one is sound SQL.
  if (!Sqlite()) cases.push_back({u"Konten", u"Name = 1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Types + u" / " + c.Where));
    const String first = c.Types.substr(0, c.Types.find(u'|'));
    ExpectFailed(client_->Send(u"objectcount", {{u"types", c.Types}, {u"where", c.Where}}), u"objectcount");
    ExpectFailed(client_->Send(u"getobjects", {{u"type", c.Types}, {u"where", c.Where}}), u"getobjects");
    ExpectFailed(client_->Send(u"getobject", {{u"type", first}, {u"where", c.Where}}), u"getobject");
    EXPECT_EQ(client_
                  ->Send(u"getrelationfield",
                         {{u"type", first}, {u"field", u"Name"}, {u"filter", c.Where}, {u"default", u"?"}})
                  .Value(),
              u"?");
    EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", c.Types}, {u"where", c.Where}}).Value(), u"4");
    EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u""}, {u"where", c.Where}}).Value(), u"4");
    EXPECT_EQ(Count(u"Konten"), u"3");
    EXPECT_EQ(Count(u"Orte"), u"1");
  }
  if (Sqlite()) {
    EXPECT_EQ(RowsInFile("KONTEN"), "3");
    EXPECT_EQ(RowsInFile("ORTE"), "1");
  }
}

// What a clause reads: a field a record never set is empty; a field that only some tables of the
// scan have is empty in the others (SQLite refuses it, as SQL does); the pseudo-fields and the
// name forms of a field; "[%wildchar%]" stands for exactly one character; a doubled quote inside
// a text stands for one quote.
TEST_P(FiltersProtocol, WhereClauseReadsWhatTheRecordsHold) {
  const String haag = client_->Create(u"Orte", {{u"stadt", u"Den \"Haag\""}});
  ASSERT_FALSE(haag.empty());
  const struct {
    String Types;
    String Where;
    const char16_t* Own;  // native and file-folder; nullptr: not asked
    const char16_t* Sql;  // SQLite, where a name is a column; nullptr: not asked
  } cases[] = {
      {u"Konten", u"[Code] = \"\"", u"1", u"1"},
      {u"Konten", u"[Code] <> \"\"", u"2", u"2"},
      {u"Konten|Orte", u"[Stadt] = \"Köln\"", u"1", u"fails"},
      {u"Konten|Orte", u"[Name] = \"\"", u"2", u"fails"},
      {u"Konten", u"[OBJECTID] = \"" + anna_ + u"\"", u"1", u"1"},
      {u"Konten", u"[ObjectId] = \"" + bert_ + u"\" OR [objectid] = \"" + carl_ + u"\"", u"2", u"2"},
      {u"Konten|Orte", u"[OBJECTTYPE] = \"Orte\"", u"2", u"fails"},
      {u"Konten", u"[!Name] = \"\"", u"3", u"fails"},
      {u"Konten", u"[Name.key] = \"\"", u"3", u"fails"},
      {u"Konten", u"[Name] LIKE \"B[%wildchar%]rt\"", u"1", u"1"},
      {u"Konten", u"[Name] LIKE \"B[%wildchar%]t\"", u"0", u"0"},
      {u"Konten", u"[Name] LIKE \"[%wildchar%][%wildchar%]rl\"", u"1", u"1"},
      {u"Konten", u"[Name] LIKE \"[%WildChar%]\"", u"0", u"0"},
      {u"Konten", u"[Name] LIKE \"B[%wildchars%]\"", u"1", u"1"},
      {u"Orte", u"[Stadt] = \"Den \"\"Haag\"\"\"", u"1", u"1"},
  };
  for (const auto& c : cases) {
    const char16_t* expected = Sqlite() ? c.Sql : c.Own;
    if (expected == nullptr) continue;
    const THarnessReply reply = client_->Send(u"objectcount", {{u"types", c.Types}, {u"where", c.Where}});
    EXPECT_EQ(reply.Value() == u"4" ? String(u"fails") : reply.Result(u"objectcount"), expected)
        << StringToUtf8(c.Types + u" / " + c.Where);
  }
  // A one-character wildcard that widened would delete Anna here.
  EXPECT_EQ(
      client_->Send(u"deleteobjects", {{u"types", u"Konten"}, {u"where", u"[Name] LIKE \"A[%wildchar%]\""}})
          .Value(),
      u"0");
  EXPECT_EQ(Count(u"Konten"), u"3");
  // Over several tables the field of one is read as empty in the others; SQLite refuses the
  // clause and deletes in none of them.
  for (const String& types : {String(u"Orte|Konten"), String()}) {
    EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", types}, {u"where", u"[Stadt] = \"Köln\""}}).Value(),
              Sqlite() ? u"4" : u"0");
    EXPECT_EQ(Count(u"Orte"), Sqlite() ? u"2" : u"1");
    EXPECT_EQ(Count(u"Konten"), u"3");
  }
}

// "A|B" names both tables in every command that takes a type list.
TEST_P(FiltersProtocol, TypeListWithBarsWorksInEveryCommand) {
  EXPECT_EQ(Count(u"Konten|Orte"), u"4");
  // A field every table has, since on SQLite a clause naming a field a table lacks fails there.
  EXPECT_EQ(Count(u"Orte|Konten", u"[OBJECTID] = \"" + anna_ + u"\" OR [OBJECTID] = \"" + koeln_ + u"\""),
            u"2");
  EXPECT_EQ(Listed({{u"type", u"Konten|Orte"}}), (TNames{"Anna", "Bert", "Carl", "Köln"}));
  EXPECT_EQ(client_
                ->Send(u"deleteobjects",
                       {{u"types", u"Orte|Konten"}, {u"where", u"[OBJECTID] = \"" + bert_ + u"\""}})
                .Value(),
            u"0");
  EXPECT_EQ(Count(u"Konten|Orte"), u"3");
  EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u"Konten|Orte"}}).Value(), u"0");
  EXPECT_EQ(Count(u"Konten|Orte"), u"0");
}

// A bare id restricts a listing to that id in the listed types; an id that names no object lists
// nothing; "id@Type" keeps naming its table.
TEST_P(FiltersProtocol, IdsRestrictTheListing) {
  const struct {
    String Type;
    String Ids;
    TNames Expected;
  } cases[] = {
      {u"Konten", u"nope", {}},
      {u"", u"nope", {}},
      {u"Konten", bert_, {"Bert"}},
      {u"Konten", bert_ + u"|nope|" + carl_, {"Bert", "Carl"}},
      {u"Konten", koeln_, {}},  // not in the listed table
      {u"Konten|Orte", koeln_ + u"|" + anna_, {"Anna", "Köln"}},
      {u"", koeln_ + u"|" + anna_, {"Anna", "Köln"}},
      {u"", bert_ + u"@Konten", {"Bert"}},
      {u"", u"nope@Konten", {}},
      {u"", bert_ + u"@Konten|" + koeln_ + u"@Orte", {"Bert", "Köln"}},
      {u"Konten", bert_ + u"@Konten", {"Bert"}},
      {u"Konten", u"nope@Konten", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Type + u" / " + c.Ids));
    EXPECT_EQ(Listed({{u"type", c.Type}, {u"ids", c.Ids}}), c.Expected);
  }
}

// A field whose text is a number with a fraction compares as that number with a whole number;
// "=" of texts stays a text comparison.
TEST_P(FiltersProtocol, FractionIsNotCutByAWholeNumber) {
  const struct {
    String Where;
    const char16_t* Count;
  } cases[] = {
      {u"[Credit] = 12", u"1"},  {u"[Credit] > 12", u"1"},    {u"[Credit] >= 12", u"2"},
      {u"[Credit] < 13", u"3"},  {u"[Credit] <> 12", u"2"},   {u"[Credit] = 12.5", u"1"},
      {u"[Code] = \"7\"", u"1"}, {u"[Code] = \"007\"", u"1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Count(u"Konten", c.Where), c.Count) << StringToUtf8(c.Where);
  EXPECT_EQ(Listed({{u"type", u"Konten"}, {u"where", u"[Credit] = 12"}}), (TNames{"Bert"}));
  EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u"Konten"}, {u"where", u"[Credit] = 12"}}).Value(),
            u"0");
  EXPECT_EQ(Listed({{u"type", u"Konten"}}), (TNames{"Anna", "Carl"}));
}

// A batch whose command failed answers 4 even where that command's own failure answer is empty.
TEST_P(FiltersProtocol, BatchWithAFailedUpdateAnswersFour) {
  auto edit = client_->UpdateDocument(u"EDIT", u"Konten", u"gibt-es-nicht", {{u"name", u"x"}});
  auto create = client_->UpdateDocument(u"CREATE", u"Konten", u"neu-1", {{u"name", u"Dora"}});
  EXPECT_EQ(server_->PostBatch({edit.get(), create.get()}).Value(), u"4");
  EXPECT_EQ(Count(u"Konten"), u"4");
  auto create2 = client_->UpdateDocument(u"CREATE", u"Konten", u"neu-2", {{u"name", u"Emil"}});
  EXPECT_EQ(server_->PostBatch({create2.get()}).Value(), u"0");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FiltersProtocol, ::testing::Values(".nebix", ".nebixdbx", ".nebixnas"),
                         [](const auto& l_Info) { return l_Info.param.substr(1); });

}  // namespace

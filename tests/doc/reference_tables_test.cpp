// The reference tables of doc/protocol.md, run row by row: each table stands after a comment
// "<!-- table: NAME -->", its columns named by kinds ("native, file-folder", "SQLite", "web") hold
// what the server answers on those kinds, and each row runs on a fresh database of every kind it
// names against build/velmora-server (web rows through the shipped script on a private MariaDB,
// when installed). A row that the server contradicts fails with the row's line and text. The value
// table also runs through a chain: a second server reaches the SQLite and web databases through
// connection files and must answer and store as they do directly.
//
// The server runs with TZ=Europe/Berlin, as the document says, so date-times show the zone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"
#include "web/web_peer.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

namespace fs = std::filesystem;

// ---- The document's tables ----

struct TDocRow {
  int Line = 0;
  std::string Text;
  std::vector<std::string> Cells;
};

struct TDocTable {
  std::string Name;
  std::vector<std::string> Header;
  std::vector<TDocRow> Rows;
};

std::string Trim(const std::string& l_Text) {
  const size_t first = l_Text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return l_Text.substr(first, l_Text.find_last_not_of(" \t\r") - first + 1);
}

// The cells of a Markdown table line; "\|" stands for a "|" inside a cell.
std::vector<std::string> Cells(const std::string& l_Line) {
  std::vector<std::string> cells;
  std::string cell;
  const std::string line = Trim(l_Line);
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (line[i] == '|') {
      cells.push_back(Trim(cell));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return cells;
}

// The table that follows "<!-- table: l_Name -->"; nullopt when there is none.
std::optional<TDocTable> FindTable(const std::string& l_Name) {
  std::ifstream in(fs::path(VELMORA_SOURCE_DIR) / "doc" / "protocol.md", std::ios::binary);
  const std::string marker = "<!-- table: " + l_Name + " -->";
  std::optional<TDocTable> table;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    line = Trim(line);
    if (!table) {
      if (line == marker) table = TDocTable{l_Name, {}, {}};
      continue;
    }
    if (line.empty() && table->Header.empty()) continue;
    if (line.rfind('|', 0) != 0) break;
    if (table->Header.empty()) {
      table->Header = Cells(line);
    } else if (line.rfind("|--", 0) != 0 && line.rfind("|:-", 0) != 0) {
      table->Rows.push_back({number, line, Cells(line)});
    }
  }
  if (table && table->Header.empty()) return std::nullopt;
  return table;
}

// The texts between backticks in a cell.
std::vector<std::string> CodeSpans(const std::string& l_Cell) {
  std::vector<std::string> spans;
  for (size_t at = l_Cell.find('`'); at != std::string::npos;) {
    const size_t end = l_Cell.find('`', at + 1);
    if (end == std::string::npos) break;
    spans.push_back(l_Cell.substr(at + 1, end - at - 1));
    at = l_Cell.find('`', end + 1);
  }
  return spans;
}

bool StartsWith(const std::string& l_Text, const std::string& l_Head) { return l_Text.rfind(l_Head, 0) == 0; }

// ---- Kinds ----

enum class TKind { kNative, kFileFolder, kSqlite, kWeb };

struct TKindInfo {
  TKind Kind;
  const char* Name;  // as the document's column headers write it
  const char* Extension;
};

constexpr TKindInfo kKinds[] = {{TKind::kNative, "native", ".nebix"},
                                {TKind::kFileFolder, "file-folder", ".nebixnas"},
                                {TKind::kSqlite, "SQLite", ".nebixdbx"},
                                {TKind::kWeb, "web", ".nebixphp"}};

const TKindInfo& Info(TKind l_Kind) {
  for (const TKindInfo& k : kKinds) {
    if (k.Kind == l_Kind) return k;
  }
  return kKinds[0];
}

// What a column header names: kinds ("native, file-folder"; a bracketed remark is left out) and
// whether it shows a database opened again ("SQLite, opened again"). No kinds: a column for the
// reader only.
struct TColumn {
  std::vector<TKind> Kinds;
  bool Reopened = false;
};

TColumn ParseColumn(std::string l_Header) {
  if (const size_t bracket = l_Header.find(" ("); bracket != std::string::npos) l_Header.erase(bracket);
  TColumn column;
  size_t start = 0;
  while (start <= l_Header.size()) {
    size_t comma = l_Header.find(',', start);
    if (comma == std::string::npos) comma = l_Header.size();
    const std::string part = Trim(l_Header.substr(start, comma - start));
    start = comma + 1;
    if (part == "opened again") {
      column.Reopened = true;
      continue;
    }
    bool known = false;
    for (const TKindInfo& k : kKinds) {
      if (part == k.Name) {
        column.Kinds.push_back(k.Kind);
        known = true;
      }
    }
    if (!known) return TColumn{};
  }
  return column;
}

// The index of the column whose header is l_Header; -1 when there is none.
int ColumnIndex(const TDocTable& l_Table, const std::string& l_Header) {
  for (size_t i = 0; i < l_Table.Header.size(); ++i) {
    if (l_Table.Header[i] == l_Header) return static_cast<int>(i);
  }
  return -1;
}

// The objects of a fixture table: "Table", "objectid" and one column per field headed "Name (type
// code)"; a table has the fields its rows give a value. A cell "`a`, SQLite and web `b`" gives the
// kinds it names the value b (a kind that would refuse a, as written).
struct TFixture {
  struct TObject {
    std::string Table, Id;
    TAttrs Values;
    std::map<std::string, TAttrs> KindValues;  // per kind named in a cell: its values instead
  };
  std::map<std::string, std::vector<std::pair<String, int32_t>>> Tables;
  std::vector<TObject> Objects;
};

TFixture ReadFixture(const TDocTable& l_Table) {
  TFixture fixture;
  for (const TDocRow& row : l_Table.Rows) {
    TFixture::TObject object{row.Cells.at(0), row.Cells.at(1), {}};
    auto& fields = fixture.Tables[object.Table];
    for (size_t i = 2; i < row.Cells.size() && i < l_Table.Header.size(); ++i) {
      const std::vector<std::string> value = CodeSpans(row.Cells[i]);
      if (value.empty()) continue;
      const std::string& header = l_Table.Header[i];
      const String field = Utf8ToString(Trim(header.substr(0, header.find('('))));
      const int32_t type = std::atoi(header.c_str() + header.find('(') + 1);
      bool known = false;
      for (const auto& f : fields) known = known || f.first == field;
      if (!known) fields.emplace_back(field, type);
      object.Values.emplace_back(LowerCase(field), Utf8ToString(value.front()));
      if (value.size() > 1) {
        const std::string names = row.Cells[i].substr(row.Cells[i].find('`', row.Cells[i].find('`') + 1));
        for (const char* kind : {"native", "file-folder", "SQLite", "web"}) {
          if (names.find(kind) != std::string::npos)
            object.KindValues[kind].emplace_back(LowerCase(field), Utf8ToString(value[1]));
        }
      }
    }
    fixture.Objects.push_back(object);
  }
  return fixture;
}

// The table, which must be there and hold rows.
TDocTable RequiredTable(const std::string& l_Name) {
  std::optional<TDocTable> table = FindTable(l_Name);
  EXPECT_TRUE(table.has_value()) << "doc/protocol.md has no table after <!-- table: " << l_Name << " -->";
  if (!table) return TDocTable{};
  EXPECT_FALSE(table->Rows.empty()) << "the table " << l_Name << " of doc/protocol.md is empty";
  return *table;
}

// ---- The server, the web peer and fresh databases on them ----

class ReferenceTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Europe/Berlin", 1);
    server_ = new TServerHarness(THarnessMode::kBinary);
    ASSERT_TRUE(server_->Start());
    bool failed = false;
    std::string why;
    web_ = TWebPeer::StartIfInstalled(failed, why);
    if (failed) FAIL() << "the web peer did not start: " << why;
    if (web_ == nullptr) std::cerr << "web columns not run: not installed: " << why << "\n";
  }
  static void TearDownTestSuite() {
    delete web_;
    delete server_;
    web_ = nullptr;
    server_ = nullptr;
  }

  // Every kind runs; the web kind only with its peer.
  static bool Runs(TKind l_Kind) { return l_Kind != TKind::kWeb || web_ != nullptr; }

  // A connection on a new database of the kind; the name it has in l_Name.
  static std::unique_ptr<TClient> NewDatabase(TKind l_Kind, String& l_Name) {
    l_Name = UniqueDbName("ref", Info(l_Kind).Extension);
    if (l_Kind == TKind::kWeb) {
      static int users = 0;
      const std::string stem = StringToUtf8(l_Name).substr(0, StringToUtf8(l_Name).find('.'));
      const std::string user = "ref" + std::to_string(++users);
      EXPECT_TRUE(web_->CreateUser(user, "geheim", "velmora_" + stem));
      std::ofstream(fs::path(server_->LocalDbFolder()) / StringToUtf8(l_Name))
          << "Database=velmora_" << stem << "\r\nUserName=" << user
          << "\r\nPassword=geheim\r\nHost=" << web_->Host() << "\r\nPort=" << web_->ScriptPort()
          << "\r\nService=nebix.php\r\n";
    }
    return OpenClient(*server_, l_Name);
  }
  // Closes the connection and opens the database again.
  static std::unique_ptr<TClient> Reopen(std::unique_ptr<TClient> l_Client, const String& l_Name) {
    EXPECT_EQ(l_Client->Send(u"closedatabase").Value(), u"0");
    return OpenClient(*server_, l_Name, false);
  }

  static TDocTable Table(const std::string& l_Name) { return RequiredTable(l_Name); }

  // Reports a row the server contradicts.
  static void Contradicts(const TDocRow& l_Row, TKind l_Kind, const std::string& l_Expected,
                          const std::string& l_Got) {
    ADD_FAILURE() << "doc/protocol.md:" << l_Row.Line << ": " << l_Row.Text << "\n  on " << Info(l_Kind).Name
                  << ": the table says " << l_Expected << ", the server gives " << l_Got;
  }

  // A new database of every kind run, each holding the fixture's tables and objects.
  static std::map<TKind, std::unique_ptr<TClient>> FixtureDatabases(const TFixture& l_Fixture) {
    std::map<TKind, std::unique_ptr<TClient>> clients;
    for (const TKindInfo& kind : kKinds) {
      if (!Runs(kind.Kind)) continue;
      String name;
      std::unique_ptr<TClient>& client = clients[kind.Kind] = NewDatabase(kind.Kind, name);
      for (const auto& [table, fields] : l_Fixture.Tables)
        EXPECT_EQ(client->AddTable(Utf8ToString(table), fields), u"0") << table << " on " << kind.Name;
      for (const TFixture::TObject& o : l_Fixture.Objects) {
        TAttrs values = o.Values;
        if (const auto own = o.KindValues.find(kind.Name); own != o.KindValues.end()) {
          for (const auto& [field, value] : own->second) {
            for (auto& v : values)
              if (v.first == field) v.second = value;
          }
        }
        EXPECT_EQ(client->Update(u"CREATE", Utf8ToString(o.Table), Utf8ToString(o.Id), values).Value(), u"0")
            << o.Id << " on " << kind.Name;
      }
    }
    return clients;
  }

  // Runs l_Check(row, cell) for the cell of every row in every column of a kind that is run.
  template <class TCheck>
  static void EachKindCell(const TDocTable& l_Table, TCheck l_Check) {
    for (size_t c = 0; c < l_Table.Header.size(); ++c) {
      for (TKind kind : ParseColumn(l_Table.Header[c]).Kinds) {
        if (!Runs(kind)) continue;
        for (const TDocRow& row : l_Table.Rows) {
          if (c < row.Cells.size()) l_Check(row, row.Cells[c], kind);
        }
      }
    }
  }

  // Runs l_Check(kind, column) for every kind that is run, in the column that names it.
  template <class TCheck>
  static void EachKindColumn(const TDocTable& l_Table, TCheck l_Check) {
    for (size_t c = 0; c < l_Table.Header.size(); ++c) {
      for (TKind kind : ParseColumn(l_Table.Header[c]).Kinds) {
        if (Runs(kind)) l_Check(kind, c);
      }
    }
  }

  static inline TServerHarness* server_ = nullptr;
  static inline TWebPeer* web_ = nullptr;
};

// ---- Field type codes: the code each kind shows, while open and opened again ----

TEST_F(ReferenceTables, FieldTypeCodes) {
  const TDocTable table = Table("field-types");
  const int code_column = ColumnIndex(table, "Code");
  ASSERT_GE(code_column, 0) << "the table field-types has no column Code";
  std::vector<std::pair<String, int32_t>> fields;
  for (const TDocRow& row : table.Rows) {
    const String code = Utf8ToString(row.Cells.at(code_column));
    fields.emplace_back(u"F" + code, std::atoi(StringToUtf8(code).c_str()));
  }
  for (const TKindInfo& kind : kKinds) {
    if (!Runs(kind.Kind)) continue;
    String name;
    std::unique_ptr<TClient> client = NewDatabase(kind.Kind, name);
    ASSERT_EQ(client->AddTable(u"Types", fields), u"0") << kind.Name;
    for (bool reopened : {false, true}) {
      if (reopened) client = Reopen(std::move(client), name);
      // The code shown per field name (names come back upper case from an SQLite file).
      std::map<std::string, std::string> shown;
      const THarnessReply reply = client->Send(u"gettablestructure");
      for (pugi::xml_node t : Children(reply, "TABLES", "TABLE")) {
        TXmlNode handle(t, true, reply.Xml->IsBase64);
        if (UpperCase(handle.GetText(u"name", String())) != u"TYPES") continue;
        for (pugi::xml_node field = t.child("FIELD"); field; field = field.next_sibling("FIELD")) {
          TXmlNode h(field, true, reply.Xml->IsBase64);
          shown[StringToUtf8(UpperCase(h.GetText(u"name", String())))] =
              StringToUtf8(h.GetText(u"vartype", String()));
        }
      }
      // The kind's column opened again where the table has one, else the same as while open.
      int open_column = -1, again_column = -1;
      for (size_t c = 0; c < table.Header.size(); ++c) {
        const TColumn parsed = ParseColumn(table.Header[c]);
        for (TKind k : parsed.Kinds) {
          if (k == kind.Kind) (parsed.Reopened ? again_column : open_column) = static_cast<int>(c);
        }
      }
      const int column = reopened && again_column >= 0 ? again_column : open_column;
      if (column < 0) continue;
      for (const TDocRow& row : table.Rows) {
        const std::string field = "F" + row.Cells.at(code_column);
        const std::string got = shown.count(field) ? shown[field] : "no such field";
        if (row.Cells.at(column) != got) {
          Contradicts(row, kind.Kind, row.Cells.at(column) + (reopened ? " (opened again)" : ""), got);
        }
      }
    }
  }
}

// ---- Values as sent and read back ----

// The value table's type code of a row ("integer (2)": "2"), the text a "Sent" cell sends ("empty":
// none) and what a kind's cell expects read back ("empty", "`text`").
struct TValueTable {
  TDocTable Table;
  int FieldColumn = -1;
  int SentColumn = -1;

  std::string Code(const TDocRow& l_Row) const {
    const std::string& cell = l_Row.Cells.at(FieldColumn);
    return std::to_string(std::atoi(cell.c_str() + cell.find('(') + 1));
  }
  static std::string Text(const std::string& l_Cell) {
    const std::vector<std::string> spans = CodeSpans(l_Cell);
    return StartsWith(l_Cell, "empty") || spans.empty() ? std::string() : spans.front();
  }
  String Sent(const TDocRow& l_Row) const { return Utf8ToString(Text(l_Row.Cells.at(SentColumn))); }
  static std::string Expected(const std::string& l_Cell) {
    return StartsWith(l_Cell, "empty") ? "empty" : "`" + Text(l_Cell) + "`";
  }
};

TValueTable ValueTable() {
  TValueTable values;
  values.Table = RequiredTable("value-conversion");
  values.FieldColumn = ColumnIndex(values.Table, "Field");
  values.SentColumn = ColumnIndex(values.Table, "Sent");
  EXPECT_GE(values.FieldColumn, 0) << "the table value-conversion has no column Field";
  EXPECT_GE(values.SentColumn, 0) << "the table value-conversion has no column Sent";
  return values;
}

// Adds the table l_Name with one field per type code of the value table, named "F<code>", with
// Length 8 and Decimal 2, as the document says, and the extra fields; the reply's value.
String AddValueTable(const TClient& l_Client, const TValueTable& l_Values, const String& l_Name,
                     const std::vector<std::pair<String, int32_t>>& l_Extra = {}) {
  auto doc = l_Client.Command(u"addtabledef");
  std::unique_ptr<TXmlNode> tables;
  doc->AddNode(u"TABLES", tables);
  TdbeTableDef def;
  def.TypeName = def.Name = l_Name;
  std::vector<std::string> made;
  for (const TDocRow& row : l_Values.Table.Rows) {
    const std::string code = l_Values.Code(row);
    if (std::find(made.begin(), made.end(), code) == made.end()) {
      made.push_back(code);
      def.AddField(Utf8ToString("F" + code), 0, std::atoi(code.c_str()), 8, 2);
    }
  }
  for (const auto& [field, type] : l_Extra) def.AddField(field, 0, type, 0, 0);
  def.ToXml(*tables);
  return l_Client.Server().Post(*doc).Value();
}

// A field of an object as "getobject" reads it: "`text`", "empty" when the object has no such
// attribute, "no object" when the object is not read.
std::string ReadField(const TClient& l_Client, const String& l_ID, const String& l_Field) {
  const THarnessReply read = l_Client.Send(u"getobject", {{u"id", l_ID}});
  if (read.Value() != u"0") return "no object";
  std::string got = "empty";
  for (pugi::xml_node o : Children(read, "OBJECTS", "OBJECT")) {
    for (const auto& [name, text] : Attributes(read, o)) {
      if (name == StringToUtf8(l_Field)) got = "`" + text + "`";
    }
  }
  return got;
}

// One field per type code, named "F<code>", with Length 8 and Decimal 2, as the document says.
TEST_F(ReferenceTables, ValueConversion) {
  const TValueTable values = ValueTable();
  ASSERT_FALSE(HasFailure());
  std::map<TKind, std::unique_ptr<TClient>> clients;
  for (const TKindInfo& kind : kKinds) {
    if (!Runs(kind.Kind)) continue;
    String name;
    clients[kind.Kind] = NewDatabase(kind.Kind, name);
    ASSERT_EQ(AddValueTable(*clients[kind.Kind], values, u"Values"), u"0") << kind.Name;
  }
  EachKindCell(values.Table, [&](const TDocRow& row, const std::string& cell, TKind kind) {
    const TClient& client = *clients[kind];
    const String id = Utf8ToString("r" + std::to_string(row.Line));
    const String field = Utf8ToString("f" + values.Code(row));
    const THarnessReply written = client.Update(u"CREATE", u"Values", id, {{field, values.Sent(row)}});
    if (StartsWith(cell, "refused")) {
      const String exists = client.Send(u"objectexists", {{u"id", id + u"@Values"}}).Value();
      if (written.Value() != u"" || exists != u"4") {
        Contradicts(row, kind, "refused",
                    "value=\"" + StringToUtf8(written.Value()) + "\", objectexists " + StringToUtf8(exists));
      }
      return;
    }
    if (!StartsWith(cell, "empty") && CodeSpans(cell).empty()) {
      Contradicts(row, kind, "a cell of neither \"refused\", \"empty\" nor `text`", cell);
      return;
    }
    const std::string got = written.Value() == u"0" ? ReadField(client, id + u"@Values", field) : "refused";
    if (got != TValueTable::Expected(cell)) Contradicts(row, kind, TValueTable::Expected(cell), got);
  });
}

// The value table through a chained database: a second server reaches the SQLite and the web
// database of the suite's server through connection files. Each row's value goes, through the
// chain, into an EDIT of an object made directly on the database (with a second field changed in
// the same EDIT) and into a new object. The chain answers as the database does directly: a value
// taken reads back directly as the row says; a refused value answers "" and leaves the row as it
// was, both fields, in the SQLite file (read with sqlite3) or in MariaDB, and makes no object.
TEST_F(ReferenceTables, ValueConversionThroughAChain) {
  const TValueTable values = ValueTable();
  ASSERT_FALSE(HasFailure());
  TServerHarness chain(THarnessMode::kBinary);
  ASSERT_TRUE(chain.Start());
  // A value of each type that every kind takes, for the object an EDIT changes.
  const std::map<std::string, String> kBefore = {
      {"2", u"42"},    {"17", u"42"},     {"3", u"0.5"}, {"58", u"1.5"}, {"5", u"0.5"},
      {"6", u"45000"}, {"7", u"45000.5"}, {"8", u"1"},   {"4", u"abc"},  {"0", u"abc"}};
  struct TChained {
    std::unique_ptr<TClient> Direct, Through;
    std::function<std::string(const String& l_ID)> Row;  // the stored row, read past the server
  };
  std::map<TKind, TChained> chained;
  for (TKind kind : {TKind::kSqlite, TKind::kWeb}) {
    if (!Runs(kind)) continue;
    TChained& c = chained[kind];
    String name;
    c.Direct = NewDatabase(kind, name);
    const String file = Utf8ToString(std::string(Info(kind).Name) + ".nebixcloud");
    WriteConnectionFile(chain, file,
                        "server=" + Url(*server_) + "\r\ndatabase=" + StringToUtf8(name) + "\r\n");
    c.Through = OpenClient(chain, file, false);
    ASSERT_EQ(AddValueTable(*c.Through, values, u"Werte", {{u"Note", kVarTypeText}}), u"0")
        << Info(kind).Name;
    const std::string stem = StringToUtf8(name).substr(0, StringToUtf8(name).find('.'));
    const std::string path = server_->LocalDbFolder() + "/" + StringToUtf8(name);
    if (kind == TKind::kSqlite) {
      c.Row = [path](const String& l_ID) {
        return Sqlite3On(path, "SELECT * FROM WERTE WHERE OBJECTID='" + StringToUtf8(l_ID) + "'");
      };
    } else {
      c.Row = [stem](const String& l_ID) {
        return web_->Sql("SELECT * FROM Werte WHERE ObjectID='" + StringToUtf8(l_ID) + "'",
                         "velmora_" + stem);
      };
    }
  }
  const String note = u"note";
  EachKindCell(values.Table, [&](const TDocRow& row, const std::string& cell, TKind kind) {
    if (!chained.count(kind)) return;
    const TChained& c = chained[kind];
    const std::string code = values.Code(row);
    const String field = Utf8ToString("f" + code);
    const String sent = values.Sent(row);
    const bool refused = StartsWith(cell, "refused");
    const std::string line = std::to_string(row.Line);
    auto differs = [&](const std::string& l_What, const std::string& l_Expected, const std::string& l_Got) {
      Contradicts(row, kind, "through a chain, " + l_What + ": " + l_Expected, l_Got);
    };

    // EDIT of an object that holds a value of every kind's liking.
    const String edited = Utf8ToString("e" + line);
    ASSERT_TRUE(kBefore.count(code)) << "no value to edit for type " << code;
    ASSERT_EQ(c.Direct->Create(u"Werte", {{field, kBefore.at(code)}, {note, u"alt"}}, edited), edited)
        << row.Text;
    const std::string before = c.Row(edited);
    const THarnessReply edit = c.Through->Update(u"EDIT", u"Werte", edited, {{field, sent}, {note, u"neu"}});
    if (refused) {
      const std::string after = c.Row(edited);
      if (edit.Value() != u"" || after != before) {
        differs("EDIT", "refused, the row stays " + before,
                "value=\"" + StringToUtf8(edit.Value()) + "\", the row is " + after);
      }
    } else {
      const std::string got = ReadField(*c.Direct, edited + u"@Werte", field);
      const std::string got_note = ReadField(*c.Direct, edited + u"@Werte", note);
      if (edit.Value() != u"0" || got != TValueTable::Expected(cell) || got_note != "`neu`") {
        differs("EDIT", TValueTable::Expected(cell) + " and note `neu`",
                "value=\"" + StringToUtf8(edit.Value()) + "\", " + got + " and note " + got_note);
      }
    }

    // A new object.
    const String created = Utf8ToString("n" + line);
    const THarnessReply create = c.Through->Update(u"CREATE", u"Werte", created, {{field, sent}});
    if (refused) {
      const std::string stored = c.Row(created);
      if (create.Value() != u"" || !stored.empty()) {
        differs("CREATE", "refused, no row", "value=\"" + StringToUtf8(create.Value()) + "\", row " + stored);
      }
    } else {
      const std::string got = ReadField(*c.Direct, created + u"@Werte", field);
      if (create.Value() != u"0" || got != TValueTable::Expected(cell))
        differs("CREATE", TValueTable::Expected(cell),
                "value=\"" + StringToUtf8(create.Value()) + "\", " + got);
    }
  });
}

// ---- Wildcards ----

// What a pattern "A" + wildcard + "n" matches among Ann, A*n, A%n, Abbn and Bob, by the meaning a
// cell gives the wildcard.
int MatchesOf(const std::string& l_Meaning) {
  if (l_Meaning == "any run") return 4;
  if (l_Meaning == "one character") return 3;
  if (StartsWith(l_Meaning, "the character")) return 1;
  return -1;
}

TEST_F(ReferenceTables, Wildcards) {
  const TDocTable table = Table("wildcards");
  const int kind_column = ColumnIndex(table, "Kind");
  ASSERT_GE(kind_column, 0);
  for (const TDocRow& row : table.Rows) {
    for (TKind kind : ParseColumn(row.Cells.at(kind_column)).Kinds) {
      if (!Runs(kind)) continue;
      String name;
      std::unique_ptr<TClient> client = NewDatabase(kind, name);
      ASSERT_EQ(client->AddTable(u"Word", {{u"Name", kVarTypeVarchar}}), u"0");
      for (const char16_t* word : {u"Ann", u"A*n", u"A%n", u"Abbn", u"Bob"})
        ASSERT_FALSE(client->Create(u"Word", {{u"name", word}}).empty());
      auto count = [&](const std::string& l_Pattern) {
        const THarnessReply reply = client->Send(
            u"objectcount",
            {{u"types", u"Word"}, {u"where", Utf8ToString("[Name] LIKE \"" + l_Pattern + "\"")}});
        return reply.Value() == u"0" ? StringToUtf8(reply.Result(u"objectcount"))
                                     : "value " + StringToUtf8(reply.Value());
      };
      // Each column: the wildcard a probe puts between "A" and "n", and what it matches.
      for (size_t c = 0; c < table.Header.size() && c < row.Cells.size(); ++c) {
        const std::string& header = table.Header[c];
        const std::string& cell = row.Cells[c];
        std::vector<std::pair<std::string, int>> probes;
        if (header == "any run" || header == "one character") {
          const std::vector<std::string> spans = CodeSpans(cell);
          const std::string placeholder = header == "any run" ? "[%wildchars%]" : "[%wildchar%]";
          probes = {{spans.empty() ? cell : spans.front(), MatchesOf(header)},
                    {placeholder, MatchesOf(header)}};
        } else if (CodeSpans(header).size() == 1) {
          probes = {{CodeSpans(header).front(), MatchesOf(cell)}};
        }
        for (const auto& [wildcard, matches] : probes) {
          const std::string got = count("A" + wildcard + "n");
          if (got != std::to_string(matches)) {
            Contradicts(row, kind,
                        header + ": [Name] LIKE \"A" + wildcard + "n\" matches " + std::to_string(matches),
                        got);
          }
        }
      }
    }
  }
}

// ---- Emptying a table: the steps run in order on each kind ----

TEST_F(ReferenceTables, TableZipEmptiesTheTable) {
  const TDocTable table = Table("tablezip");
  EachKindColumn(table, [&](TKind kind, size_t column) {
    String name;
    std::unique_ptr<TClient> client = NewDatabase(kind, name);
    ASSERT_EQ(client->AddTable(u"Note", {{u"Text", kVarTypeVarchar}}), u"0");
    std::vector<String> ids;
    for (const char16_t* text : {u"one", u"two", u"three"})
      ids.push_back(client->Create(u"Note", {{u"text", text}}));
    ASSERT_FALSE(ids.back().empty());
    for (const TDocRow& row : table.Rows) {
      const std::vector<std::string> step = CodeSpans(row.Cells.at(0));
      const std::vector<std::string> expected = CodeSpans(row.Cells.at(column));
      ASSERT_FALSE(step.empty() || expected.empty()) << row.Text;
      std::string got;
      if (step[0] == "tablezip") {
        const bool missing = row.Text.find("does not exist") != std::string::npos;
        got = StringToUtf8(client->Send(u"tablezip", {{u"name", missing ? u"Nowhere" : u"Note"}}).Value());
      } else if (step[0] == "objectcount") {
        const THarnessReply reply = client->Send(u"objectcount", {{u"types", u"Note"}});
        got = reply.Value() == u"0" ? StringToUtf8(reply.Result(u"objectcount"))
                                    : "value " + StringToUtf8(reply.Value());
      } else if (step[0] == "objectexists") {
        got = StringToUtf8(client->Send(u"objectexists", {{u"id", ids.front() + u"@Note"}}).Value());
      } else if (step[0] == "updateobject") {
        got = StringToUtf8(client->Update(u"CREATE", u"Note", String(), {{u"text", u"four"}}).Value());
      } else {
        ADD_FAILURE() << "doc/protocol.md:" << row.Line << ": no step " << step[0];
        continue;
      }
      if (got != expected[0]) Contradicts(row, kind, expected[0], got);
    }
  });
}

// ---- Where clauses and sort orders on the fixture ----

// A count cell: a number, or "answers 4".
TEST_F(ReferenceTables, WhereClauses) {
  const TFixture fixture = ReadFixture(Table("where-objects"));
  const TDocTable table = Table("where");
  std::map<TKind, std::unique_ptr<TClient>> clients = FixtureDatabases(fixture);
  EachKindCell(table, [&](const TDocRow& row, const std::string& cell, TKind kind) {
    const std::vector<std::string> spans = CodeSpans(row.Cells.at(0));
    ASSERT_FALSE(spans.empty()) << "no clause in " << row.Text;
    std::string types = "Event";
    for (const std::string& s : spans) {
      if (StartsWith(s, "types=\"")) types = s.substr(7, s.size() - 8);
    }
    const THarnessReply reply = clients[kind]->Send(
        u"objectcount", {{u"types", Utf8ToString(types)}, {u"where", Utf8ToString(spans.front())}});
    const std::string got = reply.Value() == u"0" ? StringToUtf8(reply.Result(u"objectcount"))
                            : reply.Value() == u"4" && reply.Result(u"objectcount") == u"<absent>"
                                ? "answers 4"
                                : "value " + StringToUtf8(reply.Value());
    const std::string expected = StartsWith(cell, "answers 4") ? "answers 4" : cell.substr(0, cell.find(' '));
    if (got != expected) Contradicts(row, kind, expected, got);
  });
}

// A list cell: the Names in the order listed, or "answers 4".
TEST_F(ReferenceTables, SortOrders) {
  const TFixture fixture = ReadFixture(Table("where-objects"));
  const TDocTable table = Table("sort");
  std::map<TKind, std::unique_ptr<TClient>> clients = FixtureDatabases(fixture);
  EachKindCell(table, [&](const TDocRow& row, const std::string& cell, TKind kind) {
    const std::vector<std::string> spans = CodeSpans(row.Cells.at(0));
    TAttrs attributes = {{u"type", u"Event"}, {u"fields", u"Name"}};
    if (!spans.empty()) attributes.emplace_back(u"order", Utf8ToString(spans.front()));
    const THarnessReply reply = clients[kind]->Send(u"getobjects", attributes);
    std::string got;
    if (reply.Value() != u"0") {
      got = "answers " + StringToUtf8(reply.Value());
    } else {
      for (pugi::xml_node o : Children(reply, "OBJECTS", "OBJECT")) {
        for (const auto& [name, text] : Attributes(reply, o)) {
          if (name == "name") got += (got.empty() ? "" : ", ") + text;
        }
      }
    }
    if (got != cell) Contradicts(row, kind, cell, got);
  });
}

}  // namespace

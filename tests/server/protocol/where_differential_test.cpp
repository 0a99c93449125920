// The differential test of where clauses: the same objects, with a field of every kind of value, in
// a native, a file-folder and an SQLite database, in a web database (the shipped script on a
// private MariaDB, when installed) and in two chained databases (server A reaching a native and an
// SQLite database on server B), and clauses made from the grammar of doc/protocol.md with fixed
// seeds: fields of every type, literals of every form, every operator, functions, NOT, AND, OR,
// XOR and brackets. Every kind must select the same objects ("objectcount" and "getobjects")
// unless a row of kDocumented below lets two kinds differ for a clause of that shape; each row
// names the sentence of doc/protocol.md that gives the reason. VELMORA_WHERE_CLAUSES sets how many
// clauses run (bench/where-differential.sh runs many more, with other seeds).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"
#include "web/web_peer.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

namespace fs = std::filesystem;

enum TKind { kNative, kFileFolder, kChainNative, kSqlite, kChainSqlite, kWeb, kKinds };
constexpr const char* kKindNames[kKinds] = {"native", "file-folder",     "chain to native",
                                            "SQLite", "chain to SQLite", "web"};
bool NativeGroup(int l_Kind) { return l_Kind <= kChainNative; }
bool SqliteGroup(int l_Kind) { return l_Kind == kSqlite || l_Kind == kChainSqlite; }

// What a clause holds that a documented difference is about.
enum TShape : uint32_t {
  kNativeWords = 1,    // HAS, NOTHAS, HASLIKE, NOTLIKE, ~, ANSIUPPERCASE: SQL kinds answer 4
  kSqlWords = 2,       // UPPER, LOWER, NOT LIKE: native kinds answer 4
  kXor = 4,            // SQLite answers 4
  kLiteralKind = 8,    // a field compared with a literal of another kind
  kDateTimes = 16,     // a date-time field
  kTextOrder = 32,     // texts compared with < <= > >=
  kBlankEnds = 64,     // a text literal with blanks at its ends
  kBoolNumber = 128,   // a Boolean field compared with a number
  kDivide = 256,       // "/"
  kWildSigns = 512,    // a LIKE pattern holding a wildcard of some kind as a plain character
  kSqlCaseMap = 1024,  // UPPER: SQL's own function
};

// A documented difference: for a clause of that shape, kinds A and B may select different
// objects (or one of them answer 4).
struct TDifference {
  uint32_t Shape;
  bool (*MayDiffer)(int l_A, int l_B);
  const char* Reason;  // the sentence of doc/protocol.md
};

bool NativeAgainstSql(int a, int b) { return NativeGroup(a) != NativeGroup(b); }
bool SqliteAgainstOthers(int a, int b) { return SqliteGroup(a) != SqliteGroup(b); }
bool WebAgainstOthers(int a, int b) { return (a == kWeb) != (b == kWeb); }
bool SqlAnswersFour(int a, int b) { return NativeAgainstSql(a, b); }
bool AnyTwo(int, int) { return true; }

const TDifference kDocumented[] = {
    {kNativeWords, SqlAnswersFour,
     "Where clauses, table rows `[Name] NOTLIKE \"b*\"` (SQL: write `NOT [Name] LIKE …`; so too `HAS`, "
     "`NOTHAS`, `HASLIKE`, `NOTHASLIKE`), `ANSIUPPERCASE([Name]) = \"BO\"` (SQL: write `UPPER(…)`) and "
     "`~N%` (native and file-folder: similarity of at least N)"},
    {kSqlWords, NativeAgainstSql,
     "Where clauses: each kind answers 4 for words beyond the syntax (SQL functions such as "
     "`UPPER(…)`) on native and file-folder databases, which SQLite and web databases run as SQL; "
     "they have no `NOT LIKE`"},
    {kXor, SqliteAgainstOthers,
     "Where clauses, table row `[Name] = \"bo\" XOR [Credit] > 1`: SQLite answers 4"},
    {kLiteralKind, AnyTwo,
     "Per kind: a field is read as the kind of the literal it is compared with; SQLite and web "
     "databases read a field by its column's type (row `[Credit] > \"10\"`; an int64 is a column of "
     "no type on SQLite, a MEDIUMBLOB on web)"},
    {kDateTimes, SqliteAgainstOthers,
     "Values: SQLite reads a date-time as the server's local time and stores and returns it in UTC; "
     "where clauses compare with the stored UTC value"},
    {kDateTimes, NativeAgainstSql,
     "Where clauses, table row `[At] > #01.03.2024#`: native and file-folder compare the field's day; "
     "SQL the stored number"},
    {kTextOrder, WebAgainstOthers,
     "Per kind: web databases order texts by MariaDB's Unicode collation, which puts an accented "
     "letter beside its plain one and signs before digits and letters"},
    {kBlankEnds, NativeAgainstSql,
     "Where clauses, table row `[Name] = \" bo \"`: native and file-folder trim blanks at the ends of "
     "the texts they compare; SQL does not"},
    {kBoolNumber, NativeAgainstSql,
     "Per kind: native and file-folder databases keep no field types, so a field written `-1` "
     "compared with a number is -1"},
    {kWildSigns, NativeAgainstSql,
     "Wildcards: table `wildcards` (`_` is one character on SQLite and web databases, `?` on native "
     "and file-folder databases; `%` and `*` any run on one of them, a character on the other)"},
    {kSqlCaseMap, SqliteAgainstOthers,
     "Where clauses: SQLite and web databases run SQL functions as SQL: SQLite's `UPPER` and `LOWER` "
     "change A–Z only, MySQL's every letter, which only `==` tells apart"},
    {kDivide, AnyTwo,
     "Per kind: `/` between whole numbers cuts toward zero (native and file-folder databases keep no "
     "field types, so a number field holding `3` divides as a whole number); web databases divide as "
     "MySQL does, with a fraction"},
};

// ---- The data set ----

enum TValueKind { kText, kWhole, kNumber, kDate, kTruth, kDateTime };

struct TField {
  const char16_t* Name;
  int32_t Type;
  TValueKind Kind;
  std::vector<const char16_t*> Values;  // "" among them for a text; nullptr: never set
};

const std::vector<TField>& Fields() {
  static const std::vector<TField> fields = {
      {u"Name", kVarTypeVarchar, kText, {u"Ann",    u"ann",    u"bo",    u"BO",     u"Cy",       u"Müller",
                                         u"MÜLLER", u"muller", u"Zeta",  u"alpha",  u"Alpha",    u"b",
                                         u"x y",    u"a\"b",   u"",      u"Émile",  u"zz",       u"it's",
                                         u"Ștefan", u"ștefan", u"Ґанок", u"_draft", u"[x]",      u"Ärger",
                                         u"ärger",  u"Ω",      u"ω",     u"ᏣᎳᎩ",    u"ꮳꮃꭹ"}},
      {u"Note",
       kVarTypeSqlVarchar,
       kText,
       {u"red, green", u"Blue", u"blue", u"grün", u"GRÜN", u"", u"Zeta", u"b"}},
      {u"Memo", kVarTypeText, kText, {u"alpha", u"ALPHA", u"Ölfeld", u"ölfeld", u"bo", u"x", u""}},
      {u"Qty",
       kVarTypeInteger,
       kWhole,
       {u"0", u"1", u"3", u"7", u"9", u"10", u"12", u"500000", u"2147483647"}},
      {u"Big",
       kVarTypeInt64,
       kWhole,
       {u"5", u"12345678901", u"4294967296", u"2147483648", u"10", u"0", u"7", nullptr, nullptr}},
      {u"Price", kVarTypeFloat, kNumber, {u"12.5", u"3", u"3.25", u"0.5", u"100", u"2", u"9.75"}},
      {u"Day", kVarTypeDate, kDate, {u"45352", u"45353", u"45000", u"45292", u"46000", nullptr}},
      {u"Done", kVarTypeBoolean, kTruth, {u"True", u"0", u"Ja", u"-1", u"FALSCH", u"yes", u"1", u"nein"}},
      {u"At", kVarTypeDateTime, kDateTime, {u"45352.5", u"45353.25", u"45000", u"45352.75"}},
  };
  return fields;
}

constexpr int kObjects = 60;

String ObjectId(int i) { return Utf8ToString((i < 10 ? "p0" : "p") + std::to_string(i)); }

// The values of object i (field name in lower case, value); fields never set are left out.
TAttrs ObjectValues(int i) {
  std::mt19937 rng(977 + static_cast<unsigned>(i));
  TAttrs values = {{u"key", ObjectId(i)}};
  for (const TField& f : Fields()) {
    const char16_t* v = f.Values[rng() % f.Values.size()];
    if (v != nullptr) values.emplace_back(LowerCase(String(f.Name)), String(v));
  }
  return values;
}

// ---- The clauses ----

class TClauseMaker {
 public:
  explicit TClauseMaker(unsigned l_Seed) : rng_(l_Seed) {}

  // A clause and the shape it has.
  String Make(uint32_t& l_Shape) {
    shape_ = 0;
    String clause = Truth(3);
    l_Shape = shape_;
    return clause;
  }

 private:
  size_t Below(size_t n) { return rng_() % n; }
  bool Chance(int l_Percent) { return static_cast<int>(Below(100)) < l_Percent; }
  template <class T>
  const T& Pick(const std::vector<T>& l_List) {
    return l_List[Below(l_List.size())];
  }

  const TField& FieldOf(TValueKind l_Kind) {
    std::vector<const TField*> fitting;
    for (const TField& f : Fields())
      if (f.Kind == l_Kind) fitting.push_back(&f);
    return *fitting[Below(fitting.size())];
  }
  static String Bracketed(const TField& l_Field) { return u"[" + String(l_Field.Name) + u"]"; }

  // A text literal in double or single quotes (a quote inside doubled).
  String Quoted(const String& l_Text) {
    const char16_t q = Chance(80) ? u'"' : u'\'';
    String out(1, q);
    for (char16_t c : l_Text) {
      out += c;
      if (c == q) out += c;
    }
    return out + q;
  }
  // A text from the data or part of one, in a changed case now and then.
  String SomeText() {
    String text = Pick(FieldOf(kText).Values);
    if (Chance(20) && !text.empty()) text = text.substr(0, 1 + Below(text.size()));
    if (Chance(30)) text = UpperCase(text);
    if (Chance(15)) text = LowerCase(text);
    if (Chance(10)) text = FoldCase(text);
    if (Chance(3)) text = u" " + text;
    if (!text.empty() && (text.front() == u' ' || text.back() == u' ')) shape_ |= kBlankEnds;
    return text;
  }
  String Pattern() {
    const String text = SomeText();
    if (text.find_first_of(u"_%*?") != String::npos) shape_ |= kWildSigns;
    String out;
    for (char16_t c : text) out += Chance(15) ? String(u"[%wildchar%]") : String(1, c);
    if (Chance(50)) out += u"[%wildchars%]";
    if (Chance(30)) out = u"[%wildchars%]" + out;
    if (Chance(10)) out += u"[%wildchars%][%wildchars%]";
    return Quoted(out);
  }
  String Whole() {
    static const std::vector<String> wholes = {u"0",  u"1",      u"3",           u"7",          u"07",
                                               u"10", u"12",     u"500000",      u"2147483647", u"2147483648",
                                               u"5",  u"100000", u"12345678901", u"4294967296"};
    return Pick(wholes);
  }
  String Number() {
    static const std::vector<String> numbers = {u"12.5", u"3.25", u"0.5", u"2.0",
                                                u"9.75", u"3",    u"100", u"12.50"};
    return Pick(numbers);
  }
  String DateLiteral() {
    static const std::vector<std::array<const char16_t*, 3>> days = {
        {u"01.03.2024", u"1.3.2024", u"2024-03-01"},   {u"02.03.2024", u"2.3.2024", u"2024-3-2"},
        {u"15.03.2023", u"15.3.2023", u"2023-03-15"},  {u"01.01.2024", u"1.1.2024", u"2024-01-01"},
        {u"10.12.2025", u"10.12.2025", u"2025-12-10"}, {u"30.12.1899", u"30.12.1899", u"1899-12-30"}};
    return u"#" + String(Pick(days)[Below(3)]) + u"#";
  }

  // A value of the kind: a field, a literal, or one made of them.
  String Value(TValueKind l_Kind, int l_Depth) {
    const int r = static_cast<int>(Below(100));
    switch (l_Kind) {
      case kText:
        if (r < 45) return Bracketed(FieldOf(kText));
        if (r < 75 || l_Depth <= 0) return Quoted(SomeText());
        if (r < 83) return u"TRIM(" + Bracketed(FieldOf(kText)) + u")";
        if (r < 90) return u"CONCAT(" + Value(kText, l_Depth - 1) + u", " + Value(kText, l_Depth - 1) + u")";
        if (r < 96) return u"(" + Value(kText, l_Depth - 1) + u" + " + Quoted(SomeText()) + u")";
        if (Chance(50)) {
          shape_ |= kNativeWords;
          return u"ANSIUPPERCASE(" + Bracketed(FieldOf(kText)) + u")";
        }
        shape_ |= kSqlWords | kSqlCaseMap;
        return u"UPPER(" + Bracketed(FieldOf(kText)) + u")";
      case kWhole:
      case kNumber: {
        if (r < 50) return Bracketed(FieldOf(Chance(60) ? kWhole : kNumber));
        if (r < 80 || l_Depth <= 0) return l_Kind == kWhole || Chance(50) ? Whole() : Number();
        static const std::vector<String> ops = {u"+", u"-", u"*", u"/"};
        const String op = Pick(ops);
        if (op == u"/") shape_ |= kDivide;
        // A factor or divisor that is a small number: native and file-folder cannot divide by a
        // field that is 0, and MySQL refuses a product beyond 64 bits.
        const String right =
            op == u"/" || op == u"*" ? String(Chance(50) ? u"2" : u"4") : Value(l_Kind, l_Depth - 1);
        return u"(" + Value(l_Kind, l_Depth - 1) + u" " + op + u" " + right + u")";
      }
      case kDate:
        if (r < 50) return u"[Day]";
        if (r < 85) return DateLiteral();
        return Chance(50) ? String(u"45352") : String(u"45000");
      case kTruth:
        if (r < 50) return u"[Done]";
        return Chance(50) ? String(u"TRUE") : String(u"FALSE");
      case kDateTime:
        shape_ |= kDateTimes;
        if (r < 50) return u"[At]";
        return Chance(50) ? DateLiteral() : String(u"45352.5");
    }
    return String();
  }

  String Comparison() {
    static const std::vector<TValueKind> kinds = {kText,   kText, kText,  kWhole,   kWhole,
                                                  kNumber, kDate, kTruth, kDateTime};
    const TValueKind kind = Pick(kinds);
    static const std::vector<String> ops = {u"=", u"<>", u"!=", u"<", u"<=", u">", u">="};
    String left = Value(kind, 1), right = Value(kind, 1);
    // Mostly a field on one side.
    // A field on one side at least: two literals of different forms (a date and a number) do not
    // meet on native kinds.
    if (left.find(u'[') == String::npos && right.find(u'[') == String::npos) left = Bracketed(FieldOf(kind));
    if (kind == kText) {
      const int r = static_cast<int>(Below(100));
      if (r < 15) return Bracketed(FieldOf(kText)) + u" LIKE " + Pattern();
      if (r < 18) {
        shape_ |= kSqlWords;
        return Bracketed(FieldOf(kText)) + u" NOT LIKE " + Pattern();
      }
      if (r < 21) {
        shape_ |= kNativeWords;
        static const std::vector<String> words = {u"NOTLIKE", u"HAS", u"NOTHAS", u"HASLIKE", u"~50%", u"~"};
        return Bracketed(FieldOf(kText)) + u" " + Pick(words) + u" " + Quoted(SomeText());
      }
      if (r < 30) return left + u" == " + right;
      const String op = Pick(ops);
      if (op.front() == u'<' && op != u"<>") shape_ |= kTextOrder;
      if (op.front() == u'>') shape_ |= kTextOrder;
      return left + u" " + op + u" " + right;
    }
    if (kind == kTruth) {
      if (Chance(15)) {
        shape_ |= kBoolNumber;
        return u"[Done] " + Pick(ops) + u" " + (Chance(50) ? String(u"1") : String(u"0"));
      }
      return u"[Done] " + (Chance(50) ? String(u"=") : String(u"<>")) + u" " + Value(kTruth, 0);
    }
    if ((kind == kWhole || kind == kNumber) && Chance(5)) {
      shape_ |= kLiteralKind;
      right = Quoted(Whole());
    }
    return left + u" " + Pick(ops) + u" " + right;
  }

  String Truth(int l_Depth) {
    const int r = static_cast<int>(Below(100));
    if (l_Depth <= 0 || r < 40) return Comparison();
    if (r < 50) return u"NOT " + Comparison();
    if (r < 58) return u"NOT (" + Truth(l_Depth - 1) + u")";
    if (r < 64) return u"(" + Truth(l_Depth - 1) + u")";
    static const std::vector<String> words = {u"AND", u"OR", u"AND", u"OR", u"XOR"};
    const String word = Pick(words);
    if (word == u"XOR") shape_ |= kXor;
    // A combination inside another stands in brackets: native kinds read AND and OR from left to
    // right, SQL takes AND first.
    return u"(" + Truth(l_Depth - 1) + u") " + word + u" (" + Truth(l_Depth - 1) + u")";
  }

  std::mt19937 rng_;
  uint32_t shape_ = 0;
};

// ---- The kinds ----

struct TAnswer {
  bool Refused = false;          // 4 from both commands
  std::string Count;             // "objectcount", or what went wrong
  std::vector<std::string> Ids;  // "getobjects", sorted
  bool operator==(const TAnswer& o) const { return Refused == o.Refused && Count == o.Count && Ids == o.Ids; }
};

std::string Show(const TAnswer& l_Answer) {
  if (l_Answer.Refused) return "answers 4";
  std::string ids;
  for (const std::string& id : l_Answer.Ids) ids += (ids.empty() ? "" : ",") + id;
  return l_Answer.Count + " [" + ids + "]";
}

TAnswer Ask(const TClient& l_Client, const String& l_Where) {
  TAnswer answer;
  const THarnessReply count = l_Client.Send(u"objectcount", {{u"types", u"Probe"}, {u"where", l_Where}});
  const THarnessReply list =
      l_Client.Send(u"getobjects", {{u"type", u"Probe"}, {u"where", l_Where}, {u"fields", u"Key"}});
  if (count.Value() == u"4" && list.Value() == u"4") {
    answer.Refused = true;
    return answer;
  }
  if (count.Value() != u"0" || list.Value() != u"0") {
    answer.Count =
        "objectcount answers " + StringToUtf8(count.Value()) + ", getobjects " + StringToUtf8(list.Value());
    return answer;
  }
  answer.Count = StringToUtf8(count.Result(u"objectcount"));
  for (pugi::xml_node o : Children(list, "OBJECTS", "OBJECT")) {
    for (const auto& [name, text] : Attributes(list, o))
      if (name == "key") answer.Ids.push_back(text);
  }
  std::sort(answer.Ids.begin(), answer.Ids.end());
  if (answer.Count != std::to_string(answer.Ids.size()))
    answer.Count += " (getobjects lists " + std::to_string(answer.Ids.size()) + ")";
  return answer;
}

class WhereDifferential : public TChainedServers {
 protected:
  static void SetUpTestSuite() {
    TChainedServers::SetUpTestSuite();
    bool failed = false;
    std::string why;
    web_ = TWebPeer::StartIfInstalled(failed, why);
    if (failed) FAIL() << "the web peer did not start: " << why;
    if (web_ == nullptr) std::cerr << "web kind not run: not installed: " << why << "\n";
  }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
    TChainedServers::TearDownTestSuite();
  }

  // A connection on a new, empty database of the kind; null for a kind not run.
  static std::unique_ptr<TClient> Connect(int l_Kind) {
    std::unique_ptr<TClient> client;
    if (l_Kind == kWeb) {
      if (web_ == nullptr) return nullptr;
      const String name = UniqueDbName("wd", ".nebixphp");
      const std::string stem = StringToUtf8(name).substr(0, StringToUtf8(name).find('.'));
      // A user of its own for each database: a user has rights on one database only.
      static int users = 0;
      const std::string user = "wd" + std::to_string(getpid()) + "_" + std::to_string(++users);
      EXPECT_TRUE(web_->CreateUser(user, "geheim", "velmora_" + stem));
      std::ofstream(fs::path(a_->LocalDbFolder()) / StringToUtf8(name))
          << "Database=velmora_" << stem << "\r\nUserName=" << user
          << "\r\nPassword=geheim\r\nHost=" << web_->Host() << "\r\nPort=" << web_->ScriptPort()
          << "\r\nService=nebix.php\r\n";
      client = OpenClient(*a_, name);
    } else if (l_Kind == kChainNative || l_Kind == kChainSqlite) {
      const String remote = UniqueDbName("wd_remote", l_Kind == kChainSqlite ? ".nebixdbx" : ".nebix");
      EXPECT_EQ(b_->Post(*TServerHarness::Command(u"createdatabase", {{u"filename", remote}})).Value(), u"0");
      const String name = UniqueDbName("wd_chain", ".nebixcloud");
      WriteConnectionFile(*a_, name,
                          "server=" + Url(*b_) + "\r\ndatabase=" + StringToUtf8(remote) +
                              "\r\nusername=chained\r\npassword=geheim\r\n");
      client = OpenClient(*a_, name, false);
    } else {
      client = OpenClient(*a_, UniqueDbName("wd", l_Kind == kNative       ? ".nebix"
                                                  : l_Kind == kFileFolder ? ".nebixnas"
                                                                          : ".nebixdbx"));
    }
    return client;
  }

  // A connection on a new database of the kind holding the data set; null for a kind not run.
  static std::unique_ptr<TClient> Database(int l_Kind) {
    std::unique_ptr<TClient> client = Connect(l_Kind);
    if (!client) return nullptr;
    std::vector<std::pair<String, int32_t>> fields = {{u"Key", kVarTypeVarchar}};
    for (const TField& f : Fields()) fields.emplace_back(f.Name, f.Type);
    EXPECT_EQ(client->AddTable(u"Probe", fields), u"0") << kKindNames[l_Kind];
    for (int i = 0; i < kObjects; ++i)
      EXPECT_EQ(client->Create(u"Probe", ObjectValues(i), ObjectId(i)), ObjectId(i)) << kKindNames[l_Kind];
    return client;
  }

  static inline TWebPeer* web_ = nullptr;
};

int ClauseCount() {
  const char* text = std::getenv("VELMORA_WHERE_CLAUSES");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 2000;
}

unsigned FirstSeed() {
  const char* text = std::getenv("VELMORA_WHERE_SEED");
  return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20240301u;
}

TEST_F(WhereDifferential, EveryKindSelectsTheSameObjectsSaveTheDocumentedDifferences) {
  std::array<std::unique_ptr<TClient>, kKinds> clients;
  for (int k = 0; k < kKinds; ++k) clients[k] = Database(k);
  ASSERT_FALSE(HasFailure());

  const int count = ClauseCount();
  std::vector<String> clauses;
  std::vector<uint32_t> shapes;
  TClauseMaker maker(FirstSeed());
  for (int i = 0; i < count; ++i) {
    uint32_t shape = 0;
    clauses.push_back(maker.Make(shape));
    shapes.push_back(shape);
  }
  // Each kind asks on a thread of its own.
  std::array<std::vector<TAnswer>, kKinds> answers;
  std::vector<std::thread> threads;
  for (int k = 0; k < kKinds; ++k) {
    if (!clients[k]) continue;
    threads.emplace_back([&, k] {
      for (const String& clause : clauses) answers[k].push_back(Ask(*clients[k], clause));
    });
  }
  for (std::thread& t : threads) t.join();

  int differing = 0, refusedEverywhere = 0, selecting = 0;
  for (int i = 0; i < count; ++i) {
    std::string report;
    bool all_refused = true;
    for (int a = 0; a < kKinds; ++a) {
      if (!clients[a]) continue;
      all_refused = all_refused && answers[a][i].Refused;
      for (int b = a + 1; b < kKinds; ++b) {
        if (!clients[b] || answers[a][i] == answers[b][i]) continue;
        bool documented = false;
        for (const TDifference& d : kDocumented)
          documented = documented || ((shapes[i] & d.Shape) != 0 && d.MayDiffer(a, b));
        if (!documented)
          report += std::string("\n  ") + kKindNames[a] + ": " + Show(answers[a][i]) + "\n  " +
                    kKindNames[b] + ": " + Show(answers[b][i]);
      }
    }
    refusedEverywhere += all_refused;
    selecting += !all_refused;
    if (!report.empty() && ++differing <= 25)
      ADD_FAILURE() << "clause " << i << ": " << StringToUtf8(clauses[i]) << report;
  }
  EXPECT_EQ(differing, 0) << "clauses that select differently with no documented reason";
  // The clauses are read, not refused as a whole: most run everywhere.
  EXPECT_LT(refusedEverywhere, count / 10);
  EXPECT_GT(selecting, count / 2);
}

// ---- Reopened and indexed ----
// An SQLite database answers the same fresh, after it is closed and opened again, and with an index
// on every field: the clause set above and a table of clauses with known answers, on every kind.

// Opens the database of the connection again (closed first, so its engine reads the file anew);
// null when it could not.
std::unique_ptr<TClient> Reopened(std::unique_ptr<TClient> l_Client, const String& l_Name) {
  TServerHarness& server = l_Client->Server();
  EXPECT_EQ(l_Client->Send(u"closedatabase").Value(), u"0");
  l_Client.reset();
  return OpenClient(server, l_Name, false);
}

// An index on each of the fields, then the database opened again.
std::unique_ptr<TClient> IndexedAndReopened(std::unique_ptr<TClient> l_Client, const String& l_Name,
                                            const String& l_Table, const std::vector<String>& l_Fields) {
  for (const String& field : l_Fields)
    EXPECT_EQ(
        l_Client
            ->Send(u"addindex",
                   {{u"name", l_Table + u"_by_" + field}, {u"tablename", l_Table}, {u"fieldnames", field}})
            .Value(),
        u"0")
        << StringToUtf8(field);
  return Reopened(std::move(l_Client), l_Name);
}

// Objects whose texts differ in letter case beyond A-Z, with int64 numbers beside them.
struct TTown {
  const char16_t* Id;
  const char16_t* City;
  const char16_t* Raw;
  const char16_t* Big;
};
const TTown kTowns[] = {
    {u"t1", u"Köln", u"köln", u"5"},
    {u"t2", u"KÖLN", u"Ärger", u"6"},
    {u"t3", u"Zürich", u"ärger", u"12345678901"},
    {u"t4", u"ZÜRICH", u"ZÜRICH", u"0"},
    {u"t5", u"Ärger", u"ärger", u"-3"},
    {u"t6", u"Kiel", u"KIEL", u"50"},
    {u"t7", u"kiel", u"Bonn", u"49"},
    {u"t8", u"Bonn", u"", u"7"},
};
const std::vector<std::pair<String, int32_t>> kTownFields = {
    {u"City", kVarTypeVarchar}, {u"Raw", kVarTypeText}, {u"Data", kVarTypeBlob}, {u"Big", kVarTypeInt64}};

// A clause on the towns and how many of them it selects on every kind. Order: texts compared
// with < <= > >=, which web databases order by MariaDB's collation (not run there).
struct TTownCase {
  const char16_t* Where;
  int Count;
  bool Order = false;
};
const TTownCase kTownCases[] = {
    {u"([Big] + 1) = 6", 1},
    {u"[Big] + 1 = 51", 1},
    {u"[Big] > 49", 2},
    {u"[Big] = 12345678901", 1},
    {u"[City] = \"KÖLN\" OR [City] = \"ZÜRICH\"", 4},
    {u"[City] = \"köln\"", 2},
    {u"[City] = \"kiel\" OR [City] = \"BONN\"", 3},
    {u"[City] = [Raw]", 4},
    {u"[Raw] = [City]", 4},
    {u"[City] <> [Raw]", 4},
    {u"[City] LIKE \"kö[%wildchars%]\"", 2},
    {u"[City] LIKE \"zÜ[%wildchars%]\"", 2},
    {u"[City] LIKE \"k[%wildchars%]\"", 4},
    {u"[City] LIKE \"[%wildchars%]l\"", 2},
    {u"[City] LIKE \"K[%wildchar%]EL\"", 2},
    {u"[Raw] LIKE \"ÄR[%wildchars%]\"", 3},
    {u"[City] = [Data]", 4},
    {u"[Data] = \"ärger\"", 3},
    {u"[City] = \"ärger\"", 1},
    {u"\"ärger\" = [City]", 1},
    {u"NOT [City] = \"köln\"", 6},
    {u"[City] = \"KÖLN\" AND [Big] = 6", 1},
    {u"[OBJECTID] = \"T3\"", 1},
    {u"[OBJECTID] = \"t3\" OR [OBJECTID] = \"T4\"", 2},
    {u"[City] >= \"zü\"", 3, true},
    {u"[City] > \"KIEL\"", 5, true},
    {u"[City] < \"kiem\"", 3, true},
    {u"[City] <= \"köln\"", 5, true},
    {u"[City] >= \"K\" AND [City] < \"L\"", 4, true},
    {u"[City] < \"Bz\"", 1, true},
    {u"[City] <= \"bonn\" OR [City] > \"zz\"", 4, true},
};

// The clauses whose answer differs on a web database whose server has no collation that folds case
// and keeps accents (MySQL before 8, MariaDB before 10.10).
struct TOlderCase {
  const char16_t* Where;
  int Count;
  int OlderCount;
};
const TOlderCase kOlderServerCases[] = {
    {u"[City] = \"Koln\"", 0, 2},
    {u"[City] = \"zurich\"", 0, 2},
    {u"[City] LIKE \"Zur[%wildchars%]\"", 0, 2},
    {u"[City] = \"Kiel\"", 2, 2},
};

TEST_F(WhereDifferential, TownsAnswerAlikeOnEveryKindReopenedAndIndexed) {
  struct TTownKind {
    const char* Name;
    std::unique_ptr<TClient> Client;
    bool Web = false;
    bool Older = false;  // a web database on a server without a collation that keeps accents
  };
  std::vector<TTownKind> kinds;
  auto make = [&](const char* l_Kind, const String& l_Name, bool l_Indexed, int l_Port = 0,
                  const char* l_Service = "nebix.php") {
    std::unique_ptr<TClient> client;
    if (l_Name.ends_with(u".nebixphp")) {
      const std::string stem = StringToUtf8(l_Name).substr(0, StringToUtf8(l_Name).find('.'));
      const std::string user = stem;  // a user of its own for each database
      EXPECT_TRUE(web_->CreateUser(user, "geheim", "velmora_" + stem));
      std::ofstream(fs::path(a_->LocalDbFolder()) / StringToUtf8(l_Name))
          << "Database=velmora_" << stem << "\r\nUserName=" << user
          << "\r\nPassword=geheim\r\nHost=" << web_->Host()
          << "\r\nPort=" << (l_Port != 0 ? l_Port : web_->ScriptPort()) << "\r\nService=" << l_Service
          << "\r\n";
      client = OpenClient(*a_, l_Name);
    } else {
      client = OpenClient(*a_, l_Name);
    }
    EXPECT_EQ(client->AddTable(u"Town", kTownFields), u"0") << l_Kind;
    // Another table with fields of those names and other text types.
    EXPECT_EQ(client->AddTable(u"Hamlet", {{u"City", kVarTypeSqlVarchar}, {u"Raw", kVarTypeLongText}}), u"0")
        << l_Kind;
    for (const TTown& t : kTowns)
      EXPECT_EQ(client->Create(u"Town",
                               {{u"city", t.City}, {u"raw", t.Raw}, {u"data", t.Raw}, {u"big", t.Big}}, t.Id),
                t.Id)
          << l_Kind;
    if (l_Indexed)
      client = IndexedAndReopened(std::move(client), l_Name, u"Town", {u"City", u"Raw", u"Data", u"Big"});
    kinds.push_back({l_Kind, std::move(client), l_Name.ends_with(u".nebixphp")});
  };
  make("native", UniqueDbName("wt", ".nebix"), false);
  make("SQLite", UniqueDbName("wt", ".nebixdbx"), false);
  const String reopened = UniqueDbName("wt", ".nebixdbx");
  make("SQLite reopened", reopened, false);
  kinds.back().Client = Reopened(std::move(kinds.back().Client), reopened);
  make("SQLite reopened with indexes", UniqueDbName("wt", ".nebixdbx"), true);
  if (web_ != nullptr) {
    make("web", UniqueDbName("wt", ".nebixphp"), false);
    std::string why;
    ASSERT_TRUE(web_->OlderPort() != 0 || web_->StartOlderScript(why)) << why;
    make("web on a server without MariaDB's newer collations", UniqueDbName("wt", ".nebixphp"), false,
         web_->OlderPort(), "older.php");
    kinds.back().Older = true;
  }
  ASSERT_FALSE(HasFailure());

  for (const TTownCase& c : kTownCases) {
    for (const TTownKind& k : kinds) {
      if (c.Order && k.Web) continue;
      const THarnessReply count = k.Client->Send(u"objectcount", {{u"types", u"Town"}, {u"where", c.Where}});
      EXPECT_EQ(count.Value(), u"0") << k.Name << ": " << StringToUtf8(c.Where);
      EXPECT_EQ(count.Result(u"objectcount"), Utf8ToString(std::to_string(c.Count)))
          << k.Name << ": " << StringToUtf8(c.Where);
    }
  }
  // Where no collation folds case and keeps accents, texts compare as utf8mb4_unicode_ci compares
  // them (doc/protocol.md): accents and blanks at the end do not count.
  for (const TOlderCase& c : kOlderServerCases) {
    for (const TTownKind& k : kinds) {
      const THarnessReply count = k.Client->Send(u"objectcount", {{u"types", u"Town"}, {u"where", c.Where}});
      EXPECT_EQ(count.Result(u"objectcount"), Utf8ToString(std::to_string(k.Older ? c.OlderCount : c.Count)))
          << k.Name << ": " << StringToUtf8(c.Where);
    }
  }
  // A delete removes what the count selects.
  for (const TTownKind& k : kinds) {
    const String where = u"[City] = \"KÖLN\" OR [City] = \"ZÜRICH\"";
    EXPECT_EQ(k.Client->Send(u"deleteobjects", {{u"types", u"Town"}, {u"where", where}}).Value(), u"0")
        << k.Name;
    EXPECT_EQ(k.Client->Send(u"objectcount", {{u"types", u"Town"}, {u"where", u""}}).Result(u"objectcount"),
              u"4")
        << k.Name;
  }
}

TEST_F(WhereDifferential, AnSqliteDatabaseSelectsAlikeReopenedAndIndexed) {
  std::unique_ptr<TClient> fresh = Database(kSqlite);
  const String name = UniqueDbName("wd_reopened", ".nebixdbx");
  std::unique_ptr<TClient> client = OpenClient(*a_, name);
  std::vector<std::pair<String, int32_t>> fields = {{u"Key", kVarTypeVarchar}};
  std::vector<String> names = {u"Key"};
  for (const TField& f : Fields()) {
    fields.emplace_back(f.Name, f.Type);
    names.push_back(f.Name);
  }
  ASSERT_EQ(client->AddTable(u"Probe", fields), u"0");
  for (int i = 0; i < kObjects; ++i)
    ASSERT_EQ(client->Create(u"Probe", ObjectValues(i), ObjectId(i)), ObjectId(i));
  client = IndexedAndReopened(std::move(client), name, u"Probe", names);
  ASSERT_FALSE(HasFailure());

  const int count = ClauseCount();
  TClauseMaker maker(FirstSeed() + 1);
  int differing = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t shape = 0;
    const String clause = maker.Make(shape);
    const TAnswer before = Ask(*fresh, clause), after = Ask(*client, clause);
    if (before == after) continue;
    if (++differing <= 25)
      ADD_FAILURE() << "clause " << i << ": " << StringToUtf8(clause) << "\n  fresh: " << Show(before)
                    << "\n  reopened with indexes: " << Show(after);
  }
  EXPECT_EQ(differing, 0) << "clauses whose answer changed when the database was reopened with indexes";
}

// ---- Known answers on every kind ----
// Beside the random clauses: small tables whose answers are known, asked of every kind, for what
// the data set above never holds (a date written as text, sorted lists cut short, long numbers).

// The value of one field of each object "getobjects" lists, in the order it lists them.
std::vector<std::string> Listed(const THarnessReply& l_Reply, const std::string& l_Field) {
  std::vector<std::string> values;
  for (pugi::xml_node o : Children(l_Reply, "OBJECTS", "OBJECT")) {
    for (const auto& [name, text] : Attributes(l_Reply, o))
      if (name == l_Field) values.push_back(text);
  }
  return values;
}

std::string Joined(const std::vector<std::string>& l_Values) {
  std::string out;
  for (const std::string& v : l_Values) out += (out.empty() ? "" : ",") + v;
  return out;
}

// The keys a clause selects, sorted; "answers N" when "getobjects" does not answer 0.
std::string Selected(const TClient& l_Client, const String& l_Type, const String& l_Where) {
  const THarnessReply reply =
      l_Client.Send(u"getobjects", {{u"type", l_Type}, {u"where", l_Where}, {u"fields", u"Key"}});
  if (reply.Value() != u"0") return "answers " + StringToUtf8(reply.Value());
  std::vector<std::string> keys = Listed(reply, "key");
  std::sort(keys.begin(), keys.end());
  return Joined(keys);
}

// Each case's clause selects its keys of l_Type; then a delete by l_Delete leaves l_Left and no more.
template <size_t N>
void ExpectSelectedThenDeleted(const TClient& l_Client, const String& l_Type,
                               const std::pair<const char16_t*, const char*> (&l_Cases)[N],
                               const String& l_Delete, const std::string& l_Left, const char* l_Kind) {
  for (const auto& [where, keys] : l_Cases)
    EXPECT_EQ(Selected(l_Client, l_Type, where), keys) << l_Kind << ": " << StringToUtf8(where);
  EXPECT_EQ(l_Client.Send(u"deleteobjects", {{u"types", l_Type}, {u"where", l_Delete}}).Value(), u"0")
      << l_Kind;
  EXPECT_EQ(Selected(l_Client, l_Type, u"[Key] <> \"\""), l_Left) << l_Kind;
}

TEST_F(WhereDifferential, ADateIsItsDayInEveryFormItWasWritten) {
  // One day written as a day number and in the forms a client writes dates, and a day of 2022.
  const std::vector<std::pair<const char16_t*, const char16_t*>> days = {{u"d1", u"45352"},
                                                                         {u"d2", u"01.03.2024"},
                                                                         {u"d3", u"2024-03-01"},
                                                                         {u"d4", u"1.3.2024"},
                                                                         {u"d5", u"15.03.2022"}};
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"[Day] = 45352", "d1,d2,d3,d4"},        {u"[Day] <> 45352", "d5"},
      {u"[Day] = #2024-03-01#", "d1,d2,d3,d4"}, {u"[Day] = #01.03.2024#", "d1,d2,d3,d4"},
      {u"[Day] > 45351.5", "d1,d2,d3,d4"},      {u"[Day] < 44927", "d5"},  // before 2023
      {u"[Day] - 1 = 45351", "d1,d2,d3,d4"},    {u"[Day] < #01.01.2023#", "d5"},
  };
  for (int k = 0; k < kKinds; ++k) {
    std::unique_ptr<TClient> client = Connect(k);
    if (!client) continue;
    ASSERT_EQ(client->AddTable(u"Days", {{u"Key", kVarTypeVarchar}, {u"Day", kVarTypeDate}}), u"0")
        << kKindNames[k];
    for (const auto& [key, day] : days) {
      // Web databases take a date as its number only, SQLite not in the form with "-".
      const String written = String(day);
      const bool refused = (k == kWeb && written.find_first_of(u".-") != String::npos) ||
                           (SqliteGroup(k) && written.find(u'-') != String::npos);
      const char16_t* stored = !refused ? day : written == u"15.03.2022" ? u"44635" : u"45352";
      ASSERT_EQ(client->Create(u"Days", {{u"key", key}, {u"day", stored}}, key), key) << kKindNames[k];
    }
    // A delete by day takes the day of 2022 alone.
    ExpectSelectedThenDeleted(*client, u"Days", cases, u"[Day] < 44927", "d1,d2,d3,d4", kKindNames[k]);
  }
}

TEST_F(WhereDifferential, AnOrderedListIsSortedThenCutToMaxcount) {
  // Written in another order than their names sort, over two tables that share the field.
  const std::vector<std::pair<const char16_t*, const char16_t*>> names = {
      {u"n1", u"Zeta"}, {u"n2", u"Ann"}, {u"n3", u"Bo"}, {u"n4", u"Cy"}};
  const std::vector<std::pair<const char16_t*, const char16_t*>> others = {{u"o1", u"Yul"}, {u"o2", u"Al"}};
  struct TCase {
    const char16_t* Type;
    const char16_t* Order;
    const char16_t* MaxCount;
    const char* Names;     // as listed; for no order: how many
    const char* SqlNames;  // where SQLite and web list otherwise: they sort table by table
  };
  const TCase cases[] = {
      {u"Names", u"Name", u"2", "Ann,Bo", nullptr},
      {u"Names", u"Name DESC", u"2", "Zeta,Cy", nullptr},
      {u"Names", u"Name", u"4", "Ann,Bo,Cy,Zeta", nullptr},
      {u"Names", u"Name", u"0", "Ann,Bo,Cy,Zeta", nullptr},
      {u"Names|Others", u"Name", u"3", "Al,Ann,Bo", "Ann,Bo,Cy"},
      {u"Names|Others", u"Name DESC", u"2", "Zeta,Yul", "Zeta,Cy"},
      {u"Names|Others", u"Name", u"5", "Al,Ann,Bo,Cy,Yul", "Ann,Bo,Cy,Zeta,Al"},
      {u"Names|Others", u"", u"3", "3", nullptr},
      {u"Names|Others", u"", u"5", "5", nullptr},
  };
  for (int k = 0; k < kKinds; ++k) {
    std::unique_ptr<TClient> client = Connect(k);
    if (!client) continue;
    for (const char16_t* table : {u"Names", u"Others"})
      ASSERT_EQ(client->AddTable(table, {{u"Key", kVarTypeVarchar}, {u"Name", kVarTypeVarchar}}), u"0")
          << kKindNames[k];
    for (const auto& [key, name] : names)
      ASSERT_EQ(client->Create(u"Names", {{u"key", key}, {u"name", name}}, key), key) << kKindNames[k];
    for (const auto& [key, name] : others)
      ASSERT_EQ(client->Create(u"Others", {{u"key", key}, {u"name", name}}, key), key) << kKindNames[k];
    for (const TCase& c : cases) {
      const THarnessReply reply = client->Send(
          u"getobjects",
          {{u"type", c.Type}, {u"order", c.Order}, {u"maxcount", c.MaxCount}, {u"fields", u"Name"}});
      EXPECT_EQ(reply.Value(), u"0") << kKindNames[k];
      const std::vector<std::string> listed = Listed(reply, "name");
      const char* expected = c.SqlNames != nullptr && !NativeGroup(k) ? c.SqlNames : c.Names;
      EXPECT_EQ(*c.Order != 0 ? Joined(listed) : std::to_string(listed.size()), expected)
          << kKindNames[k] << ": " << StringToUtf8(c.Type) << " order \"" << StringToUtf8(c.Order)
          << "\" maxcount " << StringToUtf8(c.MaxCount);
    }
  }
}

TEST_F(WhereDifferential, ANumberOfSixteenDigitsIsStoredAndComparedAsWritten) {
  // Two numbers that differ in their sixteenth digit, and two a double tells apart only at its
  // last digit (a web database refuses the second: its column has eight places).
  const std::vector<std::pair<const char16_t*, const char16_t*>> numbers = {
      {u"l1", u"12345678.12345678"},
      {u"l2", u"12345678.12345679"},
      {u"l3", u"0.30000000000000004"},
      {u"l4", u"0.3"},
      {u"l5", u"99999999.12345601"}};  // the double nearest it reads 99999999.12345602
  struct TCase {
    const char16_t* Where;
    const char* Keys;
    const char* WebKeys;
  };
  const TCase cases[] = {
      {u"[F] = 12345678.12345678", "l1", "l1"},
      {u"[F] > 12345678.12345678", "l2,l5", "l2,l5"},
      {u"[F] < 12345678.12345679", "l1,l3,l4", "l1,l4"},
      {u"[F] = 0.30000000000000004", "l3", ""},
      {u"[F] = 0.3", "l4", "l4"},
      {u"[F] > 0.3 AND [F] < 1", "l3", ""},
      {u"[F] = 99999999.12345601", "l5", "l5"},
  };
  for (int k = 0; k < kKinds; ++k) {
    std::unique_ptr<TClient> client = Connect(k);
    if (!client) continue;
    ASSERT_EQ(client->AddTable(u"Long", {{u"Key", kVarTypeVarchar}, {u"F", kVarTypeFloat}}), u"0")
        << kKindNames[k];
    for (const auto& [key, number] : numbers) {
      const String id = client->Create(u"Long", {{u"key", key}, {u"f", number}}, key);
      if (k == kWeb && String(key) == u"l3") {
        EXPECT_EQ(id, u"") << "web takes " << StringToUtf8(number);
        continue;
      }
      ASSERT_EQ(id, key) << kKindNames[k];
    }
    for (const TCase& c : cases)
      EXPECT_EQ(Selected(*client, u"Long", c.Where), k == kWeb ? c.WebKeys : c.Keys)
          << kKindNames[k] << ": " << StringToUtf8(c.Where);
    // Read back as written where the kind keeps the text or the column holds every digit.
    if (k == kNative || k == kFileFolder || k == kWeb) {
      const THarnessReply reply = client->Send(u"getobjects", {{u"type", u"Long"}, {u"ids", u"l1|l5"}});
      EXPECT_EQ(Joined(Listed(reply, "f")), "12345678.12345678,99999999.12345601") << kKindNames[k];
    }
  }
}

TEST_F(WhereDifferential, WholeNumbersInEveryFormCompareAsNumbers) {
  // Integers written in hex or as a yes word (native and file-folder keep the text, the others
  // store the number), and int64 values against a literal beyond 64 bits.
  const std::vector<std::array<const char16_t*, 3>> objects = {{u"s1", u"$FF", u"12345678901"},
                                                               {u"s2", u"0xFF", u"5"},
                                                               {u"s3", u"yes", u"-3"},
                                                               {u"s4", u"0", u"0"},
                                                               {u"s5", u"7", u"9223372036854775807"}};
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"[Qty] < 0.5", "s4"},
      {u"[Qty] > 254.5", "s1,s2"},
      {u"[Qty] = 1.0", "s3"},
      {u"[Qty] = 255", "s1,s2"},
      {u"[Big] < 99999999999999999999", "s1,s2,s3,s4,s5"},
      {u"[Big] > 99999999999999999999", ""},
      {u"[Big] = 99999999999999999999", ""},
      {u"[Big] <> 99999999999999999999", "s1,s2,s3,s4,s5"},
      // The largest whole number of 64 bits is below the literal one above it, not equal to it.
      {u"[Big] = 9223372036854775807", "s5"},
      {u"[Big] = 9223372036854775808", ""},
      {u"[Big] < 9223372036854775808", "s1,s2,s3,s4,s5"},
      {u"[Big] >= 9223372036854775808", ""},
  };
  for (int k = 0; k < kKinds; ++k) {
    std::unique_ptr<TClient> client = Connect(k);
    if (!client) continue;
    ASSERT_EQ(client->AddTable(
                  u"Wholes", {{u"Key", kVarTypeVarchar}, {u"Qty", kVarTypeInteger}, {u"Big", kVarTypeInt64}}),
              u"0")
        << kKindNames[k];
    for (const auto& [key, qty, big] : objects)
      ASSERT_EQ(client->Create(u"Wholes", {{u"key", key}, {u"qty", qty}, {u"big", big}}, key), key)
          << kKindNames[k];
    for (const auto& [where, keys] : cases)
      EXPECT_EQ(Selected(*client, u"Wholes", where), keys) << kKindNames[k] << ": " << StringToUtf8(where);
    // Where the kinds differ as documented: native and file-folder add two fields only when both
    // hold a decimal number; web databases refuse a sum of whole numbers beyond 64 bits, which the
    // others carry on with a fraction (an int64 field is a MEDIUMBLOB there, added as a fraction).
    struct TDiffering {
      const char16_t* Where;
      const char* Native;
      const char* Sqlite;
      const char* Web;
    };
    const TDiffering differing[] = {
        {u"[Qty] + 9223372036854775807 > 0", "s1,s2,s3,s4,s5", "s1,s2,s3,s4,s5", "answers 4"},
        {u"[Qty] + [Big] > 0", "answers 4", "s1,s2,s5", "s1,s2,s5"},
    };
    for (const TDiffering& d : differing)
      EXPECT_EQ(Selected(*client, u"Wholes", d.Where), NativeGroup(k) ? d.Native
                                                       : k == kWeb    ? d.Web
                                                                      : d.Sqlite)
          << kKindNames[k] << ": " << StringToUtf8(d.Where);
  }
}

TEST_F(WhereDifferential, TwoTextFieldsCompareAlikeWhateverColumnsHoldThem) {
  // The same texts in a text column and in the columns a web database keeps as MEDIUMBLOB (an SQL
  // varchar, a blob): accents and "ß" count when two fields are compared, as they do against a text.
  struct TPair {
    const char16_t* Key;
    const char16_t* Text;
    const char16_t* Kept;
  };
  const TPair pairs[] = {{u"v1", u"EMILE", u"Émilé"}, {u"v2", u"Émilé", u"ÉMILÉ"},
                         {u"v3", u"FUS", u"Fuß"},     {u"v4", u"Zürich", u"zurich"},
                         {u"v5", u"Köln", u"KÖLN"},   {u"v6", u"Bonn", u"Bonn"}};
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"[Vc] = [Sv]", "v2,v5,v6"},
      {u"[Sv] = [Vc]", "v2,v5,v6"},
      {u"[Vc] <> [Sv]", "v1,v3,v4"},
      {u"[Tx] = [Bl]", "v2,v5,v6"},
      {u"[Bl] = [Sv]", "v1,v2,v3,v4,v5,v6"},
      {u"[Vc] = [Bl]", "v2,v5,v6"},
      {u"[Vc] == [Sv]", "v6"},
      {u"[Sv] == [Bl]", "v1,v2,v3,v4,v5,v6"},
      {u"TRIM([Vc]) = [Sv]", "v2,v5,v6"},
      {u"[Vc] == TRIM([Sv])", "v6"},
  };
  for (int k = 0; k < kKinds; ++k) {
    std::unique_ptr<TClient> client = Connect(k);
    if (!client) continue;
    ASSERT_EQ(client->AddTable(u"Pairs", {{u"Key", kVarTypeVarchar},
                                          {u"Vc", kVarTypeVarchar},
                                          {u"Sv", kVarTypeSqlVarchar},
                                          {u"Tx", kVarTypeText},
                                          {u"Bl", kVarTypeBlob}}),
              u"0")
        << kKindNames[k];
    for (const TPair& p : pairs)
      ASSERT_EQ(
          client->Create(
              u"Pairs", {{u"key", p.Key}, {u"vc", p.Text}, {u"sv", p.Kept}, {u"tx", p.Text}, {u"bl", p.Kept}},
              p.Key),
          p.Key)
          << kKindNames[k];
    // A delete removes what the clause selects, and nothing beside it.
    ExpectSelectedThenDeleted(*client, u"Pairs", cases, u"[Vc] = [Sv]", "v1,v3,v4", kKindNames[k]);
  }
}

TEST_F(WhereDifferential, CasePartnersAlikeEverywhereLettersOnlyWebDatabasesTakeAlike) {
  // Letters whose case partner lies outside the common alphabets: alike on every kind.
  const std::vector<std::array<const char16_t*, 3>> pairs = {{u"c1", u"\u00FF", u"\u0178"},
                                                             {u"c2", u"\u00DF", u"\u1E9E"},
                                                             {u"c3", u"\u01C5", u"\u01C6"},
                                                             {u"c4", u"\u24D0", u"\u24B6"},
                                                             {u"c5", u"\uFF42", u"\uFF22"}};
  for (int k = 0; k < kKinds; ++k) {
    std::unique_ptr<TClient> client = Connect(k);
    if (!client) continue;
    ASSERT_EQ(client->AddTable(u"Letters", {{u"Key", kVarTypeVarchar}, {u"Name", kVarTypeVarchar}}), u"0")
        << kKindNames[k];
    for (const auto& [key, stored, other] : pairs)
      ASSERT_EQ(client->Create(u"Letters", {{u"key", key}, {u"name", stored}}, key), key) << kKindNames[k];
    for (const auto& [key, stored, other] : pairs) {
      EXPECT_EQ(Selected(*client, u"Letters", u"[Name] = \"" + String(stored) + u"\""), StringToUtf8(key))
          << kKindNames[k];
      EXPECT_EQ(Selected(*client, u"Letters", u"[Name] = \"" + String(other) + u"\""), StringToUtf8(key))
          << kKindNames[k] << ": " << StringToUtf8(other);
    }
    // There circled and fullwidth letters are their plain letters too.
    EXPECT_EQ(Selected(*client, u"Letters", u"[Name] = \"A\" OR [Name] = \"b\""), k == kWeb ? "c4,c5" : "")
        << kKindNames[k];
  }
}

// Letters of many alphabets, each stored in one case and asked in another, and a sorted list read
// page by page with the last value as the next page's bound, on every kind fresh, reopened and
// (SQLite) with indexes: the case key is the same everywhere and the sort order is the clause's.
TEST_F(WhereDifferential, EveryAlphabetAndPagingByTheLastValueAgreeOnEveryKind) {
  const struct {
    const char16_t* Stored;
    const char16_t* Asked;
  } words[] = {
      {u"Ștefan", u"ștefan"},
      {u"ȚARĂ", u"țară"},
      {u"Ґанок", u"ґАНОК"},  // Romanian, Ukrainian
      {u"Ơn Trạm", u"ơN TRẠM"},
      {u"Əli", u"əLI"},
      {u"Қазақ", u"ҚАЗАҚ"},  // Vietnamese, Azerbaijani, Kazakh
      {u"Արամ", u"աՐԱՄ"},
      {u"ᲗᲑᲘᲚᲘᲡᲘ", u"თბილისი"},
      {u"ᏣᎳᎩ", u"ꮳꮃꭹ"},  // Armenian, Georgian, Cherokee
      {u"Ⲁⲃⲅ", u"ⲁⲂⲄ"},
      {u"Ἀθῆναι", u"ἀθῆναι"},
      {u"Ǎǎ", u"ǎǍ"},  // Coptic, Greek, Latin
      {u"Ѣ", u"ѣ"},
      {u"ⰀⰁ", u"ⰰⰱ"},
      {u"Straẞe", u"STRAßE"},                              // old Cyrillic, Glagolitic
      {u"\U00010400\U00010401", u"\U00010428\U00010429"},  // Deseret
  };
  // Names whose signs sort between the capitals and the small letters, and one with a blank before
  // it; listed in the clause's order on native and file-folder (which drop blanks at the ends).
  const std::vector<std::string> paged = {"[x]",   "_draft", "alpha", " mitte", "Zeta",
                                          "Ärger", "äx",     "ÖL",    "Ωmega",  "ωx"};
  const std::vector<int> written = {5, 0, 8, 2, 6, 9, 1, 4, 3, 7};

  struct TKindCase {
    const char* Name;
    const char* Extension;
    bool Reopen, Index;
  };
  const TKindCase kinds[] = {
      {"native", ".nebix", false, false},
      {"native reopened", ".nebix", true, false},
      {"file-folder", ".nebixnas", false, false},
      {"file-folder reopened", ".nebixnas", true, false},
      {"SQLite", ".nebixdbx", false, false},
      {"SQLite reopened", ".nebixdbx", true, false},
      {"SQLite reopened with indexes", ".nebixdbx", true, true},
  };
  for (const TKindCase& k : kinds) {
    const String name = UniqueDbName("wa", k.Extension);
    std::unique_ptr<TClient> client = OpenClient(*a_, name);
    for (const char16_t* table : {u"Word", u"Page"})
      ASSERT_EQ(client->AddTable(table, {{u"Key", kVarTypeVarchar}, {u"Name", kVarTypeVarchar}}), u"0")
          << k.Name;
    int n = 0;
    for (const auto& w : words) {
      const String key = Utf8ToString("w" + std::to_string(++n));
      ASSERT_EQ(client->Create(u"Word", {{u"key", key}, {u"name", w.Stored}}, key), key) << k.Name;
    }
    for (int i : written) {
      const String key = Utf8ToString("p" + std::to_string(i));
      ASSERT_EQ(client->Create(u"Page", {{u"key", key}, {u"name", Utf8ToString(paged[i])}}, key), key)
          << k.Name;
    }
    if (k.Index) {
      client = IndexedAndReopened(std::move(client), name, u"Word", {u"Name"});
      client = IndexedAndReopened(std::move(client), name, u"Page", {u"Name"});
    } else if (k.Reopen) {
      client = Reopened(std::move(client), name);
    }
    ASSERT_TRUE(client) << k.Name;

    n = 0;
    for (const auto& w : words) {
      const std::string key = "w" + std::to_string(++n);
      const String asked = w.Asked;
      for (const String& where : {u"[Name] = \"" + asked + u"\"", u"[Name] LIKE \"" + asked + u"\"",
                                  u"[Name] LIKE \"" + asked.substr(0, 2) + u"[%wildchars%]\"",
                                  u"[Name] >= \"" + asked + u"\" AND [Name] <= \"" + asked + u"\""})
        EXPECT_EQ(Selected(*client, u"Word", where), key) << k.Name << ": " << StringToUtf8(where);
    }
    // A delete asked in the other case removes the object.
    EXPECT_EQ(
        client->Send(u"deleteobjects", {{u"types", u"Word"}, {u"where", u"[Name] = \"ștefan\""}}).Value(),
        u"0")
        << k.Name;
    EXPECT_EQ(Selected(*client, u"Word", u"[Name] = \"Ștefan\""), "") << k.Name;

    // SQL compares the blank too: there the name led by it comes first.
    const bool sql = std::string(k.Extension) == ".nebixdbx";
    std::vector<std::string> order = paged;
    if (sql) std::rotate(order.begin(), order.begin() + 3, order.begin() + 4);
    // Page by page, two names a page, the last name bounding the next page.
    std::vector<std::string> seen;
    String where;
    for (int page = 0; page < 10; ++page) {
      const THarnessReply reply = client->Send(u"getobjects", {{u"type", u"Page"},
                                                               {u"order", u"Name"},
                                                               {u"maxcount", u"2"},
                                                               {u"where", where},
                                                               {u"fields", u"Name"}});
      ASSERT_EQ(reply.Value(), u"0") << k.Name;
      const std::vector<std::string> names = Listed(reply, "name");
      if (names.empty()) break;
      seen.insert(seen.end(), names.begin(), names.end());
      where = u"[Name] > \"" + Utf8ToString(names.back()) + u"\"";
    }
    EXPECT_EQ(Joined(seen), Joined(order)) << k.Name;
    // Descending, the same order backwards.
    const THarnessReply down =
        client->Send(u"getobjects", {{u"type", u"Page"}, {u"order", u"Name DESC"}, {u"fields", u"Name"}});
    EXPECT_EQ(Joined(Listed(down, "name")), Joined(std::vector<std::string>(order.rbegin(), order.rend())))
        << k.Name;
    // SQLite still knows DESC only.
    const THarnessReply longer = client->Send(
        u"getobjects", {{u"type", u"Page"}, {u"order", u"Name DESCENDING"}, {u"fields", u"Name"}});
    EXPECT_EQ(longer.Value(), sql ? u"4" : u"0") << k.Name;
  }
}

// Texts UCA's collation on web databases reads as alike and no folding of letter case does: a
// ligature and its letters, a letter with a combining accent and the accented letter, a text with a
// control character and the text without it.
TEST_F(WhereDifferential, WebDatabasesAloneTakeLigaturesCombiningAccentsAndControlsAlike) {
  const std::array<const char16_t*, 3> texts[] = {
      {u"u1", u"\uFB01", u"FI"}, {u"u2", u"e\u0301", u"\u00C9"}, {u"u3", u"a\u0001b", u"AB"}};
  for (int k = 0; k < kKinds; ++k) {
    std::unique_ptr<TClient> client = Connect(k);
    if (!client) continue;
    ASSERT_EQ(client->AddTable(u"Units", {{u"Key", kVarTypeVarchar}, {u"Name", kVarTypeVarchar}}), u"0")
        << kKindNames[k];
    for (const auto& [key, stored, other] : texts) {
      ASSERT_EQ(client->Create(u"Units", {{u"key", key}, {u"name", stored}}, key), key) << kKindNames[k];
      EXPECT_EQ(Selected(*client, u"Units", u"[Name] = \"" + String(stored) + u"\""), StringToUtf8(key))
          << kKindNames[k];
      EXPECT_EQ(Selected(*client, u"Units", u"[Name] = \"" + String(other) + u"\""),
                k == kWeb ? StringToUtf8(key) : std::string())
          << kKindNames[k] << ": " << StringToUtf8(other);
    }
  }
}

}  // namespace

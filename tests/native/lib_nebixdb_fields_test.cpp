// Tests of loading native objects and of their field access: the field-name syntax, the typed
// getters by value kind, the dump form, sort keys, templates, SetValue's conversions, the where
// evaluation with "." numbers, and loads through the shared read cache from several threads.
#include <functional>
#include <thread>

#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_string.h"
#include "native_test_util.h"

namespace nebix::native {
namespace {

using detail::NativeWhereReader;
using testutil::NativeDbTest;

class FieldTest : public NativeDbTest {
 protected:
  void SetUp() override {
    NativeDbTest::SetUp();
    // The expected texts below, such as "2,75" and "07.03.2019", depend on these format settings.
    FormatSettings german;  // the defaults: "," decimals, dd.mm.yyyy
    SetFormatSettings(german);
    CreateAndOpen();
    // No test ever writes Empty, so it stands for a field with no stored value.
    AddTable(*engine_, u"T", {u"Txt", u"Int", u"Flt", u"Tim", u"Dat", u"Dtm", u"Bool", u"File", u"Empty"});
  }
  // Writes one object with the setter and loads it back.
  template <typename Set>
  std::unique_ptr<TdbeObject> Stored(Set l_Set) {
    TdbeObject o;
    EXPECT_TRUE(o.CreateObject(engine_.get(), u"T"));
    l_Set(o);
    // Update stores the new object and returns its id. Reading back through Load makes every
    // getter see stored values, not an edit buffer.
    const String id = o.Update();
    EXPECT_FALSE(id.empty());
    return Load(*engine_, id);
  }
};

TEST_F(FieldTest, FieldNameSyntax) {
  auto o = Stored([](TdbeObject& x) {
    // The text has four CRLF-separated lines. A "Txt.key" name searches them for the key followed
    // by "=" or TAB.
    x.SetText(u"Txt", u"Kopf\r\nfarbe=rot\r\nGROESSE\t42 cm\r\nfarbe=blau");
    x.SetInt(u"Int", 5);
  });
  const String id = o->GetObjectID();
  TBytes raw;
  // raw holds one leading byte plus two bytes per UTF-16 unit of the id, so a 10-character id
  // gives 21 bytes.
  EXPECT_EQ(o->Get_(u"objectId", raw), 0);  // the value is there, the length reported is 0
  EXPECT_EQ(raw.size(), 1 + 2 * id.size());
  // Field names match without regard to case: objectId, ObjectID and OBJECTTYPE all resolve.
  EXPECT_EQ(o->GetText(u"ObjectID", u""), id);
  EXPECT_EQ(o->GetText(u"OBJECTTYPE", u""), u"T");
  // For an integer field, Get_ returns the value itself.
  EXPECT_EQ(o->Get_(u"Int", raw), 5);
  // For an unknown field, Get_ returns 0 and clears raw.
  EXPECT_EQ(o->Get_(u"NoSuchField", raw), 0);
  EXPECT_TRUE(raw.empty());

  struct Case {
    const char16_t* name;
    const char16_t* expected;
  } keys[] = {
      {u"Txt.FARBE", u"rot"},        // first matching line, key without case
      {u"txt. groesse ", u"42 cm"},  // key trimmed; TAB as separator
      {u"Txt.Kopf", u"dflt"},        // a line with the key but no separator
      {u"Txt.form", u"dflt"},
  };
  for (const Case& c : keys) EXPECT_EQ(o->GetText(c.name, u"dflt"), c.expected) << StringToUtf8(c.name);

  // "!" reads the edit buffer: empty after loading, the stored value right after Edit.
  EXPECT_EQ(o->GetInt(u"!Int", -1), -1);
  // Edit fills the buffer with the stored values. SetInt then changes only the buffer, so the
  // plain name still reads 5.
  ASSERT_TRUE(o->Edit());
  EXPECT_EQ(o->GetInt(u"!Int", -1), 5);
  o->SetInt(u"Int", 6);
  EXPECT_EQ(o->GetInt(u"!Int", -1), 6);
  EXPECT_EQ(o->GetInt(u"Int", -1), 5);
}

// Tim keeps only the fraction of 43531.25, and Dat cuts 43531.9 down to 43531.
TEST_F(FieldTest, TypedGettersByValueKind) {
  // 7 March 2019 is day 43531.
  auto o = Stored([](TdbeObject& x) {
    x.SetText(u"Txt", u" 12.5  ");
    x.SetInt(u"Int", -42);
    x.SetFloat(u"Flt", 2.75);
    x.SetTime(u"Tim", 43531.25);  // stores 0.25
    x.SetDate(u"Dat", 43531.9);   // stores 43531
    x.SetDateTime(u"Dtm", 43531.5);
    x.SetBool(u"Bool", true);
    x.SetFile(u"File", u"/tmp/x", 1);  // linked: nothing to copy
  });
  EXPECT_EQ(o->GetText(u"Txt", u""), u" 12.5");  // trailing blanks do not read back
  EXPECT_EQ(o->GetText(u"Int", u""), u"-42");
  // GetText formats the float with the "," of the settings, while GetRawText below gives "2.75".
  EXPECT_EQ(o->GetText(u"Flt", u""), u"2,75");
  EXPECT_EQ(o->GetText(u"Tim", u""), u"06:00:00");
  EXPECT_EQ(o->GetText(u"Dat", u""), u"07.03.2019");
  EXPECT_EQ(o->GetText(u"Dtm", u""), u"07.03.2019 12:00:00");
  EXPECT_EQ(o->GetText(u"Bool", u""), u"1");
  EXPECT_EQ(o->GetText(u"File", u"dflt"), u"dflt");
  EXPECT_EQ(o->GetText(u"Empty", u"dflt"), u"dflt");

  // GetRawText gives the stored number with "." and no date formatting, so Dat reads 43531 rather
  // than 07.03.2019.
  EXPECT_EQ(o->GetRawText(u"Flt", u""), u"2.75");
  EXPECT_EQ(o->GetRawText(u"Tim", u""), u"0.25");
  EXPECT_EQ(o->GetRawText(u"Dat", u""), u"43531");
  EXPECT_EQ(o->GetRawText(u"Dtm", u""), u"43531.5");

  // The leading blank of " 12.5" does not stop the text from being read as a number.
  EXPECT_DOUBLE_EQ(o->GetFloat(u"Txt", -1), 12.5);  // "." read as a decimal text
  EXPECT_DOUBLE_EQ(o->GetAnsiFloat(u"Txt", -1), 12.5);
  EXPECT_DOUBLE_EQ(o->GetFloat(u"Int", 0), -42);
  EXPECT_DOUBLE_EQ(o->GetFloat(u"Bool", 0), 1);
  // The linked file has no numeric value, so the default 9 comes back.
  EXPECT_DOUBLE_EQ(o->GetFloat(u"File", 9), 9);

  // GetInt cuts toward zero: 12.5 gives 12, 2.75 gives 2, 0.25 gives 0 and 43531.5 gives 43531.
  EXPECT_EQ(o->GetInt(u"Txt", -1), 12);
  EXPECT_EQ(o->GetInt(u"Flt", -1), 2);
  EXPECT_EQ(o->GetInt(u"Tim", -1), 0);
  EXPECT_EQ(o->GetInt(u"Dtm", -1), 43531);
  EXPECT_EQ(o->GetInt(u"Empty", 77), 77);

  EXPECT_EQ(o->GetTime(u"Dtm", 0), 43531.5);  // the date-time with its date
  EXPECT_EQ(o->GetTime(u"Tim", 0), 0.25);
  // A pure date has no time part, so GetTime falls back to -1. GetDate of the date-time drops its
  // .5.
  EXPECT_EQ(o->GetTime(u"Dat", -1), -1);
  EXPECT_EQ(o->GetDate(u"Dtm", 0), 43531);
  EXPECT_EQ(o->GetDate(u"Txt", 0), 12);
  EXPECT_EQ(o->GetDate(u"Bool", 5.5), 5);  // the default is cut to whole days too
  EXPECT_EQ(o->GetDate(u"Empty", 5.5), 5.5);
  EXPECT_EQ(o->GetDateTime(u"Dat", 0), 43531);
  // GetDateTime of the Boolean returns its default unchanged, unlike GetDate, which cuts 5.5 to 5.
  EXPECT_EQ(o->GetDateTime(u"Bool", -3), -3);

  EXPECT_TRUE(o->GetFile(u"Txt", u""));
  EXPECT_FALSE(o->GetFile(u"File", u""));
  // These kind codes match those of the SetValue test: 2 integer, 3 float, 4 text, 6 date, 7
  // date-time, 8 Boolean. Both the linked file and the absent field give 0.
  EXPECT_EQ(o->GetType(u"File"), 0);
  EXPECT_EQ(o->GetType(u"Dtm"), 7);
  EXPECT_EQ(o->GetType(u"Empty"), 0);
}

// Each text is read as a date, a date-time and a time, where -1 means it did not convert. The
// plain number "43531.75" serves all three: 43531, 43531.75 and 0.75.
TEST_F(FieldTest, TextValuesConvertToDatesAndTimes) {
  struct Case {
    const char16_t* text;
    double date, dateTime, time;
  } cases[] = {
      {u"07.03.2019", 43531, 43531, -1},
      {u"07.03.2019 06:00:00", -1, 43531.25, -1},  // a date-time is no
                                                   // date text
      {u"06:00", -1, -1, 0.25},
      {u"43531.75", 43531, 43531.75, 0.75},
      {u"abc", -1, -1, -1},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh stored object, so earlier cases do not affect later ones.
    auto o = Stored([&](TdbeObject& x) { x.SetText(u"Txt", c.text); });
    EXPECT_DOUBLE_EQ(o->GetDate(u"Txt", -1), c.date) << StringToUtf8(c.text);
    EXPECT_DOUBLE_EQ(o->GetDateTime(u"Txt", -1), c.dateTime) << StringToUtf8(c.text);
    // A tolerance is used because a time parsed from a text need not be an exact binary fraction.
    EXPECT_NEAR(o->GetTime(u"Txt", -1), c.time, 1e-9) << StringToUtf8(c.text);
  }
}

// GetText gives an empty text for a date of 1 and a date-time of 0.5, while GetRawText still shows
// the stored "1".
TEST_F(FieldTest, DatesUpToOneReadAsEmptyText) {
  auto o = Stored([](TdbeObject& x) {
    x.SetDate(u"Dat", 1.0);
    x.SetDateTime(u"Dtm", 0.5);
  });
  EXPECT_EQ(o->GetText(u"Dat", u"x"), u"");
  EXPECT_EQ(o->GetRawText(u"Dat", u"x"), u"1");
  EXPECT_EQ(o->GetText(u"Dtm", u"x"), u"");
}

// A float reads as true when its magnitude is at least 0.0001, so 0.00005 is false. The default
// passed is the opposite of the expected value, so falling back to it fails the check.
TEST_F(FieldTest, BooleanReadsOfFloats) {
  struct Case {
    double value;
    bool expected;
  } cases[] = {{0.00005, false}, {0.0001, true}, {-0.0001, true}, {0, false}, {-3, true}};
  for (const Case& c : cases) {
    auto o = Stored([&](TdbeObject& x) { x.SetFloat(u"Flt", c.value); });
    EXPECT_EQ(o->GetBool(u"Flt", !c.expected), c.expected) << c.value;
  }
}

// The dump form is "[kind]" followed by the value. In texts, "#" and control bytes become "#" plus
// two hex digits: "#" gives #24, CR gives #0D and LF gives #0A.
TEST_F(FieldTest, DumpForm) {
  auto o = Stored([](TdbeObject& x) {
    x.SetText(u"Txt", u"a#b\r\nc");
    x.SetBool(u"Bool", true);
    x.SetFloat(u"Flt", 1.5);
    x.SetFile(u"File", u"f", 1);
  });
  auto f = Stored([](TdbeObject& x) { x.SetBool(u"Bool", false); });
  EXPECT_EQ(o->GetDumpField(u"Txt", u""), u"[4]a#24b#0D#0Ac");
  EXPECT_EQ(o->GetDumpField(u"Bool", u""), u"[8]1");
  EXPECT_EQ(f->GetDumpField(u"Bool", u""), u"[8]0");
  EXPECT_EQ(o->GetDumpField(u"Flt", u""), u"[3]1.5");
  EXPECT_EQ(o->GetDumpField(u"File", u"d"), u"[0][1]d");
  EXPECT_EQ(o->GetDumpField(u"Empty", u"#x"), u"[4]#x");  // not escaped
}

// In the sort key, "/" separates fields. ":I" right-aligns an integer in 14 characters (12 blanks,
// then "42"), a date becomes yyyymmdd, and every part ends with a blank.
TEST_F(FieldTest, SortKeyAndTemplate) {
  auto o = Stored([](TdbeObject& x) {
    x.SetInt(u"Int", 42);
    x.SetDate(u"Dat", 43531);
    x.SetFloat(u"Flt", 2.5);
    x.SetText(u"Txt", u"Meier");
  });
  EXPECT_EQ(o->GetSortValue(u"Int:I/Dat", u""), String(12, u' ') + u"42 20190307 ");
  // ":F" writes three decimals with the settings' ",", right-aligned in 14 characters: 9 blanks,
  // then "2,500".
  EXPECT_EQ(o->GetSortValue(u"Flt:F", u""), u"         2,500 ");
  EXPECT_EQ(o->GetSortValue(u"Int:i", u""), u" ");  // suffixes in upper case only: no such field
  // An empty sort key gives an empty result, not the default.
  EXPECT_EQ(o->GetSortValue(u"", u"x"), u"");
  // Each [name] is replaced by the field's text, with names matched regardless of case. An unknown
  // name such as [Nix] stays as written.
  EXPECT_EQ(o->ChangeAttributes(u"Herr [txt], [Int] Jahre, [Nix]"), u"Herr Meier, 42 Jahre, [Nix]");
}

TEST_F(FieldTest, SetValueConvertsToTheStoredKind) {
  auto o = Stored([](TdbeObject& x) {
    x.SetBool(u"Bool", false);
    x.SetInt(u"Int", 1);
    x.SetFloat(u"Flt", 1);
    x.SetDate(u"Dat", 1);
  });
  // Edit is needed first, because SetValue writes to the buffer that the "!" names read.
  ASSERT_TRUE(o->Edit());
  struct Case {
    const char16_t* field;
    const char16_t* value;
    int kind;              // kind of the edit buffer afterwards
    const char16_t* text;  // what GetText of the buffer gives
  } cases[] = {
      {u"Bool", u"  ja ", 8, u"1"},
      {u"Bool", u"FALSCH", 8, u"0"},
      {u"Bool", u"vielleicht", 4, u"vielleicht"},  // no Boolean word: stored as text
      {u"Int", u"123", 2, u"123"},
      {u"Int", u"5000000000", 4, u"5000000000"},  // 64-bit only: kept as text
      {u"Flt", u"2,5", 3, u"2,5"},
      {u"Dat", u"08.03.2019", 6, u"08.03.2019"},
      {u"Txt", u"frei", 4, u"frei"},
  };
  // Each case is read through the "!" name, so the kind and text checked are those of the buffer
  // after conversion.
  for (const Case& c : cases) {
    EXPECT_TRUE(o->SetValue(c.field, c.value));
    const String name = u"!" + String(c.field);
    EXPECT_EQ(o->GetType(name), c.kind) << StringToUtf8(c.value);
    EXPECT_EQ(o->GetText(name, u""), c.text) << StringToUtf8(c.value);
  }
  // SetValue accepts an unknown field and returns true, while SetText on the same name returns
  // false.
  EXPECT_TRUE(o->SetValue(u"NoSuchField", u"x"));
  EXPECT_FALSE(o->SetText(u"NoSuchField", u"x"));
}

// Numbers in a filter use "." even though the settings use ",". The test also shows that text
// comparison with "=" ignores case, that a blank filter is true, and that a bare text field is
// false.
TEST_F(FieldTest, WhereReadsNumbersWithADot) {
  auto o = Stored([](TdbeObject& x) {
    x.SetText(u"Txt", u"Meier");
    x.SetFloat(u"Flt", 5.75);
    x.SetInt(u"Int", 20);
  });
  EXPECT_TRUE(o->Where(u"[Flt] >= 5.5"));
  EXPECT_FALSE(o->Where(u"[Flt] < 5.5"));
  EXPECT_TRUE(o->Where(u"[Int] >= 18 AND [Txt] LIKE \"M*\""));
  EXPECT_TRUE(o->Where(u"[OBJECTTYPE] = \"t\""));
  EXPECT_TRUE(o->Where(u"   "));
  EXPECT_FALSE(o->Where(u"[Txt]"));
}

// The reader a scan gives the evaluator reads stored texts and numbers in place; every filter
// comes out as it does through the object's own getters, for values of every kind.
TEST_F(FieldTest, ScanReaderAgreesWithTheGetters) {
  using Setter = std::function<void(TdbeObject&)>;
  const Setter setters[] = {
      [](TdbeObject& x) { x.SetText(u"Txt", u"Müller  "); },
      [](TdbeObject& x) { x.SetText(u"Txt", u"12"); },
      [](TdbeObject& x) { x.SetText(u"Txt", u"5.75"); },
      [](TdbeObject& x) { x.SetText(u"Txt", u"01.02.2020"); },
      [](TdbeObject& x) { x.SetText(u"Txt", u""); },
      [](TdbeObject& x) {
        // The leading byte 4 is the text kind, followed by three bytes, which is an odd count for
        // two-byte units.
        x.Replace_(u"Txt", TBytes{4, 0x41, 0, 0x62});
      },  // an odd byte at the end
      [](TdbeObject& x) { x.SetInt(u"Txt", -7); },
      [](TdbeObject& x) { x.SetFloat(u"Txt", 12.5); },
      [](TdbeObject& x) { x.SetTime(u"Txt", 0.25); },
      [](TdbeObject& x) { x.SetDate(u"Txt", 43000); },
      [](TdbeObject& x) { x.SetDateTime(u"Txt", 43000.5); },
      [](TdbeObject& x) { x.SetBool(u"Txt", true); },
      [](TdbeObject& x) {
        // Kind 2 (integer) with a single value byte.
        x.Replace_(u"Txt", TBytes{2, 1});
      },                                               // a short integer
      [](TdbeObject& x) { x.SetText(u"Int", u"x"); },  // Txt never set
  };
  // The filters cover =, ==, ordering, LIKE with ? and *, #date# literals, TRUE, concatenation, a
  // padded name, a key lookup, the edit buffer, ObjectID, a field never set and an unknown field.
  const char16_t* filters[] = {
      u"[Txt] = \"müller\"",     u"[Txt] LIKE \"M?LL*\"", u"[Txt] LIKE \"a?\"",
      u"[Txt] == \"\"",          u"[Txt] >= 12",          u"[Txt] = -7",
      u"[Txt] < 12.6",           u"[Txt] > 12.4",         u"[Txt] = 0.25",
      u"[Txt] = #01.02.2020#",   u"[Txt] > #01.01.2000#", u"[Txt] = TRUE",
      u"[Txt] + \"x\" = \"1x\"", u"[ txt ] = 12",         u"[Txt.k] = \"\"",
      u"[!Txt] = \"\"",          u"[ObjectID] = \"\"",    u"[Int] LIKE \"X\"",
      u"[NoSuch] = \"\"",
  };
  // All 14 values are tried against all 19 filters, each on a freshly stored object.
  for (size_t k = 0; k < std::size(setters); ++k) {
    auto o = Stored(setters[k]);
    for (const char16_t* filter : filters) {
      NativeWhereReader scanReader(*o);
      TObjectWhereReader<TdbeObject> getters(*o);
      // Only agreement between the two readers is checked, not any particular truth value.
      EXPECT_EQ(EvaluateWhere(StringView(filter), scanReader, kWhereNative),
                EvaluateWhere(StringView(filter), getters, kWhereNative))
          << "value " << k << ": " << StringToUtf8(filter);
    }
  }
}

TEST_F(FieldTest, ManyThreadsLoadThroughTheSharedCache) {
  std::vector<std::pair<String, String>> objects;
  for (int i = 0; i < 200; ++i) {
    // The texts grow by 30 x's per step of i % 37, reaching up to 1080 extra characters, so the
    // objects differ in size.
    const String text = u"value-" + IntToStrSafe(i) + String(static_cast<size_t>(i % 37) * 30, u'x');
    objects.push_back({AddObject(*engine_, u"T", {{u"Txt", text}}), text});
  }
  // Closing and reopening means the threads load from a freshly opened database.
  engine_->CloseDB();
  ASSERT_TRUE(engine_->OpenDB(db_));
  std::vector<TdbePageItem> items;
  for (const auto& [id, text] : objects) {
    TdbePageItem item;
    // Page items are found once on this thread, so the worker threads only call GetObject.
    ASSERT_TRUE(FindPageItem(engine_->FileHandle().get(), engine_->TableDefs, id, item));
    items.push_back(item);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < items.size(); ++i) {
          // Since 7 and 200 share no factor, each thread visits every item once per round, in an
          // order shifted by thread and round. For example, t=1, round=0, i=0 gives k=13.
          const size_t k = (i * 7 + static_cast<size_t>(t) * 13 + static_cast<size_t>(round)) % items.size();
          TdbeObject o;
          // A failed load and a wrong text both count as one wrong read.
          if (!o.GetObject(engine_.get(), items[k]) || o.GetText(u"Txt", u"") != objects[k].second) ++wrong;
        }
      }
    });
  }
  // All threads are joined before the counter is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace nebix::native

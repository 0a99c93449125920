// Tests of files stored in a native database: the piece chain and the row's sizes, the round
// trip byte for byte with time and read-only attribute, empty and linked files, restoring by row
// id into a folder (the row's name cannot leave that folder), and damaged chains refused.
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "native_test_util.h"

namespace nebix::native {
namespace {

using testutil::NativeDbTest;

// Each test starts from a freshly created and opened native database; files to store are written
// under the test's own folder through Path and PathUtf8.
class StoredFileTest : public NativeDbTest {
 protected:
  void SetUp() override {
    NativeDbTest::SetUp();
    CreateAndOpen();
  }
  // Writes a file of l_Size pseudo-random bytes with a fixed last-write time.
  String MakeFile(const std::string& l_Name, size_t l_Size) {
    // The generator has the fixed seed 7, so a file of a given size has the same bytes on every
    // run and content comparisons are repeatable.
    std::vector<char> data(l_Size);
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    std::ofstream(PathUtf8(l_Name), std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    const String name = Path(l_Name);
    // The fixed last-write time lets the restore tests check that the stored time comes back.
    SetFileLastWrite(name, kStamp, false);
    return name;
  }
  // A second argument of 0 stores the content in the database; LinkedAndMissingFiles shows that 1
  // stores only a link row, with FilePos and FileSizeInDB both 0.
  String FileAdd(const String& l_Name) { return engine_->FileAdd(l_Name, 0); }
  std::vector<uint8_t> Content(const String& l_Name) {
    std::ifstream in(StringToUtf8(l_Name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Reads a little-endian 32-bit value; the top byte is widened to unsigned before the shift by
  // 24, so a byte of 0x80 or more does not overflow a signed int. The bytes A0 86 01 00 give
  // 100000.
  static int32_t I32(const std::vector<uint8_t>& b, int64_t at) {
    return static_cast<int32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
                                static_cast<uint32_t>(b.at(at + 3)) << 24);
  }
  static constexpr TDateTime kStamp = 43532.5;  // 7 March 2019, noon
};

TEST_F(StoredFileTest, RoundTripByteForByteWithTheStoredTime) {
  const String source = MakeFile("daten.bin", 250000);
  const String id = FileAdd(source);
  ASSERT_FALSE(id.empty());
  auto row = Load(*engine_, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->GetText(u"Name", u""), u"daten.bin");
  EXPECT_EQ(row->GetText(u"Ext", u""), u".bin");
  EXPECT_EQ(row->GetText(u"Path", u""), Path(""));
  EXPECT_EQ(row->GetText(u"Drive", u"-"), u"");
  EXPECT_EQ(row->GetInt(u"FileSize", 0), 250000);
  // 250020 is the 250000 content bytes plus five 4-byte length words: the leading 0, the three
  // piece lengths and the closing 0.
  EXPECT_EQ(row->GetInt(u"FileSizeInDB", 0), 250020);

  // The chain: a leading 0, pieces of 100,000, 100,000 and 50,000 bytes, a closing 0.
  const std::vector<uint8_t> file = Bytes();
  int64_t at = row->GetInt(u"FilePos", 0);
  EXPECT_EQ(I32(file, at), 0);
  std::vector<int32_t> pieces;
  // Each step skips a length word and the piece it announces, so the loop stops at the closing 0
  // word.
  for (at += 4; I32(file, at) != 0; at += 4 + I32(file, at)) pieces.push_back(I32(file, at));
  EXPECT_EQ(pieces, (std::vector<int32_t>{100000, 100000, 50000}));

  const String target = Path("zurueck/daten.bin");
  EXPECT_EQ(engine_->FileSave(id, target, false), 0);
  EXPECT_EQ(Content(target), Content(source));
  // TDateTime counts days, so 2.0 / 86400 allows two seconds of difference in the restored time.
  EXPECT_NEAR(GetFileLastWrite(target, false, 0), kStamp, 2.0 / 86400);
  // A second save to the same target fails unless overwrite is true; an unknown id fails with
  // kErrTargetCreate even with overwrite.
  EXPECT_EQ(engine_->FileSave(id, target, false), kErrTargetExists);
  EXPECT_EQ(engine_->FileSave(id, target, true), 0);
  EXPECT_EQ(engine_->FileSave(u"unbekannt", target, true), kErrTargetCreate);
}

TEST_F(StoredFileTest, EmptyAndReadOnlyFilesKeepTimeAndAttribute) {
  const String empty = MakeFile("leer.txt", 0);
  const String id = FileAdd(empty);
  auto row = Load(*engine_, id);
  // An empty file still takes 8 bytes: only the leading and the closing zero words, with no piece
  // between them.
  EXPECT_EQ(row->GetInt(u"FileSizeInDB", 0), 8);
  const String target = Path("leer-zurueck.txt");
  EXPECT_EQ(engine_->FileRestore(row->GetInt(u"FilePos", 0), 8, 0, kStamp, target), 0);
  EXPECT_TRUE(IsExistingFile(target));
  EXPECT_TRUE(Content(target).empty());
  EXPECT_NEAR(GetFileLastWrite(target, false, 0), kStamp, 2.0 / 86400);

  const String locked = MakeFile("fest.bin", 10);
  ::chmod(StringToUtf8(locked).c_str(), 0444);
  const String lockedId = FileAdd(locked);
  EXPECT_EQ(Load(*engine_, lockedId)->GetInt(u"Attributes", 0) & faReadOnly, faReadOnly);
  const String copy = Path("fest-zurueck.bin");
  ASSERT_EQ(engine_->FileSave(lockedId, copy, false), 0);
  struct stat facts {};
  ASSERT_EQ(::stat(StringToUtf8(copy).c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
  EXPECT_NEAR(GetFileLastWrite(copy, false, 0), kStamp, 2.0 / 86400);
  EXPECT_EQ(Content(copy), Content(locked));
}

TEST_F(StoredFileTest, LinkedAndMissingFiles) {
  const String source = MakeFile("link.bin", 1234);
  const String id = engine_->FileAdd(source, 1);
  auto row = Load(*engine_, id);
  // A linked file has no chain in the database, so FileSave and FileRestore refuse it with
  // kErrFileIsLink and write nothing.
  EXPECT_EQ(row->GetInt(u"FilePos", -1), 0);
  EXPECT_EQ(row->GetInt(u"FileSizeInDB", -1), 0);
  EXPECT_EQ(row->GetInt(u"FileSize", 0), 1234);
  EXPECT_EQ(engine_->FileSave(id, Path("x.bin"), true), kErrFileIsLink);
  String target;
  EXPECT_EQ(engine_->FileRestore(id, Path("ziel"), true, target), kErrFileIsLink);
  EXPECT_FALSE(IsExistingFile(Path("x.bin")));

  // A missing source gives an empty id and leaves the reason in LastDbeError.
  EXPECT_EQ(engine_->FileAdd(Path("fehlt.bin"), 0), u"");
  EXPECT_EQ(LastDbeError(), kErrFileNotFound);
  // Both calls return false for the linked row's id.
  EXPECT_FALSE(engine_->FileDelete(id));
  EXPECT_FALSE(engine_->FileReplace(id, source, 0));
}

TEST_F(StoredFileTest, RestoreByIdStaysInsideTheFolder) {
  TdbeTableDef def;
  // A $FILES table whose rows carry their own FileName, so a test can store names that point
  // outside the folder.
  def.TypeName = u"$FILES";
  for (const char16_t* f : {u"FileName", u"Flags", u"Attributes", u"DateTime", u"FileData", u"FilePos",
                            u"FileSize", u"FileSizeInDB"}) {
    def.AddField(f, 0, kVarTypeBlob, 0, 0);
  }
  ASSERT_TRUE(engine_->AddTableDef(def));
  const String source = MakeFile("quelle.bin", 5000);
  auto store = [&](const String& l_Name) {
    TdbeObject o;
    EXPECT_TRUE(o.CreateObject(engine_.get(), u"$FILES"));
    o.SetText(u"FileName", l_Name);
    o.SetDateTime(u"DateTime", kStamp);
    o.SetFile(u"FileData", source, 0);
    return o.Update();
  };

  String target;
  const String good = store(u"kopie.bin");
  EXPECT_EQ(engine_->FileRestore(good, Path("aus"), false, target), 0);
  // The restored path is the folder joined with the row's FileName.
  EXPECT_EQ(target, Path("aus/kopie.bin"));
  EXPECT_EQ(Content(target), Content(source));
  EXPECT_EQ(engine_->FileRestore(good, Path("aus"), false, target), kErrTargetExists);
  EXPECT_EQ(target, Path("aus/kopie.bin"));

  for (const char16_t* bad : {u"../boese.bin", u"..", u"a/b.bin", u"a\\b.bin"}) {
    // The "vorher" value shows that a refused restore empties target rather than leaving the
    // caller's value.
    target = u"vorher";
    EXPECT_EQ(engine_->FileRestore(store(bad), Path("aus"), true, target), kErrTargetCreate)
        << StringToUtf8(bad);
    EXPECT_EQ(target, u"");
  }
  // No refused name wrote a file beside the folder.
  EXPECT_FALSE(IsExistingFile(Path("boese.bin")));

  // A [FILELIST] row keeps its name in "Name": restored by id it aims at the folder itself.
  const String listed = FileAdd(source);
  target = u"";
  EXPECT_EQ(engine_->FileRestore(listed, Path("aus"), true, target), kErrTargetCreate);
  EXPECT_EQ(target, u"");
  EXPECT_EQ(engine_->FileRestore(u"unbekannt", Path("aus"), true, target), kErrTargetCreate);
}

TEST_F(StoredFileTest, DamagedChainsAreRefused) {
  const String id = FileAdd(MakeFile("daten.bin", 300));
  const int64_t pos = Load(*engine_, id)->GetInt(u"FilePos", 0);
  const String target = Path("ziel.bin");
  // 100001 is one more than the 100000-byte pieces seen above, -1 is negative and 1 << 30 is far
  // past the file; each is written over the first piece length, right after the leading 0 word.
  for (int32_t length : {100001, -1, 1 << 30}) {
    std::vector<uint8_t> bytes(4);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i));
    Patch(pos + 4, bytes);
    // Without clearing the read cache the engine could read the old length instead of the patched
    // bytes.
    engine_->ClearReadCache();
    EXPECT_EQ(engine_->FileSave(id, target, true), kErrTargetCreate) << length;
  }
  // Position 0 (and anything inside the header or directory) holds no stored file.
  EXPECT_EQ(engine_->FileRestore(0, 0, 0, kStamp, target), kErrTargetCreate);
  // Position 1000 also lies in the header or directory, so it is refused like position 0.
  EXPECT_EQ(engine_->FileRestore(1000, 0, 0, kStamp, target), kErrTargetCreate);
}

}  // namespace
}  // namespace nebix::native

// Black-box tests of where the folder commands keep a database's files: a file-folder database's
// store holds stored files only, never the folder of its tables (nor does the store of another
// database of the same name reach that folder), and the partial copies that a killed run left in
// the stores are gone after the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/lib_http.h"
#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"

namespace nebix::testing {
namespace {

namespace fs = std::filesystem;

// The names in the reply of "folder.getsubfolders" or "folder.getfileinfos".
std::vector<std::string> Names(const THarnessReply& l_Reply, const char* l_List, const char* l_Item,
                               const char* l_Attribute) {
  std::vector<std::string> names;
  for (pugi::xml_node n : Children(l_Reply, l_List, l_Item)) {
    for (const auto& [name, value] : Attributes(l_Reply, n)) {
      if (name == l_Attribute) names.push_back(value);
    }
  }
  return names;
}

class FolderStorePlace : public TSharedServerTest<FolderStorePlace> {};

TEST_F(FolderStorePlace, AFileFolderDatabasesTablesAreOutsideEveryStore) {
  const std::string stem = StringToUtf8(UniqueDbName("place", ""));
  const fs::path tables = fs::path(server_->LocalDbFolder()) / stem;
  std::unique_ptr<TClient> nas = OpenClient(*server_, Utf8ToString(stem + ".nebixnas"));
  ASSERT_EQ(nas->AddTable(u"Item", {{u"Name", kVarTypeVarchar}}), u"0");
  const String id = nas->Create(u"Item", {{u"name", u"original"}});
  ASSERT_FALSE(id.empty());
  const std::string options = ReadFileBytes(tables / "options.obj");
  ASSERT_FALSE(options.empty());

  // Its own store: files go up and are listed, and nothing of the tables shows or can be changed.
  const String folder = nas->Send(u"folder.connect").Value();
  ASSERT_GE(StrToIntDefault(folder, -1), 0);
  const auto in_store = [&](const String& l_Word, TAttrs l_Attributes) {
    l_Attributes.emplace_back(u"folderconnection", folder);
    return nas->Send(l_Word, l_Attributes);
  };
  ASSERT_EQ(in_store(u"folder.create", {{u"path", u"docs"}}).Value(), u"0");
  auto doc =
      nas->Command(u"folder.addfile",
                   {{u"folderconnection", folder}, {u"newfilename", u"options.obj"}, {u"overwrite", u"11"}});
  httplib::Client http("127.0.0.1", server_->Port());
  const std::string target =
      "/nebix.function?$xml=" + StringToUtf8(EncodeUrlParam(doc->AsText(false, true), false));
  auto posted = http.Post(target.c_str(), "forged", "application/octet-stream");
  ASSERT_TRUE(posted);
  EXPECT_EQ(ReadFileBytes(tables / "options.obj"), options);
  EXPECT_EQ(Names(in_store(u"folder.getfileinfos", {{u"path", u""}}), "FILES", "FILE", "shortname"),
            std::vector<std::string>{"options.obj"});
  EXPECT_EQ(Names(in_store(u"folder.getsubfolders", {{u"path", u""}}), "FOLDERS", "FOLDER", "name"),
            std::vector<std::string>{"docs"});
  EXPECT_EQ(in_store(u"folder.open", {{u"path", u"Objects"}}).Value(), u"4");
  EXPECT_EQ(in_store(u"folder.deletefolder", {{u"path", u"Objects"}}).Value(), u"4");

  // A native database of the same name: its store is the folder beside it, which is the tables'.
  std::unique_ptr<TClient> native = OpenClient(*server_, Utf8ToString(stem + ".nebix"));
  const String other = native->Send(u"folder.connect").Value();
  if (StrToIntDefault(other, -1) >= 0) {
    const auto in_other = [&](const String& l_Word, TAttrs l_Attributes) {
      l_Attributes.emplace_back(u"folderconnection", other);
      return native->Send(l_Word, l_Attributes);
    };
    EXPECT_TRUE(
        Names(in_other(u"folder.getsubfolders", {{u"path", u""}}), "FOLDERS", "FOLDER", "name").empty());
    EXPECT_TRUE(
        Names(in_other(u"folder.getfileinfos", {{u"path", u""}}), "FILES", "FILE", "shortname").empty());
    EXPECT_EQ(in_other(u"folder.deletefolder", {{u"path", u"Objects"}}).Value(), u"4");
    EXPECT_EQ(in_other(u"folder.deletefile", {{u"filename", u"options.obj"}}).Value(), u"4");
  }
  EXPECT_EQ(ReadFileBytes(tables / "options.obj"), options);
  EXPECT_TRUE(fs::is_directory(tables / "Objects" / "Item.tab"));
  EXPECT_EQ(nas->Send(u"objectcount", {{u"types", u"Item"}}).Result(u"objectcount"), u"1");
}

TEST(FolderStoreLeftovers, AStartRemovesOnlyThePartialCopiesOfAStore) {
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  std::unique_ptr<TClient> native = OpenClient(server, u"kept.nebix");
  std::unique_ptr<TClient> nas = OpenClient(server, u"table.nebixnas");
  // A client may name its file like a temporary copy; the store keeps it like any other.
  const String client_file = u"backup.copy-0123456789abcdef";
  for (TClient* client : {native.get(), nas.get()}) {
    const String folder = client->Send(u"folder.connect").Value();
    ASSERT_EQ(client
                  ->Send(u"folder.open",
                         {{u"folderconnection", folder}, {u"path", u"docs"}, {u"cancreate", u"True"}})
                  .Value(),
              u"0");
    ASSERT_TRUE(UploadToStore(*client, folder, client_file, "acknowledged"));
  }
  ASSERT_TRUE(server.Terminate());

  const fs::path local = server.LocalDbFolder();
  const fs::path native_docs = local / "kept" / "docs";
  const fs::path nas_docs = local / "table" / "Files" / "docs";
  fs::create_directories(native_docs);
  fs::create_directories(nas_docs);
  const std::vector<fs::path> leftovers = {native_docs / ".velmora-copy-0123456789abcdef",
                                           nas_docs / ".velmora-copy-00112233445566aa"};
  const std::vector<fs::path> others = {
      native_docs / "report.pdf.copy-0123456789abcdef", native_docs / ".velmora-copy-0123456789ABCDEF",
      native_docs / ".velmora-copy-0123456789abcdef0", native_docs / "x.velmora-copy-0123456789abcdef",
      local / "table" / "Objects" / ".velmora-copy-00112233445566aa"};
  for (const auto& files : {leftovers, others}) {
    for (const fs::path& file : files) std::ofstream(file) << "partial";
  }
  // A folder whose removal was cut off after it was renamed aside goes with what it held.
  const fs::path aside = nas_docs / ".velmora-copy-00112233445566bb";
  fs::create_directories(aside / "inner");
  std::ofstream(aside / "inner" / "kept.txt") << "removed";

  ASSERT_TRUE(server.Restart());
  for (const fs::path& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::exists(aside));
  for (const fs::path& file : others) EXPECT_TRUE(fs::exists(file)) << file;
  for (const fs::path& docs : {native_docs, nas_docs}) {
    EXPECT_EQ(ReadFileBytes(docs / StringToUtf8(client_file)), "acknowledged") << docs;
  }
  // The copies' name is the store's own: no client stores a file under it.
  std::unique_ptr<TClient> again = OpenClient(server, u"kept.nebix", false);
  const String folder = again->Send(u"folder.connect").Value();
  EXPECT_FALSE(UploadToStore(*again, folder, u"docs/.velmora-copy-0123456789abcdef", "client"));
  EXPECT_EQ(ReadFileBytes(native_docs / ".velmora-copy-0123456789abcdef"), "");
  // Nor a folder.
  EXPECT_EQ(again
                ->Send(u"folder.create",
                       {{u"folderconnection", folder}, {u"path", u"docs/.velmora-copy-0123456789abcdef"}})
                .Value(),
            u"4");
  EXPECT_FALSE(fs::exists(native_docs / ".velmora-copy-0123456789abcdef"));
}

}  // namespace
}  // namespace nebix::testing

// Black-box tests of the folder commands: a client connects a folder store on its database, walks
// and changes folders, uploads and downloads files through the HTTP client of the foundation, and
// finds every path kept inside the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "foundation/lib_http.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"

namespace nebix::testing {
namespace {

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string, the
// same as an empty file.
std::string ReadAll(const std::string& l_Path) {
  std::ifstream in(l_Path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Run on a native (".nebix") and on a SQLite (".nebixdbx") database.
class FolderProtocolTest : public TSharedServerTest<FolderProtocolTest>,
                           public ::testing::WithParamInterface<std::string> {
 protected:
  // Each test gets its own database, named with the parameter's extension, and one folder
  // connection opened with access "0". The reply's value is that connection's number, and it must
  // parse as a non-negative integer, because -1 is the fallback for text that does not parse. The
  // work folder carries the process id, so separate test processes never share their source files.
  void SetUp() override {
    db_ = UniqueDbName("folders", GetParam());
    client_ = OpenClient(*server_, db_);
    const THarnessReply connected = client_->Send(u"folder.connect", {{u"access", u"0"}});
    ASSERT_FALSE(connected.Value().empty());
    folder_ = connected.Value();
    ASSERT_GE(StrToIntDefault(folder_, -1), 0);
    work_ = std::filesystem::temp_directory_path() / ("folder_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(work_);
  }
  // Only the local work folder is removed. The store folder on the server is left as it is.
  void TearDown() override { std::filesystem::remove_all(work_); }

  // The attributes are taken by value, so the caller's list is never changed. Every command sent
  // through here addresses folder_, which is the connection opened in SetUp.
  THarnessReply Folder(const String& l_Word, TAttrs l_Attributes = {}) {
    l_Attributes.emplace_back(u"folderconnection", folder_);
    return client_->Send(l_Word, l_Attributes);
  }
  // The store's folder on disk.
  std::filesystem::path StoreFolder() const {
    // The store folder is the database name with its last extension cut off, for example "x.nebix"
    // gives "x". A name with no dot is kept whole, since substr with npos keeps everything.
    std::string name = StringToUtf8(db_);
    return std::filesystem::path(server_->LocalDbFolder()) / name.substr(0, name.rfind('.'));
  }
  // The document is ignored: every command and upload goes to the same endpoint on the local
  // server port.
  std::string Url(const TXML& l_Doc) const {
    (void)l_Doc;
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/nebix.function";
  }
  // Uploads the local file with "folder.addfile"; the reply document (nullptr when none came).
  std::unique_ptr<TXML> Upload(const std::string& l_File, const String& l_Name, TDateTime l_Utc,
                               const String& l_Overwrite = u"11") {
    // The upload time is sent as a dot-decimal number. Overwrite defaults to mode "11", which the
    // other tests use for replacing a file of the same name.
    auto doc = client_->Command(u"folder.addfile", {{u"folderconnection", folder_},
                                                    {u"newfilename", l_Name},
                                                    {u"overwrite", l_Overwrite},
                                                    {u"filedatetime-utc", FloatToStrDot(l_Utc)}});
    std::unique_ptr<TXML> reply;
    // nullptr comes back only when the transfer itself fails. A reply that reports failure is
    // still returned, so callers must check its value.
    if (!TransmitDirectFileUpload(doc->AsText(false, true), Utf8ToString(Url(*doc)), Utf8ToString(l_File),
                                  nullptr, reply))
      return nullptr;
    return reply;
  }
  static String ReplyAttr(TXML& l_Reply, const String& l_Name) {
    // The "(no RESULT)" text tells a reply without a RESULT node apart from one whose attribute is
    // empty. ActiveNode is read right after GetNode, so these two calls must stay in this order.
    if (!l_Reply.GetNode(u"RESULT")) return u"(no RESULT)";
    return l_Reply.ActiveNode->GetText(l_Name, String());
  }
  static String ReplyValue(TXML& l_Reply) { return ReplyAttr(l_Reply, u"value"); }
  // Downloads a stored file with "folder.getfile" into l_Target; false when the download failed.
  bool Download(const String& l_Name, const std::string& l_Target) {
    // The command document goes URL-encoded in the $xml query parameter, and the file is fetched
    // from that URL into l_Target.
    auto doc = client_->Command(u"folder.getfile", {{u"folderconnection", folder_}, {u"filename", l_Name}});
    const String url = Utf8ToString(Url(*doc)) + u"?$xml=" + EncodeUrlParam(doc->AsText(false, true), false);
    return hclDownloadFileFromUrl(url, Utf8ToString(l_Target), nullptr, false);
  }
  std::string MakeFile(const std::string& l_Name, size_t l_Size) {
    std::string bytes(l_Size, '\0');
    // Byte i is (i*131 + i/977) & 0xFF. For example, i=2 gives 6 and i=977 gives 244. The i/977
    // term breaks the 256-byte period that i*131 alone would have, so a shifted or repeated block
    // changes the content.
    for (size_t i = 0; i < l_Size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    const std::string path = (work_ / l_Name).string();
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Per-test database name, with the parameter's extension.
  String db_;
  std::unique_ptr<TClient> client_;
  // The folder connection's number, kept as the text the server returned.
  String folder_;
  std::filesystem::path work_;
};

TEST_P(FolderProtocolTest, FoldersAreCreatedWalkedRenamedAndDeleted) {
  // A nested path is created in one call. The value "0" means success and "4" means not found or
  // refused, throughout these tests.
  EXPECT_EQ(Folder(u"folder.create", {{u"path", u"a/b"}}).Value(), u"0");
  EXPECT_TRUE(std::filesystem::is_directory(StoreFolder() / "a" / "b"));
  EXPECT_EQ(Folder(u"folder.exists", {{u"path", u"a/b"}}).Value(), u"0");
  EXPECT_EQ(Folder(u"folder.exists", {{u"path", u"a/x"}}).Value(), u"4");
  // Opening moves the current folder. The trace here is: "a" succeeds; "missing" fails and leaves
  // "a" current; "new" with cancreate makes and enters a/new; ".." returns to "a". That is why
  // relpath below is "a".
  EXPECT_EQ(Folder(u"folder.open", {{u"path", u"a"}}).Value(), u"0");
  EXPECT_EQ(Folder(u"folder.open", {{u"path", u"missing"}}).Value(), u"4");
  EXPECT_EQ(Folder(u"folder.open", {{u"path", u"new"}, {u"cancreate", u"True"}}).Value(), u"0");
  EXPECT_EQ(Folder(u"folder.open", {{u"path", u".."}}).Value(), u"0");

  const THarnessReply info = Folder(u"folder.currentfolder");
  EXPECT_EQ(info.Value(), u"0");
  EXPECT_EQ(info.Result(u"relpath", String()), u"a");
  EXPECT_EQ(info.Result(u"foldername", String()), u"a");
  // The full path is told from the store's root, never as the server's own folder.
  EXPECT_EQ(info.Result(u"fullpath", String()), u"/a");
  // The raw reply body must not contain the server's root folder anywhere.
  EXPECT_EQ(info.Body.find(server_->RootFolder()), std::string::npos);
  const String id = info.Result(u"folderid", String());
  EXPECT_FALSE(id.empty());
  // The folder id from currentfolder must map back to the same relative path.
  const THarnessReply rel = Folder(u"folder.getrelpathfromid", {{u"folderid", id}});
  EXPECT_EQ(rel.Value(), u"0");
  EXPECT_EQ(rel.Result(u"relpathfromid", String()), u"a");

  const THarnessReply subs = Folder(u"folder.getsubfolders", {{u"path", u"a"}});
  ASSERT_EQ(subs.Value(), u"0");
  std::vector<std::string> names;
  for (pugi::xml_node n : Children(subs, "FOLDERS", "FOLDER")) {
    for (const auto& [k, v] : Attributes(subs, n))
      if (k == "name") names.push_back(v);
  }
  // Both the names and their order must match exactly.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "new"}));
  EXPECT_EQ(Folder(u"folder.hassubfolders", {{u"path", u"a"}}).Value(), u"0");
  EXPECT_EQ(Folder(u"folder.hassubfolders", {{u"path", u"a/b"}}).Value(), u"4");

  // Rename works relative to the current folder "a". Renaming "c" onto the existing "new" is
  // refused with 4.
  EXPECT_EQ(Folder(u"folder.rename", {{u"oldname", u"b"}, {u"newname", u"c"}}).Value(), u"0");
  EXPECT_TRUE(std::filesystem::is_directory(StoreFolder() / "a" / "c"));
  EXPECT_EQ(Folder(u"folder.rename", {{u"oldname", u"c"}, {u"newname", u"new"}}).Value(), u"4");
  EXPECT_EQ(Folder(u"folder.deletefolder", {{u"path", u"c"}}).Value(), u"0");
  EXPECT_FALSE(std::filesystem::exists(StoreFolder() / "a" / "c"));
  // The absolute-looking "/a/new" is expected to answer 4, although a/new exists.
  EXPECT_EQ(Folder(u"folder.deletefolder", {{u"path", u"/a/new"}}).Value(), u"4");
}

TEST_P(FolderProtocolTest, FilesGoUpAndComeBackByteForByteWithTheirTimes) {
  ASSERT_EQ(Folder(u"folder.open", {{u"path", u"docs"}, {u"cancreate", u"True"}}).Value(), u"0");
  struct Case {
    std::string name;
    size_t size;
  } cases[] = {{"empty.bin", 0}, {"one.bin", 1}, {"large.bin", 70 * 1024 * 1024 + 17}};
  const TDateTime utc = 45000.5;  // 15.03.2023 12:00:00 UTC
  for (const Case& c : cases) {
    const std::string source = MakeFile(c.name, c.size);
    std::unique_ptr<TXML> reply = Upload(source, Utf8ToString(c.name), utc);
    ASSERT_NE(reply, nullptr) << c.name;
    EXPECT_EQ(ReplyValue(*reply), u"0") << c.name;
    // The objectid is the stored path relative to the store, with the current folder "docs" in
    // front.
    EXPECT_EQ(ReplyAttr(*reply, u"objectid"), u"docs/" + Utf8ToString(c.name));
  }

  const THarnessReply files = Folder(u"folder.getfileinfos", {{u"path", u"docs"}});
  ASSERT_EQ(files.Value(), u"0");
  std::map<std::string, std::string> sizes;
  for (pugi::xml_node n : Children(files, "FILES", "FILE")) {
    std::map<std::string, std::string> a;
    for (const auto& [k, v] : Attributes(files, n)) a[k] = v;
    // Sizes are collected by short name, so the order of the listing does not matter.
    sizes[a["shortname"]] = a["filesize"];
  }
  EXPECT_EQ(sizes["empty.bin"], "0");
  EXPECT_EQ(sizes["one.bin"], "1");
  EXPECT_EQ(sizes["large.bin"], std::to_string(70 * 1024 * 1024 + 17));

  // The server reports file times in local time. The UTC value is turned into Unix nanoseconds as
  // UTC, then back as local time. The tolerance of 1/86400 of a day is one second.
  const TDateTime local = UnixNanosToDateTime(DateTimeToUnixNanos(utc, true), false);
  for (const Case& c : cases) {
    const std::string target = (work_ / ("down_" + c.name)).string();
    ASSERT_TRUE(Download(Utf8ToString(c.name), target)) << c.name;
    EXPECT_EQ(ReadAll(target), ReadAll((work_ / c.name).string())) << c.name;
    const THarnessReply in = Folder(u"folder.getfileinfoin", {{u"filename", Utf8ToString(c.name)}});
    std::map<std::string, std::string> a;
    ASSERT_NE(in.Xml, nullptr);
    for (const auto& [k, v] : Attributes(in, in.Xml->xml.document_element().child("FILE"))) a[k] = v;
    EXPECT_EQ(a["exists"], "True");
    EXPECT_NEAR(StrToFloatDot(Utf8ToString(a["filedatetime"]), 0), local, 1.0 / 86400) << c.name;
  }

  // Overwrite mode 12 keeps both; mode 10 stores nothing older.
  std::unique_ptr<TXML> again = Upload((work_ / "one.bin").string(), u"one.bin", utc, u"12");
  ASSERT_NE(again, nullptr);
  // Mode 12 keeps the existing file and stores the new one under a "(2)" suffix placed before the
  // extension.
  EXPECT_EQ(ReplyAttr(*again, u"objectid"), u"docs/one(2).bin");
  // utc - 1 is one day earlier, since TDateTime counts days. Mode 10 must still answer success for
  // it.
  std::unique_ptr<TXML> older = Upload((work_ / "one.bin").string(), u"one.bin", utc - 1, u"10");
  ASSERT_NE(older, nullptr);
  EXPECT_EQ(ReplyValue(*older), u"0");

  EXPECT_EQ(Folder(u"folder.deletefile", {{u"filename", u"one.bin"}}).Value(), u"0");
  // Only the named file goes: the "(2)" copy from mode 12 stays.
  EXPECT_FALSE(std::filesystem::exists(StoreFolder() / "docs" / "one.bin"));
  EXPECT_TRUE(std::filesystem::exists(StoreFolder() / "docs" / "one(2).bin"));

  // A file that is not stored: the download fails and the reply says so.
  EXPECT_FALSE(Download(u"one.bin", (work_ / "none").string()));
  // A failed download must not leave a partial or empty target file behind.
  EXPECT_FALSE(std::filesystem::exists(work_ / "none"));
  // Sent as an ordinary command, a missing file answers 4 with HTTP status 404.
  const THarnessReply missing = Folder(u"folder.getfile", {{u"filename", u"one.bin"}});
  EXPECT_EQ(missing.Value(), u"4");
  EXPECT_EQ(missing.Status, 404);
  // Info on a missing file still succeeds. The file's state is carried only by its first
  // attribute, "exists".
  const THarnessReply info = Folder(u"folder.getfileinfoin", {{u"filename", u"one.bin"}});
  EXPECT_EQ(info.Value(), u"0");
  ASSERT_NE(info.Xml, nullptr);
  EXPECT_EQ(Attributes(info, info.Xml->xml.document_element().child("FILE")).front(),
            (std::pair<std::string, std::string>{"exists", "False"}));
}

TEST_P(FolderProtocolTest, PathsStayInsideTheStore) {
  ASSERT_EQ(Folder(u"folder.create", {{u"path", u"inside"}}).Value(), u"0");
  const std::filesystem::path outside = work_ / "outside";
  std::filesystem::create_directories(outside / "sub");
  std::ofstream(outside / "secret.txt") << "secret";
  // The symlink inside the store points at a folder outside it, holding a file and a subfolder.
  // Every path below must be refused whether it climbs with ".." or goes through this link.
  std::filesystem::create_directory_symlink(outside, StoreFolder() / "link");

  for (const String& path : {u"..", u"../..", u"/../localdb", u"inside/../..", u"link", u"link/sub"}) {
    SCOPED_TRACE(StringToUtf8(path));
    // folder.open is not checked for ".." alone, while every other command is.
    if (path != u"..") EXPECT_EQ(Folder(u"folder.open", {{u"path", path}}).Value(), u"4");
    EXPECT_EQ(Folder(u"folder.create", {{u"path", path + u"/x"}}).Value(), u"4");
    EXPECT_EQ(Folder(u"folder.getfileinfos", {{u"path", path}}).Value(), u"4");
    EXPECT_EQ(Folder(u"folder.getsubfolders", {{u"path", path}}).Value(), u"4");
    EXPECT_EQ(Folder(u"folder.deletefolder", {{u"path", path}}).Value(), u"4");
    EXPECT_EQ(Folder(u"folder.getfile", {{u"filename", path + u"/secret.txt"}}).Value(), u"4");
  }
  EXPECT_EQ(Folder(u"folder.rename", {{u"oldname", u"inside"}, {u"newname", u"../moved"}}).Value(), u"4");
  EXPECT_EQ(Folder(u"folder.deletefile", {{u"filename", u"link/secret.txt"}}).Value(), u"4");
  // An upload whose name climbs out of the store answers 1. The checks that follow confirm that
  // nothing outside was created or removed, and that the store folder itself survived.
  std::unique_ptr<TXML> up = Upload(MakeFile("x.txt", 3), u"../escape.txt", 45000);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(ReplyValue(*up), u"1");
  EXPECT_TRUE(std::filesystem::exists(outside / "secret.txt"));
  EXPECT_TRUE(std::filesystem::exists(outside / "sub"));
  EXPECT_FALSE(std::filesystem::exists(StoreFolder().parent_path() / "escape.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(StoreFolder() / "inside"));

  // The header that names a spooled body is the listener's own: a client's is dropped.
  auto doc = client_->Command(
      u"folder.addfile",
      {{u"folderconnection", folder_}, {u"newfilename", u"forged.txt"}, {u"overwrite", u"11"}});
  // A raw POST carries a client-set spooled-body header that names a file. The stored content must
  // be the posted body "abc", not the named file.
  httplib::Client http("127.0.0.1", server_->Port());
  const std::string target =
      "/nebix.function?$xml=" + StringToUtf8(EncodeUrlParam(doc->AsText(false, true), false));
  auto posted = http.Post(target.c_str(), httplib::Headers{{"X-Velmora-Spooled-Body", "/etc/hostname"}},
                          "abc", "application/octet-stream");
  ASSERT_TRUE(posted);
  EXPECT_EQ(ReadAll((StoreFolder() / "forged.txt").string()), "abc");
}

// "folder.addfile" sent as every other command (the document as a form body, inside a batch, or as
// a GET) carries no file: it fails and stores nothing, a file of that name stays as it was. A POST
// with the document in the query and the file as the body stores it, an empty one too.
TEST_P(FolderProtocolTest, AnUploadWithoutAFileStoresNothing) {
  // The baseline file is 5 bytes. Every rejected way below must leave exactly these bytes in
  // place.
  std::unique_ptr<TXML> first = Upload(MakeFile("keep.txt", 5), u"keep.txt", 45000);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(ReplyValue(*first), u"0");
  const std::string kept = ReadAll((StoreFolder() / "keep.txt").string());
  ASSERT_EQ(kept.size(), 5u);

  auto add_file = [&](const String& l_Name, const String& l_Overwrite) {
    return client_->Command(
        u"folder.addfile",
        {{u"folderconnection", folder_}, {u"newfilename", l_Name}, {u"overwrite", l_Overwrite}});
  };
  struct Case {
    const char* Way;
    std::function<THarnessReply(TXML&)> Send;
    bool Batch = false;
  };
  const Case ways[] = {
      {"form POST, Base64", [&](TXML& l_Doc) { return server_->Post(l_Doc); }},
      {"form POST, plain",
       [&](TXML& l_Doc) {
         // The document is percent-encoded as a plain form field, using AsText(false, false) where
         // the other ways pass true.
         return server_->PostRaw("$xml=" +
                                 TServerHarness::PercentEncode(StringToUtf8(l_Doc.AsText(false, false))));
       }},
      {"form POST without $xml=",
       [&](TXML& l_Doc) {
         // The same body as the case above, but without the "$xml=" field name.
         return server_->PostRaw(TServerHarness::PercentEncode(StringToUtf8(l_Doc.AsText(false, false))));
       }},
      {"batch", [&](TXML& l_Doc) { return server_->PostBatch({&l_Doc}); }, true},
      {"GET", [&](TXML& l_Doc) { return server_->Get(l_Doc); }},
  };
  for (const Case& way : ways) {
    // Each way is tried with overwrite modes 11, 0 and 12, against an existing name and a new one.
    // That makes thirty attempts, and all must answer 1.
    for (const char16_t* overwrite : {u"11", u"0", u"12"}) {
      for (const char16_t* name : {u"keep.txt", u"new.txt"}) {
        SCOPED_TRACE(std::string(way.Way) + ", overwrite " + StringToUtf8(overwrite) + ", " +
                     StringToUtf8(name));
        auto doc = add_file(name, overwrite);
        const THarnessReply reply = way.Send(*doc);
        EXPECT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Value(), u"1");
        // A batch reply is not checked for objectid. For every other way it must be empty.
        if (!way.Batch) EXPECT_EQ(reply.Result(u"objectid"), u"");
        EXPECT_EQ(ReadAll((StoreFolder() / "keep.txt").string()), kept);
        EXPECT_FALSE(std::filesystem::exists(StoreFolder() / "new.txt"));
        // Mode 12 must not have made a "(2)" copy either.
        EXPECT_FALSE(std::filesystem::exists(StoreFolder() / "keep(2).txt"));
      }
    }
  }

  // The document in the query and the file as the body, an empty one under either content type.
  httplib::Client http("127.0.0.1", server_->Port());
  // The document is built fresh for each request and put into the query. The request body is then
  // the file.
  auto query = [&](const String& l_Name) {
    return "/nebix.function?$xml=" +
           StringToUtf8(EncodeUrlParam(add_file(l_Name, u"11")->AsText(false, true), false));
  };
  const struct {
    const char* Body;
    const char* ContentType;
  } uploads[] = {{"neu", "application/octet-stream"},
                 {"", "application/octet-stream"},
                 {"", "application/x-www-form-urlencoded"}};
  // Each upload replaces keep.txt under mode 11. The file's content therefore ends up exactly
  // equal to the body just sent, which is "" for the last two.
  for (const auto& upload : uploads) {
    SCOPED_TRACE(std::string("\"") + upload.Body + "\" as " + upload.ContentType);
    auto posted = http.Post(query(u"keep.txt").c_str(), upload.Body, upload.ContentType);
    ASSERT_TRUE(posted);
    auto reply = TXML::Create(Utf8ToString(posted->body), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ReplyValue(*reply), u"0");
    EXPECT_EQ(ReplyAttr(*reply, u"objectid"), u"keep.txt");
    EXPECT_EQ(ReadAll((StoreFolder() / "keep.txt").string()), upload.Body);
  }
}

// An upload (a real file as the body) that finds no folder connection of its client open answers
// the command's failure value, 1 with an empty "objectid", and stores nothing.
TEST_P(FolderProtocolTest, AnUploadWithoutAnOpenFolderConnectionAnswersOne) {
  // A second client's connection number is taken to test using another client's connection.
  std::unique_ptr<TClient> other = OpenClient(*server_, db_, false);
  const String others = other->Send(u"folder.connect").Value();
  // A connection is opened and then closed, so its number is known to be closed.
  const String closed = client_->Send(u"folder.connect").Value();
  ASSERT_EQ(client_->Send(u"folder.disconnect", {{u"folderconnection", closed}}).Value(), u"0");
  const std::string file = MakeFile("up.txt", 10);
  const struct {
    const char* name;
    String connection;
  } cases[] = {{"none given", String()},
               {"not a number", u"x"},
               {"another client's", others},
               {"disconnected", closed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TAttrs attributes{{u"newfilename", u"up.txt"}, {u"overwrite", u"11"}};
    // With no connection given, the attribute is left out entirely rather than sent empty.
    if (!c.connection.empty()) attributes.emplace_back(u"folderconnection", c.connection);
    auto doc = client_->Command(u"folder.addfile", attributes);
    std::unique_ptr<TXML> reply;
    // The transfer itself must succeed. Only the reply carries the failure.
    ASSERT_TRUE(TransmitDirectFileUpload(doc->AsText(false, true), Utf8ToString(Url(*doc)),
                                         Utf8ToString(file), nullptr, reply));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ReplyValue(*reply), u"1");
    EXPECT_EQ(ReplyAttr(*reply, u"objectid"), u"");
    EXPECT_FALSE(std::filesystem::exists(StoreFolder() / "up.txt"));
  }
}

TEST_P(FolderProtocolTest, AFolderConnectionServesOnlyItsOwnClient) {
  std::unique_ptr<TClient> other = OpenClient(*server_, db_, false);
  // Another client naming this connection is refused with 4, just as if it did not exist.
  EXPECT_EQ(other->Send(u"folder.open", {{u"folderconnection", folder_}, {u"path", u""}}).Value(), u"4");
  // Missing or not a number: no folder connection.
  EXPECT_EQ(client_->Send(u"folder.open", {{u"path", u""}}).Value(), u"4");
  EXPECT_EQ(client_->Send(u"folder.open", {{u"folderconnection", u"x"}, {u"path", u""}}).Value(), u"4");
  EXPECT_EQ(Folder(u"folder.open", {{u"path", u""}}).Value(), u"0");
  // Another client cannot close it either.
  EXPECT_EQ(other->Send(u"folder.disconnect", {{u"folderconnection", folder_}}).Value(), u"0");
  EXPECT_EQ(Folder(u"folder.open", {{u"path", u""}}).Value(), u"0");
  EXPECT_EQ(Folder(u"folder.disconnect").Value(), u"0");
  EXPECT_EQ(Folder(u"folder.open", {{u"path", u""}}).Value(), u"4");
  // Closing the client connection closes its folder connections.
  const String again = client_->Send(u"folder.connect").Value();
  // The lowest free number is reused, so a new connect after a disconnect returns the same number.
  EXPECT_EQ(again, folder_);  // the lowest free number is taken again
  // Closing the database frees client_'s folder connections. The other client then gets the same
  // lowest number.
  EXPECT_EQ(client_->Send(u"closedatabase").Value(), u"0");
  const String third = other->Send(u"folder.connect").Value();
  EXPECT_EQ(third, folder_);
}

// Every test runs once per database kind. The suffix in the test name is "Native" for ".nebix" and
// "Sqlite" otherwise.
INSTANTIATE_TEST_SUITE_P(Databases, FolderProtocolTest, ::testing::Values(".nebix", ".nebixdbx"),
                         [](const ::testing::TestParamInfo<std::string>& l_Info) {
                           return l_Info.param == ".nebix" ? std::string("Native") : std::string("Sqlite");
                         });

}  // namespace
}  // namespace nebix::testing

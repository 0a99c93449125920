// HTTP transfers against a small cpp-httplib server on loopback.
#include "foundation/lib_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/lib_os.h"
#include "foundation/lib_xml.h"

namespace nebix {
namespace {

// Reads the whole file in binary mode, so downloaded and saved files can be compared byte for
// byte.
std::string ReadAll(const std::string& l_Path) {
  std::ifstream in(l_Path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own cpp-httplib server on a free loopback port, with one handler per
// scenario, and its own fresh temporary folder.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes the form fields a and b, so a test can see how the client split the posted text into
    // parameters.
    server_.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("a=" + req.get_param_value("a") + ";b=" + req.get_param_value("b"), "text/plain");
    });
    server_.Post("/xml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<ROOT><R>ok</R></ROOT>", "text/xml");
    });
    // Answers text that cannot be parsed as XML, so a parse failure (-1) can be told apart from a
    // transport failure (-2).
    server_.Post("/notxml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("this is <not xml", "text/plain");
    });
    // Status 500 with no body. The client must treat this as a failure and return an empty string.
    server_.Post("/fail", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    // Sleeps 5 s before answering. This is longer than both the 300 ms total timeout and the 4 s
    // bound that the timeout test checks.
    server_.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5000));
      res.set_content("late", "text/plain");
    });
    // The regex route takes any path under /up/. The handler stores the $xml parameter and the raw
    // body in the fixture. It runs on the server thread, and the test thread reads these fields
    // only after the transfer has returned.
    server_.Post(R"(/up/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      uploaded_xml_ = req.get_param_value("$xml");
      uploaded_body_ = req.body;
      // Replies with the received size wrapped in XML, so the upload call has a document to parse.
      res.set_content("<ROOT><SIZE>" + std::to_string(req.body.size()) + "</SIZE></ROOT>", "text/xml");
    });
    server_.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      // Sends 300003 bytes: 300000 'x' followed by "end". This is large enough for progress to be
      // reported more than once.
      res.set_content(std::string(300000, 'x') + "end", "application/octet-stream");
    });
    server_.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
      // Streams two chunks. The call at offset 0 writes "first" and pauses 300 ms; the next call
      // writes "second" and ends the stream. The pause gives an abort set in a progress callback
      // time to act before "second" is sent.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                           sink.write("first", 5);
                                           std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                         } else {
                                           sink.write("second", 6);
                                           sink.done();
                                         }
                                         return true;
                                       });
    });
    // Binding before listening gives the port at once. listen_after_bind then runs on its own
    // thread, and the loop waits until the server is running so that no request races the start.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    folder_ = UniqueTempFileName(u"") + u"_http";
    ForceFolders(folder_);
  }
  // Stop comes before join because listen_after_bind only returns once the server is stopped. The
  // client options are reset so that a timeout set by one test does not carry into the next.
  void TearDown() override {
    server_.stop();
    thread_.join();
    DeleteFolderTree(folder_, true);
    SetHttpClientOptions(THttpClientOptions());
  }
  String Url(const std::string& l_Path) const {
    return Utf8ToString("http://127.0.0.1:" + std::to_string(port_) + l_Path);
  }
  String File(const String& l_Name) const { return folder_ + u"/" + l_Name; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  String folder_;
  std::string uploaded_xml_, uploaded_body_;
};

TEST(UrlParamTest, EncodeAndDecode) {
  struct Case {
    String text;
    bool keep;
    String encoded;
  } cases[] = {
      {u"a b&c", false, u"a%20b%26c"},
      {u"a b&c", true, u"a%20b&c"},
      {u"x=1+2#pad", false, u"x%3D1%2B2%23pad"},
      {u"x=1&y", true, u"x=1&y"},
      {u"\u00e4%", false, u"%C3%A4%25"},
      {u"", false, u""},
  };
  // Each case is checked in both directions: encoding with the keep flag gives the expected form,
  // and decoding that form restores the text. With keep true, "&" and "=" stay as they are, and
  // "ä" becomes the escapes of its two UTF-8 bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeUrlParam(c.text, c.keep), c.encoded);
    EXPECT_EQ(DecodeUrlParam(c.encoded), c.text);
  }
  // A "%" without two hex digits stays; "+" is a blank only when asked.
  EXPECT_EQ(DecodeUrlParam(u"100%zz%4"), u"100%zz%4");
  // DecodeUrlParam leaves "+" alone. DecodeUrlBytes turns "+" into a blank only when its second
  // argument is true.
  EXPECT_EQ(DecodeUrlParam(u"a+b"), u"a+b");
  EXPECT_EQ(DecodeUrlBytes("a+b%41", true), "a bA");
  EXPECT_EQ(DecodeUrlBytes("%41", false), "A");
  // The bytes before the first escape are taken as they are, whatever comes after them.
  const struct {
    std::string_view text;
    bool plus;
    size_t plain;
    std::string_view decoded;
  } bytes[] = {
      {"", true, 0, ""},
      {"PFJPT1Q-_8#", true, 11, "PFJPT1Q-_8#"},
      {"ab+c%41+", true, 2, "ab cA "},
      {"ab+c%41+", false, 4, "ab+cA+"},
      {"abc%4", true, 3, "abc%4"},
      {"abc%zz%2B", true, 3, "abc%zz+"},
  };
  // PlainUrlRun counts the leading bytes that need no decoding. It stops at the first "%", and at
  // "+" only when plus is true. For example, "ab+c%41+" gives 2 with plus and 4 without.
  for (const auto& b : bytes) {
    EXPECT_EQ(PlainUrlRun(b.text, b.plus), b.plain) << b.text;
    EXPECT_EQ(DecodeUrlBytes(b.text, b.plus), b.decoded) << b.text;
  }
}

TEST_F(HttpTest, FormPostAnswersReplyOrEmpty) {
  EXPECT_EQ(TransmitDirect(u"a=1&b=x y", Url("/form")), u"a=1;b=x y");
  // The separator is found without regard to case.
  EXPECT_EQ(TransmitDirectEx(u"a=1SePb=2", Url("/form"), u"sep"), u"a=1;b=2");
  // A 500 reply, a refused connection on port 1 and a non-http scheme all end as an empty string
  // rather than an error.
  EXPECT_EQ(TransmitDirect(u"a=1", Url("/fail")), u"");
  EXPECT_EQ(TransmitDirect(u"a=1", u"http://127.0.0.1:1/form"), u"");
  EXPECT_EQ(TransmitDirect(u"a=1", u"file:///etc/passwd"), u"");
}

TEST_F(HttpTest, TotalTimeoutEndsASlowReply) {
  // The option is process-wide, which is why TearDown restores the defaults.
  THttpClientOptions options;
  options.TotalTimeoutMs = 300;
  SetHttpClientOptions(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TransmitDirect(u"a=1", Url("/slow")), u"");
  // The 4000 ms bound lies below the handler's 5000 ms sleep, so passing shows the transfer was
  // cut short rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

TEST_F(HttpTest, XmlTransferResults) {
  std::unique_ptr<TXML> doc;
  // An empty URL and an unreachable host both give -2. Text that is not XML gives -1 and leaves
  // doc null, and 0 means doc holds the parsed reply. The posted text uses both "\r\n" and "\n"
  // line breaks.
  EXPECT_EQ(html_TransmitDirectXml(u"a=1", u"", doc), -2);
  EXPECT_EQ(html_TransmitDirectXml(u"a=1", u"http://127.0.0.1:1/xml", doc), -2);
  EXPECT_EQ(html_TransmitDirectXml(u"a=1\r\nb=2", Url("/notxml"), doc), -1);
  EXPECT_EQ(doc, nullptr);
  ASSERT_EQ(html_TransmitDirectXml(u"a=1\nb=2", Url("/xml"), doc), 0);
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->RootNode);
}

TEST_F(HttpTest, FileUploadPostsBytesAndEncodedCommand) {
  const String file = File(u"up.bin");
  std::string bytes(200000, '\0');
  // Casting i * 7 to char cycles through every byte value, zeros included, so any text-mode or
  // NUL-terminated handling would alter the body.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(hclSaveBytesToFile(bytes, file, false));
  std::unique_ptr<TXML> reply;
  int64_t last = 0;
  // Every progress call must report a write. The last count is kept to check that it reaches the
  // full file size.
  THttpWorkProgress progress = [&](int mode, int64_t count) {
    EXPECT_EQ(mode, THttpWorkWrite);
    last = count;
  };
  // Neither ".php" nor "nebix.function": refused without traffic.
  EXPECT_FALSE(TransmitDirectFileUpload(u"<X/>", Url("/up/other"), file, progress, reply));
  EXPECT_TRUE(uploaded_body_.empty());
  // The ".PHP" ending is accepted regardless of case. The command text, with its quotes, "&" and
  // "#", must arrive in $xml unchanged.
  ASSERT_TRUE(TransmitDirectFileUpload(u"<X a=\"1&2\">#</X>", Url("/up/Script.PHP"), file, progress, reply));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(uploaded_xml_, "<X a=\"1&2\">#</X>");
  EXPECT_EQ(uploaded_body_, bytes);
  EXPECT_EQ(last, static_cast<int64_t>(bytes.size()));
  reply.reset();
  // A missing file makes the upload fail and leaves reply null. A null progress callback is
  // accepted.
  EXPECT_FALSE(TransmitDirectFileUpload(u"", Url("/up/nebix.function"), File(u"missing"), nullptr, reply));
  EXPECT_EQ(reply, nullptr);
}

TEST_F(HttpTest, SaveBytesCreatesFoldersAndEmptyFiles) {
  const String deep = File(u"a/b/empty.bin");
  // With the last argument false, the missing folders a/b are not made and the save fails. With it
  // true, they are created, and even an empty byte string yields a zero-length file.
  EXPECT_FALSE(hclSaveBytesToFile("x", deep, false));
  EXPECT_TRUE(hclSaveBytesToFile("", deep, true));
  EXPECT_TRUE(IsExistingFile(deep));
  EXPECT_EQ(FileSizeByName(deep), 0);
  // Saving again replaces the content of the existing file.
  EXPECT_TRUE(hclSaveBytesToFile("abc", deep, false));
  EXPECT_EQ(ReadAll(StringToUtf8(deep)), "abc");
}

TEST_F(HttpTest, DownloadsToMemoryAndFile) {
  int64_t announced = -1, received = 0;
  // The callback receives the announced total length and the bytes received so far. Its bool lets
  // it abort, which this test never does.
  THttpDownloadProgress progress = [&](int64_t length, int64_t got, bool&) {
    announced = length;
    received = got;
  };
  const std::string body = hclDownloadFileFromUrlAsBytes(Url("/file"), progress);
  EXPECT_EQ(body, std::string(300000, 'x') + "end");
  EXPECT_EQ(announced, 300003);
  EXPECT_LT(received, 300003);  // the completing chunk is not reported

  const String target = File(u"sub/down.bin");
  // The last argument true lets the missing "sub" folder be made.
  ASSERT_TRUE(hclDownloadFileFromUrl(Url("/file"), target, nullptr, true));
  EXPECT_EQ(ReadAll(StringToUtf8(target)), body);

  // A failed download answers false and leaves the older file and no temporary file.
  EXPECT_FALSE(hclDownloadFileFromUrl(Url("/missing"), target, nullptr, false));
  EXPECT_EQ(ReadAll(StringToUtf8(target)), body);
  EXPECT_EQ(hclDownloadFileFromUrlAsBytes(Url("/missing"), nullptr), "");
  // Only down.bin may remain in sub, which shows that neither download left a temporary file
  // behind.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(StringToUtf8(File(u"sub")))) {
    (void)entry;
    ++count;
  }
  EXPECT_EQ(count, 1);
}

TEST_F(HttpTest, AbortedDownloadKeepsWhatArrived) {
  // Aborting at the first progress call still counts as success for the file form, and both forms
  // keep the "first" chunk already received. Without a callback, the stream runs on to
  // "firstsecond".
  THttpDownloadProgress abort_first = [](int64_t, int64_t, bool& abort) { abort = true; };
  const String target = File(u"part.bin");
  EXPECT_TRUE(hclDownloadFileFromUrl(Url("/chunks"), target, abort_first, false));
  EXPECT_EQ(ReadAll(StringToUtf8(target)), "first");
  EXPECT_EQ(hclDownloadFileFromUrlAsBytes(Url("/chunks"), abort_first), "first");
  EXPECT_EQ(hclDownloadFileFromUrlAsBytes(Url("/chunks"), nullptr), "firstsecond");
}

}  // namespace
}  // namespace nebix

// HTTP transfers on libcurl: one easy handle per call, verification on, time-outs from the shared
// client options, redirects not followed, only http and https. Files are read and written through
// the platform Env.
#include "foundation/lib_http.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_xml.h"
#include "platform/env.h"

namespace nebix {

namespace {

// Set by SetTransfersEnding and read by the progress callback of every transfer.
std::atomic<bool> g_TransfersEnding{false};

// Asked by libcurl while a transfer runs, about once a second even when nothing arrives.
int EndIfProgramEnds(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero answer makes libcurl stop the transfer, which then fails with its
  // aborted-by-callback code.
  return TransfersEnding() ? 1 : 0;
}

std::mutex g_OptionsMutex;
THttpClientOptions g_Options;  // guarded by g_OptionsMutex

// The value of one hex digit of either case. Anything else gives -1, which DecodeUrlBytes takes to
// mean the text is not an escape.
int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void GlobalInit() {
  static std::once_flag once;
  // call_once makes concurrent first transfers run libcurl's global setup exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  // Lets CurlHandle free the easy handle on every return path.
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A handle with the settings every transfer shares; nullptr when libcurl cannot make one.
CurlHandle NewHandle(const std::string& l_Url, bool l_FileTransfer) {
  GlobalInit();
  CurlHandle h(curl_easy_init());
  if (!h) return h;
  // A copy of the options is taken under the mutex, so a later SetHttpClientOptions changes only
  // the handles made afterwards.
  const THttpClientOptions options = GetHttpClientOptions();
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, l_Url.c_str());
  // Keeps libcurl from using signals, which matters when transfers run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.CaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.CaFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.ConnectTimeoutMs);
  // File transfers (downloads and uploads) use the file time-out; everything else uses the total
  // one.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, l_FileTransfer ? options.FileTimeoutMs : options.TotalTimeoutMs);
  // With FAILONERROR, a status of 400 or above ends the transfer with CURLE_HTTP_RETURNED_ERROR. A
  // redirect status comes back as the reply, since redirects are not followed.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Every handle gets the end-of-program callback, so SetTransfersEnding(true) also stops
  // transfers that are already running.
  EndWithProgram(c);
  return h;
}

// A reply held whole, up to the reply bound; past it the transfer ends as failed.
struct BoundedReply {
  std::string* Bytes = nullptr;
  int64_t Bound = 0;
};

size_t AppendToString(char* l_Data, size_t l_Size, size_t l_Count, void* l_Target) {
  auto* reply = static_cast<BoundedReply*>(l_Target);
  const size_t n = l_Size * l_Count;
  // A reply may reach the bound exactly, but a chunk that would pass it is refused whole: with 900
  // bytes held and a bound of 1000, a chunk of 200 is refused. Answering 0 makes libcurl end the
  // transfer with a write error.
  if (static_cast<int64_t>(reply->Bytes->size() + n) > reply->Bound) return 0;
  reply->Bytes->append(l_Data, n);
  return n;
}

// Raises the wait cursor for one transfer.
struct WaitCursor {
  // The destructor ends the cursor on every path out of the transfer.
  WaitCursor() { BeginWaitCursor(); }
  ~WaitCursor() { EndWaitCursor(); }
};

// A form post of the lines ("name=value" each); the reply body in l_Reply. False on any failure.
// l_TimeLimitMs above 0 bounds the whole transfer when it is shorter than the shared time-out;
// l_MaxReplyBytes above 0 bounds the reply instead of the shared bound.
bool PostForm(const TStringList& l_Lines, const String& l_Url, std::string& l_Reply,
              int64_t l_TimeLimitMs = 0, int64_t l_MaxReplyBytes = 0, std::string* l_Failure = nullptr) {
  if (l_Failure != nullptr) l_Failure->clear();
  if (l_Url.empty()) return false;
  CurlHandle h = NewHandle(StringToUtf8(l_Url), false);
  if (!h) return false;
  // The caller's limit can only shorten the shared total time-out, never lengthen it.
  if (l_TimeLimitMs > 0 && l_TimeLimitMs < GetHttpClientOptions().TotalTimeoutMs)
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(l_TimeLimitMs));
  std::string body;
  for (const String& line : l_Lines) {
    // Each line splits at its first '=', and both halves are encoded with '&' and '=' escaped. So
    // a=b=c is sent as a=b%3Dc, and a line without '=' is sent as name=.
    const size_t eq = line.find(u'=');
    const String name = eq == String::npos ? line : line.substr(0, eq);
    const String value = eq == String::npos ? String() : line.substr(eq + 1);
    if (!body.empty()) body += '&';
    body += StringToUtf8(EncodeUrlParam(name, false));
    body += '=';
    body += StringToUtf8(EncodeUrlParam(value, false));
  }
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // libcurl does not copy POSTFIELDS, so body must live until curl_easy_perform returns, which it
  // does here.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // A bound of 0 or below from the caller means the shared MaxReplyBytes.
  BoundedReply reply{&l_Reply, l_MaxReplyBytes > 0 ? l_MaxReplyBytes : GetHttpClientOptions().MaxReplyBytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendToString);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  WaitCursor wait;
  const CURLcode rc = curl_easy_perform(c);
  if (l_Failure != nullptr) {
    long status = 0;
    // The status is read only when a reply arrived. A 404 gives HTTP 404; a connection error
    // leaves the status at 0, and libcurl's message is used instead.
    if (rc == CURLE_OK || rc == CURLE_HTTP_RETURNED_ERROR) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && status != 200) {
      *l_Failure = "HTTP " + std::to_string(status);
    } else if (rc != CURLE_OK) {
      *l_Failure = curl_easy_strerror(rc);
    }
  }
  return rc == CURLE_OK;
}

// Where a download's chunks go: a string or a file, with the caller's progress handler.
struct DownloadSink {
  // The callers set either Bytes or File. Received is both the byte count and the file offset of
  // the next chunk.
  std::string* Bytes = nullptr;
  platform::File* File = nullptr;
  uint64_t Received = 0;
  // Failed marks a failed file write and Aborted a stop asked for by the handler; RunDownload
  // tells the two apart by these flags.
  bool Failed = false;
  bool Aborted = false;
  CURL* Handle = nullptr;
  const THttpDownloadProgress* Progress = nullptr;
};

size_t DownloadChunk(char* l_Data, size_t l_Size, size_t l_Count, void* l_Sink) {
  auto* sink = static_cast<DownloadSink*>(l_Sink);
  const size_t n = l_Size * l_Count;
  if (sink->Bytes) {
    sink->Bytes->append(l_Data, n);
  } else if (!sink->File->WriteAt(sink->Received, l_Data, n)) {
    sink->Failed = true;
    return 0;
  }
  sink->Received += n;
  if (sink->Progress && *sink->Progress) {
    curl_off_t length = -1;
    curl_easy_getinfo(sink->Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // An unknown length (-1) is passed to the handler as 0.
    if (length < 0) length = 0;
    // The handler is skipped for the chunk that completes a known length. For 3000 bytes in chunks
    // of 1000 it sees 1000 and 2000 only; with an unknown length it sees every chunk.
    if (length == 0 || static_cast<uint64_t>(length) != sink->Received) {
      bool abort = false;
      (*sink->Progress)(length, static_cast<int64_t>(sink->Received), abort);
      if (abort) {
        sink->Aborted = true;
        // Answering 0 makes libcurl fail with CURLE_WRITE_ERROR, which RunDownload turns back into
        // success.
        return 0;
      }
    }
  }
  return n;
}

// Runs a download into the sink. True when it completed or was aborted by the handler.
bool RunDownload(const String& l_Url, DownloadSink& l_Sink) {
  if (l_Url.empty()) return false;
  CurlHandle h = NewHandle(StringToUtf8(l_Url), true);
  if (!h) return false;
  l_Sink.Handle = h.get();
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, DownloadChunk);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &l_Sink);
  WaitCursor wait;
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc == CURLE_OK) return true;
  // A stop asked for by the handler counts as success; a failed file write does not.
  return rc == CURLE_WRITE_ERROR && l_Sink.Aborted && !l_Sink.Failed;
}

struct UploadSource {
  platform::File* File = nullptr;
  uint64_t Sent = 0;
  const THttpWorkProgress* Progress = nullptr;
};

size_t UploadChunk(char* l_Buffer, size_t l_Size, size_t l_Count, void* l_Source) {
  auto* source = static_cast<UploadSource*>(l_Source);
  size_t got = 0;
  // Reading at Sent keeps the upload in file order. A read failure aborts the transfer, and 0
  // bytes at the end tells libcurl the body is complete.
  if (!source->File->ReadAt(source->Sent, l_Buffer, l_Size * l_Count, &got)) return CURL_READFUNC_ABORT;
  source->Sent += got;
  if (source->Progress && *source->Progress)
    (*source->Progress)(THttpWorkWrite, static_cast<int64_t>(source->Sent));
  return got;
}

}  // namespace

// Release here pairs with the acquire in TransfersEnding, which the progress callbacks call on the
// transfer threads.
void SetTransfersEnding(bool l_Ending) { g_TransfersEnding.store(l_Ending, std::memory_order_release); }

bool TransfersEnding() { return g_TransfersEnding.load(std::memory_order_acquire); }

void EndWithProgram(void* l_CurlHandle) {
  CURL* c = static_cast<CURL*>(l_CurlHandle);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, EndIfProgramEnds);
  // Without NOPROGRESS set to 0, libcurl never calls the progress callback.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

THttpClientOptions GetHttpClientOptions() {
  std::lock_guard<std::mutex> lock(g_OptionsMutex);
  return g_Options;
}

void SetHttpClientOptions(const THttpClientOptions& l_Options) {
  std::lock_guard<std::mutex> lock(g_OptionsMutex);
  g_Options = l_Options;
}

size_t PlainUrlRun(std::string_view l_Text, bool l_Plus) {
  // Length of the leading run with no escape: up to the first '%', or the first '+' when l_Plus is
  // set. For example, ab%20c gives 2.
  const void* percent = std::memchr(l_Text.data(), '%', l_Text.size());
  size_t end =
      percent ? static_cast<size_t>(static_cast<const char*>(percent) - l_Text.data()) : l_Text.size();
  if (l_Plus) {
    const void* plus = std::memchr(l_Text.data(), '+', end);
    if (plus) end = static_cast<size_t>(static_cast<const char*>(plus) - l_Text.data());
  }
  return end;
}

std::string DecodeUrlBytes(std::string_view l_Text, bool l_Plus) {
  // What comes before the first escape is copied as one piece.
  const size_t plain = PlainUrlRun(l_Text, l_Plus);
  if (plain == l_Text.size()) return std::string(l_Text);
  // Never longer than the text: written in place, then cut.
  std::string out(l_Text.size(), '\0');
  std::memcpy(out.data(), l_Text.data(), plain);
  char* to = out.data() + plain;
  // Each pass ends on the last character it used, and the loop's ++i moves past it.
  for (size_t i = plain; i < l_Text.size(); ++i) {
    // So is each run between two escapes.
    const size_t run = PlainUrlRun(l_Text.substr(i), l_Plus);
    std::memcpy(to, l_Text.data() + i, run);
    to += run;
    i += run;
    if (i == l_Text.size()) break;
    const char c = l_Text[i];
    int hi, lo;
    // An escape needs two hex digits after the '%'. So a%41b decodes to aAb, while %zz, or a '%'
    // among the last two characters, is copied literally.
    if (c == '%' && i + 2 < l_Text.size() &&
        (hi = HexDigit(static_cast<unsigned char>(l_Text[i + 1]))) >= 0 &&
        (lo = HexDigit(static_cast<unsigned char>(l_Text[i + 2]))) >= 0) {
      *to++ = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && l_Plus) {
      *to++ = ' ';
    } else {
      *to++ = c;
    }
  }
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

String DecodeUrlParam(const String& l_Text) {
  // Without a '%', the text is returned as it is; '+' is never turned into a space here. The
  // decoded bytes are read as UTF-8, so %C3%A9 gives one character.
  if (l_Text.find(u'%') == String::npos) return l_Text;
  return Utf8ToString(DecodeUrlBytes(StringToUtf8(l_Text), false));
}

String EncodeUrlParam(const String& l_Text, bool l_KeepAmpersand) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~/:,;!$'()@?";
  const std::string bytes = StringToUtf8(l_Text);
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Letters, digits and the kept marks pass unchanged, and '&' and '=' pass only with
    // l_KeepAmpersand. Every other byte, including space and '+', becomes %XX with upper-case hex,
    // so a space gives %20.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       kKept.find(static_cast<char>(c)) != std::string_view::npos ||
                       ((c == '&' || c == '=') && l_KeepAmpersand);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return Utf8ToString(out);
}

String TransmitDirectEx(const String& l_Params, const String& l_Url, const String& l_Separator,
                        int64_t l_TimeLimitMs, int64_t l_MaxReplyBytes, std::string* l_Failure) {
  TStringList lines;
  // Splitting compares upper-cased copies so that the separator's letter case is ignored, and the
  // pieces are cut from the original text. An empty separator sends the whole text as one line.
  if (l_Separator.empty()) {
    lines.push_back(l_Params);
  } else {
    const String upper = UpperCase(l_Params);
    const String sep = UpperCase(l_Separator);
    size_t start = 0;
    while (true) {
      const size_t at = upper.find(sep, start);
      // Empty pieces are kept, so a=1&&b=2 gives three lines, and the middle one is sent as a bare
      // =.
      lines.push_back(l_Params.substr(start, at == String::npos ? String::npos : at - start));
      if (at == String::npos) break;
      start = at + sep.size();
    }
  }
  std::string reply;
  // Failure answers the empty text, and l_Failure, when given, holds the reason.
  if (!PostForm(lines, l_Url, reply, l_TimeLimitMs, l_MaxReplyBytes, l_Failure)) return String();
  return Utf8ToString(reply);
}

String TransmitDirect(const String& l_Params, const String& l_Url) {
  return TransmitDirectEx(l_Params, l_Url, u"&");
}

int html_TransmitDirectXml(const String& l_Request, const String& l_Url, std::unique_ptr<TXML>& l_Reply) {
  // Answers -2 for no URL or a failed transfer, -1 for a reply that is no XML document, and 0 on
  // success; l_Reply is replaced only on 0.
  if (l_Url.empty()) return -2;
  std::string reply;
  if (!PostForm(SplitLines(l_Request), l_Url, reply)) return -2;
  std::unique_ptr<TXML> doc = TXML::Create(Utf8ToString(reply), 0);
  if (!doc || !doc->RootNode) return -1;
  l_Reply = std::move(doc);
  return 0;
}

bool TransmitDirectFileUpload(const String& l_XmlCommand, const String& l_Url, const String& l_FileName,
                              const THttpWorkProgress& l_Progress, std::unique_ptr<TXML>& l_Reply,
                              std::string* l_Failure) {
  auto fail = [l_Failure](const char* l_What) {
    if (l_Failure != nullptr) *l_Failure = l_What;
    return false;
  };
  const String lower = LowerCase(l_Url);
  // The address must contain .php or nebix.function, with letter case ignored. Any other URL is
  // refused before the file is opened.
  if (lower.find(u".php") == String::npos && lower.find(u"nebix.function") == String::npos)
    return fail("no script address");
  String url = l_Url;
  // The command travels as the $xml query parameter, encoded so that its '&' and '=' cannot split
  // it.
  if (!l_XmlCommand.empty()) url += u"?$xml=" + EncodeUrlParam(l_XmlCommand, false);
  platform::Env* env = platform::Env::Default();
  platform::OpenOptions read_only;
  read_only.write = false;
  std::unique_ptr<platform::File> file = env->OpenFile(StringToUtf8(l_FileName), read_only);
  uint64_t size = 0;
  // The size is needed up front, because libcurl is told the body length rather than reading until
  // an end mark.
  if (!file || !file->GetSize(&size)) return fail("file not readable");
  CurlHandle h = NewHandle(StringToUtf8(url), true);
  if (!h) return fail("no transfer");
  UploadSource source{file.get(), 0, &l_Progress};
  std::string reply;
  BoundedReply bounded{&reply, GetHttpClientOptions().MaxReplyBytes};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  // An empty Expect: removes the header libcurl would add for large posts, so the body is sent
  // without waiting for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, UploadChunk);
  curl_easy_setopt(c, CURLOPT_READDATA, &source);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendToString);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &bounded);
  CURLcode rc;
  {
    // The scope ends the wait cursor before the reply is parsed.
    WaitCursor wait;
    rc = curl_easy_perform(c);
  }
  // The header list must outlive curl_easy_perform, so it is freed only afterwards.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  std::unique_ptr<TXML> doc = TXML::Create(Utf8ToString(reply), 0);
  if (!doc || !doc->RootNode) return fail("the reply is no XML document");
  l_Reply = std::move(doc);
  return true;
}

bool hclSaveBytesToFile(std::string_view l_Bytes, const String& l_FileName, bool l_CreateFolders) {
  if (l_FileName.empty()) return false;
  if (l_CreateFolders) {
    const String folder = GetParentFolder(l_FileName);
    // The result of ForceFolders is not checked; a missing folder shows up as a failed open below.
    if (!folder.empty() && !FolderExists(folder)) ForceFolders(folder);
  }
  platform::OpenOptions create;
  create.create = platform::FileCreate::kCreateOrTruncate;
  // The file is created or emptied with no sharing, and an empty byte range leaves an empty file.
  create.share = platform::FileShare::kNone;
  {
    std::unique_ptr<platform::File> file =
        platform::Env::Default()->OpenFile(StringToUtf8(l_FileName), create);
    if (!file) return false;
    if (!l_Bytes.empty() && !file->WriteAt(0, l_Bytes.data(), l_Bytes.size())) return false;
  }
  // The scope closed the file before this check.
  return IsExistingFile(l_FileName);
}

std::string hclDownloadFileFromUrlAsBytes(const String& l_Url, const THttpDownloadProgress& l_Progress) {
  std::string bytes;
  DownloadSink sink;
  sink.Bytes = &bytes;
  sink.Progress = &l_Progress;
  // Failure gives the empty string. After a stop by the handler, the bytes received so far are
  // returned.
  if (!RunDownload(l_Url, sink)) return std::string();
  return bytes;
}

bool hclDownloadFileFromUrl(const String& l_Url, const String& l_FileName,
                            const THttpDownloadProgress& l_Progress, bool l_CreateFolders) {
  if (l_FileName.empty() || l_Url.empty()) return false;
  if (l_CreateFolders) {
    const String folder = GetParentFolder(l_FileName);
    if (!folder.empty() && !FolderExists(folder)) ForceFolders(folder);
  }
  platform::Env* env = platform::Env::Default();
  const std::string target = StringToUtf8(l_FileName);
  // The download goes to a part file next to the target with a random suffix, so a failed transfer
  // leaves the target untouched.
  const std::string temp = target + ".part-" + platform::RandomHex(env, 8);
  platform::OpenOptions create;
  // kCreateNew refuses an existing file, so this call never writes into a part file that is
  // already there.
  create.create = platform::FileCreate::kCreateNew;
  create.share = platform::FileShare::kNone;
  bool ok;
  {
    std::unique_ptr<platform::File> file = env->OpenFile(temp, create);
    if (!file) return false;
    DownloadSink sink;
    sink.File = file.get();
    sink.Progress = &l_Progress;
    ok = RunDownload(l_Url, sink);
  }
  // The file was closed at the end of the scope before the rename. A failed transfer or a failed
  // rename removes the part file.
  if (ok) ok = env->RenameFile(temp, target, true);
  if (!ok) env->RemoveFile(temp);
  return ok;
}

std::string UrlForLog(const String& l_Url) {
  std::string url = StringToUtf8(l_Url);
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = url.find('@', from);
  if (at != std::string::npos && at < url.find('/', from)) url.erase(from, at + 1 - from);
  return url;
}

}  // namespace nebix

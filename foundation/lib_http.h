// HTTP client transfers and URL parameter coding: form posts that answer text or an XML
// document, a file upload with an XML command in the URL, downloads to memory or to a file.
// Every routine makes its own libcurl handle, does one transfer and folds any failure into its
// result; nothing raises. TLS peer and host verification stay on; every transfer has a connect
// and a total time-out. Depends on lib_base, lib_string, lib_xml and libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/lib_base.h"

namespace nebix {

class TXML;

inline constexpr int64_t kDefaultMaxReplyBytes = 64 * 1024 * 1024;

// Client settings shared by every transfer of the process. Read at the start of each transfer.
struct THttpClientOptions {
  long ConnectTimeoutMs = 15000;
  // Whole transfer for form posts and XML requests.
  long TotalTimeoutMs = 120000;
  // Whole transfer for uploads and downloads, which may carry large files.
  long FileTimeoutMs = 3600000;
  // A CA bundle to verify peers with instead of the system's; empty = the system's.
  std::string CaFile;
  // The most a peer's reply that is held whole (an XML document, one record of a stream) may take.
  int64_t MaxReplyBytes = kDefaultMaxReplyBytes;
};
THttpClientOptions GetHttpClientOptions();
void SetHttpClientOptions(const THttpClientOptions& l_Options);

// While set, every transfer in flight ends at once as failed, and one that starts fails: the
// program is ending. Any thread.
void SetTransfersEnding(bool l_Ending);
bool TransfersEnding();
// Makes a libcurl easy handle (a CURL*) end its transfer once TransfersEnding() is true.
void EndWithProgram(void* l_CurlHandle);

// Download progress: called after every chunk received except the one that completes an announced
// length, with the announced length (0 when none), the bytes so far and an abort flag; setting the
// flag ends the download with what has arrived.
using THttpDownloadProgress = std::function<void(int64_t l_ContentLength, int64_t l_Received, bool& l_Abort)>;
// Upload progress: the work mode (always THttpWorkWrite while posting) and the bytes sent so far.
constexpr int THttpWorkRead = 0;
constexpr int THttpWorkWrite = 1;
using THttpWorkProgress = std::function<void(int l_WorkMode, int64_t l_Count)>;

// Decodes "%XY" escapes of a byte text (and, with l_Plus, "+" as a blank); a "%" not followed by
// two hex digits stays as it is. The one decoder of the system: the page server uses it too.
std::string DecodeUrlBytes(std::string_view l_Text, bool l_Plus);
// How many bytes from the start of l_Text DecodeUrlBytes leaves as they are: those before the first
// "%" (and, with l_Plus, "+"). l_Text.size() when it changes nothing.
size_t PlainUrlRun(std::string_view l_Text, bool l_Plus);
// A URL parameter decoded: the text's UTF-8 bytes with their "%XY" escapes decoded, read as UTF-8.
// "+" stays "+".
String DecodeUrlParam(const String& l_Text);
// A text encoded for a URL parameter: every byte of its UTF-8 form outside letters, digits,
// "-._~/:,;!$'()@?" becomes "%XY" ("+", "#", "%", blanks and controls included); "&" and "="
// stay only with l_KeepAmpersand (a whole "name=value&..." text), so a value is always one value.
String EncodeUrlParam(const String& l_Text, bool l_KeepAmpersand);

// Posts the parameters (cut at l_Separator, found without regard to case; each piece "name=value")
// as a form and answers the reply body; the empty text on any failure. l_TimeLimitMs above 0
// bounds the whole transfer when it is shorter than the shared time-out; l_MaxReplyBytes above 0
// bounds the reply instead of the shared MaxReplyBytes. l_Failure (when given) gets what went wrong
// with the transfer: libcurl's words, or "HTTP <status>" for a reply other than 200; else "".
String TransmitDirectEx(const String& l_Params, const String& l_Url, const String& l_Separator,
                        int64_t l_TimeLimitMs = 0, int64_t l_MaxReplyBytes = 0,
                        std::string* l_Failure = nullptr);
String TransmitDirect(const String& l_Params, const String& l_Url);

// The URL as the operator log names it: without the user and password it may carry.
std::string UrlForLog(const String& l_Url);

// Posts the request's lines as a form and parses the reply. 0 with a new document in l_Reply; -1
// when a reply arrived but did not parse; -2 when the URL is empty or the transfer failed. Only
// with 0 is l_Reply set.
int html_TransmitDirectXml(const String& l_Request, const String& l_Url, std::unique_ptr<TXML>& l_Reply);

// Posts the file's bytes (streamed, never held whole) to l_Url with "?$xml=" and the encoded
// command appended when the command is not empty. The URL must hold ".php" or "nebix.function"
// (any case), else false at once. True with a new document in l_Reply when the reply parsed; on
// false l_Failure (when given) says what went wrong.
bool TransmitDirectFileUpload(const String& l_XmlCommand, const String& l_Url, const String& l_FileName,
                              const THttpWorkProgress& l_Progress, std::unique_ptr<TXML>& l_Reply,
                              std::string* l_Failure = nullptr);

// Writes the bytes to a new file (replacing one of that name), creating missing folders first when
// asked; answers whether the file exists afterwards, false when writing fails.
bool hclSaveBytesToFile(std::string_view l_Bytes, const String& l_FileName, bool l_CreateFolders);
// Downloads the URL's body; empty when the download fails. An abort by the progress handler answers
// what arrived until then.
std::string hclDownloadFileFromUrlAsBytes(const String& l_Url, const THttpDownloadProgress& l_Progress);
// Downloads the URL into the file (streamed through a temporary file beside it, then renamed, so a
// failed download leaves any older file of that name alone). An abort by the progress handler saves
// what arrived and answers true; a failed transfer answers false.
bool hclDownloadFileFromUrl(const String& l_Url, const String& l_FileName,
                            const THttpDownloadProgress& l_Progress, bool l_CreateFolders);

}  // namespace nebix

// Reading an HTTP/1.1 request's line and headers as the listener frames them, strictly, so that no
// proxy in front reads another request out of the same bytes: lines end only at CRLF, no white
// space before a header's colon, one Host, one framing of the body (Content-Length or chunked,
// never both, never two lengths that differ). Pure functions on text. Depends on cpp-httplib's
// Request record and http_reply_writer.h (the ASCII comparison).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
}  // namespace httplib

namespace nebix {

// The header that names a spooled request body's file. Set only by the listener: a client's header
// of this name is dropped.
inline constexpr char kSpooledBodyHeader[] = "X-Velmora-Spooled-Body";

// Whether l_Text starts with l_Prefix, but for the case of ASCII letters.
bool StartsWithNoCase(std::string_view l_Text, std::string_view l_Prefix);
// Whether the comma-separated list (a header's value) has l_Token, but for case.
bool ContainsTokenNoCase(std::string_view l_List, std::string_view l_Token);
// l_Text without the spaces and tabs around it.
std::string_view TrimOws(std::string_view s);
// The path of a target, percent-decoded, without its query.
std::string DecodedPath(const std::string& l_Target);
// Where l_Text has a CR or LF that is not part of a CRLF; npos when nowhere. A CR that ends l_Text
// may yet be followed by its LF.
size_t BareLineBreak(std::string_view l_Text);
// The request line "METHOD SP TARGET SP VERSION" into l_Request; 0, or the status of the refusal.
int ParseRequestLine(std::string_view l_Line, httplib::Request& l_Request);

// What the listener reads itself of a request's headers, noted while they are parsed: views into
// the head's text, of a header's first value.
struct THeaderFacts {
  int Hosts = 0;
  int Lengths = 0;  // Content-Length headers
  int64_t Length = 0;
  bool BadLength = false;  // malformed, or two that differ
  bool Chunked = false;
  int TransferEncodings = 0;  // Transfer-Encoding headers
  bool HasConnection = false, HasContentType = false, HasExpect = false;
  bool HasSpooledBody = false;  // a client's kSpooledBodyHeader
  std::string_view TransferEncoding, Connection, ContentType, Expect;
};

// The header lines (each ended by CRLF but the last) into l_Request and l_Facts; 0, or 400.
int ParseHeaderLines(std::string_view l_Lines, httplib::Request& l_Request, THeaderFacts& l_Facts);
// The body's framing of a request whose headers are read; 0, or the status of the refusal.
int ParseFraming(THeaderFacts& l_Facts);
// Whether a request of l_Method with the Content-Type l_Type has a form-encoded body.
bool IsFormType(std::string_view l_Method, std::string_view l_Type);
// The value of the l_Index-th header named l_Name (but for case) of l_Request, in the order they
// came; nullptr when it has fewer. A scan of the few headers a request has, not a search of the map
// with its comparison by locale.
const std::string* HeaderValue(const httplib::Request& l_Request, std::string_view l_Name,
                               size_t l_Index = 0);

}  // namespace nebix

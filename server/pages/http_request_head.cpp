// Reading a request's line and headers (see http_request_head.h).
#include "server/pages/http_request_head.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>

#include "foundation/lib_http.h"
#include "server/pages/http_reply_writer.h"

namespace nebix {

namespace {

// A header's value unless one of its name came before.
void TakeFirst(std::string_view& l_Into, bool& l_Seen, std::string_view l_Value) {
  if (!l_Seen) l_Into = l_Value;
  l_Seen = true;
}

void NoteHeader(std::string_view l_Name, std::string_view l_Value, THeaderFacts& l_Facts) {
  switch (l_Name.size()) {
    case 4:
      if (EqualsNoCase(l_Name, "Host")) ++l_Facts.Hosts;
      break;
    case 6:
      if (EqualsNoCase(l_Name, "Expect")) TakeFirst(l_Facts.Expect, l_Facts.HasExpect, l_Value);
      break;
    case 10:
      if (EqualsNoCase(l_Name, "Connection")) TakeFirst(l_Facts.Connection, l_Facts.HasConnection, l_Value);
      break;
    case 12:
      if (EqualsNoCase(l_Name, "Content-Type"))
        TakeFirst(l_Facts.ContentType, l_Facts.HasContentType, l_Value);
      break;
    case 14:
      if (EqualsNoCase(l_Name, "Content-Length")) {
        int64_t value = -1;
        const auto [ptr, ec] = std::from_chars(l_Value.data(), l_Value.data() + l_Value.size(), value);
        if (l_Value.empty() || ec != std::errc() || ptr != l_Value.data() + l_Value.size() || value < 0 ||
            (l_Facts.Lengths > 0 && value != l_Facts.Length))
          l_Facts.BadLength = true;
        l_Facts.Length = value;
        ++l_Facts.Lengths;
      }
      break;
    case 17:
      if (EqualsNoCase(l_Name, "Transfer-Encoding")) {
        l_Facts.TransferEncoding = l_Value;
        ++l_Facts.TransferEncodings;
      }
      break;
    default:
      if (EqualsNoCase(l_Name, kSpooledBodyHeader)) l_Facts.HasSpooledBody = true;
  }
}

}  // namespace

bool StartsWithNoCase(std::string_view l_Text, std::string_view l_Prefix) {
  return l_Text.size() >= l_Prefix.size() && EqualsNoCase(l_Text.substr(0, l_Prefix.size()), l_Prefix);
}

bool ContainsTokenNoCase(std::string_view l_List, std::string_view l_Token) {
  size_t start = 0;
  while (start <= l_List.size()) {
    size_t comma = l_List.find(',', start);
    if (comma == std::string_view::npos) comma = l_List.size();
    std::string_view item = l_List.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsNoCase(item, l_Token)) return true;
    start = comma + 1;
  }
  return false;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The path of a target, percent-decoded, without its query.
std::string DecodedPath(const std::string& l_Target) {
  return DecodeUrlBytes(std::string_view(l_Target).substr(0, l_Target.find('?')), false);
}

// Where l_Text has a CR or LF that is not part of a CRLF; npos when nowhere. A line ends only at
// CRLF: a proxy in front that ended lines at a bare LF would read other headers than we do. A CR
// that ends l_Text may yet be followed by its LF.
size_t BareLineBreak(std::string_view l_Text) {
  // From line end to line end: each CR found must be the start of a CRLF, and no LF may come first.
  for (size_t i = 0;;) {
    const size_t cr = l_Text.find('\r', i);
    const size_t lf = l_Text.find('\n', i);
    if (lf < cr) return lf;
    if (cr == std::string_view::npos || cr + 1 == l_Text.size()) return std::string_view::npos;
    if (l_Text[cr + 1] != '\n') return cr;
    i = cr + 2;
  }
}

// The request line "METHOD SP TARGET SP VERSION" into l_Request; 0, or the status of the refusal.
int ParseRequestLine(std::string_view l_Line, httplib::Request& l_Request) {
  const size_t sp1 = l_Line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : l_Line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1)
    return 400;
  l_Request.method = std::string(l_Line.substr(0, sp1));
  l_Request.target = std::string(l_Line.substr(sp1 + 1, sp2 - sp1 - 1));
  l_Request.version = std::string(l_Line.substr(sp2 + 1));
  if (l_Request.version != "HTTP/1.1" && l_Request.version != "HTTP/1.0") return 505;
  if (l_Request.method != "GET" && l_Request.method != "POST" && l_Request.method != "HEAD") return 405;
  return 0;
}

// The header lines (each ended by CRLF but the last) into l_Request and l_Facts; 0, or 400. White
// space before the colon, or a NUL in a name or value, is refused: another reader of the request (a
// proxy in front) might frame it differently.
int ParseHeaderLines(std::string_view l_Lines, httplib::Request& l_Request, THeaderFacts& l_Facts) {
  size_t pos = 0;
  while (pos < l_Lines.size()) {
    size_t next = l_Lines.find("\r\n", pos);
    if (next == std::string_view::npos) next = l_Lines.size();
    const std::string_view field = l_Lines.substr(pos, next - pos);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        std::any_of(field.begin(), field.begin() + colon, [](char c) { return c == ' ' || c == '\t'; }) ||
        field.find('\0') != std::string_view::npos)
      return 400;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = TrimOws(field.substr(colon + 1));
    NoteHeader(name, value, l_Facts);
    l_Request.headers.emplace(std::string(name), std::string(value));
    pos = next + 2;
  }
  return 0;
}

// The body's framing of a request whose headers are read: Content-Length or chunked, never both,
// never two different lengths, never two Transfer-Encoding lines (a proxy that joins them into one
// list would frame the body by the last coding). 0, or the status of the refusal.
int ParseFraming(THeaderFacts& l_Facts) {
  if (l_Facts.BadLength || l_Facts.TransferEncodings > 1) return 400;
  if (l_Facts.Lengths == 0) l_Facts.Length = 0;
  if (l_Facts.TransferEncodings == 1) {
    if (l_Facts.Lengths > 0) return 400;
    if (!EqualsNoCase(TrimOws(l_Facts.TransferEncoding), "chunked")) return 501;
    l_Facts.Chunked = true;
  }
  return 0;
}

const std::string* HeaderValue(const httplib::Request& l_Request, std::string_view l_Name, size_t l_Index) {
  for (const auto& [name, value] : l_Request.headers)
    if (EqualsNoCase(name, l_Name) && l_Index-- == 0) return &value;
  return nullptr;
}

bool IsFormType(std::string_view l_Method, std::string_view l_Type) {
  return l_Method == "POST" &&
         EqualsNoCase(TrimOws(l_Type.substr(0, l_Type.find(';'))), "application/x-www-form-urlencoded");
}

}  // namespace nebix

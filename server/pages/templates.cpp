// Templates of the page event: loading a template of the site's "templates" folder with its frames
// and "[ServerName]", and the chapter and placeholder routines that pages are built with. Every
// match of a tag or placeholder ignores case. Depends on server/pages/pager.h and foundation/ (strings,
// text files, paths, computer name).
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "server/pages/pager.h"

namespace nebix {

namespace {

constexpr char16_t kFileNotFound[] = u"File not found: ";
// Frames nest; a frame that names itself (or a longer cycle) ends here.
constexpr int kMaxFrameDepth = 16;

// Position of l_NeedleUpper in l_HayUpper from l_From; both already upper-cased (UpperCase keeps
// lengths, so positions hold for the original text).
size_t FindUpper(const String& l_HayUpper, const String& l_NeedleUpper, size_t l_From) {
  if (l_NeedleUpper.empty() || l_From > l_HayUpper.size()) return String::npos;
  return l_HayUpper.find(l_NeedleUpper, l_From);
}

String OpenTag(const String& l_Chapter) { return u"<" + l_Chapter + u">"; }
String CloseTag(const String& l_Chapter) { return u"</" + l_Chapter + u">"; }

// A content id names one file of the templates folder.
bool IsTemplateName(const String& l_Id) {
  return !l_Id.empty() && l_Id.find_first_of(u"/\\") == String::npos && l_Id.find(u'\0') == String::npos &&
         l_Id != u"." && l_Id != u"..";
}

String TemplatePath(const String& l_SitePath, const String& l_Id) {
  return NormalizePathDelimiters(l_SitePath + u"templates/" + l_Id + u".html");
}

}  // namespace

String THttpPagerEvent::GetContentFile(const String& l_contentid) { return ContentFile(l_contentid, 0); }

bool THttpPagerEvent::HasContentFile(const String& l_contentid) {
  return IsTemplateName(l_contentid) && IsExistingFile(TemplatePath(SitePath(), l_contentid));
}

String THttpPagerEvent::ContentFile(const String& l_contentid, int l_Depth) {
  String content;
  if (HasContentFile(l_contentid)) {
    content = LoadTextFile(TemplatePath(SitePath(), l_contentid));
  } else {
    content = kFileNotFound + HtmlEscape(l_contentid);
  }

  const size_t crlf = content.find(u"\r\n");
  const String first = TrimAtNull(crlf == String::npos ? content : content.substr(0, crlf));
  if (UpperCase(StrLeft(first, 14)) == u"#INCLUDEFRAME:" && l_Depth < kMaxFrameDepth) {
    const String frame = Trim(TextAfter(u":", first));
    const String body = crlf == String::npos ? content : content.substr(crlf + 2);
    content = StrReplaceAll(ContentFile(frame, l_Depth + 1), u"[body]", body, false);
  }
  return StrReplaceAll(content, u"[ServerName]", HtmlEscape(GetLocalComputerName()), false);
}

String THttpPagerEvent::GetChapter(const String& l_chapter, const String& l_html) {
  const String& html = l_html.empty() ? Html : l_html;
  const String upper = UpperCase(html);
  const String open = UpperCase(OpenTag(l_chapter));
  const size_t start = FindUpper(upper, open, 0);
  if (start == String::npos) return String();
  const size_t from = start + open.size();
  const size_t end = FindUpper(upper, UpperCase(CloseTag(l_chapter)), from);
  return html.substr(from, end == String::npos ? String::npos : end - from);
}

void THttpPagerEvent::DeleteChapter(const String& l_chapter) {
  const String open = UpperCase(OpenTag(l_chapter));
  const String close = UpperCase(CloseTag(l_chapter));
  String upper = UpperCase(Html);
  size_t start;
  while ((start = FindUpper(upper, open, 0)) != String::npos) {
    const size_t end = FindUpper(upper, close, start + open.size());
    const size_t stop = end == String::npos ? start + open.size() : end + close.size();
    Html.erase(start, stop - start);
    upper.erase(start, stop - start);
  }
}

void THttpPagerEvent::RemoveChapterTags(const String& l_chapter) {
  Html = StrReplaceAll(Html, OpenTag(l_chapter), String(), false);
  Html = StrReplaceAll(Html, CloseTag(l_chapter), String(), false);
}

void THttpPagerEvent::PrepaereContent() {
  static const String kMarker = u"[ISCONTENT:";
  if (FindUpper(UpperCase(Html), kMarker, 0) == String::npos) return;
  Html = StrReplaceAll(Html, u"[iscontent:" + ContentID(String()) + u"]", u"yes", false);
  // Every other content placeholder up to its "]" is "no".
  const String upper = UpperCase(Html);
  String out;
  size_t pos = 0;
  while (true) {
    const size_t start = FindUpper(upper, kMarker, pos);
    const size_t end = start == String::npos ? String::npos : upper.find(u']', start + kMarker.size());
    if (end == String::npos) break;
    out.append(Html, pos, start - pos);
    out += u"no";
    pos = end + 1;
  }
  out.append(Html, pos, String::npos);
  Html = std::move(out);
}

void THttpPagerEvent::PrepaereLogin() {
  const String upper = UpperCase(Html);
  const bool logged_in = GetText(u"serverlogin", String()) == u"1";
  if (!logged_in && FindUpper(upper, u"<SERVERLOGIN>", 0) != String::npos) DeleteChapter(u"serverlogin");
  if (logged_in && FindUpper(upper, u"<SERVERLOGOUT>", 0) != String::npos) DeleteChapter(u"serverlogout");
  RemoveChapterTags(u"serverlogin");
  RemoveChapterTags(u"serverlogout");
}

}  // namespace nebix

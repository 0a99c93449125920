// The server information hook and the service state (see server/control/admin_pages.h): the state
// page with addresses, port, disk figures and folders; the set-up, password and imprint pages and
// the menu fragments; starting and pausing the service, ending the program, the power actions and
// the change of the stored settings. Also the helpers that the administration hooks share.
// Depends on server/control/admin_pages.h, server/control/control_window.h, foundation/ (strings,
// paths, sizes, local addresses) and platform/ (disk space, operator log).
#include <algorithm>
#include <atomic>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "platform/disk_space.h"
#include "platform/operator_log.h"
#include "platform/write_faults.h"
#include "server/control/admin_pages.h"
#include "server/control/control_window.h"

namespace nebix {

namespace {

// The state file lives in the configuration folder; LoadServerState reads only its first
// character, and StartServerState and StopServerState write "1" or "0".
constexpr char16_t kStateFileName[] = u"serverstate.txt";
constexpr char16_t kVersion[] = u"2019.08.16";
constexpr char16_t kFolderMissing[] = u"Das Verzeichnis konnte auf dem Server nicht gefunden werden!";
constexpr char16_t kCloudOutsideRoot[] =
    u"Das Datenbank-Verzeichnis liegt außerhalb des Stammordners; eine Kopie des Stammordners bedient "
    u"weiter dieses Verzeichnis. Stammordner: ";
constexpr char16_t kDiskFullWarning[] =
    u"Der Datenträger des Datenbank-Verzeichnisses ist voll: Änderungen an den Datenbanken schlagen fehl, "
    u"bis "
    u"wieder Platz ist.";
constexpr char16_t kWritesFailWarning[] =
    u"). Bitte schaffen Sie Platz auf dem Datenträger (oder beheben Sie den Fehler); die Datenbank nimmt "
    u"danach "
    u"von selbst wieder Änderungen an.";
constexpr char16_t kDefaultPasswordWarning[] =
    u"Das Server-Passwort ist noch das Standard-Passwort. Bitte vergeben Sie unter \"Passwort\" ein eigenes.";

// Whether the service is active. It is atomic because the administration functions set and read it
// from request threads, while LoadServerState sets it at the start.
std::atomic<bool> g_service_active{false};

// One row of the state page. kind picks the template chapter it is filled into; link matters only
// for items whose value also passes IsWebAddress.
struct TStateItem {
  enum Kind { kItem, kTitle, kWarning } kind = kItem;
  String caption;
  String value;
  bool link = false;
};

String Chapter(THttpPagerEvent& l_Event, const String& l_Templates, const String& l_Name) {
  return l_Event.GetChapter(l_Name, l_Templates);
}

// Only plain web addresses become links; anything else is shown as text.
bool IsWebAddress(const String& l_Value) {
  const String lower = LowerCase(l_Value);
  return StrLeft(lower, 7) == u"http://" || StrLeft(lower, 8) == u"https://";
}

// Builds the state page. It fills the rows into the "stateitems" chapter, puts that into "_index"
// and keeps one of the serveractive/serverinactive chapters. It also remembers "states" as the
// session's active content. The page ends up in l_Event.Html, which is also returned.
String StateItemsPage(THttpPagerEvent& l_Event) {
  THtmlPager& pager = *l_Event.HttpServer;
  l_Event.SetText(admin::kSessionActiveContent, u"states");
  const String templates = l_Event.GetContentFile(u"_templates");
  String chapter = Chapter(l_Event, templates, u"stateitems");
  const String title_chapter = Chapter(l_Event, templates, u"statetitle");
  const String item_chapter = Chapter(l_Event, templates, u"stateitem");
  const String warning_chapter = Chapter(l_Event, templates, u"stateitemwarning");

  String port = pager.GetValue(u"ServerPort", String());
  // With "ServerPort=0" the system chose the port, so the bound one is shown instead. For example,
  // a setting of 0 with bound port 51234 shows "51234".
  if (StrToIntSafe(port) == 0 && pager.BoundPort() > 0) port = IntToStrSafe(pager.BoundPort());
  const String root = RemovePathDelimiter(pager.RootPath());
  // Both folders are resolved against the root folder, so an empty setting shows the root folder
  // itself.
  const String setup_path = PathFromSettings(root, pager.GetValue(u"Setuppath", String()));
  const String cloud_path = PathFromSettings(root, pager.GetValue(u"Cloudpath", String()));
  const String intranet = pager.GetValue(u"Intranet", String());
  const String internet = pager.GetValue(u"Internet", String());

  // Disk figures of the file system that holds the cloud folder.
  String disk_space = u"???", disk_free = u"???", disk_used = u"???";
  platform::TDiskSpace space;
  if (!cloud_path.empty() && platform::GetDiskSpace(StringToUtf8(cloud_path), &space) && space.Total > 0) {
    const String where = u" (" + cloud_path + u")";
    // The min keeps the unsigned subtraction from wrapping. Total 100, Free 30, Reserved 10 gives
    // 60 used; Free 90 with Reserved 20 gives min(100, 110) = 100, so 0 used.
    const uint64_t used = space.Total - std::min(space.Total, space.Free + space.Reserved);
    disk_space = FormatByteSize(int64_t(space.Total), u"AUTO") + where;
    disk_free = FormatByteSize(int64_t(space.Free), u"AUTO") + where;
    disk_used = FormatByteSize(int64_t(used), u"AUTO") + where;
  }

  // Warnings about the password, failing writes and a full disk come before the title, so they
  // head the page; the folder warnings follow the folder rows.
  std::vector<TStateItem> items;
  if (DefaultPasswordInForce(pager))
    items.push_back({TStateItem::kWarning, String(), kDefaultPasswordWarning});
  // A disk that fails now is said first: the figures below would not tell it.
  for (const platform::TFailingDatabase& failing : platform::FailingDatabases()) {
    // The cause is left with an open parenthesis that kWritesFailWarning closes, giving "…
    // Datenbank X (cause). Bitte schaffen …".
    items.push_back({TStateItem::kWarning, String(),
                     u"Schreiben fehlgeschlagen: Datenbank " + Utf8ToString(failing.Database) + u" (" +
                         Utf8ToString(failing.Cause) + kWritesFailWarning});
  }
  // The full-disk warning needs Total > 0, that is, a disk query that succeeded.
  if (space.Total > 0 && space.Free == 0) items.push_back({TStateItem::kWarning, String(), kDiskFullWarning});
  items.push_back({TStateItem::kTitle, u"Serverinformationen"});
  items.push_back({TStateItem::kItem, u"Software-Version",
                   String(kVersion) + u" (Build " + ControlBuildText() + u")", true});
  items.push_back({TStateItem::kItem, u"Adresse im lokalen Netzwerk", intranet, true});
  items.push_back({TStateItem::kItem, u"Erreichbar aus dem Internet", internet, true});
  String addresses = GetLocalIPList(u"|");
  bool first = true;
  while (!addresses.empty()) {
    const String address = Trim(CutToken(u"|", addresses));
    // Empty tokens, from "||" or a trailing "|", are skipped; the loop ends once the list is used
    // up.
    if (address.empty()) continue;
    const String host = address.find(u':') != String::npos ? u"[" + address + u"]" : address;
    items.push_back({TStateItem::kItem, first ? u"Weitere IP-Adresse(n)" : String(),
                     u"http://" + host + u":" + port, true});
    first = false;
  }
  items.push_back({TStateItem::kItem, u"Port", port});
  items.push_back({TStateItem::kItem, u"Speicher Gesamt", disk_space});
  items.push_back({TStateItem::kItem, u"Speicher Frei", disk_free});
  items.push_back({TStateItem::kItem, u"Speicher Belegt", disk_used});
  items.push_back({TStateItem::kItem, u"Konfigurationsverzeichnis", setup_path});
  items.push_back({TStateItem::kItem, u"Datenbank-Verzeichnis", cloud_path});
  // Both folders share one message, so a missing folder is only told apart by the row above it.
  if (setup_path.empty() || !FolderExists(setup_path))
    items.push_back({TStateItem::kWarning, String(), kFolderMissing});
  // Whether the cloud folder lies outside the root is only checked for a folder that exists.
  if (cloud_path.empty() || !FolderExists(cloud_path))
    items.push_back({TStateItem::kWarning, String(), kFolderMissing});
  else if (!PathInsideRoot(root, cloud_path))
    items.push_back({TStateItem::kWarning, String(), kCloudOutsideRoot + root});
  items.push_back({TStateItem::kItem, u"Server-Dienst", ServerStateActive() ? u"Aktiv" : u"Pausiert"});

  // Values are filled in here, escaped, rather than through placeholders in the joined list, so a
  // setting can never bring markup or another placeholder into the page.
  String list;
  for (const TStateItem& item : items) {
    switch (item.kind) {
      case TStateItem::kTitle:
        list += admin::Fill(title_chapter, u"caption", HtmlEscape(item.caption));
        break;
      case TStateItem::kWarning:
        list += admin::Fill(warning_chapter, u"Warning", HtmlEscape(item.value));
        break;
      case TStateItem::kItem: {
        const String value = HtmlEscape(item.value);
        const String shown = item.link && IsWebAddress(item.value)
                                 ? u"<a href=\"" + value + u"\" rel=\"noreferrer\">" + value + u"</a>"
                                 : value;
        // An empty caption yields no "…:" at all, which gives the continuation rows of the address
        // list.
        String row = admin::Fill(item_chapter, u"Caption",
                                 item.caption.empty() ? String() : HtmlEscape(item.caption) + u":");
        // "[Value]" last: the caption cannot hold it any more.
        list += admin::Fill(row, u"Value", shown);
        break;
      }
    }
  }
  chapter = admin::Fill(chapter, u"stateitems", list);

  String html = l_Event.GetContentFile(u"_index");
  // The session placeholder is emptied; the state page has only server content.
  html = admin::Fill(html, u"$content_session", String());
  html = admin::Fill(html, u"$content_server", chapter);
  l_Event.Html = html;
  // The kept chapter loses only its tags, not its content; the other one is deleted whole.
  if (ServerStateActive()) {
    l_Event.DeleteChapter(u"serverinactive");
    l_Event.RemoveChapterTags(u"serveractive");
  } else {
    l_Event.DeleteChapter(u"serveractive");
    l_Event.RemoveChapterTags(u"serverinactive");
  }
  return l_Event.Html;
}

// The set-up form shows the four settings escaped, with the folders as absolute paths, even though
// they are stored relative to the root.
String SetupPage(THttpPagerEvent& l_Event) {
  THtmlPager& pager = *l_Event.HttpServer;
  String html = l_Event.GetContentFile(u"_serversetup");
  html = admin::Fill(html, u"INTRANET", HtmlEscape(pager.GetValue(u"Intranet", String())));
  html = admin::Fill(html, u"INTERNET", HtmlEscape(pager.GetValue(u"Internet", String())));
  const String root = RemovePathDelimiter(pager.RootPath());
  html = admin::Fill(html, u"SETUPPATH",
                     HtmlEscape(PathFromSettings(root, pager.GetValue(u"Setuppath", String()))));
  html = admin::Fill(html, u"CLOUDPATH",
                     HtmlEscape(PathFromSettings(root, pager.GetValue(u"Cloudpath", String()))));
  return html;
}

// Removes one trailing '/', so "a//" becomes "a/".
String RemoveTrailingSlash(const String& l_Text) {
  return !l_Text.empty() && l_Text.back() == u'/' ? l_Text.substr(0, l_Text.size() - 1) : l_Text;
}

// Content comes from the "whcontent" parameter, else the session's active content, else "states".
// The menu fragments load "_templates" only for themselves. Unknown content leaves Html as it was.
void LoadContent(TF_Control&, THttpPagerEvent& l_Event) {
  String content = admin::WantedContent(l_Event);
  if (content.empty()) content = u"states";
  const String templates_of_menu = content == u"header_menu_right" || content == u"header_menu_top"
                                       ? l_Event.GetContentFile(u"_templates")
                                       : String();
  if (content == u"header_menu_right") {
    l_Event.Html = l_Event.GetChapter(u"header_menu_right_login", templates_of_menu);
  } else if (content == u"header_menu_top") {
    l_Event.Html = l_Event.GetChapter(u"header_menu_top_login", templates_of_menu);
  } else if (content == u"states") {
    StateItemsPage(l_Event);
  } else if (content == u"serversetup") {
    l_Event.Html = SetupPage(l_Event);
    l_Event.SetText(admin::kSessionActiveContent, u"serversetup");
  } else if (content == u"changepassword") {
    l_Event.Html = l_Event.GetContentFile(u"_password");
    l_Event.SetText(admin::kSessionActiveContent, u"changepassword");
  } else if (content == u"impressum") {
    l_Event.Html = l_Event.GetContentFile(u"_impressum");
    l_Event.SetText(admin::kSessionActiveContent, u"impressum");
  }
}

// After the token check, the state is set and written to the state file at once, and the answer is
// "[SUCCESSFUL]".
void ServiceStart(TF_Control&, THttpPagerEvent& l_Event) {
  if (!admin::ChangeAllowed(l_Event)) return;
  StartServerState(*l_Event.HttpServer);
  admin::Answer(l_Event, u"[SUCCESSFUL]");
}

void ServiceStop(TF_Control&, THttpPagerEvent& l_Event) {
  if (!admin::ChangeAllowed(l_Event)) return;
  StopServerState(*l_Event.HttpServer);
  admin::Answer(l_Event, u"[SUCCESSFUL]");
}

// Only asks for the close; the window carries it out on its next tick. The answer is the plain
// "terminated" chapter, not a result tag.
void ServiceTerminate(TF_Control& l_Window, THttpPagerEvent& l_Event) {
  if (!admin::ChangeAllowed(l_Event)) return;
  platform::OperatorMessage("Der Server wird über die Verwaltungsseite beendet.");
  l_Window.RequestClose();
  l_Event.Html = l_Event.GetChapter(u"terminated", l_Event.GetContentFile(u"_templates"));
  l_Event.HtmlType = u"text/plain";
}

// "[ERROR]" when the value names no power action or no command is configured for it.
void ShutDown(TF_Control& l_Window, THttpPagerEvent& l_Event) {
  if (!admin::ChangeAllowed(l_Event)) return;
  const bool taken = l_Window.RequestShutDown(l_Event.GetParam(u"whshutdown", String(), false));
  admin::Answer(l_Event, taken ? u"[SUCCESSFUL]" : u"[ERROR]");
}

// All four settings are written on every call. A parameter that is missing arrives as "" and
// stores "", which for a folder means the root folder.
void ChangeSetup(TF_Control&, THttpPagerEvent& l_Event) {
  if (!admin::ChangeAllowed(l_Event)) return;
  static const struct {
    const char16_t* param;
    const char16_t* setting;
  } kSettings[] = {{u"whintranet", u"Intranet"},
                   {u"whinternet", u"Internet"},
                   {u"whsetuppath", u"Setuppath"},
                   {u"whcloudpath", u"Cloudpath"}};
  THtmlPager& pager = *l_Event.HttpServer;
  // Folders inside the root folder are stored relative to it, as the start stores them.
  const String root = RemovePathDelimiter(pager.RootPath());
  bool written = true;
  for (const auto& s : kSettings) {
    String value = RemoveTrailingSlash(l_Event.GetParam(s.param, String(), false));
    // Only the settings whose names end in "path" (Setuppath, Cloudpath) are made relative. An
    // empty value stays "" so that it keeps meaning the root.
    if (String(s.setting).ends_with(u"path") && !value.empty()) value = PathForSettings(root, value);
    // SetValue comes before "&& written", so every setting is still attempted after an earlier one
    // failed; any failure turns the answer into "[ERROR]".
    written = pager.SetValue(s.setting, value) && written;
  }
  admin::Answer(l_Event, written ? u"[SUCCESSFUL]" : u"[ERROR]");
}

using TServerInfoAction = void(TF_Control&, THttpPagerEvent&);
// The function ids of this hook; FunctionOf finds the action by id, and any other id yields
// nullptr.
constexpr admin::TFunction<TServerInfoAction> kFunctions[] = {
    {u"loadcontent", LoadContent},           {u"servicestart", ServiceStart}, {u"servicestop", ServiceStop},
    {u"serviceterminate", ServiceTerminate}, {u"shutdown", ShutDown},         {u"changesetup", ChangeSetup}};

// Always returns 0. The hook acts only on "function" requests. Without a login it answers
// "[ERRORLOGIN]" for loadcontent alone and otherwise leaves the event as it was.
int HttpHookServerInfo(TF_Control& l_Window, THttpPagerEvent& l_Event) {
  String id;
  if (!admin::IsFunction(l_Event, id)) return 0;
  TServerInfoAction* const action = admin::FunctionOf(kFunctions, id);
  // Another function with nothing to fill in (a cloud command among them) needs no session.
  if (action == nullptr && l_Event.Html.empty()) return 0;
  if (!admin::LoggedIn(l_Event)) {
    if (action == LoadContent) l_Event.Html = u"[ERRORLOGIN]";
    return 0;
  }
  if (action != nullptr) action(l_Window, l_Event);
  l_Event.PrepaereContent();
  return 0;
}

}  // namespace

// ---- service state ----

void LoadServerState(THtmlPager& l_Pager) {
  // Active only when the file's text starts with '1'; empty text, or any other first character,
  // leaves the service paused.
  const String text = LoadTextFile(l_Pager.ConfigPath() + kStateFileName);
  g_service_active = !text.empty() && text[0] == u'1';
}

// Returns true whatever SaveTextFile did, so a failed write is not reported to the caller.
bool StartServerState(THtmlPager& l_Pager) {
  g_service_active = true;
  SaveTextFile(u"1", l_Pager.ConfigPath() + kStateFileName);
  return true;
}

bool StopServerState(THtmlPager& l_Pager) {
  g_service_active = false;
  SaveTextFile(u"0", l_Pager.ConfigPath() + kStateFileName);
  return true;
}

bool ServerStateActive() { return g_service_active; }

// The default password is in force when it still passes the stored password's check.
bool DefaultPasswordInForce(THtmlPager& l_Pager) {
  return l_Pager.CheckServerPassword(THtmlPager::DefaultServerPassword());
}

// The lambda holds the window by reference, so the window must outlive every request that can
// reach this hook.
THttpHookFunction MakeServerInfoHook(TF_Control& l_Window) {
  return [&l_Window](THttpPagerEvent& l_Event) { return HttpHookServerInfo(l_Window, l_Event); };
}

// ---- shared helpers of the administration hooks ----

namespace admin {

// A session counts as logged in only when its login text is exactly "1".
bool LoggedIn(THttpPagerEvent& l_Event) { return l_Event.GetText(kSessionLogin, String()) == u"1"; }

// l_ID is set only for requests of content type "function"; otherwise it is left unchanged.
bool IsFunction(THttpPagerEvent& l_Event, String& l_ID) {
  using namespace std::string_view_literals;
  if (l_Event.ContentType() != u"function"sv) return false;
  l_ID = l_Event.FunctionID();
  return true;
}

// A parameter given in the request takes precedence over the content the session last showed.
String WantedContent(THttpPagerEvent& l_Event) {
  const String wanted = l_Event.GetParam(u"whcontent", String(), true);
  return wanted.empty() ? l_Event.GetText(kSessionActiveContent, String()) : wanted;
}

// Every administration answer is plain text built by XmlTag from "result" and the tag, for example
// "[SUCCESSFUL]".
void Answer(THttpPagerEvent& l_Event, const String& l_Tag) {
  l_Event.Html = XmlTag(u"result", l_Tag);
  l_Event.HtmlType = u"text/plain";
}

// Without a valid token the request is logged with its function id and method, answered "[ERROR]",
// and the caller must return.
bool ChangeAllowed(THttpPagerEvent& l_Event) {
  if (l_Event.CheckCsrfToken()) return true;
  platform::OperatorMessage("Verwaltungsfunktion " + StringToUtf8(l_Event.ContentID(String())) +
                            " ohne gültiges Sitzungs-Token abgewiesen (" +
                            StringToUtf8(l_Event.RequestMethod()) + ").");
  Answer(l_Event, u"[ERROR]");
  return false;
}

String Fill(const String& l_Html, const String& l_Name, const String& l_Value) {
  return Fill(l_Html, {{l_Name, l_Value}});
}

// Replaces each "[NAME]" in a case-insensitive match; when names repeat, the first one in the list
// wins. For "a[value]b" with Value=v, the upper copy "A[VALUE]B" matches at 1, giving "a" + v,
// then copying resumes at 8 for "b". A '[' that matches no name is copied unchanged.
String Fill(const String& l_Html, std::initializer_list<std::pair<String, String>> l_Values) {
  // UpperCase keeps every position, so places found in the upper-cased copy are valid here.
  const String upper = UpperCase(l_Html);
  std::vector<String> keys;
  for (const auto& value : l_Values) keys.push_back(u"[" + UpperCase(value.first) + u"]");
  String out;
  size_t from = 0;
  for (size_t at = upper.find(u'['); at != String::npos; at = upper.find(u'[', at + 1)) {
    auto value = l_Values.begin();
    for (const String& key : keys) {
      if (upper.compare(at, key.size(), key) == 0) break;
      ++value;
    }
    if (value == l_Values.end()) continue;
    out.append(l_Html, from, at - from);
    out += value->second;
    from = at + keys[value - l_Values.begin()].size();
    // Searching resumes right after the replaced placeholder, so a '[' inside an inserted value is
    // never looked at again.
    at = from - 1;
  }
  out.append(l_Html, from, String::npos);
  return out;
}

}  // namespace admin

}  // namespace nebix

// The clouds hook of the administration site (see server/control/admin_pages.h): the databases of
// the cloud folder's "localdb" folder with their state, the connected users per database, and
// creating and deleting databases through the database controller. Cloud names are bare file
// names; anything else is refused. A refused create or delete says why in a "reason" element. Depends on
// server/control/admin_pages.h, server/protocol/cloud_server.h (controllers) and foundation/
// (strings).
#include <algorithm>

#include "foundation/lib_string.h"
#include "platform/write_faults.h"
#include "server/control/admin_pages.h"
#include "server/protocol/cloud_server.h"

namespace nebix {

namespace {

constexpr char16_t kCloudExtension[] = u".nebixdbx";

// l_Html with its "[$content]" (any case) replaced once by l_Content.
String PutContent(const String& l_Html, const String& l_Content) {
  String html = l_Html;
  const size_t at = UpperCase(html).find(u"[$CONTENT]");
  if (at != String::npos) html.replace(at, 10, l_Content);
  return html;
}

void CloudsPage(TNebixServer& l_Cloud, THttpPagerEvent& l_Event) {
  l_Event.Html = l_Event.GetContentFile(u"_clouds");
  const String items_chapter = l_Event.GetChapter(u"clouditems", String());
  const String item_chapter = l_Event.GetChapter(u"clouditem", String());
  const String delete_chapter = l_Event.GetChapter(u"clouddelete", String());
  // The databases whose writes fail now (a full disk), by file name.
  std::vector<String> failing;
  for (const platform::TFailingDatabase& db : platform::FailingDatabases())
    failing.push_back(FoldCase(Utf8ToString(db.Database)));
  String items;
  for (const String& line : SplitLines(l_Cloud.LocalDB->ListDatabases(true))) {
    // name|size|local time|UTC time; the name may itself hold "|", so the fields are cut from the end.
    String rest = line;
    String fields[3];
    bool complete = true;
    for (int i = 2; i >= 0 && complete; --i) {
      const size_t bar = rest.find_last_of(u'|');
      complete = bar != String::npos;
      if (complete) {
        fields[i] = rest.substr(bar + 1);
        rest.resize(bar);
      }
    }
    const String name = TLocalDBController::DatabaseKey(rest);
    const String local_time = fields[1];
    if (!complete || name.empty()) continue;
    // By the file name: a closed record of the same name (kept from a saved list) sits before the
    // open one, so the first record of the name does not tell; nor does a database of the same
    // name with another extension.
    const bool open = l_Cloud.LocalDB->IsOpen(rest);
    // Only the SQLite database that "deletecloud" of the name deletes offers a delete.
    const bool deletable = FoldCase(rest) == FoldCase(name + kCloudExtension);
    String item = admin::Fill(item_chapter, u"CLOUDDELETE", deletable ? delete_chapter : String());
    const bool fails = open && std::find(failing.begin(), failing.end(), FoldCase(rest)) != failing.end();
    item = admin::Fill(item, u"STATE", fails ? u"failed" : open ? u"yes" : u"no");
    item = admin::Fill(item, u"DATEEDIT", HtmlEscape(DateTimeToStrSafe(StrToFloatDot(local_time, 0), 0)));
    // The names last and in one pass, so that neither is searched for placeholders.
    item = admin::Fill(item, {{u"CAPTION", HtmlEscape(name)}, {u"FILENAME", HtmlEscape(rest)}});
    items += item;
  }
  const String content = admin::Fill(items_chapter, u"clouditems", items);
  l_Event.Html = PutContent(l_Event.Html, content);
  l_Event.SetText(admin::kSessionActiveContent, u"clouds");
  l_Event.DeleteChapter(u"templates");
}

// Deletes the SQLite database of the name. A page's row also names its file (l_Shown): a file that
// is not that database is refused, so a post never deletes another database than the row shows.
// Empty, or why nothing (or not everything) was deleted.
String DeleteCloud(TNebixServer& l_Cloud, const String& l_Name, const String& l_Shown) {
  if (!IsDatabaseFileName(l_Name + kCloudExtension)) return u"Das ist kein gültiger Datenbankname.";
  const String file = l_Cloud.LocalDB->ResolveFileName(l_Name + kCloudExtension);
  if (!l_Shown.empty() && FoldCase(l_Shown) != FoldCase(file))
    return u"Hier werden nur SQLite-Datenbanken (.nebixdbx) gelöscht: „" + l_Shown + u"“ ist nicht „" + file +
           u"“.";
  // Every open record of that file, and none of another database of the same stem.
  for (const TDatabaseInfo& db : l_Cloud.LocalDB->Snapshot()) {
    if (db.State == 1 && db.FileName == file) l_Cloud.LocalDB->CloseDB(db.Handle);
  }
  switch (l_Cloud.LocalDB->DeleteDatabase(l_Name)) {
    case TDeleteResult::kDeleted:
      return String();
    case TDeleteResult::kMissing:
      return u"Die Datenbank „" + file + u"“ gibt es nicht (mehr).";
    case TDeleteResult::kBusy:
      return u"Die Datenbank „" + file +
             u"“ wird gerade geöffnet oder bearbeitet. Bitte versuchen Sie es gleich noch einmal.";
    case TDeleteResult::kDeletedUnsynced:
      return u"Die Datenbank „" + file +
             u"“ ist gelöscht, aber ihr Ordner ließ sich nicht sichern: Nach einem Stromausfall kann sie "
             u"wieder da sein.";
    case TDeleteResult::kFailed:
      break;
  }
  return u"Die Datenbank „" + file +
         u"“ oder ihr Ordner ließ sich nicht löschen; es blieb alles, wie es war.";
}

// Creates the SQLite database of the name. Empty, or why it was not created.
String CreateCloud(TNebixServer& l_Cloud, const String& l_Name) {
  if (l_Name.empty()) return u"Bitte geben Sie einen Namen für die Datenbank ein.";
  const String file = l_Name + kCloudExtension;
  if (!IsBareFileName(l_Name) || !IsDatabaseFileName(file))
    return u"„" + l_Name + u"“ ist kein gültiger Name: Er darf weder „/“ noch „\\“ noch „..“ enthalten.";
  const int32_t result = l_Cloud.LocalDB->CreateDB(file);
  if (result == 0) return String();
  if (result != -1039) return u"Die Datenbank „" + file + u"“ ließ sich nicht anlegen.";
  const String existing = l_Cloud.LocalDB->ResolveFileName(file);
  if (existing != file)
    return u"Die Datenbank „" + existing +
           u"“ gibt es schon; Namen, die sich nur in Groß- und Kleinschreibung unterscheiden, gelten als "
           u"derselbe.";
  if (l_Cloud.LocalDB->Exists(file)) return u"Die Datenbank „" + file + u"“ gibt es schon.";
  return u"Der Name „" + file +
         u"“ ist belegt: Eine Datenbank des Ordners legt Begleitdateien unter ihm an, oder eine Datenbank "
         u"dieses Namens wird gerade angelegt.";
}

void UsersPage(TNebixServer& l_Cloud, THttpPagerEvent& l_Event) {
  l_Event.Html = l_Event.GetContentFile(u"_users");
  const String title_chapter = l_Event.GetChapter(u"cloudtitle", String());
  const String items_chapter = l_Event.GetChapter(u"useritems", String());
  const String item_chapter = l_Event.GetChapter(u"useritem", String());
  const String none_chapter = l_Event.GetChapter(u"nousers", String());
  const std::vector<TUserConnection> connections = l_Cloud.Connections->Snapshot();
  String content;
  for (const TDatabaseInfo& db : l_Cloud.LocalDB->Snapshot()) {
    if (db.State != 1) continue;
    String items;
    for (const TUserConnection& c : connections) {
      if (c.State != 1 || c.dbHandle != db.Handle) continue;
      String item = item_chapter;
      item = admin::Fill(item, u"LOGINTIME", HtmlEscape(DateTimeToStrSafe(c.Login, 0)));
      item = admin::Fill(item, u"CCUSER", c.ConcurrentUserCount ? u"1" : u"0");
      // Client-given texts last and at once, so they are never searched for placeholders.
      item = admin::Fill(item, {{u"COMPUTERNAME", HtmlEscape(c.DeviceName)},
                                {u"USERNAME", HtmlEscape(c.UserName)},
                                {u"CLIENTFILEPATH", HtmlEscape(c.ClientFilePath)}});
      items += item;
    }
    if (items.empty()) continue;
    content += admin::Fill(title_chapter, u"CLOUDNAME", HtmlEscape(db.DatabaseName));
    content += admin::Fill(items_chapter, u"useritems", items);
  }
  if (content.empty()) content = none_chapter;
  String html = l_Event.Html;
  html = admin::Fill(html, u"ConnectionCount", IntToStrSafe(l_Cloud.Connections->ConnectionCount()));
  html = admin::Fill(html, u"UserCount", IntToStrSafe(l_Cloud.Connections->UserCount()));
  html = admin::Fill(html, u"ConcurrentUserCount", IntToStrSafe(l_Cloud.Connections->ConcurrentUserCount()));
  l_Event.Html = PutContent(html, content);
  l_Event.SetText(admin::kSessionActiveContent, u"users");
  l_Event.DeleteChapter(u"templates");
}

// Success for an empty reason; else the refusal, followed by the reason.
void AnswerWithReason(THttpPagerEvent& l_Event, const String& l_Reason) {
  admin::Answer(l_Event, l_Reason.empty() ? u"[SUCCESSFUL]" : u"[ERROR]");
  if (!l_Reason.empty()) l_Event.Html += XmlTag(u"reason", HtmlEscape(l_Reason));
}

void LoadContent(TNebixServer& l_Cloud, THttpPagerEvent& l_Event) {
  const String wanted = admin::WantedContent(l_Event);
  if (wanted == u"clouds") {
    CloudsPage(l_Cloud, l_Event);
  } else if (wanted == u"users") {
    UsersPage(l_Cloud, l_Event);
  }
}

void PutCloud(TNebixServer& l_Cloud, THttpPagerEvent& l_Event) {
  if (!admin::ChangeAllowed(l_Event)) return;
  AnswerWithReason(l_Event, CreateCloud(l_Cloud, Trim(l_Event.GetParam(u"whcloudname", String(), false))));
}

void GetCloud(TNebixServer&, THttpPagerEvent& l_Event) { l_Event.HtmlType = u"text/plain"; }

void RemoveCloud(TNebixServer& l_Cloud, THttpPagerEvent& l_Event) {
  if (!admin::ChangeAllowed(l_Event)) return;
  AnswerWithReason(l_Event, DeleteCloud(l_Cloud, Trim(l_Event.GetParam(u"whcloudname", String(), false)),
                                        l_Event.GetParam(u"whfilename", String(), false)));
}

using TCloudsAction = void(TNebixServer&, THttpPagerEvent&);
constexpr admin::TFunction<TCloudsAction> kFunctions[] = {{u"loadcontent", LoadContent},
                                                          {u"createcloud", PutCloud},
                                                          {u"editcloud", PutCloud},
                                                          {u"getcloud", GetCloud},
                                                          {u"deletecloud", RemoveCloud}};

int HttpHookClouds(TNebixServer& l_Cloud, THttpPagerEvent& l_Event) {
  String id;
  if (!admin::IsFunction(l_Event, id)) return 0;
  TCloudsAction* const action = admin::FunctionOf(kFunctions, id);
  // Another function (a cloud command among them) needs no session.
  if (action == nullptr || !admin::LoggedIn(l_Event)) return 0;
  action(l_Cloud, l_Event);
  return 0;
}

}  // namespace

THttpHookFunction MakeCloudsHook(TNebixServer& l_Cloud) {
  return [&l_Cloud](THttpPagerEvent& l_Event) { return HttpHookClouds(l_Cloud, l_Event); };
}

}  // namespace nebix

// The certificates hook of the administration site (see server/control/admin_pages.h): the list
// of certificates, creating, editing, showing, deleting and downloading one. The two passwords of
// a certificate are never sent back to the browser; an edit that leaves them empty keeps them.
// Depends on server/control/admin_pages.h, server/control/certificates.h and foundation/ (strings).
#include "foundation/lib_string.h"
#include "server/control/admin_pages.h"
#include "server/control/certificates.h"

namespace nebix {

namespace {

String CertificatesPage(THttpPagerEvent& l_Event) {
  l_Event.Html = l_Event.GetContentFile(u"_certificates");
  const String items_chapter = l_Event.GetChapter(u"certitems", String());
  const String item_chapter = l_Event.GetChapter(u"certitem", String());
  String items;
  for (const TCertificate& c : *certList()) {
    if (c.ID.empty()) continue;  // a file that could not be read
    String item = item_chapter;
    item = admin::Fill(item, u"VERSION", IntToStrSafe(c.Version));
    item = admin::Fill(item, u"DATECREATE", HtmlEscape(DateTimeToStrSafe(c.DateCreate, 0)));
    item = admin::Fill(item, u"ID", HtmlEscape(c.ID));
    // The caption last: a caption that reads like a placeholder stays as it is.
    item = admin::Fill(item, u"CAPTION", HtmlEscape(c.Caption));
    items += item;
  }
  // The page's own placeholder is taken before the items bring in administrator texts.
  const String content = admin::Fill(items_chapter, u"certitems", items);
  const size_t at = UpperCase(l_Event.Html).find(u"[$CONTENT]");
  if (at != String::npos) l_Event.Html.replace(at, 10, content);
  l_Event.SetText(admin::kSessionActiveContent, u"certificates");
  l_Event.DeleteChapter(u"templates");
  return l_Event.Html;
}

TCertificate FromForm(THttpPagerEvent& l_Event) {
  const auto param = [&](const char16_t* l_Name) { return l_Event.GetParam(l_Name, String(), false); };
  TCertificate c;
  THtmlPager& pager = *l_Event.HttpServer;
  c.Intranet = pager.GetValue(u"Intranet", String());
  c.Internet = pager.GetValue(u"Internet", String());
  c.Caption = param(u"whcaption");
  c.ClientUserNames = param(u"whclientusernames");
  c.ClientDevices = param(u"whclientdevices");
  c.ClientIPs = param(u"whclientips");
  c.ValidFrom = certDateFromText(param(u"whvalidfrom"));
  c.ValidTo = certDateFromText(param(u"whvalidto"));
  c.SetupFrom = certDateFromText(param(u"whsetupfrom"));
  c.SetupTo = certDateFromText(param(u"whsetupto"));
  c.SetupPassword = param(u"whsetuppassword");
  c.ServerPassword = param(u"whserverpassword");
  c.DatabaseIDs = param(u"whdatabaseids");
  c.DatabaseNames = param(u"whdatabasenames");
  return c;
}

void LoadContent(THttpPagerEvent& l_Event) {
  if (admin::WantedContent(l_Event) == u"certificates") CertificatesPage(l_Event);
}

void CreateOne(THttpPagerEvent& l_Event) {
  if (!admin::ChangeAllowed(l_Event)) return;
  const bool written = certWrite(FromForm(l_Event));
  if (written) certLoadAll();
  admin::Answer(l_Event, written ? u"[SUCCESSFUL]" : u"[ERROR]");
}

void EditOne(THttpPagerEvent& l_Event) {
  if (!admin::ChangeAllowed(l_Event)) return;
  TCertificate c = FromForm(l_Event);
  c.ID = l_Event.GetParam(u"whid", String(), false);
  TCertificate old;
  if (certGet(c.ID, old)) {
    if (c.SetupPassword.empty()) c.SetupPassword = old.SetupPassword;
    if (c.ServerPassword.empty()) c.ServerPassword = old.ServerPassword;
  }
  const bool written = certUpdate(c);
  if (written) certLoadAll();
  admin::Answer(l_Event, written ? u"[SUCCESSFUL]" : u"[ERROR]");
}

void GetOne(THttpPagerEvent& l_Event) {
  TCertificate c;
  if (!certGet(l_Event.GetParam(u"whid", String(), false), c)) {
    admin::Answer(l_Event, u"[ERROR]");
    return;
  }
  String reply = XmlTag(u"result", u"[SUCCESSFUL]");
  const auto field = [&](const char16_t* l_Name, const String& l_Value) {
    reply += XmlTag(l_Name, HtmlEscape(l_Value));
  };
  field(u"id", c.ID);
  field(u"filename", c.FileName);
  field(u"caption", c.Caption);
  field(u"clientusernames", c.ClientUserNames);
  field(u"clientdevices", c.ClientDevices);
  field(u"clientips", c.ClientIPs);
  field(u"validfrom", certDateToText(c.ValidFrom));
  field(u"validto", certDateToText(c.ValidTo));
  field(u"setupfrom", certDateToText(c.SetupFrom));
  field(u"setupto", certDateToText(c.SetupTo));
  // Secrets stay on the server: empty fields, which an edit reads as "unchanged".
  field(u"setuppassword", String());
  field(u"serverpassword", String());
  field(u"databaseids", c.DatabaseIDs);
  field(u"databasenames", c.DatabaseNames);
  l_Event.Html = reply;
  l_Event.HtmlType = u"text/plain";
}

void DeleteOne(THttpPagerEvent& l_Event) {
  if (!admin::ChangeAllowed(l_Event)) return;
  const bool deleted = certDelete(l_Event.GetParam(u"whid", String(), false));
  certLoadAll();
  admin::Answer(l_Event, deleted ? u"[SUCCESSFUL]" : u"[ERROR]");
}

void DownloadOne(THttpPagerEvent& l_Event) {
  const String cert_id = l_Event.GetParam(u"whid", String(), false);
  const String file = certFileName(cert_id);
  // The file is a scrambled text, not a document of any viewer: offered as a plain download.
  if (file.empty() || !l_Event.SetReplyFile(file, "application/octet-stream", certDownloadName(cert_id))) {
    l_Event.SetReplyStatus(404);
    l_Event.SetReplyBody("Not Found", "text/plain");
  }
}

using TCertificatesAction = void(THttpPagerEvent&);
constexpr admin::TFunction<TCertificatesAction> kFunctions[] = {
    {u"loadcontent", LoadContent}, {u"createcertificate", CreateOne}, {u"editcertificate", EditOne},
    {u"getcertificate", GetOne},   {u"deletecertificate", DeleteOne}, {u"downloadcertificate", DownloadOne}};

int HttpHookCertificates(THttpPagerEvent& l_Event) {
  String id;
  const bool function = admin::IsFunction(l_Event, id);
  TCertificatesAction* const action = function ? admin::FunctionOf(kFunctions, id) : nullptr;
  // Another function with nothing to fill in (a cloud command among them) needs no session.
  if (function && action == nullptr && l_Event.Html.empty()) return 0;
  if (!admin::LoggedIn(l_Event)) return 0;
  if (action != nullptr) action(l_Event);
  l_Event.PrepaereContent();
  return 0;
}

}  // namespace

THttpHookFunction MakeCertificatesHook() { return HttpHookCertificates; }

}  // namespace nebix

// The client certificate file (see model/lib_certificate.h).
#include "model/lib_certificate.h"

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"

namespace nebix {

bool ReadCertificateFile(const String& l_FileName, TCertificate& l_Certificate) {
  l_Certificate = TCertificate();
  if (l_FileName.empty() || !IsExistingFile(l_FileName)) return false;
  const String text = Trim(TrimAtNull(UncryptText(LoadTextFile(l_FileName))));
  // The document comes as URL-safe Base64 text; a plain document is no file of this kind.
  if (text.empty() || text[0] == u'<') return false;
  // The document's own options say how names and values are written.
  auto xml = TXML::Create(text, 0);
  if (!xml) return false;
  auto node = xml->GetNodeDirect(u"CERTIFICATE");
  if (!node || !node->Node) return false;
  TCertificate c;
  c.ID = node->GetText(u"ID", String());
  c.FileName = node->GetText(u"FILENAME", String());
  c.Version = static_cast<int32_t>(node->GetInt(u"VERSION", 0));
  c.DateCreate = node->GetFloat_(u"DATECREATE", 0);
  c.Intranet = node->GetText(u"INTRANET", String());
  c.Internet = node->GetText(u"INTERNET", String());
  c.Caption = node->GetText(u"CAPTION", String());
  c.ClientUserNames = node->GetText(u"CLIENTUSERNAMES", String());
  c.ClientDevices = node->GetText(u"CLIENTDEVICES", String());
  c.ClientIPs = node->GetText(u"CLIENTIPS", String());
  c.ValidFrom = static_cast<int32_t>(node->GetInt(u"VALIDFROM", 0));
  c.ValidTo = static_cast<int32_t>(node->GetInt(u"VALIDTO", 0));
  c.SetupFrom = static_cast<int32_t>(node->GetInt(u"SETUPFROM", 0));
  c.SetupTo = static_cast<int32_t>(node->GetInt(u"SETUPTO", 0));
  c.SetupPassword = node->GetText(u"SETUPPASSWORD", String());
  c.ServerPassword = node->GetText(u"SERVERPASSWORD", String());
  c.DatabaseIDs = node->GetText(u"DATABASEIDS", String());
  c.DatabaseNames = node->GetText(u"DATABASENAMES", String());
  l_Certificate = std::move(c);
  return true;
}

String CertificateFileText(const TCertificate& l_Certificate) {
  TXML xml(u"Vaultkeeper", u"1", true, u"base64");
  std::unique_ptr<TXmlNode> node;
  if (!xml.AddNode(u"CERTIFICATE", node) || !node) return String();
  node->SetText(u"ID", l_Certificate.ID);
  node->SetText(u"FILENAME", l_Certificate.FileName);
  node->SetText(u"VERSION", IntToStrSafe(l_Certificate.Version));
  node->SetText(u"DATECREATE", FloatToStrDot(l_Certificate.DateCreate));
  node->SetText(u"INTRANET", l_Certificate.Intranet);
  node->SetText(u"INTERNET", l_Certificate.Internet);
  node->SetText(u"CAPTION", l_Certificate.Caption);
  node->SetText(u"CLIENTUSERNAMES", l_Certificate.ClientUserNames);
  node->SetText(u"CLIENTDEVICES", l_Certificate.ClientDevices);
  node->SetText(u"CLIENTIPS", l_Certificate.ClientIPs);
  node->SetText(u"VALIDFROM", IntToStrSafe(l_Certificate.ValidFrom));
  node->SetText(u"VALIDTO", IntToStrSafe(l_Certificate.ValidTo));
  node->SetText(u"SETUPFROM", IntToStrSafe(l_Certificate.SetupFrom));
  node->SetText(u"SETUPTO", IntToStrSafe(l_Certificate.SetupTo));
  node->SetText(u"SETUPPASSWORD", l_Certificate.SetupPassword);
  node->SetText(u"SERVERPASSWORD", l_Certificate.ServerPassword);
  node->SetText(u"DATABASEIDS", l_Certificate.DatabaseIDs);
  node->SetText(u"DATABASENAMES", l_Certificate.DatabaseNames);
  const String scrambled = CryptText(xml.AsText(false, true));
  // The text file form: every line followed by CR LF.
  String text;
  size_t start = 0;
  while (start < scrambled.size()) {
    size_t end = scrambled.find_first_of(u"\r\n", start);
    if (end == String::npos) end = scrambled.size();
    if (end > start) text += scrambled.substr(start, end - start) + u"\r\n";
    start = end + 1;
  }
  return text;
}

}  // namespace nebix

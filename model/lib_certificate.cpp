// The client certificate file (see model/lib_certificate.h).
#include "model/lib_certificate.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"

namespace nebix {

namespace {

// The record's fields as the file names them, in the order the file lists them: the one list the
// reader and the writer share.
using TCertificateMember =
    std::variant<String TCertificate::*, int32_t TCertificate::*, TDateTime TCertificate::*>;
const std::pair<const char16_t*, TCertificateMember> kCertificateFields[] = {
    {u"ID", &TCertificate::ID},
    {u"FILENAME", &TCertificate::FileName},
    {u"VERSION", &TCertificate::Version},
    {u"DATECREATE", &TCertificate::DateCreate},
    {u"INTRANET", &TCertificate::Intranet},
    {u"INTERNET", &TCertificate::Internet},
    {u"CAPTION", &TCertificate::Caption},
    {u"CLIENTUSERNAMES", &TCertificate::ClientUserNames},
    {u"CLIENTDEVICES", &TCertificate::ClientDevices},
    {u"CLIENTIPS", &TCertificate::ClientIPs},
    {u"VALIDFROM", &TCertificate::ValidFrom},
    {u"VALIDTO", &TCertificate::ValidTo},
    {u"SETUPFROM", &TCertificate::SetupFrom},
    {u"SETUPTO", &TCertificate::SetupTo},
    {u"SETUPPASSWORD", &TCertificate::SetupPassword},
    {u"SERVERPASSWORD", &TCertificate::ServerPassword},
    {u"DATABASEIDS", &TCertificate::DatabaseIDs},
    {u"DATABASENAMES", &TCertificate::DatabaseNames},
};

}  // namespace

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
  for (const auto& [attribute, member] : kCertificateFields) {
    std::visit(
        [&](auto field) {
          using T = std::remove_reference_t<decltype(c.*field)>;
          if constexpr (std::is_same_v<T, String>) {
            c.*field = node->GetText(attribute, String());
          } else if constexpr (std::is_same_v<T, int32_t>) {
            c.*field = static_cast<int32_t>(node->GetInt(attribute, 0));
          } else {
            c.*field = node->GetFloat_(attribute, 0);
          }
        },
        member);
  }
  l_Certificate = std::move(c);
  return true;
}

String CertificateFileText(const TCertificate& l_Certificate) {
  TXML xml(u"Vaultkeeper", u"1", true, u"base64");
  std::unique_ptr<TXmlNode> node;
  if (!xml.AddNode(u"CERTIFICATE", node) || !node) return String();
  for (const auto& [attribute, member] : kCertificateFields) {
    std::visit(
        [&](auto field) {
          const auto& value = l_Certificate.*field;
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, String>) {
            node->SetText(attribute, value);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            node->SetText(attribute, IntToStrSafe(value));
          } else {
            node->SetText(attribute, FloatToStrDot(value));
          }
        },
        member);
  }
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

// The client certificate file, the one form in which a server issues a certificate and a client
// installation (the cloud engine) reads it: an XML document (not case-sensitive, Base64 attribute
// values) with one element "CERTIFICATE", as URL-safe Base64 text, scrambled with the text
// scrambler's default key. Depends on foundation/ (XML model, scrambler, text files).
#pragma once

#include <cstdint>

#include "foundation/lib_base.h"

namespace nebix {

struct TCertificate {
  String ID;
  String FileName;  // the download name without extension
  int32_t Version = 0;
  String Intranet;
  String Internet;
  String Caption;
  TDateTime DateCreate = 0;
  String ClientUserNames;  // "|"-separated; empty: any
  String ClientDevices;
  String ClientIPs;
  int32_t ValidFrom = 0;  // day numbers; 0: none
  int32_t ValidTo = 0;
  int32_t SetupFrom = 0;
  int32_t SetupTo = 0;
  String SetupPassword;
  String ServerPassword;
  String DatabaseIDs;
  String DatabaseNames;
};

// Reads a certificate file; false (record cleared) when it is missing, does not unscramble or
// parse, or holds no "CERTIFICATE" element. A number that is no integer reads 0.
bool ReadCertificateFile(const String& l_FileName, TCertificate& l_Certificate);
// The file's text for the record, every field written as it is (CR LF after each line).
String CertificateFileText(const TCertificate& l_Certificate);

}  // namespace nebix

// Client certificates: small scrambled XML files of the "certificates" folder that the administrator
// issues and hands to client installations. The server keeps every certificate file loaded, writes
// and deletes them for the certificates page and checks each request against the certificate it
// names; the check is only recorded (event and session), never a reason to refuse a request.
// Depends on server/pages/pager.h (page events, the scrambler), model/lib_certificate.h (the file),
// foundation/ (XML model, strings, dates, paths, unique ids) and platform/ (files, random bytes).
//
// Threads: the loaded certificates are an immutable list swapped whole, so request threads read a
// complete list while the certificates page rebuilds it. Writing and deleting files may run on
// several request threads; each file is written through a temporary file and a rename.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/lib_base.h"
#include "model/lib_certificate.h"

namespace nebix {

class THttpPagerEvent;

using TCertificateList = std::vector<TCertificate>;

// "yyyy-mm-dd" (fixed positions) to a day number; 0 for an empty text or an invalid date.
int32_t certDateFromText(const String& l_Text);
// A day number as "yyyy-mm-dd"; "" for 0 or less.
String certDateToText(int32_t l_Days);

// Sets the folder (root folder + "certificates/", created) and loads every certificate.
void certInit(const String& l_RootPath);
// The folder with a trailing delimiter; "" before certInit.
String certFolder();
// Reads every "*.certificate" file of the folder into a new list and swaps it in whole.
void certLoadAll();
// The loaded list as it is now (never null).
std::shared_ptr<const TCertificateList> certList();
// Reads one file; false (record cleared) when it does not unscramble, parse or hold a certificate.
bool certRead(const String& l_FileName, TCertificate& l_Certificate);
// Writes the file of the record: a new id when ID is empty, version 1 when Version is 0. False when
// the id is not one this server issues or the file cannot be written. The loaded list is unchanged.
bool certWrite(const TCertificate& l_Certificate);
// Writes the record under the loaded certificate of its ID with that version + 1; false for an
// unknown id.
bool certUpdate(const TCertificate& l_Certificate);
// The loaded certificate of that id (exact); false (record cleared) when there is none.
bool certGet(const String& l_ID, TCertificate& l_Certificate);
// Deletes the file of the id; false when the id is malformed, the file is missing or stays.
bool certDelete(const String& l_ID);
// True for an id of this server's form: letters, digits, ".", "_", "-", at most 128 characters,
// starting with a letter or digit and without "..", so it is always a plain file name.
bool certIsValidID(const String& l_ID);
// Folder + id + ".certificate"; "" for a malformed id.
String certFileName(const String& l_ID);
// The loaded certificate's download name + ".certificate"; the id + ".certificate" when unknown.
String certDownloadName(const String& l_ID);
String certEncrypt(const String& l_Text);
String certDecrypt(const String& l_Text);
// A unique id with a random part.
String certNewID();
void certClear(TCertificate& l_Certificate);
// The check of one request: 0 names no certificate, 1 accepted, -1 refused or unknown.
int certCheckRequest(THttpPagerEvent& l_Event);

}  // namespace nebix

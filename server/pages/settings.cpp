// The page server's settings file "pager.ini" and the server password: the root and config
// folders with the first-start contents, reading and writing single settings (read-modify-write
// under one mutex, replaced through a temporary file and rename), and the password kept as a
// salted PBKDF2 hash. Depends on server/pages/pager.h, foundation/ (strings, paths, computer name, settings
// store reader), platform/ (Env files and random bytes, settings store, operator log) and libcrypto.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "platform/settings_store.h"
#include "server/pages/pager.h"

namespace nebix {

namespace {

// The settings file is looked up in the config folder, and the port is written into new settings
// files only.
constexpr char16_t kSettingsFileName[] = u"pager.ini";
constexpr char16_t kKeyServerPassword[] = u"ServerPassword";
constexpr char16_t kDefaultPort[] = u"49222";

// Hosting defaults: when the browser zone map of the provider's configuration host is set, the
// first settings file is made for that provider's machines.
constexpr char16_t kZoneMapKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Domains\\";
constexpr char16_t kHostingConfigHost[] = u"panel.velmorahost.net";
constexpr char16_t kHostingDomain[] = u"velmorahost.net";
constexpr char16_t kHostingDataPath[] = u"/srv/VelmoraClouds";

// Stored password: "PBKDF2-SHA256$" iterations "$" salt (hex) "$" hash (hex).
constexpr char16_t kHashPrefix[] = u"PBKDF2-SHA256$";
// New hashes use these values; existing hashes are verified with the iteration count and salt they
// store.
constexpr int kHashIterations = 100000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

std::string Hex(const uint8_t* l_Bytes, size_t l_Count) { return platform::HexText(l_Bytes, l_Count); }

// Two hex digits of either case per byte, so "0aFF" gives {0x0A, 0xFF}; odd length or any other
// character fails, and empty text succeeds with no bytes.
bool Unhex(const std::string& l_Text, std::vector<uint8_t>* l_Bytes) {
  if (l_Text.size() % 2 != 0) return false;
  l_Bytes->clear();
  for (size_t i = 0; i < l_Text.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = l_Text[i + k];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    l_Bytes->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Writes kHashBytes bytes to l_Out and is true only when the library call returns 1.
bool Pbkdf2(const std::string& l_Password, const std::vector<uint8_t>& l_Salt, int l_Iterations,
            uint8_t* l_Out) {
  return PKCS5_PBKDF2_HMAC(l_Password.data(), static_cast<int>(l_Password.size()), l_Salt.data(),
                           static_cast<int>(l_Salt.size()), l_Iterations, EVP_sha256(),
                           static_cast<int>(kHashBytes), l_Out) == 1;
}

// Constant-time equality of two texts of any length (their SHA-256 digests are compared).
bool SameSecret(const String& l_A, const String& l_B) {
  // Both texts go through UTF-8 first, so equal Strings hash to equal digests.
  const std::string a = StringToUtf8(l_A), b = StringToUtf8(l_B);
  uint8_t da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// True when the password matches the stored hash; a value in the older scrambled form is
// unscrambled and compared in constant time.
bool MatchesStored(const String& l_Password, const String& l_Stored) {
  // Without the PBKDF2 prefix the stored value is taken as the older scrambled form.
  if (StrLeft(l_Stored, static_cast<int>(std::char_traits<char16_t>::length(kHashPrefix))) != kHashPrefix) {
    return SameSecret(l_Password, TrimAtNull(UncryptText(l_Stored)));
  }
  const std::string rest =
      StringToUtf8(CutLeft(l_Stored, static_cast<int>(std::char_traits<char16_t>::length(kHashPrefix))));
  // For "100000$<salt hex>$<hash hex>", d1 and d2 are the two "$" positions; a value with fewer
  // than two fails.
  const size_t d1 = rest.find('$');
  const size_t d2 = d1 == std::string::npos ? d1 : rest.find('$', d1 + 1);
  if (d2 == std::string::npos) return false;
  int iterations = 0;
  for (size_t i = 0; i < d1; ++i) {
    // The bound is checked before multiplying, so iterations stays below 100000000 * 10 + 9 and
    // fits an int; empty digits leave 0, rejected below.
    if (rest[i] < '0' || rest[i] > '9' || iterations > 100000000) return false;
    iterations = iterations * 10 + (rest[i] - '0');
  }
  std::vector<uint8_t> salt, expected;
  // The salt may have any length, but the hash must decode to exactly 32 bytes.
  if (iterations < 1 || !Unhex(rest.substr(d1 + 1, d2 - d1 - 1), &salt) ||
      !Unhex(rest.substr(d2 + 1), &expected) || expected.size() != kHashBytes) {
    return false;
  }
  uint8_t actual[kHashBytes];
  if (!Pbkdf2(StringToUtf8(l_Password), salt, iterations, actual)) return false;
  return CRYPTO_memcmp(actual, expected.data(), kHashBytes) == 0;
}

// True when the bytes are well-formed UTF-8.
bool IsUtf8(const std::string& l_Bytes) {
  size_t i = 0;
  while (i < l_Bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(l_Bytes[i]);
    // n counts the continuation bytes: 110xxxxx gives 1, 1110xxxx 2, 11110xxx 3, and any other
    // byte of 0x80 or more gives 9, meaning invalid; for "é" (C3 A9), C3 >> 5 is 6 and A9 >> 6 is
    // 2.
    const size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // A sequence cut off by the end of the text fails here.
    if (n == 9 || i + n >= l_Bytes.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(l_Bytes[i + k]) >> 6) != 2) return false;
    }
    i += n + 1;
  }
  return true;
}

// Reads a whole file; false when it is missing or cannot be read.
bool ReadWholeFile(const std::string& l_Path, std::string* l_Bytes) {
  platform::Env* env = platform::Env::Default();
  platform::OpenOptions options;
  options.write = false;
  auto file = env->OpenFile(l_Path, options);
  uint64_t size = 0;
  if (!file || !file->GetSize(&size)) return false;
  l_Bytes->assign(static_cast<size_t>(size), '\0');
  size_t got = 0;
  if (size > 0 && (!file->ReadAt(0, l_Bytes->data(), l_Bytes->size(), &got) || got != size)) return false;
  return true;
}

// Writes the bytes to a new temporary file beside l_Path (mode 0600) and renames it over l_Path.
bool ReplaceFile(const std::string& l_Path, const std::string& l_Bytes) {
  return platform::ReplaceFileContents(platform::Env::Default(), l_Path, l_Bytes);
}

String LineName(const String& l_Line) {
  const size_t eq = l_Line.find(u'=');
  return UpperCase(eq == String::npos ? l_Line : l_Line.substr(0, eq));
}

}  // namespace

// ---- folders and the first settings file ----

void THtmlPager::SetRootPath(const String& l_Path) {
  // A blank path is only reported and changes no setting.
  if (Trim(l_Path).empty()) {
    platform::OperatorMessage("Rootpath nicht gefunden: ");
    return;
  }
  // A missing root folder is reported but still used; ForceFolders below creates the config folder
  // inside it.
  if (!FolderExists(l_Path)) platform::OperatorMessage(StringToUtf8(u"Rootpath nicht gefunden: " + l_Path));
  const String root = AddPathDelimiter(NormalizePathDelimiters(l_Path));
  const String config = AddPathDelimiter(root + u"config");
  ChangeRoad([&](TRoad& l_Road) {
    l_Road.RootPath = root;
    l_Road.ConfigPath = config;
  });
  ForceFolders(config);
  login_limiter_.SetKnownAddressFile(StringToUtf8(config + kLoginKnownAddressFileName));

  // settings_mutex_ is held from the existence check to the write, so the first file is not
  // created while SetValue runs.
  std::lock_guard<std::mutex> lock(settings_mutex_);
  const String file = config + kSettingsFileName;
  platform::FileFacts facts;
  // An existing settings file is left untouched; defaults are only written on first start.
  if (platform::Env::Default()->GetFacts(StringToUtf8(file), &facts)) return;

  const String computer = GetLocalComputerName();
  // The default password is written hashed; if hashing fails the line is "ServerPassword=", and
  // CheckServerPassword then compares against the default password.
  TStringList lines = {String(kKeyServerPassword) + u"=" + HashPassword(DefaultServerPassword()),
                       String(u"ServerPort=") + kDefaultPort,
                       u"Intranet=http://" + computer + u":" + kDefaultPort};
  // When this per-user registry value for the configuration host is above 0, the first line is
  // kept and the rest is replaced by the hosting port, address and data path.
  if (RegReadInteger(platform::kRootCurrentUser, String(kZoneMapKey) + kHostingConfigHost, u"http", 0) > 0) {
    lines = {lines[0], u"ServerPort=80", u"Internet=http://" + computer + u"." + kHostingDomain,
             String(u"Datapath=") + kHostingDataPath};
    ForceFolders(kHostingDataPath);
  }
  if (!WriteSettings(lines)) {
    platform::OperatorMessage(StringToUtf8(u"Die Einstellungen können nicht geschrieben werden: " + file));
  }
}

// ---- single settings ----

bool THtmlPager::ReadSettings(TStringList* l_Lines) {
  // Callers hold settings_mutex_; a UTF-8 byte order mark is dropped and text that is not UTF-8 is
  // read as Latin-1.
  const String config = ConfigPath();
  if (config.empty()) return false;
  std::string bytes;
  if (!ReadWholeFile(StringToUtf8(config + kSettingsFileName), &bytes)) return false;
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  const String text = IsUtf8(bytes) ? Utf8ToString(bytes) : Latin1ToString(bytes);
  l_Lines->clear();
  size_t start = 0;
  // CR, LF and CRLF each end a line, so "a\r\nb\n" gives "a" and "b", and "a\n\nb" keeps the empty
  // middle line.
  while (start < text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == String::npos) end = text.size();
    l_Lines->push_back(text.substr(start, end - start));
    if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ++end;
    start = end + 1;
  }
  return true;
}

// Callers hold settings_mutex_; the whole file is written as UTF-8 without byte order mark, each
// line ending in CRLF.
bool THtmlPager::WriteSettings(const TStringList& l_Lines) {
  const String config = ConfigPath();
  if (config.empty()) return false;
  std::string bytes;
  for (const String& line : l_Lines) bytes += StringToUtf8(line) + "\r\n";
  return ReplaceFile(StringToUtf8(config + kSettingsFileName), bytes);
}

// The lock covers only the read; the first line with "=" whose name matches in upper case gives
// the value, which may be empty, and a missing file or key gives l_Default.
String THtmlPager::GetValue(const String& l_Field, const String& l_Default) {
  TStringList lines;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    if (!ReadSettings(&lines)) return l_Default;
  }
  const String name = UpperCase(l_Field);
  for (const String& line : lines) {
    if (line.find(u'=') != String::npos && LineName(line) == name) return line.substr(line.find(u'=') + 1);
  }
  return l_Default;
}

// The name ends at the first "=", so a field containing one could never be found again.
bool THtmlPager::SetValue(const String& l_Field, const String& l_Value) {
  // A value is one line: line breaks would make new settings.
  if (l_Field.empty() || l_Field.find_first_of(u"=\r\n") != String::npos ||
      l_Value.find_first_of(u"\r\n") != String::npos) {
    return false;
  }
  // Read, change and write share one lock, so concurrent SetValue calls cannot lose each other's
  // changes.
  std::lock_guard<std::mutex> lock(settings_mutex_);
  TStringList lines;
  if (!ReadSettings(&lines)) return false;
  const String name = UpperCase(l_Field);
  auto it = std::find_if(lines.begin(), lines.end(), [&](const String& line) {
    return line.find(u'=') != String::npos && LineName(line) == name;
  });
  if (l_Value.empty()) {
    if (it != lines.end()) lines.erase(it);
  } else if (it != lines.end()) {
    *it = it->substr(0, it->find(u'=')) + u"=" + l_Value;
  } else {
    lines.push_back(l_Field + u"=" + l_Value);
  }
  return WriteSettings(lines);
}

// ---- the server password ----

String THtmlPager::DefaultServerPassword() {
  // A non-empty value from the settings store takes precedence over the built-in password.
  if (auto value =
          platform::SettingsStore::Default().GetValue(kPagerSettingsKey, kDefaultPasswordSettingsName)) {
    if (!value->empty()) return Utf8ToString(*value);
  }
  return kBuiltInDefaultPassword;
}

// The result looks like "PBKDF2-SHA256$100000$" with 32 hex digits of salt, "$" and 64 hex digits
// of hash; a failed random source or derivation gives empty text.
String THtmlPager::HashPassword(const String& l_Password) {
  std::vector<uint8_t> salt(kSaltBytes);
  uint8_t hash[kHashBytes];
  if (!platform::Env::Default()->RandomBytes(salt.data(), salt.size()) ||
      !Pbkdf2(StringToUtf8(l_Password), salt, kHashIterations, hash)) {
    return String();
  }
  return kHashPrefix + Utf8ToString(std::to_string(kHashIterations) + "$" + Hex(salt.data(), salt.size()) +
                                    "$" + Hex(hash, kHashBytes));
}

bool THtmlPager::CheckServerPassword(const String& l_Password) {
  const String stored = GetValue(kKeyServerPassword, String());
  // With no stored password, or an empty one, the default password is accepted.
  if (stored.empty()) return SameSecret(l_Password, DefaultServerPassword());
  return MatchesStored(l_Password, stored);
}

bool THtmlPager::SetServerPassword(const String& l_PasswordOld, const String& l_PasswordNew) {
  // password_mutex_ makes the check and the change one step against other password changes, while
  // GetValue and SetValue take settings_mutex_ on their own.
  std::lock_guard<std::mutex> lock(password_mutex_);
  if (!CheckServerPassword(l_PasswordOld)) return false;
  const String hash = HashPassword(l_PasswordNew);
  // An empty hash is refused, so a failed hashing never clears the stored password.
  return !hash.empty() && SetValue(kKeyServerPassword, hash);
}

}  // namespace nebix

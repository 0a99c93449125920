// Table export of the front database: all objects of one table written as ";"-separated quoted
// text or dump values to a file (Windows-1252, lines ended by CR LF, as the desktop tools that
// read these files expect), as tab-separated text to the clipboard, or into a new database of the
// kind the target's extension names. Depends on front/lib_nebix.h, foundation/ (texts),
// model/ (error routine) and platform/ (files, clipboard, operator log).
#include <string>

#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "platform/clipboard.h"
#include "platform/env.h"
#include "platform/operator_log.h"

namespace nebix::front {

namespace {

constexpr int32_t kFormatNone = 2;
constexpr int32_t kFormatCsv = 3;
constexpr int32_t kFormatXls = 4;
constexpr int32_t kFormatClipboard = 5;
constexpr int32_t kFormatDatabase = 7;
constexpr int32_t kFormatDump = 8;

// The format a target's extension names; 0 (nothing) for any other.
int32_t FormatOfExtension(const String& l_FileName) {
  String name = l_FileName;
  const size_t bar = name.find(u'|');
  if (bar != String::npos) name.resize(bar);
  const size_t dot = name.rfind(u'.');
  if (dot == String::npos || name.find_first_of(u"/\\:", dot) != String::npos) return 0;
  const String ext = UpperCase(name.substr(dot));
  if (ext == u".DBD" || ext == u".DBH") return kFormatNone;
  if (ext == u".CSV") return kFormatCsv;
  if (ext == u".XLS") return kFormatXls;
  if (ext == u".DBE") return kFormatDatabase;
  if (ext == u".DMP") return kFormatDump;
  return 0;
}

// Windows-1252 bytes of a text; characters it lacks become "?".
std::string ToCp1252(const String& l_Text) {
  static const char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                     0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(l_Text.size());
  for (char16_t c : l_Text) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char byte = '?';
    for (int i = 0; i < 32; ++i) {
      if (kHigh[i] != 0 && kHigh[i] == c) byte = static_cast<char>(0x80 + i);
    }
    out.push_back(byte);
  }
  return out;
}

// One line: each value in double quotes (inner quotes kept as they are), joined by l_Separator.
String QuotedLine(const TStringList& l_Values, const String& l_Separator) {
  String line;
  for (size_t i = 0; i < l_Values.size(); ++i) {
    if (i > 0) line += l_Separator;
    line += AddDoubleQuotes(l_Values[i]);
  }
  return line;
}

// Appends bytes to an open file, keeping the write position.
class LineWriter {
 public:
  explicit LineWriter(std::unique_ptr<platform::File> l_File) : file_(std::move(l_File)) {}
  bool Write(const String& l_Line) {
    const std::string bytes = ToCp1252(l_Line) + "\r\n";
    if (!file_->WriteAt(position_, bytes.data(), bytes.size())) return false;
    position_ += bytes.size();
    return true;
  }

 private:
  std::unique_ptr<platform::File> file_;
  uint64_t position_ = 0;
};

}  // namespace

bool TDatabaseEngine::TableExport(const String& l_TableName, const String& l_FileName,
                                  int32_t l_TableFormat) {
  if (!engine_) return false;
  return TableExport_(l_TableName, l_FileName, l_TableFormat);
}

bool TDatabaseEngine::TableExport_(const String& l_TableName, const String& l_FileName,
                                   int32_t l_TableFormat) {
  TdbeTableDefs* defs = TableDefs();
  const int32_t index = defs != nullptr ? defs->GetIndex(l_TableName) : -1;
  if (index < 0) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  // The names are copied: the target database of format 7 lives beside this one's definitions.
  const TdbeTableDef tableDef = *defs->GetTableDef(index);
  TStringList names;
  for (const TdbeTableField& field : tableDef.Fields) names.push_back(field.Name);

  const int32_t format = l_TableFormat == -1 ? FormatOfExtension(l_FileName) : l_TableFormat;
  const String separator = format == kFormatClipboard ? String(u"\t") : String(u";");

  std::unique_ptr<TDatabaseEngine> target;
  if (format == kFormatDatabase) {
    if (CreateDatabase(l_FileName, 0, String(), String(), String(), 0, 0) != 0) return false;
    if (!OpenDatabase(l_FileName, target, 0, String(), String(), String(), String(), 0, 0, 0)) return false;
  }

  std::unique_ptr<TdbeObjectList> list = ObjectScan(tableDef.TypeName, String(), true, String(), nullptr);

  switch (format) {
    case kFormatDatabase: {
      target->AddTableDef(tableDef);
      while (list->MoveNext()) {
        if (std::unique_ptr<TdbeObject> copy = list->ItemObjectCopy()) copy->Clone(target.get(), true);
      }
      list.reset();
      target->CloseAndFree();
      return true;
    }
    case kFormatClipboard: {
      String text = QuotedLine(names, separator) + u"\r\n";
      while (list->MoveNext()) {
        TdbeObject* item = list->ItemObject();
        TStringList values;
        for (const String& name : names)
          values.push_back(item != nullptr ? item->GetText(name, String()) : String());
        text += QuotedLine(values, separator) + u"\r\n";
      }
      list.reset();
      // A clipboard that cannot take the text is a failed export, not a success.
      return platform::SetClipboardText(StringToUtf8(text));
    }
    case kFormatCsv:
    case kFormatDump: {
      platform::OpenOptions options;
      options.create = platform::FileCreate::kCreateOrTruncate;
      std::unique_ptr<platform::File> file =
          platform::Env::Default()->OpenFile(StringToUtf8(l_FileName), options);
      if (!file) {
        SetLastDbeError(kErrTargetCreate, l_FileName);
        return false;
      }
      LineWriter writer(std::move(file));
      if (!writer.Write(QuotedLine(names, separator))) {
        SetLastDbeError(kErrTargetCreate, l_FileName);
        return false;
      }
      bool complete = true;
      while (list->MoveNext()) {
        TdbeObject* item = list->ItemObject();
        if (item == nullptr) continue;
        TStringList values;
        for (const String& name : names) {
          values.push_back(format == kFormatCsv ? item->GetText(name, String())
                                                : item->GetDumpField(name, String()));
        }
        // The export goes on after a line that cannot be written, but does not claim success.
        if (!writer.Write(QuotedLine(values, separator))) complete = false;
      }
      if (!complete) SetLastDbeError(kErrTargetCreate, l_FileName);
      return complete;
    }
    case kFormatXls:
      platform::OperatorMessage("Baustelle!");
      return true;
    default:
      return true;
  }
}

}  // namespace nebix::front

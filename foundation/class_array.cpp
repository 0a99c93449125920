// TArray: a text table filled row by row, imported from a separated text and exported as CSV.
// The row array grows in steps of 100 places; place 0 of it and of every row stays unused, so
// rows and columns keep their 1-based numbers as indexes. Depends on lib_string (separators,
// quotes, trimming, text files) and lib_filestream for writing the export.
#include "foundation/class_array.h"

#include "foundation/lib_filestream.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"

namespace nebix {

namespace {

constexpr size_t kRowStep = 100;

// Cuts the next value off l_Line: up to the next separator, taking further pieces while the
// value holds an odd number of double quotes, then without enclosing quotes and trimmed.
String CutValue(const String& l_Separator, String& l_Line) {
  return Trim(StripDoubleQuotes(CutTokenOutsideQuotes(l_Separator, u'"', l_Line)));
}

}  // namespace

TArray::TArray() { Clear(0); }

void TArray::Clear(int32_t l_colcount) {
  elements.assign(kRowStep + 1, TStringList());
  count_row = 0;
  count_col = l_colcount < 0 ? 0 : l_colcount;
  index_row = 0;
  index_col = 0;
}

int32_t TArray::AddLine(const String& l_Zeile) {
  const size_t row = static_cast<size_t>(count_row) + 1;
  if (row >= elements.size()) elements.resize(row + kRowStep + 1);
  // A fresh row: nothing of a row that stood here before a Clear survives.
  elements[row].assign(static_cast<size_t>(count_col) + 1, String());
  count_row = static_cast<int32_t>(row);
  index_row = count_row;
  index_col = 1;
  if (count_col >= 1) elements[row][1] = l_Zeile;  // a table of no columns keeps no text
  return count_row;
}

int32_t TArray::Add(const String& l_Zeile) {
  // Beyond the row's last column (or without a row) the value has no place and is dropped.
  if (index_row < 1 || index_col >= count_col) return 0;
  ++index_col;
  elements[static_cast<size_t>(index_row)][static_cast<size_t>(index_col)] = l_Zeile;
  return index_col;
}

int32_t TArray::ColCount() const { return count_col; }

int32_t TArray::RowCount() const { return count_row; }

int32_t TArray::FieldIndex(const String& l_FieldName) const {
  const String wanted = UpperTrim(l_FieldName);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (UpperTrim(fields[i]) == wanted) return static_cast<int32_t>(i) + 1;
  }
  return -1;
}

bool TArray::FieldExists(const String& l_FieldName) const { return FieldIndex(l_FieldName) != -1; }

String TArray::GetText(int32_t l_recindex, const String& l_FieldName, const String& l_Default) const {
  const int32_t col = FieldIndex(l_FieldName);
  // A header kept across a Clear with fewer columns may name a column the rows do not have.
  if (col < 1 || col > count_col || l_recindex < 1 || l_recindex > count_row) return l_Default;
  return elements[static_cast<size_t>(l_recindex)][static_cast<size_t>(col)];
}

bool TArray::ExportToCSV(const String& l_FileName, const String& l_Separator,
                         const String& l_HighChars) const {
  TFileStreamHandle stream;
  if (!fsOpen(stream, l_FileName, fmCreateOrEmpty)) return false;
  // Lines gather in a buffer that is written whenever it passes this size.
  constexpr size_t kFlushAt = 64 * 1024;
  std::string buffer;
  bool ok = true;
  for (int32_t row = 1; row <= count_row && ok; ++row) {
    const TStringList& cols = elements[static_cast<size_t>(row)];
    String line;
    for (int32_t col = 1; col <= count_col; ++col) {
      if (col > 1) line += l_Separator;
      line += l_HighChars;
      line += StrReplaceAll(cols[static_cast<size_t>(col)], u"\"", u"'", true);
      line += l_HighChars;
    }
    line += u"\r\n";
    buffer += StringToUtf8(line);
    if (buffer.size() >= kFlushAt) {
      ok = fsWrite(stream.get(), buffer.data(), static_cast<int64_t>(buffer.size()));
      buffer.clear();
    }
  }
  if (ok && !buffer.empty()) ok = fsWrite(stream.get(), buffer.data(), static_cast<int64_t>(buffer.size()));
  return fsClose(stream) && ok;
}

bool TArray::ImportFromText(const String& l_Text, const String& l_Separator) {
  const TStringList lines = SplitLines(l_Text);
  fields.clear();
  if (lines.empty()) return true;

  String header = UpperTrim(lines[0]);
  while (!header.empty()) fields.push_back(CutValue(l_Separator, header));
  Clear(static_cast<int32_t>(fields.size()));

  for (size_t i = 1; i < lines.size(); ++i) {
    if (Trim(lines[i]).empty()) continue;
    String line = lines[i];
    AddLine(CutValue(l_Separator, line));
    // A short line leaves its last columns empty; values beyond the header are dropped.
    for (int32_t col = 2; col <= count_col; ++col) Add(CutValue(l_Separator, line));
  }
  return true;
}

bool TArray::ImportFromFile(const String& l_FileName, const String& l_Separator) {
  const String text = LoadTextFile(l_FileName);
  if (text.empty()) {
    // An empty text is a read failure unless the file opens: an empty file, or one that holds
    // no more than its Unicode signature, is read and has no lines.
    TFileStreamHandle stream;
    if (!IsExistingFile(l_FileName) || !fsOpen(stream, l_FileName, fmReadSharedAll)) return false;
    fsClose(stream);
  }
  return ImportFromText(text, l_Separator);
}

}  // namespace nebix

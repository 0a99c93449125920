// TArray: a small table of texts with a header of field names and rows of columns, filled row
// by row, looked up by field name, imported from a separated text or file and exported as a
// CSV file. Rows and columns count from 1. Depends on lib_string (text routines, text files)
// and the platform's file access.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/lib_base.h"

namespace nebix {

class TArray {
 public:
  TArray();

  // Drops every row and sets the column count; the header is kept.
  void Clear(int32_t l_colcount);
  // Starts a new row holding l_Zeile in column 1; returns its row number.
  int32_t AddLine(const String& l_Zeile);
  // Puts l_Zeile into the next column of the current row; returns its column number, or 0
  // when there is no current row or the row is full (nothing is stored then).
  int32_t Add(const String& l_Zeile);
  int32_t ColCount() const;
  int32_t RowCount() const;
  // 1-based position of the header field of that name (trimmed, upper-cased); -1 when absent.
  int32_t FieldIndex(const String& l_FieldName) const;
  bool FieldExists(const String& l_FieldName) const;
  // The text of a row under a header field; l_Default for an unknown field or row.
  String GetText(int32_t l_recindex, const String& l_FieldName, const String& l_Default) const;
  // Writes every row as one separated line, each value wrapped in l_HighChars with its double
  // quotes turned into single quotes; false when the file cannot be created or written.
  bool ExportToCSV(const String& l_FileName, const String& l_Separator, const String& l_HighChars) const;
  // Replaces header and rows from a separated text whose first line is the header.
  bool ImportFromText(const String& l_Text, const String& l_Separator);
  // Loads a text file and imports it; false when the file cannot be read.
  bool ImportFromFile(const String& l_FileName, const String& l_Separator);

  TStringList fields;                 // header names, upper-case; empty until an import
  std::vector<TStringList> elements;  // rows; place 0 of the array and of every row unused
  int32_t count_row = 0;
  int32_t count_col = 0;
  int32_t index_row = 0;
  int32_t index_col = 0;
};

}  // namespace nebix

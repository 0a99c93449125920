// Private helpers of the native engine's own units: little-endian reads and writes into byte
// buffers, checked positioned file I/O that keeps the file below its format limit, and the UTF-8
// path of a database name. Not for use outside engines/native/. Depends on platform/env.h and
// the layout constants.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "engines/native/lib_nebixdb_layout.h"
#include "foundation/lib_base.h"
#include "platform/env.h"

namespace nebix::native::detail {

inline void PutI64(uint8_t* l_Dest, int64_t l_Value) {
  for (int i = 0; i < 8; ++i) l_Dest[i] = static_cast<uint8_t>(static_cast<uint64_t>(l_Value) >> (8 * i));
}
inline int64_t GetI64(const uint8_t* l_Src) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | l_Src[i];
  return static_cast<int64_t>(v);
}
inline void PutI32(uint8_t* l_Dest, int32_t l_Value) {
  for (int i = 0; i < 4; ++i) l_Dest[i] = static_cast<uint8_t>(static_cast<uint32_t>(l_Value) >> (8 * i));
}
inline int32_t GetI32(const uint8_t* l_Src) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | l_Src[i];
  return static_cast<int32_t>(v);
}
inline void PutF64(uint8_t* l_Dest, double l_Value) {
  uint64_t bits;
  std::memcpy(&bits, &l_Value, 8);
  PutI64(l_Dest, static_cast<int64_t>(bits));
}
inline double GetF64(const uint8_t* l_Src) {
  uint64_t bits = static_cast<uint64_t>(GetI64(l_Src));
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}
// UTF-16 code units as little-endian bytes, and back (an odd last byte is dropped).
inline void PutText(uint8_t* l_Dest, const char16_t* l_Text, size_t l_Chars) {
  for (size_t i = 0; i < l_Chars; ++i) {
    l_Dest[2 * i] = static_cast<uint8_t>(l_Text[i] & 0xFF);
    l_Dest[2 * i + 1] = static_cast<uint8_t>(l_Text[i] >> 8);
  }
}
inline String GetUtf16(const uint8_t* l_Src, size_t l_Bytes) {
  String s(l_Bytes / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(l_Src[2 * i] | (l_Src[2 * i + 1] << 8));
  return s;
}

// True when a write of l_Count bytes at l_Pos keeps the file within its format limit.
inline bool FitsFormat(int64_t l_Pos, int64_t l_Count) {
  return l_Pos >= 0 && l_Count >= 0 && l_Pos <= layout::kMaxFileSize - l_Count;
}

// Reads exactly l_Count bytes at l_Pos; false on an I/O error, a short read or a null file.
inline bool ReadExact(platform::File* l_File, int64_t l_Pos, void* l_Buf, int64_t l_Count) {
  if (l_File == nullptr || l_Pos < 0 || l_Count < 0) return false;
  size_t got = 0;
  if (!l_File->ReadAt(static_cast<uint64_t>(l_Pos), l_Buf, static_cast<size_t>(l_Count), &got)) return false;
  return got == static_cast<size_t>(l_Count);
}
// Writes l_Count bytes at l_Pos; false on an I/O error, a null file, or when the write would
// carry the file past the format limit.
inline bool WriteChecked(platform::File* l_File, int64_t l_Pos, const void* l_Buf, int64_t l_Count) {
  if (l_File == nullptr || !FitsFormat(l_Pos, l_Count)) return false;
  return l_File->WriteAt(static_cast<uint64_t>(l_Pos), l_Buf, static_cast<size_t>(l_Count));
}
// The file's size; -1 when unknown or null.
inline int64_t FileSize(platform::File* l_File) {
  uint64_t size = 0;
  if (l_File == nullptr || !l_File->GetSize(&size)) return -1;
  return static_cast<int64_t>(size);
}

// Undoes the scrambling of a record of l_Length bytes in place (key start from its first byte);
// false when the key start is not a character of the key. Defined in lib_nebixdb_records.cpp.
bool UnscrambleRecord(uint8_t* l_Data, int64_t l_Length, const String& l_Key);

inline std::string PathOf(const String& l_FileName) { return StringToUtf8(l_FileName); }

}  // namespace nebix::native::detail

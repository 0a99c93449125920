// File streams that never raise: open, close, seek, read and write answer true or false, so that
// the engines can test every step of their file work. A TFileStream keeps its own position and
// reads and writes with pread/pwrite, so two streams never share a file position. fsCopy copies a
// byte range of one file into another in chunks of 1,000,000 bytes. Open modes map to share modes
// kept with open-file-description locks (two handles of one process exclude each other too).
// Depends on foundation/lib_base.h and platform/env.h.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/lib_base.h"
#include "platform/env.h"

namespace nebix {

// The modes the system passes to fsOpen.
inline constexpr int64_t fmOpenExisting = 1;         // read and write, file must exist, shared
inline constexpr int64_t fmCreateOrEmpty = 2;        // create or empty, read and write, shared
inline constexpr int64_t fmReadSharedAll = 5;        // read only, shared with all
inline constexpr int64_t fmReadWriteExclusive = 18;  // read and write, no sharing

class TFileStream {
 public:
  TFileStream(std::unique_ptr<platform::File> file, bool writable);
  // Reads up to count bytes at the position and advances it; false on an I/O error.
  bool Read(void* buffer, uint64_t count, uint64_t* read);
  // Writes all bytes at the position and advances it; false when not all were written.
  bool Write(const void* buffer, uint64_t count);
  // Moves to an absolute position; false for a negative one.
  bool Seek(int64_t position);
  int64_t Position() const { return position_; }
  // The file's size; -1 when unknown.
  int64_t Size() const;
  bool Writable() const { return writable_; }
  platform::File* file() const { return file_.get(); }

 private:
  std::unique_ptr<platform::File> file_;
  bool writable_;
  int64_t position_ = 0;  // used by one thread at a time, like any stream
};

// A stream handle: empty (nil) or the owned open stream.
using TFileStreamHandle = std::unique_ptr<TFileStream>;

// Opens l_FileName in the mode (table above; other values by their read-only bit 4 and share bits
// 8, 16, 32, 64, 128) into l_Stream. False when refused; l_Stream is then left as it was.
bool fsOpen(TFileStreamHandle& l_Stream, const String& l_FileName, int64_t l_Mode);
// Closes and empties l_Stream; false when it was empty.
bool fsClose(TFileStreamHandle& l_Stream);
bool fsSeek(TFileStream* l_Stream, int64_t l_Position);
bool fsWriteCount(TFileStream* l_Stream, const void* l_Buffer, int64_t l_Count, int64_t& l_Written);
bool fsWrite(TFileStream* l_Stream, const void* l_Buffer, int64_t l_Count);
// Reads up to l_Count bytes (taken as a 32-bit count); true also at the end of the file.
bool fsReadCount(TFileStream* l_Stream, void* l_Buffer, int64_t l_Count, int64_t& l_Read);
bool fsRead(TFileStream* l_Stream, void* l_Buffer, int64_t l_Count);
// Copies l_Count bytes (below 1: to the end) of l_Source from l_SourcePos (negative: 0) into
// l_Target at l_TargetPos (negative: the target's end, returned in l_TargetPos), creating the
// target when missing. l_Copied receives the bytes copied. A target made by a failed call is
// removed. The source is opened read-only.
bool fsCopy(const String& l_Source, const String& l_Target, int64_t l_SourcePos, int64_t l_Count,
            int64_t& l_TargetPos, int64_t& l_Copied);

}  // namespace nebix

// File streams over platform files and the chunked byte-range copy fsCopy. Nothing raises.
// Depends on foundation/lib_filestream.h, foundation/lib_os.h and platform/env.h.
#include "foundation/lib_filestream.h"

#include <algorithm>
#include <vector>

#include "foundation/lib_os.h"

namespace nebix {
namespace {

// A chunk read asks for kChunk bytes. The buffer is 5 bytes larger, and the tail read in fsCopy is
// capped at the buffer's full size.
constexpr int64_t kChunk = 1000000;
constexpr int64_t kBufferSize = 1000005;

// The access and share mode of an fsOpen mode.
platform::OpenOptions OptionsOfMode(int64_t mode) {
  using platform::FileCreate;
  using platform::FileShare;
  // Modes 1 and 2 are fixed read-write forms. Any other mode is decoded bit by bit, with bit 4
  // making it read-only.
  if (mode == 1) return {true, FileCreate::kMustExist, FileShare::kAll};
  if (mode == 2) return {true, FileCreate::kCreateOrTruncate, FileShare::kAll};
  platform::OpenOptions o{(mode & 4) == 0, FileCreate::kMustExist, FileShare::kAll};
  // The share bits stand for the share constants 0, 16, 32, 48 and 64, added up.
  int sum = 0;
  bool any = false;
  const int bits[] = {8, 16, 32, 64, 128};
  const int constants[] = {0, 16, 32, 48, 64};
  // Mode 18 has bit 16, which adds constant 16; shifted right by 4 that is 1, which means no
  // sharing. Bits 16 and 32 together add up to 48, which shifts to 3 and lets others write.
  for (int i = 0; i < 5; ++i)
    if (mode & bits[i]) {
      sum += constants[i];
      any = true;
    }
  // Without any share bit, sharing with all stands; mode 5 ends here read-only.
  if (!any) return o;
  switch (sum >> 4) {
    case 2:
      o.share = FileShare::kReadOnly;
      break;  // others may read
    case 3:
      o.share = FileShare::kWriteOnly;
      break;  // others may write
    case 4:
      o.share = FileShare::kAll;
      break;
    default:
      o.share = FileShare::kNone;
      break;  // compatibility, exclusive, and sums that name no mode
  }
  return o;
}

}  // namespace

TFileStream::TFileStream(std::unique_ptr<platform::File> file, bool writable)
    : file_(std::move(file)), writable_(writable) {}

bool TFileStream::Read(void* buffer, uint64_t count, uint64_t* read) {
  *read = 0;
  if (!file_) return false;
  size_t got = 0;
  // The position advances by the bytes actually read, so a short read leaves it just after the
  // last byte delivered.
  if (!file_->ReadAt(uint64_t(position_), buffer, size_t(count), &got)) return false;
  position_ += int64_t(got);
  *read = got;
  return true;
}

bool TFileStream::Write(const void* buffer, uint64_t count) {
  // A stream opened read-only refuses every write. On success the position moves by the full
  // count.
  if (!file_ || !writable_) return false;
  if (!file_->WriteAt(uint64_t(position_), buffer, size_t(count))) return false;
  position_ += int64_t(count);
  return true;
}

bool TFileStream::Seek(int64_t position) {
  // Any non-negative position is accepted, even one past the end of the file. Nothing touches the
  // file until the next read or write.
  if (position < 0) return false;
  position_ = position;
  return true;
}

int64_t TFileStream::Size() const {
  uint64_t size = 0;
  // -1 both for a stream without a file and when the size cannot be read.
  return file_ && file_->GetSize(&size) ? int64_t(size) : -1;
}

bool fsOpen(TFileStreamHandle& l_Stream, const String& l_FileName, int64_t l_Mode) {
  // An empty name, or a name with an embedded NUL, is refused before the platform is called.
  if (l_FileName.empty() || l_FileName.find(u'\0') != String::npos) return false;
  const platform::OpenOptions o = OptionsOfMode(l_Mode);
  auto file = platform::Env::Default()->OpenFile(StringToUtf8(l_FileName), o);
  if (!file) return false;
  // Writability comes from the decoded mode. l_Stream is replaced only here, after the open has
  // succeeded.
  l_Stream = std::make_unique<TFileStream>(std::move(file), o.write);
  return true;
}

bool fsClose(TFileStreamHandle& l_Stream) {
  if (!l_Stream) return false;
  l_Stream.reset();
  return true;
}

bool fsSeek(TFileStream* l_Stream, int64_t l_Position) {
  // False for a null stream or a negative position.
  return l_Stream && l_Stream->Seek(l_Position) && l_Stream->Position() == l_Position;
}

bool fsWriteCount(TFileStream* l_Stream, const void* l_Buffer, int64_t l_Count, int64_t& l_Written) {
  l_Written = 0;
  // A null buffer is allowed only with a count of 0. On success l_Written is the whole count.
  if (!l_Stream || l_Count < 0 || (l_Count > 0 && !l_Buffer)) return false;
  if (!l_Stream->Write(l_Buffer, uint64_t(l_Count))) return false;
  l_Written = l_Count;
  return true;
}

bool fsWrite(TFileStream* l_Stream, const void* l_Buffer, int64_t l_Count) {
  int64_t written = 0;
  return fsWriteCount(l_Stream, l_Buffer, l_Count, written);
}

bool fsReadCount(TFileStream* l_Stream, void* l_Buffer, int64_t l_Count, int64_t& l_Read) {
  l_Read = 0;
  if (!l_Stream) return false;
  const int32_t count = static_cast<int32_t>(l_Count);  // the count is a 32-bit number
  // A count of 0 or below after narrowing, such as 0x80000000, answers true with nothing read.
  if (count <= 0) return true;
  if (!l_Buffer) return false;
  uint64_t got = 0;
  if (!l_Stream->Read(l_Buffer, uint64_t(count), &got)) return false;
  l_Read = int64_t(got);
  return true;
}

bool fsRead(TFileStream* l_Stream, void* l_Buffer, int64_t l_Count) {
  int64_t read = 0;
  return fsReadCount(l_Stream, l_Buffer, l_Count, read);
}

bool fsCopy(const String& l_Source, const String& l_Target, int64_t l_SourcePos, int64_t l_Count,
            int64_t& l_TargetPos, int64_t& l_Copied) {
  l_Copied = 0;
  TFileStreamHandle target, source;
  bool created = false;
  // Closes both streams and deletes the target only when this call created it.
  auto fail = [&] {
    fsClose(source);
    fsClose(target);
    if (created) RemoveFile(l_Target);
    return false;
  };

  // The target is made empty first, so that the open below, which needs an existing file, can
  // succeed.
  if (!IsExistingFile(l_Target)) {
    TFileStreamHandle make;
    if (fsOpen(make, l_Target, fmCreateOrEmpty)) {
      created = true;
      fsClose(make);
    }
  }
  if (!IsExistingFile(l_Target)) return fail();
  if (!fsOpen(target, l_Target, fmOpenExisting)) return false;  // a target made above stays

  if (l_SourcePos < 0) l_SourcePos = 0;
  // A negative target position means appending: it becomes the target's size and is handed back to
  // the caller.
  if (l_TargetPos < 0) {
    int64_t size = target->Size();
    if (size < 0) return fail();
    l_TargetPos = size;
  }
  if (!fsSeek(target.get(), l_TargetPos)) return fail();

  // The source is only read: open it read-only, shared with all.
  if (!fsOpen(source, l_Source, fmReadSharedAll)) return fail();
  if (!fsSeek(source.get(), l_SourcePos)) return fail();

  std::vector<char> buffer(static_cast<size_t>(kBufferSize));
  int64_t got = 0;
  // Without a count, chunks are copied until a read returns 0 bytes.
  if (l_Count < 1) {
    for (;;) {
      if (!fsReadCount(source.get(), buffer.data(), kChunk, got)) return fail();
      if (got == 0) break;
      l_Copied += got;
      if (!fsWrite(target.get(), buffer.data(), got)) return fail();
    }
  } else {
    int64_t remaining = l_Count;
    // A count of 2,500,000 reads two full chunks and then a tail of 500,000. A short read carries
    // its shortfall into remaining.
    for (int64_t i = 0, full = l_Count / kChunk; i < full; ++i) {
      if (!fsReadCount(source.get(), buffer.data(), kChunk, got)) return fail();
      l_Copied += got;
      remaining -= got;
      if (got > 0 && !fsWrite(target.get(), buffer.data(), got)) return fail();
    }
    if (remaining > 0) {
      // The tail is capped at the buffer size so that the read stays inside the buffer.
      if (!fsReadCount(source.get(), buffer.data(), std::min(remaining, kBufferSize), got)) return fail();
      l_Copied += got;
      if (got > 0 && !fsWrite(target.get(), buffer.data(), got)) return fail();
    }
  }
  fsClose(source);
  fsClose(target);
  return true;
}

}  // namespace nebix

// The protocol's wire form shared by the server and by clients of the protocol (the chained-server
// engine, tests): the command and reply documents' fixed header, and the BIN object stream that
// "getobjects" answers with, as a writer (held in memory, moved to a ".query" spool file in the
// program's temporary folder once it would pass 10,000,000 bytes) and a reader. Sending a stream
// as an HTTP reply is the server's business. Depends on foundation/ (XML model, texts, temporary
// names) and platform/ (files, operator log).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/lib_base.h"
#include "foundation/lib_xml.h"

namespace nebix::platform {
class File;
}

namespace nebix {

// ---------------------------------------------------------------------------------------------
// Command and reply documents

// The documents' fixed parts.
inline constexpr char16_t kReplyTitle[] = u"Vaultkeeper";
inline constexpr char16_t kReplyVersion[] = u"1";
inline constexpr char16_t kReplyEncoding[] = u"base64";

// A new, empty protocol document (title, version, case-insensitive, Base64 values): a command
// document of a client and a reply document of the server have the same header.
std::unique_ptr<TXML> NewReplyDocument();
inline std::unique_ptr<TXML> NewRequestDocument() { return NewReplyDocument(); }

// ---------------------------------------------------------------------------------------------
// The BIN object stream: 32-bit little-endian integers and strings (a 32-bit count of UTF-16 code
// units, then the code units little-endian), no header, no padding. Each object is the marker 1,
// its type name, then name and value strings of its non-empty fields, then the marker 0; the
// stream ends with the marker 2.

inline constexpr int32_t kBinObjectEnd = 0;     // an object's fields end
inline constexpr int32_t kBinObjectMarker = 1;  // an object follows
inline constexpr int32_t kBinStreamEnd = 2;     // no more objects
// A stream that would grow past this many bytes moves to a spool file.
inline constexpr int64_t kBinSpoolLimit = 10000000;
// The suffix of the spool files.
inline constexpr char16_t kBinSpoolSuffix[] = u".query";

// What a stream's spool file may take, given by the stream's owner (the server, for a reply): the
// file's name, and room for bytes before they are written.
class TSpoolBudget {
 public:
  virtual ~TSpoolBudget() = default;
  // The full path of a new spool file; "" when none may be made.
  virtual std::string NewFileName() = 0;
  // Room for l_Bytes more bytes of the file; false refuses them, and the stream fails.
  virtual bool Take(int64_t l_Bytes) = 0;
  // Room for l_Bytes more of the stream held in memory (negative: given back). False moves the
  // stream to its spool file at once, so many large replies at a time cannot fill the memory. What
  // the bytes taken by TakeMemory hold is not given back through here: the budget's owner gives it
  // back once they are gone (a reply, once it has been written).
  virtual bool HoldMemory(int64_t l_Bytes) {
    (void)l_Bytes;
    return true;
  }
};

// One BIN stream being written. Used by one thread. Nothing here throws; a failed spool (no
// temporary folder, a write that does not go through) makes Failed() true and every later write
// a no-op, so the caller can answer the failure instead of sending a cut stream.
class TBinObjectStream {
 public:
  // Without a budget, the spool file gets a unique temporary name and no bound.
  explicit TBinObjectStream(int64_t l_SpoolLimit = kBinSpoolLimit, TSpoolBudget* l_Budget = nullptr);
  // Removes a spool file that was never handed on, and gives back the memory held.
  ~TBinObjectStream();
  TBinObjectStream(const TBinObjectStream&) = delete;
  TBinObjectStream& operator=(const TBinObjectStream&) = delete;

  // Appends 4 bytes; never starts a spool file.
  void WriteBinMarker(int32_t l_Value);
  // Appends the count and the code units. Before it, when no spool file exists and the byte count
  // plus the text's length in code units exceeds the limit, the bytes so far move to a new spool
  // file and everything from then on goes there.
  void WriteBinString(const String& l_Text);
  // Appends bytes as they are (a reply written in pieces), moving to a spool file by the same rule.
  void WriteBytes(std::string_view l_Bytes);

  // Bytes written so far (4 per integer, 4 + 2 per code unit per string).
  int64_t ByteCount() const { return byte_count_; }
  bool Spooled() const { return spooled_; }
  // The spool file's name; "" without one.
  const String& SpoolFileName() const { return spool_name_; }
  bool Failed() const { return failed_; }
  // The whole stream while it is held in memory (empty once spooled).
  const std::string& Memory() const {
    static const std::string kNone;
    return spooled_ ? kNone : memory_;
  }
  // Hands over the bytes held in memory (the whole stream when not spooled) with the memory the
  // budget granted for them, which the stream no longer gives back.
  std::string TakeMemory();

  // Hands over a finished spool file, opened again for reading: its handle, its name (the taker
  // removes it) and its size, which is checked against ByteCount(). False, with the spool file
  // removed, when the stream failed or the file cannot be read back.
  bool TakeSpool(std::shared_ptr<platform::File>& l_File, std::string& l_Name, uint64_t& l_Size);
  // Removes the spool file now (the stream is not sent).
  void DropSpool();

 private:
  void StartSpool();
  void Append(const void* l_Data, size_t l_Count);
  // Gives back to the budget what the stream held in memory.
  void GiveMemory();
  bool Flush();

  int64_t limit_;
  TSpoolBudget* budget_;  // not owned; outlives the stream
  int64_t byte_count_ = 0;
  bool spooled_ = false;
  bool failed_ = false;
  // The whole stream before spooling; afterwards the bytes not yet written to the spool file.
  std::string memory_;
  String spool_name_;
  std::unique_ptr<platform::File> spool_;
  uint64_t spool_size_ = 0;  // bytes written to the spool file
  int64_t memory_held_ = 0;  // memory granted by the budget, in steps
};

// One object of a BIN stream as read back.
struct TBinObject {
  String TypeName;
  std::vector<std::pair<String, String>> Fields;  // name, value; in stream order
};

// Reads a BIN stream held in memory. Lengths are checked against the bytes left, so a cut or
// damaged stream ends with Failed() instead of reading past its end or allocating without bound.
class TBinStreamReader {
 public:
  // The bytes must outlive the reader: a temporary string would be gone before the first Next.
  explicit TBinStreamReader(std::string_view l_Bytes) : bytes_(l_Bytes) {}
  explicit TBinStreamReader(std::string&&) = delete;

  // The next object. False at the end marker (AtEnd()) or on a cut or damaged stream (Failed()).
  bool Next(TBinObject& l_Object);
  bool AtEnd() const { return at_end_; }
  bool Failed() const { return failed_; }

 private:
  bool ReadI32(int32_t& l_Value);
  bool ReadString(int32_t l_Units, String& l_Text);

  std::string_view bytes_;
  size_t pos_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
};

}  // namespace nebix

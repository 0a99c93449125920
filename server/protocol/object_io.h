// Pieces of the cloud server's object commands that stand on their own: the BIN object stream of "getobjects"
// (held in memory, moved to a ".query" spool file in the program's temporary folder once it would pass
// 10,000,000 bytes, and handed to the HTTP reply with its exact length), and the conversion of an
// "updateobject" value by the type of its field. The command handlers themselves are methods of TNebixServer
// (server/protocol/cloud_server.h), written in server/protocol/objects.cpp and server/protocol/update.cpp. Depends on
// foundation/ (texts, numbers, unique temporary names), platform/ (files) and the page event of
// server/pages/pager.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/lib_base.h"

namespace nebix::platform {
class File;
}

namespace nebix::front {
class TdbeObject;
}

namespace nebix {

class THttpPagerEvent;

// ---------------------------------------------------------------------------------------------
// The BIN object stream: 32-bit little-endian integers and strings (a 32-bit count of UTF-16 code
// units, then the code units little-endian), no header, no padding.

inline constexpr int32_t kBinObjectEnd = 0;     // an object's fields end
inline constexpr int32_t kBinObjectMarker = 1;  // an object follows
inline constexpr int32_t kBinStreamEnd = 2;     // no more objects
// A stream that would grow past this many bytes moves to a spool file.
inline constexpr int64_t kBinSpoolLimit = 10000000;
// The suffix of the spool files.
inline constexpr char16_t kBinSpoolSuffix[] = u".query";

// One BIN stream being written. Used by one request thread. Nothing here throws; a failed spool
// (no temporary folder, a write that does not go through) makes Failed() true and every later
// write a no-op, so the caller can answer the failure instead of sending a cut stream.
class TBinObjectStream {
 public:
  explicit TBinObjectStream(int64_t l_SpoolLimit = kBinSpoolLimit);
  // Removes a spool file that was never handed to a reply.
  ~TBinObjectStream();
  TBinObjectStream(const TBinObjectStream&) = delete;
  TBinObjectStream& operator=(const TBinObjectStream&) = delete;

  // Appends 4 bytes; never starts a spool file.
  void WriteBinMarker(int32_t l_Value);
  // Appends the count and the code units. Before it, when no spool file exists and the byte count
  // plus the text's length in code units exceeds the limit, the bytes so far move to a new spool
  // file and everything from then on goes there.
  void WriteBinString(const String& l_Text);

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

  // Writes the stream as the reply body with its exact Content-Length: from memory, or streamed
  // from the spool file, which is removed once the reply has been sent (or dropped). False, with
  // the reply untouched and the spool file removed, when the stream failed or the spool file cannot
  // be read back.
  bool SendTo(THttpPagerEvent& l_Event);

 private:
  void StartSpool();
  void Append(const void* l_Data, size_t l_Count);
  bool Flush();
  void DropSpool();

  int64_t limit_;
  int64_t byte_count_ = 0;
  bool spooled_ = false;
  bool failed_ = false;
  // The whole stream before spooling; afterwards the bytes not yet written to the spool file.
  std::string memory_;
  String spool_name_;
  std::unique_ptr<platform::File> spool_;
  uint64_t spool_size_ = 0;  // bytes written to the spool file
};

// ---------------------------------------------------------------------------------------------
// "updateobject": an OBJECT attribute's text becomes the value of one setter, chosen by the type
// code of its field.

struct TUpdateValue {
  enum class TSetter { None, Text, Int, Float, Time, Date, Bool };
  TSetter Setter = TSetter::None;
  String Text;        // Text
  int32_t Int = 0;    // Int
  double Number = 0;  // Float, Time, Date (a whole day number)
  bool Flag = false;  // Bool
};

// The setter and value for a field of the type code:
//   1, 4, 9, 50..57  the text as it is (SetText)
//   2, 17            a whole number: SetInt within 32 bits; a whole number beyond 32 bits keeps
//                    all its digits as text (SetText of its decimal form; SQL "int64" columns
//                    read back as 2); anything else 0
//   3, 7, 58         a number read with "." (or the system separator), else 0 (SetFloat)
//   5                a number (fraction of a day), else 0 (SetTime)
//   6                a whole day number within 32 bits; a number with a fraction keeps its
//                    day (a strict integer reading would store day 0); anything else 0 (SetDate)
//   8                StrIsTrue (SetBool)
//   0, 16, 49, other nothing: the field is not set
TUpdateValue ConvertUpdateValue(int32_t l_VarType, const String& l_Text);

// Calls the object's setter for the value; false when the value sets nothing or the setter refuses.
bool ApplyUpdateValue(front::TdbeObject& l_Object, const String& l_FieldName, const TUpdateValue& l_Value);

}  // namespace nebix

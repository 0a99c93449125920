// Pieces of the cloud server's object commands that stand on their own: sending the BIN object stream
// of "getobjects" (written with model/wire_form.h) as the HTTP reply with its exact length, and the
// conversion of an "updateobject" value by the type of its field. The command handlers themselves are methods
// of TNebixServer (server/protocol/cloud_server.h), written in server/protocol/objects.cpp and
// server/protocol/update.cpp. Depends on foundation/ (texts, numbers, unique temporary names), platform/
// (files) and the page event of server/pages/pager.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/lib_base.h"
#include "model/wire_form.h"

namespace nebix::front {
class TdbeObject;
}

namespace nebix {

class THttpPagerEvent;

// Sends a BIN stream as the reply body with its exact Content-Length: from memory, or streamed
// from the spool file, which is removed once the reply has been sent (or dropped). False, with the
// reply untouched and the spool file removed, when the stream failed or the spool file cannot be
// read back. The streamed XML reply of "getobjects" goes out the same way, with its own type.
bool SendBinStream(TBinObjectStream& l_Stream, THttpPagerEvent& l_Event,
                   const char* l_ContentType = "application/octet-stream");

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

// The setter and value for a field of the type code. A value that does not convert without loss
// goes as sent (SetText): the engine keeps it where its field holds texts, or refuses the object.
//   1, 4, 9, 49..57  the text as it is (SetText)
//   2, 17            a whole number: SetInt within 32 bits, beyond that its decimal digits (SetText;
//                    SQL "int64" columns read back as 2); a number whose fraction is zeros as the
//                    whole number it names, every digit kept; a yes or no word (ReadYesNoWord) as
//                    1 or 0; the empty text 0
//   3, 58            a number read with "." (or the system separator), the empty text 0 (SetFloat)
//   5                a number under one day or a time text, the empty text 0 (SetTime)
//   6                a whole day number within 32 bits in decimal or a date text, the empty text 0
//                    (SetDate)
//   7                a number or a date text with an optional time, the empty text 0 (SetFloat)
//   8                true for a yes word of ReadYesNoWord, false for any other text (SetBool)
//   0, 16, other     nothing: the field is not set
TUpdateValue ConvertUpdateValue(int32_t l_VarType, String l_Text);

// Calls the object's setter for the value; false when the value sets nothing or the setter refuses.
bool ApplyUpdateValue(front::TdbeObject& l_Object, const String& l_FieldName, const TUpdateValue& l_Value);

}  // namespace nebix

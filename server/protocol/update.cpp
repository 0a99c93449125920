// The cloud server's "updateobject" command: changes an existing object or creates a new one from
// the OBJECT element of the request, each attribute converted by the type of its field before it
// reaches the front object's setter. Depends on the engine front (front/lib_nebix.h), the
// dispatcher (server/protocol/cloud_server.h), foundation/ (XML model, texts and numbers).
#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "model/lib_nebixpublic.h"
#include "server/protocol/cloud_server.h"
#include "server/protocol/object_io.h"
#include "server/protocol/system_tables.h"
#include "server/protocol/transactions.h"

namespace nebix {

namespace {

// A whole number of the 64-bit range as IsInt64Str accepts it: leading blanks, a sign, decimal
// digits or hexadecimal ones after "$", "x", "X", "0x", "0X". False for anything else.
bool ParseWhole64(const String& l_Text, int64_t& l_Value) {
  if (!IsInt64Str(l_Text)) return false;
  std::string t = StringToUtf8(l_Text);
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  int base = 10;
  if (i < t.size() && t[i] == '$') {
    base = 16, ++i;
  } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16, i += 2;
  } else if (i < t.size() && (t[i] == 'x' || t[i] == 'X')) {
    base = 16, ++i;
  }
  uint64_t magnitude = 0;
  const char* first = t.data() + i;
  const char* last = t.data() + t.size();
  const auto [end, ec] = std::from_chars(first, last, magnitude, base);
  if (ec != std::errc() || end != last || first == last) return false;
  if (negative) {
    if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return false;
    l_Value = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    l_Value = static_cast<int64_t>(magnitude);
  }
  return true;
}

// An id a new object may be given: one under which it can be read back. "@" would split it into id
// and type, a NUL would cut it short, and blanks around it are lost on the way to the lookup.
bool UsableNewObjectID(const String& l_ID) {
  return l_ID.find_first_of(String(u"@\0", 2)) == String::npos && Trim(l_ID) == l_ID;
}

}  // namespace

TUpdateValue ConvertUpdateValue(int32_t l_VarType, const String& l_Text) {
  TUpdateValue value;
  using S = TUpdateValue::TSetter;
  switch (l_VarType) {
    case kVarTypeAux:
    case kVarTypeVarchar:
    case kVarTypeBin:
    case kVarTypeTinyText:
    case kVarTypeText:
    case kVarTypeMediumText:
    case kVarTypeLongText:
    case kVarTypeTinyBlob:
    case kVarTypeBlob:
    case kVarTypeMediumBlob:
    case kVarTypeLongBlob:
      value.Setter = S::Text;
      value.Text = l_Text;
      break;
    case kVarTypeInteger:
    case kVarTypeInt64: {
      // The 32-bit setter would turn a larger number into 0; such a number keeps its digits. This
      // holds for INTEGER too: an SQL "int64" column reads back as an INTEGER field, and storing 0
      // in place of its value would lose it.
      int64_t whole = 0;
      if (ParseWhole64(l_Text, whole) &&
          (whole < std::numeric_limits<int32_t>::min() || whole > std::numeric_limits<int32_t>::max())) {
        value.Setter = S::Text;
        value.Text = IntToStrSafe(whole);
      } else {
        value.Setter = S::Int;
        value.Int = StrToIntSafe(l_Text);
      }
      break;
    }
    case kVarTypeFloat:
    case kVarTypeDateTime:
    case kVarTypeDecimal:
      value.Setter = S::Float;
      value.Number = StrToFloatDot(l_Text, 0);
      break;
    case kVarTypeTime:
      value.Setter = S::Time;
      value.Number = StrToFloatDot(l_Text, 0);
      break;
    case kVarTypeDate: {
      // A whole day number within 32 bits as the integer reading takes it (hexadecimal forms too).
      // A date given with a time of day keeps its day: read strictly as an integer it would become
      // day 0, and the stored date would be lost. Anything else, or a day beyond 32 bits, is day 0.
      value.Setter = S::Date;
      int64_t whole = 0;
      if (ParseWhole64(l_Text, whole)) {
        value.Number =
            whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max()
                ? static_cast<double>(whole)
                : 0;
        break;
      }
      const double day = std::trunc(StrToFloatDot(l_Text, 0));
      value.Number = std::isfinite(day) && day >= std::numeric_limits<int32_t>::min() &&
                             day <= std::numeric_limits<int32_t>::max()
                         ? day
                         : 0;
      break;
    }
    case kVarTypeBoolean:
      value.Setter = S::Bool;
      value.Flag = StrIsTrue(l_Text);
      break;
    default:
      break;
  }
  return value;
}

bool ApplyUpdateValue(front::TdbeObject& l_Object, const String& l_FieldName, const TUpdateValue& l_Value) {
  using S = TUpdateValue::TSetter;
  switch (l_Value.Setter) {
    case S::Text:
      return l_Object.SetText(l_FieldName, l_Value.Text);
    case S::Int:
      return l_Object.SetInt(l_FieldName, l_Value.Int);
    case S::Float:
      return l_Object.SetFloat(l_FieldName, l_Value.Number);
    case S::Time:
      return l_Object.SetTime(l_FieldName, l_Value.Number);
    case S::Date:
      return l_Object.SetDate(l_FieldName, l_Value.Number);
    case S::Bool:
      return l_Object.SetBool(l_FieldName, l_Value.Flag);
    case S::None:
      break;
  }
  return false;
}

}  // namespace nebix

// ---------------------------------------------------------------------------------------------
// "updateobject"

namespace nebix {

void TNebixServer::coreUpdateObject(TCommandCall& l_Call) {
  // Every path that does not store the object answers the empty text.
  l_Call.SetValue(String());
  l_Call.SetOutcome(false);
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;

  const String object_type = l_Call.Param(u"objecttype");
  const String object_id = l_Call.Param(u"objectid");
  const String mode = l_Call.Param(u"mode");
  const bool edit = SameTextTrim(mode, u"EDIT");
  if (!edit && !SameTextTrim(mode, u"CREATE")) return;
  // The engine's own tables are not written by clients (server/protocol/system_tables.h).
  if (!ClientMayWriteRows(object_type)) return;
  const TdbeTableDef* def = dbe->GetTableDef(object_type);
  if (def == nullptr) return;
  std::unique_ptr<TXmlNode> values = l_Call.Request.GetNodeDirect(u"OBJECT");
  if (!values) return;

  std::unique_ptr<front::TdbeObject> object;
  if (edit) {
    if (!dbe->GetObject(object_id + u"@" + object_type, object, String()) || !object) return;
    // An id that carries a type of its own may lead elsewhere than "objecttype" says.
    if (!ClientMayWriteRows(object->GetObjectType())) return;
    object->Edit();
  } else {
    // A second object under an id that exists could never be read by it; neither could one under
    // an id the lookup cannot take apart.
    if (!object_id.empty() &&
        (!UsableNewObjectID(object_id) || dbe->ObjectExists(object_id + u"@" + object_type, String()))) {
      return;
    }
    object = dbe->CreateObject(object_type);
    if (!object) return;
    if (!object_id.empty()) object->SetObjectID(object_id);
  }

  // The OBJECT attributes are named by the field names in lower case; a field without one keeps
  // its value.
  for (const TdbeTableField& field : def->Fields) {
    const String attribute = LowerCase(field.Name);
    if (!values->Exists(attribute)) continue;
    ApplyUpdateValue(*object, field.Name,
                     ConvertUpdateValue(field.VarType, values->GetText(attribute, String())));
  }

  const String stored_id = object->Update();
  if (stored_id.empty()) {
    // The engine refused the object (its code went to the error routine): a failure, not a
    // success with an empty id.
    return;
  }
  l_Call.SetValue(int64_t{0});
  l_Call.Result->SetText(u"objectid", stored_id);
  l_Call.Result->SetText(u"objectidex", stored_id + u"@" + object_type);
  l_Call.SetOutcome(true);
}

}  // namespace nebix

// The cloud server's "updateobject" command: changes an existing object or creates a new one from
// the OBJECT element of the request, each attribute converted by the type of its field before it
// reaches the front object's setter. Depends on the engine front (front/lib_nebix.h), the
// dispatcher (server/protocol/cloud_server.h), foundation/ (XML model, texts and numbers).
#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "model/lib_fieldvalues.h"
#include "model/lib_nebixpublic.h"
#include "model/lib_recordfields.h"
#include "server/protocol/cloud_server.h"
#include "server/protocol/object_io.h"
#include "server/protocol/system_tables.h"
#include "server/protocol/transactions.h"

namespace nebix {

namespace {

// An id a new object may be given: one under which it can be read back. "@" would split it into id
// and type, a NUL would cut it short, and blanks around it are lost on the way to the lookup.
bool UsableNewObjectID(const String& l_ID) {
  return l_ID.find_first_of(String(u"@\0", 2)) == String::npos && Trim(l_ID) == l_ID;
}

}  // namespace

namespace {

// A whole number as its setter: SetInt within 32 bits, else its decimal digits as text (the
// 32-bit setter would turn a larger number into 0).
void WholeValue(int64_t l_Whole, TUpdateValue& l_Value) {
  using S = TUpdateValue::TSetter;
  if (l_Whole < std::numeric_limits<int32_t>::min() || l_Whole > std::numeric_limits<int32_t>::max()) {
    l_Value.Setter = S::Text;
    l_Value.Text = IntToStrSafe(l_Whole);
  } else {
    l_Value.Setter = S::Int;
    l_Value.Int = static_cast<int32_t>(l_Whole);
  }
}

// The text as sent, for a value that does not convert without loss: the engine stores it where
// its field can hold it (the native and file-folder kinds keep texts in every field) or refuses
// the object (SQLite and web databases).
void AsSent(String& l_Text, TUpdateValue& l_Value) {
  l_Value.Setter = TUpdateValue::TSetter::Text;
  l_Value.Text = std::move(l_Text);
}

// A number written with "." or the system's separator; false for any other text.
bool ReadNumber(const String& l_Text, double& l_Value) {
  return ReadFloatFieldText(l_Text, l_Value) && std::isfinite(l_Value);
}

// True when an attribute of the OBJECT element names no field of the table.
bool NamesFieldNotIn(const TXmlNode& l_Values, const TdbeTableDef& l_Def) {
  for (pugi::xml_attribute a = l_Values.Node.first_attribute(); a; a = a.next_attribute()) {
    if (l_Def.GetIndex(Utf8ToString(a.name())) < 0) return true;
  }
  return false;
}

}  // namespace

TUpdateValue ConvertUpdateValue(int32_t l_VarType, String l_Text) {
  TUpdateValue value;
  using S = TUpdateValue::TSetter;
  const bool empty = std::all_of(l_Text.begin(), l_Text.end(), [](char16_t c) { return c <= 0x20; });
  double number = 0;
  switch (l_VarType) {
    case kVarTypeNone:  // a field made without a type holds text
    case kVarTypeAux:
    case kVarTypeVarchar:
    case kVarTypeBin:
    case kVarTypeSqlVarchar:
    case kVarTypeTinyText:
    case kVarTypeText:
    case kVarTypeMediumText:
    case kVarTypeLongText:
    case kVarTypeTinyBlob:
    case kVarTypeBlob:
    case kVarTypeMediumBlob:
    case kVarTypeLongBlob:
      AsSent(l_Text, value);
      break;
    case kVarTypeInteger:
    case kVarTypeInt64: {
      // Whole numbers keep every digit; so does a number whose fraction is zeros ("1.0"). A yes or
      // no word is taken as a Boolean field takes it (a Boolean field reads back from SQL as an
      // integer column).
      int64_t whole = 0;
      bool word = false;
      if (empty) {
        WholeValue(0, value);
      } else if (ReadWholeText(l_Text, whole)) {
        WholeValue(whole, value);
      } else if (ReadYesNoWord(l_Text, word)) {
        WholeValue(word ? 1 : 0, value);
      } else {
        AsSent(l_Text, value);
      }
      break;
    }
    case kVarTypeFloat:
    case kVarTypeDecimal:
      if (empty || ReadNumber(l_Text, number)) {
        value.Setter = S::Float;
        value.Number = empty ? 0 : number;
      } else {
        AsSent(l_Text, value);
      }
      break;
    case kVarTypeTime:
    case kVarTypeDate:
    case kVarTypeDateTime:
      // A number the field keeps as it is, or a time or date text of the field's kind.
      if (ReadTimeFieldText(l_VarType, l_Text, number)) {
        value.Setter = l_VarType == kVarTypeTime ? S::Time : l_VarType == kVarTypeDate ? S::Date : S::Float;
        value.Number = number;
      } else {
        AsSent(l_Text, value);
      }
      break;
    case kVarTypeBoolean: {
      // The yes words of the integer fields; any other text is no.
      bool word = false;
      value.Setter = S::Bool;
      value.Flag = ReadYesNoWord(l_Text, word) && word;
      break;
    }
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
  TakeDbeLimit();  // a note left by an earlier command of this thread
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;

  const String object_type = l_Call.Param(u"objecttype");
  const String object_id = l_Call.Param(u"objectid");
  const String mode = l_Call.Param(u"mode");
  const bool edit = SameTextTrim(mode, u"EDIT");
  if (!edit && !SameTextTrim(mode, u"CREATE")) return;
  // The engine's own tables are not written by clients (server/protocol/system_tables.h).
  if (IsSystemTableName(object_type)) return;
  std::unique_ptr<TXmlNode> values = l_Call.Request.GetNodeDirect(u"OBJECT");
  if (!values) return;
  const TdbeTableDef* def = dbe->GetTableDef(object_type);
  // A table or a value's field that a chained or web database does not know may have been made on
  // the other side since its structure was read: read again before the value is left out. Other
  // kinds leave such a value out at once, so its names are not looked up for them.
  if (l_Call.WantsStructure(*dbe,
                            def == nullptr || (dbe->FollowsOtherSide() && NamesFieldNotIn(*values, *def))))
    return;
  if (def == nullptr) return;

  std::unique_ptr<front::TdbeObject> object;
  if (edit) {
    if (!dbe->GetObject(object_id + u"@" + object_type, object, String()) || !object) return;
    // An id that carries a type of its own may lead elsewhere than "objecttype" says.
    if (IsSystemTableName(object->GetObjectType())) return;
    // Only an object of the table named is changed, whatever a peer's lookup found.
    if (UpperTrim(object->GetObjectType()) != UpperTrim(def->TypeName)) return;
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
  // its value, and so does a file field (files go through the folder commands). A value that is
  // not taken fails the whole object rather than being answered as written.
  String text;
  for (const TdbeTableField& field : def->Fields) {
    if (field.VarType == kVarTypeFile || !values->FindText(LowerCase(field.Name), text)) continue;
    // A web or chained database stores a number on the other side: one of more digits than a
    // double keeps goes there as its digits, not rounded on the way.
    String digits;
    const bool whole_digits = (field.VarType == kVarTypeFloat || field.VarType == kVarTypeDecimal) &&
                              dbe->FollowsOtherSide() && ReadLongDecimalText(text, digits);
    if (whole_digits
            ? !object->SetText(field.Name, digits)
            : !ApplyUpdateValue(*object, field.Name, ConvertUpdateValue(field.VarType, std::move(text)))) {
      object->Abort();
      return;
    }
  }

  const String stored_id = object->Update();
  if (stored_id.empty()) {
    // The engine refused the object (its code went to the error routine): a failure, not a
    // success with an empty id. A limit the client reached (a full table) answers its own value;
    // it is no failed disk.
    if (const int32_t limit = TakeDbeLimit(); limit != 0) l_Call.SetValue(int64_t{limit});
    return;
  }
  l_Call.SetValue(int64_t{0});
  // A batch answers no member's ids.
  if (l_Call.ReplySent()) {
    l_Call.Result->SetText(u"objectid", stored_id);
    l_Call.Result->SetText(u"objectidex", stored_id + u"@" + object_type);
  }
  l_Call.SetOutcome(true);
}

}  // namespace nebix

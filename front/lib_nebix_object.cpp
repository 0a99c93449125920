// The front record's binding, accessors and forwarding operations, and its own small operations
// (object references, date texts, currency values, time-of-day routing, wildcard placeholders in
// filters). Every operation checks that an engine record is present and otherwise gives the
// neutral value. Depends on front/lib_nebix.h and foundation/ (date texts).
#include <cmath>

#include "foundation/lib_string.h"
#include "front/lib_nebix.h"

namespace nebix::front {

namespace {

// The engine kinds whose GetInt works in 32 bits; GetInt and GetIntTime narrow the default and
// widen the answer for these kinds only.
bool ReadsInt32(int32_t l_Kind) {
  return l_Kind == kKindNative || l_Kind == kKindWeb || l_Kind == kKindFileFolder;
}

// The SQLite and cloud engines keep times of day as UTC minutes; the others store the number.
bool KeepsUtcMinutes(int32_t l_Kind) { return l_Kind == kKindSqlite || l_Kind == kKindCloud; }

}  // namespace

TdbeObject::TdbeObject() = default;

// The engine record is deleted only when this wrapper owns it, which is the case after the
// unique_ptr Bind. A record borrowed from a list is left to that list.
TdbeObject::~TdbeObject() { ReleaseInner(); }

// This is the one place that frees the engine record. inner_ is cleared whether or not it was
// deleted, so no later call reaches a freed or foreign record. DestroyChilds is left as it is;
// each Bind sets it afterwards.
void TdbeObject::ReleaseInner() {
  if (DestroyChilds) delete inner_;
  inner_ = nullptr;
}

// Binds a record the caller keeps, and the wrapper never deletes it. Passing the pointer already
// held skips the release, so the list's shared wrapper can be re-pointed on every ItemObject call
// without touching the row. Passing nullptr unbinds the wrapper, which the list's destructor does.
void TdbeObject::Bind(TDatabaseEngine* l_dbe, int32_t l_Kind, IEngineObject* l_Inner) {
  if (l_Inner != inner_) ReleaseInner();
  DestroyChilds = false;
  nebixdbe = l_dbe;
  dbType = l_Kind;
  inner_ = l_Inner;
}

// Takes ownership of the record, as ItemObjectCopy needs so the copy outlives the list's current
// row. Whatever was held before is released first, by the ownership it had.
void TdbeObject::Bind(TDatabaseEngine* l_dbe, int32_t l_Kind, std::unique_ptr<IEngineObject> l_Inner) {
  ReleaseInner();
  DestroyChilds = true;
  nebixdbe = l_dbe;
  dbType = l_Kind;
  // From here the raw pointer is the only owner; ReleaseInner deletes it because DestroyChilds is
  // now true.
  inner_ = l_Inner.release();
}

// ---------------------------------------------------------------------------------------------
// Accessors

TDatabaseEngine* TdbeObject::GetDatabase() const {
  // The database is handed out only while dbType names a kind FindEngineKind knows; for any other
  // kind the answer is nullptr even if nebixdbe is set.
  return FindEngineKind(dbType) != nullptr ? nebixdbe : nullptr;
}

// Each accessor forwards to the engine record and gives 0, false or nullptr when none is bound.
int32_t TdbeObject::TableIndex() const { return inner_ ? inner_->TableIndex() : 0; }

int32_t TdbeObject::Mode() const { return inner_ ? inner_->Mode() : 0; }

bool TdbeObject::LockedOnDAS() const { return inner_ ? inner_->LockedOnDAS() : false; }

TStringListEx* TdbeObject::Parent() const { return inner_ ? inner_->Parent() : nullptr; }

TStringListEx* TdbeObject::Child() const { return inner_ ? inner_->Child() : nullptr; }

// ---------------------------------------------------------------------------------------------
// Forwarding

TStringListEx* TdbeObject::Childs() const { return Child(); }

TStringListEx* TdbeObject::Parents() const { return Parent(); }

// This overload reaches the engine untranslated; only the text overload below rewrites wildcard
// characters.
bool TdbeObject::Where(const TdbeSqlWhere& l_SqlWhere) const {
  return inner_ ? inner_->Where(l_SqlWhere) : false;
}

// The database's ChangeWildChars rewrites the filter before the engine sees it. Without a database
// the filter passes unchanged, and without a record the answer is false.
bool TdbeObject::Where(const String& l_Filter) const {
  if (!inner_) return false;
  return inner_->Where(nebixdbe != nullptr ? nebixdbe->ChangeWildChars(l_Filter) : l_Filter);
}

bool TdbeObject::Edit() { return inner_ ? inner_->Edit() : false; }

bool TdbeObject::Abort() { return inner_ ? inner_->Abort() : false; }

bool TdbeObject::Clone() { return inner_ ? inner_->Clone() : false; }

// An empty answer means no record or a failed update; UpdateEx relies on that to report failure.
String TdbeObject::Update() { return inner_ ? inner_->Update() : String(); }

String TdbeObject::UpdateTemp() { return inner_ ? inner_->UpdateTemp() : String(); }

bool TdbeObject::Delete() { return inner_ ? inner_->Delete() : false; }

bool TdbeObject::DelField(int32_t l_Index) { return inner_ ? inner_->DelField(l_Index) : false; }

bool TdbeObject::InsField(int32_t l_Index) { return inner_ ? inner_->InsField(l_Index) : false; }

bool TdbeObject::SetValue(const String& l_FieldName, const String& l_Value) {
  return inner_ ? inner_->SetValue(l_FieldName, l_Value) : false;
}

bool TdbeObject::SetText(const String& l_FieldName, const String& l_Value) {
  return inner_ ? inner_->SetText(l_FieldName, l_Value) : false;
}

bool TdbeObject::SetFloat(const String& l_FieldName, double l_Value) {
  return inner_ ? inner_->SetFloat(l_FieldName, l_Value) : false;
}

bool TdbeObject::SetInt(const String& l_FieldName, int32_t l_Value) {
  return inner_ ? inner_->SetInt(l_FieldName, l_Value) : false;
}

bool TdbeObject::SetBool(const String& l_FieldName, bool l_Value) {
  return inner_ ? inner_->SetBool(l_FieldName, l_Value) : false;
}

bool TdbeObject::SetTime(const String& l_FieldName, TDateTime l_Value) {
  return inner_ ? inner_->SetTime(l_FieldName, l_Value) : false;
}

bool TdbeObject::SetDate(const String& l_FieldName, TDateTime l_Value) {
  return inner_ ? inner_->SetDate(l_FieldName, l_Value) : false;
}

bool TdbeObject::SetDateTime(const String& l_FieldName, TDateTime l_Value) {
  return inner_ ? inner_->SetDateTime(l_FieldName, l_Value) : false;
}

bool TdbeObject::SetFile(const String& l_FieldName, const String& l_FileName, int32_t l_Flags) {
  return inner_ ? inner_->SetFile(l_FieldName, l_FileName, l_Flags) : false;
}

// With no record both text getters give empty text, not l_Default.
String TdbeObject::GetSortValue(const String& l_FeldName, const String& l_Default) const {
  return inner_ ? inner_->GetSortValue(l_FeldName, l_Default) : String();
}

String TdbeObject::GetText(const String& l_FeldName, const String& l_Default) const {
  return inner_ ? inner_->GetText(l_FeldName, l_Default) : String();
}

String TdbeObject::GetRawText(const String& l_FeldName, const String& l_Default, bool l_AsUTC) const {
  // Only the SQLite engine and a chained database (whose records hold the other server's UTC
  // values as local times) keep date-times whose raw text depends on the flag.
  const bool as_utc = (dbType == kKindSqlite || dbType == kKindCloud) && l_AsUTC;
  // For any other kind, or with l_AsUTC false, the engine gets false. For example, a native record
  // asked with true still reads its raw text with false.
  return inner_ ? inner_->GetRawText(l_FeldName, l_Default, as_utc) : String();
}

// Unbound numeric and date getters give 0 instead of the default. GetDateStr then treats that 0 as
// no date.
double TdbeObject::GetFloat(const String& l_FeldName, double l_Default) const {
  return inner_ ? inner_->GetFloat(l_FeldName, l_Default) : 0;
}

double TdbeObject::GetAnsiFloat(const String& l_FeldName, double l_Default) const {
  return inner_ ? inner_->GetAnsiFloat(l_FeldName, l_Default) : 0;
}

int64_t TdbeObject::GetInt(const String& l_FeldName, int64_t l_Default) const {
  // With no record the answer is 0, not the default. For a 32-bit kind, a default of 5000000000
  // reaches the engine as 705032704.
  if (!inner_) return 0;
  // The native, web and file-folder engines read 32 bits: the default's low 32 bits go in and
  // the answer comes back sign-extended.
  if (ReadsInt32(dbType))
    return static_cast<int32_t>(inner_->GetInt(l_FeldName, static_cast<int32_t>(l_Default)));
  return inner_->GetInt(l_FeldName, l_Default);
}

bool TdbeObject::GetBool(const String& l_FeldName, bool l_Default) const {
  return inner_ ? inner_->GetBool(l_FeldName, l_Default) : false;
}

TDateTime TdbeObject::GetTime(const String& l_FeldName, TDateTime l_Default) const {
  return inner_ ? inner_->GetTime(l_FeldName, l_Default) : 0;
}

TDateTime TdbeObject::GetDate(const String& l_FeldName, TDateTime l_Default) const {
  return inner_ ? inner_->GetDate(l_FeldName, l_Default) : 0;
}

TDateTime TdbeObject::GetDateTime(const String& l_FeldName, TDateTime l_Default) const {
  return inner_ ? inner_->GetDateTime(l_FeldName, l_Default) : 0;
}

bool TdbeObject::GetFile(const String& l_FeldName, const String& l_Default) const {
  return inner_ ? inner_->GetFile(l_FeldName, l_Default) : false;
}

// Unlike the other getters, this one gives l_Default when unbound. CloneThroughDump passes empty
// text, so an empty dump value reaches SetDumpField and is rejected there.
String TdbeObject::GetDumpField(const String& l_FeldName, const String& l_Default) const {
  return inner_ ? inner_->GetDumpField(l_FeldName, l_Default) : l_Default;
}

int32_t TdbeObject::GetType(const String& l_FeldName) const {
  return inner_ ? inner_->GetType(l_FeldName) : 0;
}

String TdbeObject::GetObjectID() const { return inner_ ? inner_->GetObjectID() : String(); }

String TdbeObject::SetObjectID(const String& l_ObjectID) {
  return inner_ ? inner_->SetObjectID(l_ObjectID) : String();
}

int32_t TdbeObject::GetEditMode() const { return inner_ ? inner_->GetEditMode() : 0; }

String TdbeObject::GetObjectType() const { return inner_ ? inner_->GetObjectType() : String(); }

TdbeTableDef* TdbeObject::GetTableDef() const { return inner_ ? inner_->GetTableDef() : nullptr; }

String TdbeObject::ChangeAttributes(const String& l_string) const {
  return inner_ ? inner_->ChangeAttributes(l_string) : String();
}

// ---------------------------------------------------------------------------------------------
// Own operations

bool TdbeObject::CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName) {
  // The database and kind are set before the checks, so even a failed call rebinds the wrapper,
  // and a null l_dbe leaves kind 0. An engine record must already be bound: the call creates
  // through it rather than making one.
  nebixdbe = l_dbe;
  dbType = l_dbe != nullptr ? l_dbe->dbtype : 0;
  if (!inner_ || l_dbe == nullptr || l_dbe->Engine() == nullptr) return false;
  return inner_->CreateObject(l_dbe->Engine(), l_TypeName);
}

String TdbeObject::UpdateEx() {
  // An empty id is passed on as empty, so a failed update never yields a bare "@type".
  const String id = Update();
  if (id.empty()) return String();
  return id + u"@" + GetObjectType();
}

// Unlike UpdateEx, this does not check the id, so a record without one gives "@" followed by its
// type.
String TdbeObject::GetObjectIDEx() const {
  if (!inner_) return String();
  return inner_->GetObjectID() + u"@" + inner_->GetObjectType();
}

String TdbeObject::GetDateStr(const String& l_FeldName, const String& l_Default) const {
  const TDateTime value = GetDateTime(l_FeldName, 0);
  // Reading with default 0 makes an empty field fall below the threshold. Any value of 1.0 or less
  // gives l_Default.
  return value > 1 ? DateToStrSafe(value) : l_Default;
}

String TdbeObject::GetDateTimeStr(const String& l_FeldName, const String& l_Default) const {
  const TDateTime value = GetDateTime(l_FeldName, 0);
  return value > 1 ? DateTimeToStrSafe(value, 0) : l_Default;
}

Currency TdbeObject::GetCurr(const String& l_FeldName, Currency l_Default) const {
  // Currency holds ten-thousandths, so a default of 12345 is offered to the engine as 1.2345.
  const double amount = GetAnsiFloat(l_FeldName, static_cast<double>(l_Default) / 10000.0);
  // A product of exactly 2.5 becomes 2 and one of 3.5 becomes 4.
  const double scaled = std::nearbyint(amount * 10000.0);  // ties to even
  // Non-finite results and any magnitude of 9.2e18 or more, just below the int64 limit, fall back
  // to the default instead of overflowing the cast. An amount of 1e15 scales to 1e19 and gives the
  // default.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18) return l_Default;
  return static_cast<Currency>(scaled);
}

bool TdbeObject::SetCurr(const String& l_FieldName, Currency l_Value) {
  // The reverse scaling: 25000 is written as 2.5.
  return SetFloat(l_FieldName, static_cast<double>(l_Value) / 10000.0);
}

int32_t TdbeObject::GetIntTime(const String& l_FeldName, int32_t l_Default) const {
  // Kinds FindEngineKind does not know give 0 regardless of the default. SQLite and cloud records
  // convert through the engine's own minute reading; the rest read the plain number through
  // GetInt, so its 32-bit narrowing applies.
  if (!inner_ || FindEngineKind(dbType) == nullptr) return 0;
  if (KeepsUtcMinutes(dbType)) return inner_->GetIntTime(l_FeldName, l_Default);
  return static_cast<int32_t>(GetInt(l_FeldName, l_Default));
}

bool TdbeObject::SetIntTime(const String& l_Fieldname, const String& l_DateFieldForOverflow,
                            int32_t l_Value) {
  // The same routing as GetIntTime; l_DateFieldForOverflow reaches only the SQLite and cloud
  // engines.
  if (!inner_ || FindEngineKind(dbType) == nullptr) return false;
  if (KeepsUtcMinutes(dbType)) return inner_->SetIntTime(l_Fieldname, l_DateFieldForOverflow, l_Value);
  return inner_->SetInt(l_Fieldname, l_Value);  // a plain number; the date field stays
}

}  // namespace nebix::front

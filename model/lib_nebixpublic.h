// The shared database model: table definitions with their XML form, field type codes and families,
// the system's result codes, the error routine, new object ids, and the small records and routines
// (name alphabet, type guessing, "//" type lists, date literals for SQL, geo filter, timestamp and
// file-lock records) that every engine, the front and the server use. Depends on foundation/ (strings,
// numbers, dates, XML, scrambler, computer and user names) and platform/ (operator log, clock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "foundation/lib_base.h"

namespace nebix {

class TXML;
class TXmlNode;

// ---------------------------------------------------------------------------------------------
// Result codes. Negative codes are failures, 0 is success.

inline constexpr int32_t kResultOk = 0;
inline constexpr int32_t kErrTableExists = -1000;         // a table of that name exists
inline constexpr int32_t kErrTableCreateFailed = -1002;   // creating a table failed with an exception
inline constexpr int32_t kErrNoTypeTable = -1003;         // CreateObject: no table of that name
inline constexpr int32_t kErrNotInEditMode = -1004;       // the object is not in edit mode
inline constexpr int32_t kErrWriteFailed = -1005;         // writing a changed system row or object failed
inline constexpr int32_t kErrTableFull = -1006;           // a native table has no free slot for a new object
inline constexpr int32_t kErrFileNotFound = -1009;        // the file to be stored does not exist
inline constexpr int32_t kErrFileStoreFailed = -1010;     // storing a file / creating the defrag copy failed
inline constexpr int32_t kErrFileCopyFailed = -1011;      // copying a file's content during an update failed
inline constexpr int32_t kErrNoTable = -1012;             // no table of that name
inline constexpr int32_t kErrNoField = -1013;             // no field of that name
inline constexpr int32_t kErrEditRefused = -1014;         // a system row or object refused edit mode
inline constexpr int32_t kErrWhereSyntax = -1015;         // syntax error in a where clause
inline constexpr int32_t kErrWhereNotReducible = -1016;   // a where clause does not reduce to one truth value
inline constexpr int32_t kErrFieldExists = -1017;         // a field of that name exists
inline constexpr int32_t kErrDeleteFailed = -1018;        // deleting failed
inline constexpr int32_t kErrFieldPosition = -1019;       // the field position lies outside 0..field count
inline constexpr int32_t kErrNoTableDef = -1020;          // no table definition of that name
inline constexpr int32_t kErrInvalidName = -1021;         // a name holds a character outside the alphabet
inline constexpr int32_t kErrNewTableExists = -1022;      // a table of the new name exists
inline constexpr int32_t kErrTableDefRowMissing = -1023;  // the table's definition row is missing
inline constexpr int32_t kErrTableRowsDelete = -1026;     // deleting a table's rows failed
inline constexpr int32_t kErrRelationAddEdit = -1028;  // relation add refused edit / parameter or window row
inline constexpr int32_t kErrRelationDelEdit = -1029;  // an object of the relation to delete refused edit
inline constexpr int32_t kErrRemoteOpen = -1031;       // the remote database does not open
inline constexpr int32_t kErrCreateDatabase = -1032;   // creating the database failed
inline constexpr int32_t kErrParameterWrite = -1033;   // writing a parameter failed
inline constexpr int32_t kErrFolderTables = -1034;     // reading the folder tables failed
inline constexpr int32_t kErrRelationRead = -1036;     // reading a relation field or the next id failed
inline constexpr int32_t kErrFileIsLink = -1037;       // the stored file is only a link
inline constexpr int32_t kErrTargetCreate = -1038;     // creating the target file failed
inline constexpr int32_t kErrTargetExists = -1039;     // target file / database to be created exists
inline constexpr int32_t kErrAdminHolds = -1040;       // an administrator holds the database
inline constexpr int32_t kErrUsersHold = -1041;        // other users have the database open
inline constexpr int32_t kErrDatabaseInUse = -1042;    // the database file is in use or already there
inline constexpr int32_t kErrSqlFailed = -1045;        // an SQL statement failed
inline constexpr int32_t kErrUnexpected = -1046;       // unexpected failure opening, compacting, scanning
inline constexpr int32_t kErrNoConnection = -1049;     // the command names no open connection
inline constexpr int32_t kErrDatabaseNotOpen = -1052;  // the database does not open
inline constexpr int32_t kErrAttachFailed = -2003;     // attaching a file to a row failed
inline constexpr int32_t kResultNoEngineKind = 1001;   // no engine for the database's kind
inline constexpr int32_t kResultRemoteCannotCreate = 2;  // the remote kind cannot create a database
inline constexpr int32_t kResultNoValue = 4;             // the command wrote no value of its own

// ---------------------------------------------------------------------------------------------
// Error routine and object ids.

// What the code means, in German words for the operator log; "" for a code without them.
const char* DbeErrorWords(int32_t l_Code);
// Keeps l_Code as the last error and writes "Fehler: " + code + ":", what failed in words and
// ": " + l_Text (when given) to the operator log without blocking. Code 0 does nothing and returns
// false; every other code returns true. Safe from any thread.
bool SetLastDbeError(int32_t l_Code, const String& l_Text);
// SetLastDbeError with an empty detail text.
bool SetLastDbeErrorCode(int32_t l_Code);
// A limit that a client's request reached (kErrTableFull): kept as the last error and as this
// thread's note for the request, which answers it, with no line of its own (whoever meets the limit
// logs it once, as what it is). Safe from any thread.
void NoteDbeLimit(int32_t l_Code);
// The limit this thread noted since the last call, or 0; the note is cleared.
int32_t TakeDbeLimit();
// The code most recently handed to SetLastDbeError or NoteDbeLimit (0 when none); nothing in the
// system depends on it.
int32_t LastDbeError();

// A new object id "A-P-C": A a non-negative number fixed for the run, P the run prefix
// (day number since 1 Jan 0001 plus one, ".", milliseconds since midnight at start), C a counter
// that grows by one per id. Unique within the run, also across threads.
String NewObjectID();

// ---------------------------------------------------------------------------------------------
// Field type codes and families.

inline constexpr int32_t kVarTypeNone = 0;
inline constexpr int32_t kVarTypeAux = 1;
inline constexpr int32_t kVarTypeInteger = 2;
inline constexpr int32_t kVarTypeFloat = 3;
inline constexpr int32_t kVarTypeVarchar = 4;
inline constexpr int32_t kVarTypeTime = 5;
inline constexpr int32_t kVarTypeDate = 6;
inline constexpr int32_t kVarTypeDateTime = 7;
inline constexpr int32_t kVarTypeBoolean = 8;
inline constexpr int32_t kVarTypeBin = 9;
inline constexpr int32_t kVarTypeFile = 16;
inline constexpr int32_t kVarTypeInt64 = 17;
inline constexpr int32_t kVarTypeSqlVarchar = 49;
inline constexpr int32_t kVarTypeTinyText = 50;
inline constexpr int32_t kVarTypeText = 51;
inline constexpr int32_t kVarTypeMediumText = 52;
inline constexpr int32_t kVarTypeLongText = 53;
inline constexpr int32_t kVarTypeTinyBlob = 54;
inline constexpr int32_t kVarTypeBlob = 55;
inline constexpr int32_t kVarTypeMediumBlob = 56;
inline constexpr int32_t kVarTypeLongBlob = 57;
inline constexpr int32_t kVarTypeDecimal = 58;

inline constexpr int32_t kVarFamText = 1;
inline constexpr int32_t kVarFamWhole = 2;     // integer, date as day number, Boolean
inline constexpr int32_t kVarFamFraction = 3;  // float, time, date-time, decimal
inline constexpr int32_t kVarFamBinary = 4;

// The family of a type code; 1 for every code not listed.
int32_t VarTypeFamily(int32_t l_VarType);
// Reads the type a client gives a new field ("VarType" of "addtabledef", "vartype" of
// "fieldinsert"): a whole number (blanks around it aside) that is one of the codes above; an empty
// or absent text is 0, a field of no type, kept as text. False for any other text or number: such
// a field would keep none of its values on some kinds, so no kind makes it.
bool ReadFieldTypeCode(const String& l_Text, int32_t& l_VarType);
// The name of a type code; "???" for every code not listed.
String VarTypeToName(int32_t l_VarType);
// Type code, length and decimals of an SQL column type text such as "decimal(10,2)"; the numeric
// type codes of Firebird/InterBase system tables are understood too.
int32_t SqlTypeToVarType(const String& l_Type, int32_t l_SubType = 0, int32_t l_Scale = 0);
int32_t SqlTypeLength(const String& l_Type, int32_t l_Length = 0);
int32_t SqlTypeDecimals(const String& l_Type, int32_t l_Scale = 0);

// ---------------------------------------------------------------------------------------------
// Table definitions.

struct TdbeTableField {
  String Name;
  String NameU;  // Name in upper case, not trimmed; every lookup compares with it
  int32_t VarType = 0;
  int32_t VarFam = 0;
  int32_t Length = 0;
  int32_t Decimal = 0;
  int32_t Flags = 0;
  uint16_t NasField = 0;  // column number in the file-folder engine's format
};

struct TdbeTableIndex {
  String Name;
  String Sort;
};

class TdbeTableDef {
 public:
  TdbeTableDef() = default;
  virtual ~TdbeTableDef() = default;
  TdbeTableDef(const TdbeTableDef&) = default;
  TdbeTableDef& operator=(const TdbeTableDef&) = default;

  // Appends a field; a length above 4,200,000,000 (or otherwise beyond 32 bits) is stored as
  // 2147483647. No duplicate check. Returns a copy of the new field.
  TdbeTableField AddField(const String& l_Name, uint16_t l_Flags, int32_t l_VarType, int64_t l_StrLen,
                          int32_t l_DecLen);
  // Appends a blob field from "name TAB column TAB flags".
  TdbeTableField AddFieldNas(const String& l_FieldData);
  TdbeTableIndex AddIndex(const String& l_Name, const String& l_Sort);
  // Grows Fields to l_Index + 1 and overwrites that entry (NasField kept). A negative index does
  // nothing. The returned record is empty.
  TdbeTableField SetField(int32_t l_Index, const String& l_Name, uint16_t l_Flags, int32_t l_VarType,
                          int64_t l_StrLen, int32_t l_DecLen);
  // Removes the field GetIndex finds; false when none.
  bool DelField(const String& l_Name);
  // Inserts a field at l_Index (0..Count) when no field of that name exists; false otherwise.
  bool InsField(const String& l_Name, int32_t l_Index, int32_t l_VarType, int64_t l_StrLen, int32_t l_DecLen,
                int32_t l_Flags);
  // Index of a field by name ("!" prefix and ".key" suffix ignored), -1 when none.
  int32_t GetIndex(const String& l_Name) const;
  int32_t Count() const;
  bool Exists(const String& l_Name) const;
  // Field names, each followed by CR LF.
  String GetFieldList() const;
  int32_t GetFieldType(const String& l_Name) const;
  int32_t GetFieldStrLen(const String& l_Name) const;
  int32_t GetFieldDecLen(const String& l_Name) const;
  // True for names beginning with "[" or "$" (IsSystemTypeName).
  bool IsSystemTable() const;
  // Appends a "TABLE" element with one "FIELD" child per field under l_xml; always true.
  bool ToXml(TXmlNode& l_xml) const;
  // Reads a "TABLE" element; false for a null node or when no type name results.
  bool FromXml(TXmlNode* l_xml);

  String TypeName;
  String Name;
  int32_t PageIndex = 0;
  int64_t PagesPos = 0;
  std::vector<TdbeTableField> Fields;
  std::vector<TdbeTableIndex> Indizes;
  int32_t sysParentIndex = -1;
  int32_t sysChildIndex = -1;

  // TypeName trimmed and upper-cased, as lookups by name compare it, with the name it was made
  // from; the list makes it when a table is added, renamed or deleted, and a lookup that finds
  // TypeName changed behind its back compares the name itself.
  void PrepareNameKey();
  String NameKey;
  String NameKeyOf;
};

class TdbeTableDefs {
 public:
  TdbeTableDefs() = default;
  virtual ~TdbeTableDefs() = default;
  TdbeTableDefs(const TdbeTableDefs&) = delete;
  TdbeTableDefs& operator=(const TdbeTableDefs&) = delete;

  // Appends a new definition owned by the list.
  TdbeTableDef* Add(const String& l_TypeName, int32_t l_PageIndex, int64_t l_PagesPos);
  // Appends a definition whose TypeName is l_Name; the second argument has no effect.
  TdbeTableDef* Add(const String& l_Name, const String& l_TypeName);
  // The same for callers that pass no second argument (nil); keeps a null from becoming a text.
  TdbeTableDef* Add(const String& l_Name, std::nullptr_t) { return Add(l_Name, 0, 0); }
  void Clear();
  // Empties TypeName and Fields of the entry; the entry stays. Out of range does nothing.
  void Delete(int32_t l_Index);
  // First definition whose TypeName matches (trimmed, upper case); nullptr and -1020 when none.
  TdbeTableDef* GetTableDef(const String& l_TableName) const;
  // The entry at l_Index; nullptr out of range.
  TdbeTableDef* GetTableDef(int32_t l_Index) const;
  int32_t Count() const;
  int32_t GetIndex(const String& l_Name) const;
  int32_t GetTypeIndex(const String& l_TypeName) const;
  // Gives the table at l_Index a new TypeName (and Name); out of range does nothing.
  void Rename(int32_t l_Index, const String& l_NewName);
  bool Exists(const String& l_Name) const;
  bool ToXml(TXmlNode& l_xml) const;
  // Adds one definition per child element; never clears, never checks for duplicates. Always true.
  bool FromXml(TXmlNode* l_xml);

  std::vector<std::unique_ptr<TdbeTableDef>> TableDefs;
};

// ---------------------------------------------------------------------------------------------
// Shared model routines and records.

// Table and field names of the native engine use exactly these characters; the other engines
// accept a blank as well.
inline constexpr char16_t kNameAlphabet[] =
    u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZüÜöÖäÄ1234567890ß_!$%#[]";
inline constexpr char16_t kNameAlphabetBlank[] =
    u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZüÜöÖäÄ1234567890ß_!$%#[] ";

// True for a type name beginning with "[" or "$": one of the engine's own tables.
bool IsSystemTypeName(const String& l_TypeName);
// True when every character of l_Text occurs in l_Chars; true for an empty text.
bool ContainsOnlyChars(const String& l_Text, const String& l_Chars);
// 2 (64-bit integer), 3 (other non-zero number, "." decimal), 8 (TRUE/FALSE/J/N/Y) or 4.
int32_t GuessVarType(const String& l_Value);
// 2, 3 or 4 as GuessVarType without the Boolean words.
int32_t GuessNumericVarType(const String& l_Value);
// l_Text in double quotes with inner double quotes doubled.
String DoubleQuotedStr(const String& l_Text);
// Resolves the type list "//" from "id@type" entries: returns "/T1/T2/" and reduces l_IDs to ids.
String TypesFromObjectIDs(const String& l_Types, TStringList& l_IDs);

// An id list that restricts a listing: a bare id names that id in every listed table, "id@Type"
// that id in its own table only. Ids and types compare without regard to case, trimmed.
class TObjectIdFilter {
 public:
  explicit TObjectIdFilter(const TStringList& l_Entries);
  // True when the list names no id: it restricts nothing.
  bool Empty() const { return Entries.empty(); }
  // The tables to scan, as a list framed by "/" ("//" for every table): l_Types with the tables
  // that "id@Type" entries name added; for "//" those tables alone unless a bare id is listed.
  String ScanTypes(const String& l_Types) const;
  // Whether the object l_ID of table l_Type is named.
  bool Names(const String& l_ID, const String& l_Type) const;

 private:
  std::unordered_set<String> Entries;  // upper case: "ID" or "ID@TYPE"
  std::vector<String> Types;           // the tables named by "id@Type", as written, each once
  bool Bare = false;
};
// Rewrites "#...#" literals outside quoted text and bracketed names into quoted day numbers (UTC
// for date-times). l_AllRead, when given, is set false when a literal is left open or holds no
// date or day number it can read (such a literal is left as its inner text).
String WhereDatesToSql(const String& l_Where, char16_t l_Quote, bool* l_AllRead = nullptr);
// Reads a file scrambled with the default key into a new case-sensitive document. False when the
// file is missing (l_Xml untouched) or does not unscramble and parse (l_Xml null).
bool LoadScrambledXml(const String& l_FileName, std::unique_ptr<TXML>& l_Xml);

// Distance filter over two named fields, handed on to the engines' object lists.
class TdbeGeo {
 public:
  TdbeGeo(double l_lat, double l_lon, double l_distance, int32_t l_compare, const String& l_latfname,
          const String& l_lonfname)
      : lat(l_lat),
        lon(l_lon),
        distance(l_distance),
        latfname(l_latfname),
        lonfname(l_lonfname),
        compare(l_compare) {}
  virtual ~TdbeGeo() = default;

  double lat = 0;
  double lon = 0;
  double distance = 0;
  String latfname;
  String lonfname;
  int32_t compare = 0;
};

// A field's stored UTC timestamp text read into local and UTC values (filled by the front).
struct TdbeTimestamp {
  String Utc;
  TDateTime DateTime = 0;
  TDateTime DateTimeUtc = 0;
  int32_t Date = -1;
  double Time = -1.0;
  int32_t IntTime = 99999999;
  bool HasDate = false;
  bool HasTime = false;
  String ToString;
  bool IsValid = false;
};

// A file check-out lock as read from a "$CHECKOUT" row.
struct TNebixFileLocking {
  bool IsValid = false;
  String LockId;
  String LockIdType;
  bool Exists = false;
  String Device;
  String LocalFileName;
  String Username;
  String AppUserName;
  String UserData;
  TDateTime LockDate = 0;

  // True when the lock exists and every non-empty argument matches its holder (case and outer
  // blanks ignored).
  bool Locked(const String& l_Device, const String& l_User, const String& l_AppUser) const;
  // True when the lock exists and is held by this computer and OS user (and l_AppUser if given).
  bool LockedBySelf(const String& l_AppUser) const;
};

}  // namespace nebix

// The cloud server's transaction, schema, value, SQL, count and index commands: each maps to one
// operation of the connection's front database and answers in RESULT; the transaction commands go
// through the database's transaction state (server/protocol/transactions.h). Depends on the engine front
// (front/lib_nebix.h), the dispatcher and controllers (server/protocol/cloud_server.h), foundation/ (XML
// model, texts) and model/ (table definitions).
#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "model/lib_nebixpublic.h"
#include "model/query_limit.h"
#include "server/protocol/cloud_server.h"
#include "server/protocol/system_tables.h"
#include "server/protocol/transactions.h"

namespace nebix {

// ---------------------------------------------------------------------------------------------
// The commands. Each first takes the connection's front database; without one it writes nothing
// and "value" stays 4.

namespace {

// The first child element of a node (text and comments passed over); a handle on no node when none.
std::unique_ptr<TXmlNode> FirstChildElement(const TXmlNode& l_Node) {
  pugi::xml_node child = l_Node.Node.first_child();
  while (child && child.type() != pugi::node_element) child = child.next_sibling();
  return std::make_unique<TXmlNode>(child, l_Node.CaseInsensitive, l_Node.IsBase64);
}

// The engine's own tables keep their names, fields and rows (server/protocol/system_tables.h): a
// table command that names one fails with "value" 4. True when the command may go on.
bool NamesOnlyUserTables(TCommandCall& l_Call, std::initializer_list<String> l_Names) {
  for (const String& name : l_Names) {
    if (IsSystemTableName(name)) {
      l_Call.SetOutcome(false);
      return false;
    }
  }
  return true;
}

// True when every field element of a TABLE element gives a type a field can have
// (ReadFieldTypeCode): a definition with one that is none makes nothing, on every kind alike.
bool FieldTypesKnown(const TXmlNode& l_Table) {
  const int count = l_Table.Count();
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<TXmlNode> field = l_Table.GetNode(i);
    int32_t code = 0;
    if (field->Node.type() == pugi::node_element &&
        !ReadFieldTypeCode(field->GetText(u"VarType", String()), code))
      return false;
  }
  return true;
}

// Sets "value" 0 when the operation succeeded; records the outcome either way.
void AnswerOperation(TCommandCall& l_Call, bool l_Succeeded) {
  if (l_Succeeded) l_Call.SetValue(String(u"0"));
  l_Call.SetOutcome(l_Succeeded);
}

// True when the SQL text names ATTACH or load_extension as a word outside string literals, quoted
// identifiers and comments: "sqlcommand" runs statements on the database itself and never reaches
// other files or loads code.
bool SqlReachesOutside(const String& l_Sql) {
  const size_t n = l_Sql.size();
  size_t i = 0;
  auto is_word = [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'$' || c > 0x7F;
  };
  while (i < n) {
    const char16_t c = l_Sql[i];
    if (c == u'\'' || c == u'"' || c == u'`' || c == u'[') {
      const char16_t close = c == u'[' ? u']' : c;
      ++i;
      while (i < n) {
        if (l_Sql[i] == close) {
          // A doubled quote stays inside the literal.
          if (close != u']' && i + 1 < n && l_Sql[i + 1] == close) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      ++i;
    } else if (c == u'-' && i + 1 < n && l_Sql[i + 1] == u'-') {
      while (i < n && l_Sql[i] != u'\n') ++i;
    } else if (c == u'/' && i + 1 < n && l_Sql[i + 1] == u'*') {
      const size_t end = l_Sql.find(u"*/", i + 2);
      i = end == String::npos ? n : end + 2;
    } else if (is_word(c)) {
      const size_t start = i;
      while (i < n && is_word(l_Sql[i])) ++i;
      const String word = UpperCaseAscii(l_Sql.substr(start, i - start));
      if (word == u"ATTACH" || word == u"LOAD_EXTENSION") return true;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

void TNebixServer::coreBeginTrans(TCommandCall& l_Call) {
  if (coreGetDbe(l_Call) == nullptr) return;
  // "value" stays 4 even when the transaction began.
  l_Call.SetOutcome(BeginTransaction(*l_Call.Database, l_Call.Connection));
}

void TNebixServer::coreEndTrans(TCommandCall& l_Call) {
  if (coreGetDbe(l_Call) == nullptr) return;
  // Only the owner ends its transaction (the dispatcher lets this command through only for the
  // owner, and the owner is checked again under Lock); without one there is nothing to end.
  const TTransactionEnd end = EndTransaction(*l_Call.Database, l_Call.Connection);
  if (!end.Outcome) {
    l_Call.InnerLevelEnded = end.Owned;
    l_Call.SetOutcome(end.Owned && end.LevelWritten);
    if (!end.Owned) l_Call.TransactionOutcome = TTransactionOutcome::kNotWritten;
    return;
  }
  l_Call.TransactionOutcome = *end.Outcome;
  l_Call.SetOutcome(*end.Outcome == TTransactionOutcome::kWritten);
  // Alone it answers 4 whatever came of it; in a batch its value tells the batch's.
  if (l_Call.Batch != nullptr && *end.Outcome != TTransactionOutcome::kWritten)
    l_Call.SetValue(int64_t{TransactionOutcomeCode(*end.Outcome)});
}

void TNebixServer::coreGetTableStructure(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  // A chained or web database answers with the other side's current structure.
  if (l_Call.WantsStructure(*dbe, true)) return;
  std::unique_ptr<TXmlNode> tables;
  // RESULT stays the active element; "value" stays 4.
  if (!l_Call.Reply.AddNode(u"TABLES", tables)) return;
  if (TdbeTableDefs* defs = dbe->TableDefs()) defs->ToXml(*tables);
  l_Call.SetOutcome(true);
}

void TNebixServer::coreAddTableDef(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  l_Call.SetOutcome(false);
  std::unique_ptr<TXmlNode> tables = l_Call.Request.GetNodeDirect(u"TABLES");
  if (!tables) return;
  std::unique_ptr<TXmlNode> first = FirstChildElement(*tables);
  TdbeTableDef def;
  if (!def.FromXml(first.get()) || !FieldTypesKnown(*first)) return;
  if (!NamesOnlyUserTables(l_Call, {def.TypeName, def.Name})) return;
  AnswerOperation(l_Call, dbe->AddTableDef(def));
}

void TNebixServer::coreRenameTable(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  const String from = l_Call.Param(u"from");
  const String to = l_Call.Param(u"to");
  if (!NamesOnlyUserTables(l_Call, {from, to})) return;
  AnswerOperation(l_Call, dbe->TableRename(from, to));
}

void TNebixServer::coreDeleteTable(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  const String name = l_Call.Param(u"name");
  if (!NamesOnlyUserTables(l_Call, {name})) return;
  AnswerOperation(l_Call, dbe->TableDelete(name));
}

void TNebixServer::coreZipTable(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  const String name = l_Call.Param(u"name");
  if (!NamesOnlyUserTables(l_Call, {name})) return;
  AnswerOperation(l_Call, dbe->TableZip(name));
}

void TNebixServer::coreCreateTable(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  const String name = l_Call.Param(u"name");
  if (!NamesOnlyUserTables(l_Call, {name})) return;
  TdbeTableDef* created = nullptr;  // the engine's own definition; not used
  AnswerOperation(l_Call, dbe->TableCreate(name, created));
}

void TNebixServer::coreFieldInsert(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  if (!NamesOnlyUserTables(l_Call, {l_Call.Param(u"table")})) return;
  int32_t type = 0;
  if (!ReadFieldTypeCode(l_Call.Param(u"vartype"), type)) {
    l_Call.SetOutcome(false);
    return;
  }
  AnswerOperation(l_Call, dbe->FieldInsert(l_Call.Param(u"table"), l_Call.Param(u"name"),
                                           l_Call.ParamInt(u"index"), type, l_Call.ParamInt(u"length"),
                                           l_Call.ParamInt(u"decimal"), l_Call.ParamInt(u"flags")));
}

void TNebixServer::coreGetValue(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  // "value" stays 4; an absent parameter gives the request's default. A value that could not be read
  // (a chained database's other server not reached) gets no "value_field", as on a database that is
  // not open: the default would pass for "not set".
  const std::optional<String> value = dbe->ReadValue(l_Call.Param(u"fieldname"), l_Call.Param(u"default"));
  if (!value) {
    l_Call.SetOutcome(false);
    return;
  }
  l_Call.Result->SetText(u"value_field", *value);
  l_Call.SetOutcome(true);
}

void TNebixServer::coreSetValue(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  AnswerOperation(l_Call, dbe->SetText(l_Call.Param(u"fieldname"), l_Call.Param(u"value")));
}

void TNebixServer::coreDeleteValue(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  AnswerOperation(l_Call, dbe->ParDelete(l_Call.Param(u"fieldname")));
}

void TNebixServer::coreRunSQL(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  const String sql = l_Call.Param(u"sql");
  if (SqlReachesOutside(sql)) {
    SetLastDbeError(kErrSqlFailed, u"ATTACH / load_extension");
    l_Call.SetOutcome(false);
    return;
  }
  String values;  // what the engine hands back is not answered
  AnswerOperation(l_Call, dbe->RunSQL(sql, values));
}

void TNebixServer::coreObjectCount(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  // A count that fails by raising answers as a count that was not made: no "objectcount", "value"
  // 4; the exception stops here instead of becoming the critical-error reply.
  try {
    const TBoundedScans bounded;
    const int32_t count = dbe->ObjectCount(l_Call.Param(u"types"), l_Call.Param(u"where"));
    // A negative count is the engine's failure code: answered as a count that was not made.
    if (count < 0) {
      l_Call.SetOutcome(false);
      return;
    }
    l_Call.Result->SetValue(u"objectcount", int64_t{count});
    l_Call.SetValue(int64_t{0});
    l_Call.SetOutcome(true);
  } catch (...) {
    l_Call.Result->Node.remove_attribute("objectcount");
    l_Call.SetValue(int64_t{4});
    l_Call.SetOutcome(false);
  }
}

void TNebixServer::coreAddIndex(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  if (!NamesOnlyUserTables(l_Call, {l_Call.Param(u"tablename")})) return;
  AnswerOperation(
      l_Call, dbe->IndexAdd(l_Call.Param(u"name"), l_Call.Param(u"tablename"), l_Call.Param(u"fieldnames"),
                            l_Call.Param(u"order"), StrIsTrue(l_Call.Param(u"unique"))));
}

void TNebixServer::coreDeleteIndex(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  AnswerOperation(l_Call, dbe->IndexDelete(l_Call.Param(u"name")));
}

}  // namespace nebix

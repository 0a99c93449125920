// The object commands of the cloud server ("getobject", "getobjects", "deleteobject",
// "deleteobjects", "objectexists", "getobjecttype", "getrelationfield") and the BIN object stream
// that "getobjects" answers with for bulk reading. Depends on the engine front (front/lib_nebix.h),
// the controllers and dispatcher (server/protocol/cloud_server.h), the page event (server/pages/pager.h),
// foundation/ (XML model, texts, temporary names), platform/ (files) and cpp-httplib (the reply).
#include <httplib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "foundation/lib_os.h"
#include "foundation/lib_request_memory.h"
#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "model/followed_structure.h"
#include "model/lib_nebixpublic.h"
#include "model/query_limit.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "server/pages/http_listener.h"
#include "server/pages/pager.h"
#include "server/protocol/cloud_server.h"
#include "server/protocol/object_io.h"
#include "server/protocol/system_tables.h"
#include "server/protocol/transactions.h"

namespace nebix {

// ---------------------------------------------------------------------------------------------
// Sending a BIN stream

namespace {

// A streamed XML reply hands on its Base64 text in pieces of at least this size.
constexpr size_t kXmlPiece = 64 * 1024;

}  // namespace

bool SendBinStream(TBinObjectStream& l_Stream, THttpPagerEvent& l_Event, const char* l_ContentType) {
  httplib::Response* reply = l_Event.AResponseInfo;
  if (l_Stream.Failed() || reply == nullptr) {
    l_Stream.DropSpool();
    return false;
  }
  if (!l_Stream.Spooled()) {
    reply->status = 200;
    reply->headers.erase("Content-Type");
    reply->set_content(l_Stream.TakeMemory(), l_ContentType);
    return true;
  }
  std::shared_ptr<platform::File> file;
  std::string name;
  uint64_t size = 0;
  if (!l_Stream.TakeSpool(file, name, size)) return false;
  // The reply owns the file from here on.
  reply->status = 200;
  THttpListener::SetSpooledReply(*reply, std::move(file), std::move(name), size, l_ContentType);
  return true;
}

}  // namespace nebix

// ---------------------------------------------------------------------------------------------
// The object commands

namespace nebix {

namespace {

// Which fields of a table "fields" selects (all when it is empty; names compared without case),
// worked out once per table definition of a list.
class TFieldSelection {
 public:
  explicit TFieldSelection(const String& l_Fields) : fields_(l_Fields) {}

  const std::vector<bool>& For(const TdbeTableDef& l_Def) {
    auto it = cache_.find(&l_Def);
    if (it != cache_.end() && it->second.size() == l_Def.Fields.size()) return it->second;
    std::vector<bool> selected(l_Def.Fields.size(), true);
    if (!fields_.empty()) {
      for (size_t i = 0; i < l_Def.Fields.size(); ++i)
        selected[i] = IsInList(fields_, l_Def.Fields[i].Name, u"|");
    }
    return cache_[&l_Def] = std::move(selected);
  }

 private:
  String fields_;
  std::unordered_map<const TdbeTableDef*, std::vector<bool>> cache_;
};

// Appends one OBJECT element: "objecttype", then each selected field with a non-empty raw text
// (date-times in UTC) under its lower-cased name. A field name that cannot be an XML attribute name
// is left out of this form (the document stays well-formed; the BIN form carries it).
void AddObjectElement(TXmlNode& l_Objects, const front::TdbeObject& l_Object,
                      const std::vector<bool>* l_Selected) {
  std::unique_ptr<TXmlNode> element = l_Objects.AddNode(u"OBJECT");
  element->SetText(u"objecttype", l_Object.GetObjectType());
  const TdbeTableDef* def = l_Object.GetTableDef();
  if (def == nullptr) return;
  for (size_t i = 0; i < def->Fields.size(); ++i) {
    if (l_Selected != nullptr && (i >= l_Selected->size() || !(*l_Selected)[i])) continue;
    const String& name = def->Fields[i].Name;
    const String text = l_Object.GetRawText(name, String(), true);
    if (!text.empty()) element->SetText(name, text);
  }
}

// What an element of a reply tree takes in memory: its name, its attributes' names and values (the
// values as the reply codes them) and pugixml's records for them.
int64_t ElementBytes(pugi::xml_node l_Element) {
  constexpr int64_t kNodeRecord = 64;
  constexpr int64_t kAttributeRecord = 40;
  int64_t bytes = kNodeRecord + static_cast<int64_t>(std::strlen(l_Element.name()));
  for (pugi::xml_attribute a = l_Element.first_attribute(); a; a = a.next_attribute())
    bytes += kAttributeRecord + static_cast<int64_t>(std::strlen(a.name()) + std::strlen(a.value()));
  return bytes;
}

// The reply of a command that could not build its answer: RESULT holds only "value" -999 and the
// message, and nothing else follows it (as the dispatcher answers a handler that failed).
void AnswerCritical(TCommandCall& l_Call) {
  pugi::xml_node result = l_Call.Result->Node;
  while (result.first_attribute()) result.remove_attribute(result.first_attribute());
  for (pugi::xml_node next = result.next_sibling(); next; next = result.next_sibling()) {
    result.parent().remove_child(next);
  }
  l_Call.SetValue(int64_t{-999});
  l_Call.Result->SetText(u"message", kCriticalErrorMessage + l_Call.CommandWord);
  l_Call.SetOutcome(false);
}

}  // namespace

void TNebixServer::coreGetObject(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  const String id = l_Call.Param(u"id");
  const String type = l_Call.Param(u"type");
  std::unique_ptr<front::TdbeObject> object;
  // A scan cut at its time bound finds nothing: the command fails.
  const TBoundedScans bounded;
  // With an id, "where" is not looked at.
  const bool found =
      id.empty() ? dbe->GetObject(type, l_Call.Param(u"where"), object) : dbe->GetObject(id, object, type);
  if (l_Call.WantsStructure(*dbe, TakeUnknownStructure())) return;
  if (!found || !object) {
    l_Call.SetOutcome(false);
    return;
  }
  std::unique_ptr<TXmlNode> objects;
  if (!l_Call.Reply.AddNode(u"OBJECTS", objects)) return;
  AddObjectElement(*objects, *object, nullptr);
  l_Call.SetValue(int64_t{0});
  l_Call.SetOutcome(true);
}

void TNebixServer::coreGetObjects(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  const String result_type = l_Call.Param(u"resulttype");
  TFieldSelection selection(l_Call.Param(u"fields"));
  const TBoundedScans bounded;
  // The list is counted against the request's memory bounds while it lives: many large reads at
  // once fail rather than take the server's memory.
  TRequestMemoryScope memory(THttpListener::RunningListMemory());
  front::TdbeObjectList list(dbe, l_Call.Param(u"type"), l_Call.Param(u"where"), l_Call.Param(u"order"),
                             l_Call.Param(u"ids"), l_Call.Param(u"fields"), nullptr);
  // A maxcount of 0 or less sets no limit.
  list.ScanAll(l_Call.ParamInt(u"maxcount"));
  // Objects of a table or with fields made on the other side since it was read: read again first.
  if (l_Call.WantsStructure(*dbe, TakeUnknownStructure())) return;
  // A scan that failed or was cut short is no short list: "value" stays 4, with no objects.
  if (list.ScanFailed()) {
    l_Call.SetOutcome(false);
    return;
  }

  // The word is compared with case: "bin" answers in XML. Inside a batch no body can be written,
  // so the XML form answers there.
  if (result_type != u"BIN" || !l_Call.CanWriteBody()) {
    std::unique_ptr<TXmlNode> objects;
    if (!l_Call.Reply.AddNode(u"OBJECTS", objects)) return;
    l_Call.SetValue(int64_t{0});
    l_Call.SetOutcome(true);
    if (!l_Call.CanWriteBody()) {
      // Inside a batch the reply is not sent: the tree is all there is. It counts against the
      // request's bounds as the list does; one they cannot take fails, with no objects.
      TMemoryTally tree;
      while (list.MoveNext()) {
        const front::TdbeObject* object = list.ItemObject();
        if (object == nullptr) continue;
        const TdbeTableDef* def = object->GetTableDef();
        AddObjectElement(*objects, *object, def != nullptr ? &selection.For(*def) : nullptr);
        if (!tree.Add(ElementBytes(objects->Node.last_child()))) {
          objects->Node.parent().remove_child(objects->Node);
          l_Call.SetValue(int64_t{4});
          l_Call.SetOutcome(false);
          return;
        }
      }
      return;
    }
    // The reply is written as the objects come, each element printed and dropped at once, and
    // spooled like the BIN form, so that memory stays flat with the size of the table.
    TXmlBase64Stream xml(l_Call.Reply, objects->Node);
    TBinObjectStream body(kBinSpoolLimit, THttpListener::RunningReplySpool());
    while (list.MoveNext() && !body.Failed()) {
      const front::TdbeObject* object = list.ItemObject();
      if (object == nullptr) continue;
      const TdbeTableDef* def = object->GetTableDef();
      AddObjectElement(*objects, *object, def != nullptr ? &selection.For(*def) : nullptr);
      xml.Append(objects->Node.last_child());
      if (xml.Out.size() >= kXmlPiece) {
        body.WriteBytes(xml.Out);
        xml.Out.clear();
      }
    }
    xml.Finish();
    body.WriteBytes(xml.Out);
    xml.Out.clear();
    // A spool that failed answers the failure rather than a cut (or empty) list.
    if (body.Failed() || !SendBinStream(body, l_Call.Event, "text/xml; charset=utf-8")) {
      AnswerCritical(l_Call);
      return;
    }
    l_Call.BodyWritten = true;
    return;
  }

  TBinObjectStream stream(kBinSpoolLimit, THttpListener::RunningReplySpool());
  while (list.MoveNext() && !stream.Failed()) {
    const front::TdbeObject* object = list.ItemObject();
    if (object == nullptr) continue;
    const TdbeTableDef* def = object->GetTableDef();
    stream.WriteBinMarker(kBinObjectMarker);
    stream.WriteBinString(def != nullptr ? def->TypeName : object->GetObjectType());
    if (def != nullptr) {
      const std::vector<bool>& selected = selection.For(*def);
      for (size_t i = 0; i < def->Fields.size(); ++i) {
        if (!selected[i]) continue;
        const String& name = def->Fields[i].Name;
        const String text = object->GetRawText(name, String(), true);
        if (text.empty()) continue;
        stream.WriteBinString(name);
        stream.WriteBinString(text);
      }
    }
    stream.WriteBinMarker(kBinObjectEnd);
  }
  stream.WriteBinMarker(kBinStreamEnd);
  if (stream.Failed()) {
    // The spool file could not be made or written: no cut stream goes out.
    AnswerCritical(l_Call);
    return;
  }
  if (!SendBinStream(stream, l_Call.Event)) {
    // The spool file could not be read back: the reply says the command failed, with no body.
    l_Call.SetOutcome(false);
    return;
  }
  l_Call.BodyWritten = true;
  l_Call.SetValue(int64_t{0});
  l_Call.SetOutcome(true);
}

void TNebixServer::coreObjectDelete(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  const String id = l_Call.Param(u"id");
  // Rows of the engine's own tables are not deleted by clients (server/protocol/system_tables.h):
  // neither one the id names by its table ("id@$TAB_PAR"), whether it exists or not, nor one the
  // id alone finds.
  const size_t at = id.find(u'@');
  const String type = dbe->GetObjectType(id);
  if ((at != String::npos && TypeListHasProtectedTable(id.substr(at + 1))) || IsSystemTableName(type)) {
    l_Call.SetOutcome(false);
    return;
  }
  const bool deleted = dbe->ObjectDelete(id);
  if (deleted) l_Call.SetValue(String(u"0"));
  l_Call.SetOutcome(deleted);
}

void TNebixServer::coreObjectsDelete(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  const String types = l_Call.Param(u"types");
  const String where = l_Call.Param(u"where");
  // Rows of the engine's own tables are not deleted by clients (server/protocol/system_tables.h):
  // a list naming one is refused, and an empty list, which means every table to the engines,
  // deletes from the tables clients may write, named in one list so that the clause is read over
  // all of them at once. A list of separators alone names nothing, yet an engine might read it as
  // every table: refused as well.
  if (TypeListHasProtectedTable(types) || TypeListNamesNoTable(types)) {
    l_Call.SetOutcome(false);
    return;
  }
  bool deleted = true;
  if (Trim(types).empty()) {
    // All tables or none, as the one deletion over every table was.
    String tables;
    for (const String& table : ClientWritableTables(*dbe)) tables += (tables.empty() ? u"" : u"|") + table;
    if (!tables.empty()) {
      const bool own_level = dbe->TransBegin();
      deleted = dbe->ObjectsDelete(tables, where);
      if (own_level && !dbe->TransEnd(deleted)) deleted = false;
    }
  } else {
    deleted = dbe->ObjectsDelete(types, where);
  }
  if (deleted) l_Call.SetValue(String(u"0"));
  l_Call.SetOutcome(deleted);
}

void TNebixServer::coreObjectExists(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  const bool exists = dbe->ObjectExists(l_Call.Param(u"id"), String());
  if (exists) l_Call.SetValue(String(u"0"));
  l_Call.SetOutcome(exists);
}

void TNebixServer::coreGetObjectType(TCommandCall& l_Call) {
  l_Call.SetValue(String());
  l_Call.SetOutcome(false);
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  const String type = dbe->GetObjectType(l_Call.Param(u"id"));
  l_Call.SetValue(type);
  l_Call.SetOutcome(!type.empty());
}

void TNebixServer::coreGetRelationField(TCommandCall& l_Call) {
  const String fallback = l_Call.Param(u"default");
  l_Call.SetValue(fallback);
  l_Call.SetOutcome(false);
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  if (dbe == nullptr) return;
  l_Call.SetValue(dbe->GetRelationField(l_Call.Param(u"type"), l_Call.Param(u"field"),
                                        l_Call.Param(u"filter"), fallback));
  l_Call.SetOutcome(true);
}

}  // namespace nebix

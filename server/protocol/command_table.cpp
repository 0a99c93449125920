// The command table of the cloud server: every command word of the protocol, whether it needs an
// open client connection, how it uses the connection's database (the dispatcher locks it so) and
// its handler, and whether it asks for a change of the data. A row whose handler is not built yet answers as an unknown command word; building a
// command means writing its handler and naming it in its row. Depends on server/protocol/cloud_server.h.
#include <unordered_map>

#include "server/protocol/cloud_server.h"

namespace nebix {

namespace {

using A = TCommandAccess;
using S = TNebixServer;

}  // namespace

const std::vector<TCommandEntry>& CommandTable() {
  // "opendatabase" is answered by the dispatcher before the table (it makes the connection).
  static const std::vector<TCommandEntry> table = {
      {u"opendatabase", false, A::kNone, nullptr},
      // No connection needed.
      {u"ping", false, A::kNone, &S::corePing},
      {u"createdatabase", false, A::kNone, &S::coreCreateDatabase},
      {u"deletedatabase", false, A::kNone, &S::coreDeleteDatabase},
      {u"databaseexists", false, A::kNone, &S::coreDatabaseExists},
      {u"defragdatabase", false, A::kNone, &S::coreDefragDatabase},
      {u"listdatabases", false, A::kNone, &S::coreListDatabases},
      // An open connection needed.
      {u"closedatabase", true, A::kNone, &S::coreCloseDatabase},
      {u"begintransaction", true, A::kWrite, &S::coreBeginTrans},
      {u"endtransaction", true, A::kWrite, &S::coreEndTrans},
      {u"gettablestructure", true, A::kRead, &S::coreGetTableStructure},
      {u"addtabledef", true, A::kWrite, &S::coreAddTableDef, true},
      {u"tablerename", true, A::kWrite, &S::coreRenameTable, true},
      {u"tabledelete", true, A::kWrite, &S::coreDeleteTable, true},
      {u"tablezip", true, A::kWrite, &S::coreZipTable, true},
      {u"tablecreate", true, A::kWrite, &S::coreCreateTable, true},
      {u"fieldinsert", true, A::kWrite, &S::coreFieldInsert, true},
      {u"getvalue", true, A::kRead, &S::coreGetValue},
      {u"setvalue", true, A::kWrite, &S::coreSetValue, true},
      {u"deletevalue", true, A::kWrite, &S::coreDeleteValue, true},
      {u"sqlcommand", true, A::kWrite, &S::coreRunSQL, true},
      {u"objectcount", true, A::kRead, &S::coreObjectCount},
      {u"addindex", true, A::kWrite, &S::coreAddIndex, true},
      {u"deleteindex", true, A::kWrite, &S::coreDeleteIndex, true},
      {u"getobject", true, A::kRead, &S::coreGetObject},
      {u"getobjects", true, A::kRead, &S::coreGetObjects},
      {u"deleteobject", true, A::kWrite, &S::coreObjectDelete, true, true},
      {u"deleteobjects", true, A::kWrite, &S::coreObjectsDelete, true},
      {u"objectexists", true, A::kRead, &S::coreObjectExists},
      {u"getobjecttype", true, A::kRead, &S::coreGetObjectType},
      {u"getrelationfield", true, A::kRead, &S::coreGetRelationField},
      {u"updateobject", true, A::kWrite, &S::coreUpdateObject, true, true},
      // Folder commands work on the folder store of a folder connection; one at a time per database.
      {u"folder.currentfolder", true, A::kWrite, &S::coreFolderCurrentInfo},
      {u"folder.getrelpathfromid", true, A::kWrite, &S::coreFolderGetRelPathFromID},
      {u"folder.connect", true, A::kWrite, &S::coreFolderConnect},
      {u"folder.disconnect", true, A::kNone, &S::coreFolderDisconnect},
      {u"folder.open", true, A::kWrite, &S::coreFolderOpen},
      {u"folder.create", true, A::kWrite, &S::coreFolderCreate, true},
      {u"folder.getid", true, A::kWrite, &S::coreFolderGetFolderID},
      {u"folder.exists", true, A::kWrite, &S::coreFolderExists},
      {u"folder.rename", true, A::kWrite, &S::coreFolderRename, true},
      {u"folder.getsubfolders", true, A::kWrite, &S::coreFolderGetSubFolders},
      {u"folder.hassubfolders", true, A::kWrite, &S::coreFolderHasSubFolders},
      {u"folder.getfileinfos", true, A::kWrite, &S::coreFolderGetFiles},
      {u"folder.deletefolder", true, A::kWrite, &S::coreFolderDeleteFolder, true},
      {u"folder.deletefile", true, A::kWrite, &S::coreFolderDeleteFile, true},
      {u"folder.getfileinfoin", true, A::kWrite, &S::coreFolderGetFileInfoIn},
      {u"folder.addfile", true, A::kWrite, &S::coreFolderAddFile, true},
      {u"folder.getfile", true, A::kWrite, &S::coreFolderGetFile},
  };
  return table;
}

const TCommandEntry* FindCommand(const String& l_CommandWord) {
  static const std::unordered_map<String, const TCommandEntry*> by_word = [] {
    std::unordered_map<String, const TCommandEntry*> map;
    for (const TCommandEntry& entry : CommandTable()) map.emplace(entry.Word, &entry);
    return map;
  }();
  auto it = by_word.find(l_CommandWord);
  return it == by_word.end() ? nullptr : it->second;
}

}  // namespace nebix

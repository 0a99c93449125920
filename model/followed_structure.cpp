// The note of a table or field a chained or web engine does not know, and taking the other side's
// structure into the engine's copy. Depends on model/followed_structure.h.
#include "model/followed_structure.h"

#include <utility>
#include <vector>

namespace nebix {

namespace {

thread_local bool t_UnknownStructure = false;

}  // namespace

void NoteUnknownStructure() { t_UnknownStructure = true; }

bool TakeUnknownStructure() { return std::exchange(t_UnknownStructure, false); }

void FollowTableDefs(TdbeTableDefs& l_Copy, const TdbeTableDefs& l_There) {
  for (const auto& there : l_There.TableDefs) {
    if (there == nullptr || there->TypeName.empty()) continue;
    TdbeTableDef* copy = l_Copy.GetTableDef(l_Copy.GetIndex(there->TypeName));
    if (copy == nullptr) {
      copy = l_Copy.Add(there->TypeName, 0, 0);
      copy->Name = there->Name.empty() ? there->TypeName : there->Name;
      copy->Fields.clear();
    }
    std::vector<TdbeTableField> fields = there->Fields;
    for (const TdbeTableField& own : copy->Fields) {
      if (there->GetIndex(own.Name) < 0) fields.push_back(own);
    }
    copy->Fields = std::move(fields);
  }
}

}  // namespace nebix

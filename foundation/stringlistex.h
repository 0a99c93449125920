// TStringListEx: the list of texts with one extra operation, removing every line equal to a value.
// The native engine uses it for parent and child lists of relations. Depends on foundation/lib_base.h.
#pragma once

#include "foundation/lib_base.h"

namespace nebix {

class TStringListEx : public TStringList {
 public:
  using TStringList::TStringList;
  // Deletes every line equal to l_Value (exact, case-sensitive), last to first; always true.
  bool DeleteAllStrings(const String& l_Value);
};

}  // namespace nebix

// TStringListEx: the list of texts with DeleteAllStrings. Depends on foundation/stringlistex.h.
#include "foundation/stringlistex.h"

namespace nebix {

bool TStringListEx::DeleteAllStrings(const String& l_Value) {
  for (size_t i = size(); i-- > 0;)
    if ((*this)[i] == l_Value) erase(begin() + std::ptrdiff_t(i));
  return true;
}

}  // namespace nebix

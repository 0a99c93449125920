// The memory bounds of the request being served (see lib_request_memory.h).
#include "foundation/lib_request_memory.h"

#include <algorithm>

namespace nebix {

namespace {
thread_local TRequestMemory* t_Memory = nullptr;
// Bounds are asked in steps, not per row: what is needed, rounded up to kLeastStep, and at least
// what is held already, up to kStep. A small read holds little (under small bounds a megabyte for a
// few bytes would fail it), a large one asks seldom.
constexpr int64_t kLeastStep = 4096;
constexpr int64_t kStep = 1 << 20;
}  // namespace

TRequestMemory* RunningRequestMemory() { return t_Memory; }

TRequestMemoryScope::TRequestMemoryScope(TRequestMemory* l_Memory) : previous_(t_Memory) { t_Memory = l_Memory; }

TRequestMemoryScope::~TRequestMemoryScope() { t_Memory = previous_; }

bool TMemoryTally::Grow() {
  if (memory_ == nullptr) {
    held_ = used_;
    return true;
  }
  const int64_t needed = (used_ - held_ + kLeastStep - 1) / kLeastStep * kLeastStep;
  const int64_t step = std::max(needed, std::min(held_, kStep));
  if (!memory_->HoldList(step)) return false;
  held_ += step;
  return true;
}

void TMemoryTally::Reset() {
  if (memory_ != nullptr && held_ != 0) memory_->HoldList(-held_);
  used_ = 0;
  held_ = 0;
}

}  // namespace nebix

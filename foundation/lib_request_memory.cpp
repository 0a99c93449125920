// The memory bounds of the request being served (see lib_request_memory.h).
#include "foundation/lib_request_memory.h"

namespace nebix {

namespace {
thread_local TRequestMemory* t_Memory = nullptr;
// Bounds are asked in steps of this size, not per row.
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
  const int64_t step = (used_ - held_ + kStep - 1) / kStep * kStep;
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

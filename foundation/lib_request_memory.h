// What a request may hold in memory while an engine reads a list for it: the list is counted as it
// grows against bounds that the transport sets for the request being served, so that many large
// reads at once cannot take the server's memory. Depends on nothing but the standard library.
#pragma once

#include <cstdint>

namespace nebix {

// The bounds of the request the calling thread serves, set by the transport.
class TRequestMemory {
 public:
  virtual ~TRequestMemory() = default;
  // Room for l_Bytes more of a list (negative: given back); false when the bounds are reached.
  virtual bool HoldList(int64_t l_Bytes) = 0;
};

// The calling thread's request bounds (nullptr outside a request: nothing is counted).
TRequestMemory* RunningRequestMemory();

// Sets the calling thread's request bounds for the scope's life.
class TRequestMemoryScope {
 public:
  explicit TRequestMemoryScope(TRequestMemory* l_Memory);
  ~TRequestMemoryScope();
  TRequestMemoryScope(const TRequestMemoryScope&) = delete;
  TRequestMemoryScope& operator=(const TRequestMemoryScope&) = delete;

 private:
  TRequestMemory* previous_;
};

// A list's memory as it grows, counted in steps against the bounds of the request that was running
// when the tally was made; what it holds is given back when it is reset or ends. One thread.
class TMemoryTally {
 public:
  TMemoryTally() : memory_(RunningRequestMemory()) {}
  ~TMemoryTally() { Reset(); }
  TMemoryTally(const TMemoryTally&) = delete;
  TMemoryTally& operator=(const TMemoryTally&) = delete;

  // Counts l_Bytes more; false once the bounds refuse a step (the list then fails).
  bool Add(int64_t l_Bytes) {
    used_ += l_Bytes;
    return used_ <= held_ || Grow();
  }
  // Gives back everything held; the next Add counts from nothing.
  void Reset();

 private:
  bool Grow();

  TRequestMemory* memory_;
  int64_t used_ = 0;
  int64_t held_ = 0;
};

}  // namespace nebix

// Waits of a request's thread for other threads' work (see foundation/lib_wait_hint.h).
#include "foundation/lib_wait_hint.h"

namespace nebix {

namespace {

thread_local void (*t_Call)(void*) = nullptr;
thread_local void* t_Context = nullptr;

}  // namespace

void AnnounceBlockingWait() {
  if (t_Call != nullptr) t_Call(t_Context);
}

TBlockingWaitHook::TBlockingWaitHook(void (*l_Call)(void*), void* l_Context)
    : previous_call_(t_Call), previous_context_(t_Context) {
  t_Call = l_Call;
  t_Context = l_Context;
}

TBlockingWaitHook::~TBlockingWaitHook() {
  t_Call = previous_call_;
  t_Context = previous_context_;
}

}  // namespace nebix

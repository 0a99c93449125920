// Waits of a request's thread for other threads' work. A pool that lends threads to requests
// learns here that one of them is about to wait for something other than the processor (a write
// turn that another thread leads, a sync that it shares with other writers), so that it can lend
// another thread to the requests that arrive meanwhile. A pool that grows only when its threads
// stop coming back would otherwise serve no more requests at once than it has threads, however
// short each wait, and writers that could share one sync would queue for a thread instead.
// Depends on nothing but the standard library.
#pragma once

namespace nebix {

// Tells the pool that lent the calling thread (none: nothing happens) that the thread is about to
// wait for other threads' work.
void AnnounceBlockingWait();

// Sets what AnnounceBlockingWait calls on the calling thread, for the scope's life.
class TBlockingWaitHook {
 public:
  TBlockingWaitHook(void (*l_Call)(void*), void* l_Context);
  ~TBlockingWaitHook();
  TBlockingWaitHook(const TBlockingWaitHook&) = delete;
  TBlockingWaitHook& operator=(const TBlockingWaitHook&) = delete;

 private:
  void (*previous_call_)(void*);
  void* previous_context_;
};

}  // namespace nebix

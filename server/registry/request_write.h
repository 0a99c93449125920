// A write handed to a database's write group on behalf of the request the calling thread serves.
// The turn that runs it may be another request's thread: there it runs as part of its own request
// (its chain of servers, its client's test, its time bound), and what it raises is raised again on
// its own thread, never on the thread that ran it. Depends on write_group.h, foundation/lib_chain.h
// and model/query_limit.h.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "foundation/lib_chain.h"
#include "model/query_limit.h"
#include "server/registry/write_group.h"

namespace nebix {

template <class TWork>
class TRequestWrite {
 public:
  // l_Work (called with no argument) must outlive the write.
  TRequestWrite(int32_t l_Connection, TWriteGroup::Clock::time_point l_Deadline, TWork& l_Work)
      : work_(l_Work) {
    write_.Connection = l_Connection;
    write_.Deadline = l_Deadline;
    write_.Work = &Run;
    write_.Arg = this;
  }
  TRequestWrite(const TRequestWrite&) = delete;
  TRequestWrite& operator=(const TRequestWrite&) = delete;

  // Runs the write through l_Group; raises here what the write raised, wherever it ran.
  TWriteGroup::TResult Run(TWriteGroup& l_Group, TWriteGroup::TTurn& l_Turn) {
    const TWriteGroup::TResult result = l_Group.Run(write_, l_Turn);
    if (error_) std::rethrow_exception(error_);
    return result;
  }
  // After Run gave kDone: whether the turn that ran the write made it durable.
  bool Durable() const { return write_.Durable; }

 private:
  static void Run(void* l_Self) noexcept {
    TRequestWrite& self = *static_cast<TRequestWrite*>(l_Self);
    try {
      if (self.thread_ != std::this_thread::get_id()) {
        TRequestChainScope chain(self.chain_);
        TRequestClientScope client(self.client_gone_);
        TRequestStartScope start(self.start_);
        self.work_();
      } else {
        self.work_();
      }
    } catch (...) {
      self.error_ = std::current_exception();
    }
  }

  TWork& work_;
  TWriteGroup::TWrite write_;
  std::exception_ptr error_ = nullptr;
  // The request's own, taken on its thread, which waits while another runs the write.
  const std::thread::id thread_ = std::this_thread::get_id();
  const std::string& chain_ = RequestChain();
  const std::function<bool()>& client_gone_ = RequestClientTest();
  const int64_t start_ = RequestStartMs();
};

}  // namespace nebix

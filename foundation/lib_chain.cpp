// The request chain of chained servers (see foundation/lib_chain.h).
#include "foundation/lib_chain.h"

#include <random>
#include <utility>

namespace nebix {

namespace {

// Each thread has its own chain; TRequestChainScope saves and restores it.
thread_local std::string t_Chain;
thread_local std::function<bool()> t_ClientGone;

}  // namespace

const std::string& ChainSelfID() {
  // The function-local static is built on the first call, safely across threads, and stays fixed
  // for the process.
  static const std::string id = [] {
    std::random_device device;
    // The generator is seeded from two device draws. Each of the 16 lowercase hex digits comes
    // from the low four bits of one output.
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) text.push_back(kHex[generator() & 15]);
    return text;
  }();
  return id;
}

const std::string& RequestChain() { return t_Chain; }

// This appends the own id after the chain being served, so "a1,b2" becomes "a1,b2,<id>".
std::string OutgoingChain() { return t_Chain.empty() ? ChainSelfID() : t_Chain + "," + ChainSelfID(); }

bool ChainHoldsSelf(const std::string& l_Chain) {
  const std::string& self = ChainSelfID();
  size_t start = 0;
  // The "<=" lets an empty last item, after a trailing comma or in an empty chain, still be
  // checked; such an item never equals the 16-digit id.
  while (start <= l_Chain.size()) {
    size_t end = l_Chain.find(',', start);
    if (end == std::string::npos) end = l_Chain.size();
    size_t a = start, b = end;
    while (a < b && l_Chain[a] == ' ') ++a;
    while (b > a && l_Chain[b - 1] == ' ') --b;
    // Items are compared after trimming blanks at both ends, so "x, id" matches.
    if (l_Chain.compare(a, b - a, self) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The outer chain is moved out so the destructor can put it back. Scopes nest and must end in
// reverse order on the same thread.
TRequestChainScope::TRequestChainScope(std::string l_Chain) : previous_(std::move(t_Chain)) {
  t_Chain = std::move(l_Chain);
}

TRequestChainScope::~TRequestChainScope() { t_Chain = std::move(previous_); }

// This gives false when no test is set.
bool RequestClientGone() { return t_ClientGone && t_ClientGone(); }

const std::function<bool()>& RequestClientTest() { return t_ClientGone; }

TRequestClientScope::TRequestClientScope(std::function<bool()> l_Gone) : previous_(std::move(t_ClientGone)) {
  t_ClientGone = std::move(l_Gone);
}

TRequestClientScope::~TRequestClientScope() { t_ClientGone = std::move(previous_); }

}  // namespace nebix

// Chained servers: a server of this kind may serve a database that lives on another one, which may
// in turn chain further. Every request such an engine sends names the servers it has passed through
// (the chain of the request being served, then this process's own id) in one header; a server that
// finds its own id there refuses the request, so a chain that points back at itself (A -> A,
// A -> B -> A) ends with an error instead of recursing. Also whether the client of the request
// being served is still there, so that a transfer made on its behalf ends once it has gone. Depends
// on nothing but the standard library.
#pragma once

#include <functional>
#include <string>

namespace nebix {

inline constexpr char kChainHeader[] = "X-Velmora-Chain";
// This process's id: random, fixed for the run.
const std::string& ChainSelfID();
// The chain of the request the calling thread serves ("" outside a request).
const std::string& RequestChain();
// The header value for a request sent on behalf of the calling thread's request.
std::string OutgoingChain();
// True when the chain (ids separated by ",") holds this process's id.
bool ChainHoldsSelf(const std::string& l_Chain);

// Sets the calling thread's request chain for the scope's life.
class TRequestChainScope {
 public:
  explicit TRequestChainScope(std::string l_Chain);
  ~TRequestChainScope();
  TRequestChainScope(const TRequestChainScope&) = delete;
  TRequestChainScope& operator=(const TRequestChainScope&) = delete;

 private:
  std::string previous_;
};

// True when the client of the request the calling thread serves has gone (closed its connection);
// false outside a request, and where the transport cannot tell.
bool RequestClientGone();
// The calling thread's test for its request's client (empty outside a request), so that work done
// for the request on another thread can set it there.
const std::function<bool()>& RequestClientTest();

// Sets the calling thread's test for its request's client for the scope's life.
class TRequestClientScope {
 public:
  explicit TRequestClientScope(std::function<bool()> l_Gone);
  ~TRequestClientScope();
  TRequestClientScope(const TRequestClientScope&) = delete;
  TRequestClientScope& operator=(const TRequestClientScope&) = delete;

 private:
  std::function<bool()> previous_;
};

}  // namespace nebix

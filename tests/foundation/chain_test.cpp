// The request chain of chained servers: what a request sent on behalf of another names, and when a
// server finds itself in a chain.
#include <gtest/gtest.h>

#include <thread>

#include "foundation/lib_chain.h"

using namespace nebix;

namespace {

TEST(RequestChain, NamesThePassedServersAndFindsItself) {
  const std::string self = ChainSelfID();
  ASSERT_EQ(self.size(), 16u);
  EXPECT_EQ(RequestChain(), "");
  EXPECT_EQ(OutgoingChain(), self);
  {
    TRequestChainScope scope("aaaa,bbbb");
    EXPECT_EQ(OutgoingChain(), "aaaa,bbbb," + self);
    // Another thread serves another request.
    std::thread([] { EXPECT_EQ(RequestChain(), ""); }).join();
  }
  EXPECT_EQ(RequestChain(), "");

  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {self, true},
      {"aaaa, " + self + " ,bbbb", true},
      {"aaaa,bbbb", false},
      {self.substr(1), false},
      {self + "0", false},
  };
  for (const auto& [chain, holds] : cases) EXPECT_EQ(ChainHoldsSelf(chain), holds) << chain;
}

}  // namespace

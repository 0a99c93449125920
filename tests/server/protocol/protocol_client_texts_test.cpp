// Black-box tests of what clients can make the server hold: long device, user and path texts and
// many distinct devices, sent through the protocol, leave bounded records behind, and opening and
// closing connections over and over reuses their records. The server runs in-process, so that a
// test can look at its registries.
#include <gtest/gtest.h>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

class ClientTexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TServerHarness(THarnessMode::kInProcess);
    ASSERT_TRUE(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static THarnessReply Ping(const String& l_Device) {
    auto doc = TServerHarness::Command(u"ping", {{u"device", l_Device}});
    return server_->Post(*doc);
  }
  static size_t LongestStoredLine() {
    size_t longest = 0;
    for (const String& line : server_->CloudServer()->StoredIPLines())
      longest = std::max(longest, line.size());
    return longest;
  }

  static inline TServerHarness* server_ = nullptr;
};

TEST_F(ClientTexts, OpenCloseCyclesWithLongTextsKeepRecordsBounded) {
  TNebixServer* cloud = server_->CloudServer();
  const String name = UniqueDbName("texts");
  auto create = TServerHarness::Command(u"createdatabase", {{u"filename", name}});
  ASSERT_EQ(server_->Post(*create).Value(), u"0");
  auto keeper = OpenClient(*server_, name, false);  // keeps the database open throughout

  const String long_text(8 * 1024, u'd');
  for (int i = 0; i < 200; ++i) {
    const String round = IntToStrSafe(i);
    auto open = TServerHarness::Command(u"opendatabase", {{u"username", round + long_text},
                                                          {u"device", round + long_text},
                                                          {u"clientfilepath", round + long_text},
                                                          {u"database", name}});
    const THarnessReply opened = server_->Post(*open);
    ASSERT_EQ(opened.Value(), u"0") << i;
    TClient client(*server_, opened.Result(u"dbconnection", String()));
    ASSERT_EQ(client.Send(u"closedatabase", {{u"device", round + long_text}}).Value(), u"0") << i;
  }
  // One record for the keeper, one reused by every other opening.
  EXPECT_LE(cloud->Connections->Count(), 2);
  EXPECT_EQ(cloud->Connections->ConnectionCount(), 1);
  for (const TUserConnection& record : cloud->Connections->Snapshot()) {
    EXPECT_LE(record.UserName.size(), kClientTextMaxLength);
    EXPECT_LE(record.DeviceName.size(), kClientTextMaxLength);
    EXPECT_LE(record.ClientFilePath.size(), kClientTextMaxLength);
  }
  // A device of a megabyte is kept cut as well.
  ASSERT_EQ(Ping(String(1 << 20, u'm')).Value(), u"0");
  EXPECT_LE(LongestStoredLine(), kClientTextMaxLength + 1 + 64);
  EXPECT_EQ(cloud->GetStoredIP(String(1 << 20, u'm')), u"127.0.0.1");
  // The keeper's connection still works.
  EXPECT_EQ(keeper->Send(u"objectcount").Value(), u"0");
}

TEST_F(ClientTexts, OnlyTheMostRecentDevicesKeepTheirAddress) {
  TNebixServer* cloud = server_->CloudServer();
  const int devices = static_cast<int>(kStoredIPsMax) + 100;
  for (int i = 0; i < devices; ++i) ASSERT_EQ(Ping(u"geraet-" + IntToStrSafe(i)).Value(), u"0") << i;
  EXPECT_EQ(cloud->StoredIPLines().size(), kStoredIPsMax);
  EXPECT_EQ(cloud->GetStoredIP(u"GERAET-" + IntToStrSafe(devices - 1)), u"127.0.0.1");
  EXPECT_EQ(cloud->GetStoredIP(u"geraet-0"), u"geraet-0");  // dropped: the device text itself
  // A device stored again becomes the most recent one.
  const String early = u"geraet-" + IntToStrSafe(devices - static_cast<int>(kStoredIPsMax));
  ASSERT_EQ(Ping(early).Value(), u"0");
  ASSERT_EQ(Ping(u"neu").Value(), u"0");
  EXPECT_EQ(cloud->GetStoredIP(early), u"127.0.0.1");
  EXPECT_EQ(cloud->StoredIPLines().size(), kStoredIPsMax);
}

}  // namespace

// Black-box tests of what the operator log says when something fails, against running programs: a
// chain of connection files that leads back to a server it passed, a port that cannot be opened,
// and a chained upload that the other server's end cuts. Each line names what failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/lib_http.h"
#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

// A chain that leads back to a server it passed is refused; the server whose connection file leads
// there says so once per opening, naming that file, however often the opening is tried inside.
TEST(OperatorLogNames, ChainLoopIsLoggedOncePerOpeningWithItsFile) {
  TServerHarness a(THarnessMode::kBinary), b(THarnessMode::kBinary);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  WriteConnectionFile(a, u"selbst.nebixcloud", "server=" + Url(a) + "\r\ndatabase=selbst.nebixcloud\r\n");
  WriteConnectionFile(a, u"hin.nebixcloud", "server=" + Url(b) + "\r\ndatabase=zurueck.nebixcloud\r\n");
  WriteConnectionFile(b, u"zurueck.nebixcloud", "server=" + Url(a) + "\r\ndatabase=hin.nebixcloud\r\n");
  const struct {
    const char16_t* Open;
    TServerHarness* Logs;
    std::string Line;
  } cases[] = {
      {u"selbst.nebixcloud", &a,
       "Verkettung: die Datenbank selbst.nebixcloud führt über " + Url(a) + " zu einem Server zurück"},
      {u"hin.nebixcloud", &b,
       "Verkettung: die Datenbank zurueck.nebixcloud führt über " + Url(a) + " zu einem Server zurück"},
  };
  for (const auto& c : cases) {
    auto open = TServerHarness::Command(u"opendatabase", {{u"username", u"t"}, {u"database", c.Open}});
    EXPECT_NE(a.Post(*open).Value(), u"0");
    LogBarrier(*c.Logs, "danach" + std::to_string(c.Logs->Port()));
    EXPECT_EQ(c.Logs->LogCount(c.Line), 1u) << c.Logs->ProgramLog();
  }
  EXPECT_EQ(a.LogCount("zurück"), 1u) << a.ProgramLog();
  EXPECT_EQ(b.LogCount("zurück"), 1u) << b.ProgramLog();
}

// A port that another program holds ends the program, and the log says why in the system's words.
TEST(OperatorLogNames, PortThatCannotBeOpenedEndsWithTheSystemsReason) {
  TServerHarness holder(THarnessMode::kBinary), second(THarnessMode::kBinary);
  ASSERT_TRUE(holder.Start());
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.Terminate());
  EXPECT_FALSE(second.Restart(holder.Port()));
  EXPECT_NE(second.ProgramLog().find("Der Port " + std::to_string(holder.Port()) +
                                     " kann nicht geöffnet werden: Address already in use"),
            std::string::npos)
      << second.ProgramLog();
}

// A chained upload that fails because the other server has ended leaves a line that names the
// file, the database and the cause.
TEST(OperatorLogNames, ChainedUploadCutByTheOtherServersEndIsLogged) {
  TServerHarness a(THarnessMode::kBinary), b(THarnessMode::kBinary);
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(a.Start());
  const String remote = UniqueDbName("upload", ".nebixdbx");
  auto direct = OpenClient(b, remote, true);
  WriteConnectionFile(a, u"ablage.nebixcloud",
                      "server=" + Url(b) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
  auto client = OpenClient(a, u"ablage.nebixcloud", false);
  const String folder = client->Send(u"folder.connect", {{u"access", u"0"}}).Value();
  ASSERT_GE(StrToIntDefault(folder, -1), 0);
  ASSERT_TRUE(b.Kill());
  EXPECT_FALSE(UploadToStore(*client, folder, u"bericht.txt", std::string(100000, 'x')));
  const std::string line =
      "Verkettung: die Datei bericht.txt der Datenbank ablage.nebixcloud ließ sich nicht zu " + Url(b) +
      " hochladen: ";
  EXPECT_TRUE(a.WaitForLog(line)) << a.ProgramLog();
}

}  // namespace

// The program as a service runs it: the shipped systemd unit's lines (its user, restart rule and
// open-file limit), the open-file limit raised at the start, SIGHUP, the build's version, and a
// copy of the root folder started elsewhere (a restore), which must serve its own databases.
// Black-box: build/velmora-server through the server harness.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "server/pages/http_listener.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

namespace nebix::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& l_File) {
  std::ifstream in(l_File, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The soft and hard open-file limits of a running process, from /proc.
std::pair<uint64_t, uint64_t> OpenFileLimits(pid_t l_Pid) {
  std::istringstream limits(ReadText("/proc/" + std::to_string(l_Pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream values(line.substr(std::string("Max open files").size()));
    uint64_t soft = 0, hard = 0;
    values >> soft >> hard;
    return {soft, hard};
  }
  return {0, 0};
}

// The unit's [Service] lines by name.
std::map<std::string, std::string> UnitServiceLines() {
  std::map<std::string, std::string> lines;
  std::istringstream unit(ReadText(fs::path(VELMORA_SOURCE_DIR) / "scripts" / "velmora-server.service"));
  bool service = false;
  for (std::string line; std::getline(unit, line);) {
    if (!line.empty() && line[0] == '[') service = line == "[Service]";
    const size_t eq = line.find('=');
    if (service && eq != std::string::npos && line[0] != '#') lines[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return lines;
}

// What the start logs when the limit stays below what the connections need.
constexpr char kLimitTooLow[] = "Offene Dateien: höchstens";

// The soft limit goes up to the hard one; a hard limit below what the listener's connections need
// is named in the log.
TEST(ServiceStart, RaisesTheOpenFileLimitToTheHardOne) {
  const struct {
    rlim_t soft, hard;
    bool too_low;
  } cases[] = {{256, 8192, false}, {256, 1024, true}, {8192, 8192, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.soft) + ":" + std::to_string(c.hard));
    TServerHarness server(THarnessMode::kBinary);
    server.LimitProgram(RLIMIT_NOFILE, c.soft, c.hard);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(OpenFileLimits(server.Pid()), std::make_pair(uint64_t(c.hard), uint64_t(c.hard)));
    ASSERT_TRUE(server.WaitForLog("Der Server hört auf Adresse"));
    EXPECT_EQ(server.LogCount(kLimitTooLow) == 1, c.too_low) << server.ProgramLog();
    EXPECT_EQ(server.LogCount("Grenze von " + std::to_string(c.soft) + " auf " + std::to_string(c.hard)),
              c.soft < c.hard ? 1u : 0u);
  }
}

// The shipped unit runs the server as a user of its own, starts it again after a failure (not after
// the orderly end, whose status is 0), and gives it the open files it needs; SIGHUP, which a
// reload or a log rotation sends, leaves it serving.
TEST(ServiceUnit, ItsLinesFitTheServer) {
  const std::map<std::string, std::string> unit = UnitServiceLines();
  ASSERT_TRUE(unit.count("User") && unit.count("Restart") && unit.count("LimitNOFILE"));
  EXPECT_NE(unit.at("User"), "root");
  EXPECT_EQ(unit.at("Restart"), "on-failure");
  EXPECT_EQ(unit.at("KillSignal"), "SIGTERM");
  EXPECT_EQ(unit.count("ExecReload"), 0u) << "the server reloads nothing";
  EXPECT_NE(unit.at("ExecStart").find("velmora-server"), std::string::npos);
  const rlim_t files = std::stoull(unit.at("LimitNOFILE"));
  EXPECT_TRUE(unit.at("Environment").rfind("VELMORA_COMMON_APPDATA=", 0) == 0);

  // Every connection the listener takes and the files beside them (databases, journals, spools).
  EXPECT_GE(files, rlim_t(THttpLimits().MaxConnections + 1024));

  // Started under the unit's limit, or under this process's hard limit when that is lower (only a
  // privileged process may raise it): the log names a limit below what the server needs.
  struct rlimit own {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t granted = std::min(files, own.rlim_max);
  TServerHarness server(THarnessMode::kBinary);
  server.LimitProgram(RLIMIT_NOFILE, granted, granted);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog("Der Server hört auf Adresse"));
  EXPECT_EQ(server.LogCount(kLimitTooLow), granted < rlim_t(THttpLimits().MaxConnections + 1024) ? 1u : 0u)
      << server.ProgramLog();

  ASSERT_TRUE(server.Signal(SIGHUP));
  ASSERT_TRUE(server.WaitForLog("SIGHUP: ohne Wirkung")) << server.ProgramLog();
  auto client = OpenClient(server, UniqueDbName("hup"));
  ASSERT_TRUE(client) << "the server no longer serves after SIGHUP\n" << server.ProgramLog();
  EXPECT_EQ(client->Send(u"closedatabase").Value(), u"0");
  ASSERT_TRUE(server.Terminate());
  EXPECT_EQ(server.ExitStatus(), 0) << server.ProgramLog();
}

// --version and the log of the start name the build beside the version.
TEST(ServiceVersion, TheBuildIsNamedBesideTheVersion) {
  const char* build = std::getenv("VELMORA_BUILD_DIR");
  const std::string program = std::string(build ? build : ".") + "/velmora-server";
  FILE* out = popen(("'" + program + "' --version").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char text[256] = {};
  const size_t got = fread(text, 1, sizeof text - 1, out);
  EXPECT_EQ(pclose(out), 0);
  const std::string printed(text, got);
  const std::string head = "velmora-server Version 2019.08.16 (Build ";
  ASSERT_EQ(printed.rfind(head, 0), 0u) << printed;
  const std::string line = printed.substr(std::string("velmora-server ").size(), printed.size() - 15 - 1);
  const std::string commit = printed.substr(head.size(), printed.find(')') - head.size());
  EXPECT_FALSE(commit.empty() || commit == "unbekannt") << printed;
  EXPECT_EQ(printed.substr(printed.find(')')), ")\n");

  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.WaitForLog("Velmora Vaultkeeper " + line + "\n")) << server.ProgramLog();
}

// A copy of the root folder started elsewhere serves its own databases; the settings file of the
// first start names no folder of the original. A cloud folder outside the root folder, as an older
// release wrote it, and a missing one are named in the log.
TEST(RootFolderCopy, ServesItsOwnDatabases) {
  TServerHarness original(THarnessMode::kBinary);
  ASSERT_TRUE(original.Start());
  const String shared = UniqueDbName("shop");
  ASSERT_TRUE(OpenClient(original, shared));
  ASSERT_TRUE(original.Terminate());
  const std::string ini = ReadText(original.RootFolder() + "/config/pager.ini");
  EXPECT_EQ(ini.find(original.RootFolder()), std::string::npos) << ini;

  std::string pattern = (fs::temp_directory_path() / "velmora-copy-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::copy(original.RootFolder(), pattern + "/Velmora Server", fs::copy_options::recursive);
  TServerHarness copy(THarnessMode::kBinary);
  ASSERT_TRUE(copy.StartOn(pattern));
  const String only_copy = UniqueDbName("copyonly");
  ASSERT_TRUE(OpenClient(copy, shared, false)) << "the copy does not serve the copied database";
  ASSERT_TRUE(OpenClient(copy, only_copy));
  EXPECT_TRUE(fs::exists(copy.LocalDbFolder() + "/" + StringToUtf8(only_copy)));
  EXPECT_FALSE(fs::exists(original.LocalDbFolder() + "/" + StringToUtf8(only_copy)));
  EXPECT_EQ(copy.LogCount("Datenbankordner"), 0u) << copy.ProgramLog();
  ASSERT_TRUE(copy.Terminate());

  // As an older release left it: the original's absolute folder.
  {
    std::ofstream(copy.RootFolder() + "/config/pager.ini", std::ios::app)
        << "Cloudpath=" << original.RootFolder() << "\r\n";
  }
  ASSERT_TRUE(copy.Restart());
  EXPECT_TRUE(copy.WaitForLog("Der Datenbankordner " + original.RootFolder() +
                              " liegt außerhalb des Stammordners " + copy.RootFolder()))
      << copy.ProgramLog();
  ASSERT_TRUE(copy.Terminate());

  // A folder that does not exist (the original's, on another machine).
  const std::string gone = pattern + "/gone";
  std::string settings = ReadText(copy.RootFolder() + "/config/pager.ini");
  settings.replace(settings.find("Cloudpath="),
                   std::string("Cloudpath=").size() + original.RootFolder().size(), "Cloudpath=" + gone);
  std::ofstream(copy.RootFolder() + "/config/pager.ini", std::ios::binary) << settings;
  ASSERT_TRUE(copy.Restart());
  EXPECT_TRUE(copy.WaitForLog("Der Datenbankordner " + gone + " existiert nicht")) << copy.ProgramLog();
}

// An absolute cloud folder inside the root folder, as an older release wrote it, keeps working
// and is stored relative from then on.
TEST(RootFolderCopy, AnAbsoluteFolderInsideTheRootBecomesRelative) {
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  const String name = UniqueDbName("kept");
  ASSERT_TRUE(OpenClient(server, name));
  ASSERT_TRUE(server.Terminate());
  {
    std::ofstream(server.RootFolder() + "/config/pager.ini", std::ios::app)
        << "Cloudpath=" << server.RootFolder() << "\r\n";
  }
  ASSERT_TRUE(server.Restart());
  EXPECT_TRUE(OpenClient(server, name, false));
  EXPECT_EQ(ReadText(server.RootFolder() + "/config/pager.ini").find("Cloudpath="), std::string::npos);
  EXPECT_EQ(server.LogCount("Datenbankordner"), 0u) << server.ProgramLog();
}

// README's way to give a native database's room back on a running service: "defragdatabase"
// answers -1010 while a connection holds a database open; after a restart, before the saved list is
// loaded, it rewrites the file; loading the list then gives the clients their connection ids back.
TEST(RoomOnALongRunningService, RestartDefragmentAndLoadTheList) {
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  const String name = UniqueDbName("room");
  auto client = OpenClient(server, name);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->AddTable(u"Note", {{u"Text", 51}}), u"0");
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(client->Create(u"Note", {{u"text", String(2000, u'x')}}).empty());
  ASSERT_EQ(client->Send(u"tablezip", {{u"name", u"Note"}}).Value(), u"0");
  const std::string file = server.LocalDbFolder() + "/" + StringToUtf8(name);
  const uintmax_t before = fs::file_size(file);
  auto defrag = [&] {
    auto command = TServerHarness::Command(u"defragdatabase", {{u"filename", name}, {u"type", u"0"}});
    return server.Post(*command).Value();
  };
  EXPECT_EQ(defrag(), u"-1010");  // an open connection (one a client left behind) holds it

  ASSERT_TRUE(server.Terminate());
  ASSERT_TRUE(server.Restart());
  EXPECT_EQ(client->Send(u"objectcount", {{u"types", u"Note"}}).Value(), u"-1049");
  EXPECT_EQ(defrag(), u"0");
  EXPECT_LT(fs::file_size(file), before);
  ASSERT_TRUE(server.Signal(SIGUSR2));
  ASSERT_TRUE(server.WaitForLog("SIGUSR2"));
  bool back = false;
  for (int i = 0; i < 600 && !back; ++i) {
    back = client->Send(u"objectcount", {{u"types", u"Note"}}).Value() == u"0";
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back) << "the connection id does not work after the list was loaded\n" << server.ProgramLog();
}

}  // namespace
}  // namespace nebix::testing

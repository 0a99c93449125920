// A small harness for black-box tests of the server: it runs build/velmora-server on a fresh root
// folder (VELMORA_COMMON_APPDATA points at a new temporary folder whose config/pager.ini says
// "ServerPort=0", so the system chooses a free port, which the program names in its root folder's
// server.port) and talks to it as a remote client does: a command
// document goes as a form POST "$xml=" + URL-safe Base64 of the document, or as a GET with "$xml";
// the reply is parsed back into a document. It stops the program with SIGTERM.
//
// When the program cannot serve yet (it ends at once or never listens), or when a test asks for
// it, the same is done in-process: a page server (THtmlPager) with a cloud server (TNebixServer)
// registered as its last hook, on a free port. Tests that inject faults into the engine front need
// the in-process form (THarnessMode::kInProcess).
//
// Depends on cpp-httplib (client), foundation/ (XML model, Base64), server/ (page server, cloud
// server) and POSIX (fork and exec, signals).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/lib_base.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"
#include "model/wire_form.h"
#include "server/pages/pager.h"
#include "server/protocol/cloud_server.h"

extern char** environ;

namespace nebix::testing {

enum class THarnessMode {
  kAuto,       // the program when it serves, else in-process
  kBinary,     // the program only (Start fails when it does not serve)
  kInProcess,  // page server and cloud server in this process
};

// One reply as the client sees it.
struct THarnessReply {
  int Status = 0;  // HTTP status; 0 when the request did not get through
  std::string Body;
  std::string ContentType;
  std::unique_ptr<nebix::TXML> Xml;  // the parsed reply document, or nullptr

  // RESULT's attribute (l_Default when the element or the attribute is missing).
  nebix::String Result(const nebix::String& l_Name, const nebix::String& l_Default = u"<absent>") const {
    if (!Xml) return l_Default;
    auto node = Xml->GetNodeDirect(u"RESULT");
    return node ? node->GetText(l_Name, l_Default) : l_Default;
  }
  nebix::String Value() const { return Result(u"value"); }
  // The names of RESULT's attributes in their order.
  std::vector<std::string> ResultAttributes() const {
    std::vector<std::string> names;
    if (!Xml) return names;
    auto node = Xml->GetNodeDirect(u"RESULT");
    if (!node) return names;
    for (pugi::xml_attribute a = node->Node.first_attribute(); a; a = a.next_attribute())
      names.push_back(a.name());
    return names;
  }
};

class TServerHarness {
 public:
  explicit TServerHarness(THarnessMode l_Mode = THarnessMode::kAuto) : mode_(l_Mode) {}
  ~TServerHarness() { Stop(); }
  TServerHarness(const TServerHarness&) = delete;
  TServerHarness& operator=(const TServerHarness&) = delete;

  // Makes the root folder and starts the server; false when it does not serve. Call it from a thread
  // that outlives the server (the main thread): the program ends when the starting thread does.
  bool Start() {
    // Below TMPDIR when set, so a test can put the whole server on a file system of its own.
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "velmora-harness-XXXXXX").string();
    if (ec || mkdtemp(pattern.data()) == nullptr) return false;
    base_ = pattern;
    root_ = base_ + "/Velmora Server";
    std::filesystem::create_directories(root_ + "/config");
    if (mode_ != THarnessMode::kInProcess && StartBinary()) return true;
    if (mode_ == THarnessMode::kBinary) return false;
    if (mode_ == THarnessMode::kAuto) {
      std::fprintf(stderr, "server_harness: %s does not serve; running the servers in-process\n",
                   ProgramPath().c_str());
    }
    return StartInProcess();
  }

  // Stops the server (SIGTERM to the program, or the in-process servers in their shut-down order)
  // and removes the root folder.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!WaitExit(std::chrono::seconds(120))) {
        kill(pid_, SIGKILL);
        WaitExit(std::chrono::seconds(60));
      }
      pid_ = -1;
    }
    if (pager_) pager_->Stop();
    cloud_.reset();
    pager_.reset();
    if (!base_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(base_, ec);
      base_.clear();
    }
  }

  // Ends the program with SIGKILL, as a crash would, and keeps its root folder; false in-process.
  bool Kill() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(60));
    pid_ = -1;
    return true;
  }
  // Sends the signal to the program; false in-process.
  bool Signal(int l_Signal) { return pid_ > 0 && kill(pid_, l_Signal) == 0; }
  // Ends the program with SIGTERM (its orderly shut-down) and keeps its root folder; false
  // in-process or when it does not end.
  bool Terminate() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    const bool ended = WaitExit(std::chrono::seconds(120));
    if (ended) pid_ = -1;
    return ended;
  }
  // Waits until the program ends by itself, no signal sent; false in-process or when it does not end
  // within the limit. Its exit status is then ExitStatus().
  bool WaitEnd(std::chrono::seconds l_Limit) {
    if (pid_ <= 0 || !WaitExit(l_Limit)) return false;
    pid_ = -1;
    return true;
  }
  // Starts the program again on the root folder of the last start, on a port chosen anew or on the
  // port given; false when it still runs, runs in-process, or does not serve (the port given is
  // taken: the program then ends).
  bool Restart(int l_Port = 0) { return pid_ <= 0 && !pager_ && !base_.empty() && StartBinary(l_Port); }
  // Starts the program on a root folder made elsewhere ("<l_Base>/Velmora Server", as a restored
  // copy); the folder is removed at Stop. False when it does not serve.
  bool StartOn(const std::string& l_Base) {
    if (pid_ > 0 || pager_) return false;
    base_ = l_Base;
    root_ = base_ + "/Velmora Server";
    std::filesystem::create_directories(root_ + "/config");
    return StartBinary();
  }
  // The program's folder of the base ("<temp>", holding the root folder and the program's log).
  std::string BaseFolder() const { return base_; }
  pid_t Pid() const { return pid_; }
  // A resource limit the program is started under (setrlimit before it runs), from the next start.
  void LimitProgram(int l_Resource, rlim_t l_Soft, rlim_t l_Hard) {
    limits_.push_back({l_Resource, {l_Soft, l_Hard}});
  }

  bool InProcess() const { return pager_ != nullptr; }
  int Port() const { return port_; }
  // The exit status of the program once it ended (-1 while running or in-process).
  int ExitStatus() const { return exit_status_; }
  // The root folder ("<temp>/Velmora Server"); the cloud folder is the same by default.
  std::string RootFolder() const { return root_; }
  std::string LocalDbFolder() const { return root_ + "/localdb"; }
  // The program's stdout and stderr.
  std::string ProgramLog() const {
    std::ifstream in(base_ + "/program.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // How often the text stands in the program's log.
  size_t LogCount(const std::string& l_Text) const {
    const std::string log = ProgramLog();
    size_t n = 0;
    for (size_t at = log.find(l_Text); at != std::string::npos; at = log.find(l_Text, at + 1)) ++n;
    return n;
  }
  // Waits until the program's log holds the text; false when it does not within the limit. The
  // operator log is written by a thread of its own, so a line may come after the reply.
  bool WaitForLog(const std::string& l_Text, std::chrono::seconds l_Limit = std::chrono::seconds(60)) const {
    const auto deadline = std::chrono::steady_clock::now() + l_Limit;
    while (ProgramLog().find(l_Text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The in-process cloud server (nullptr when the program runs).
  nebix::TNebixServer* CloudServer() const { return cloud_.get(); }

  // A new command document as the client builds it: case-insensitive, Base64 values, COMMAND with
  // "command" and the given attributes.
  static std::unique_ptr<nebix::TXML> Command(
      const nebix::String& l_Word,
      const std::vector<std::pair<nebix::String, nebix::String>>& l_Attributes = {}) {
    auto doc = nebix::NewRequestDocument();
    doc->AddNode(u"COMMAND");
    doc->ActiveNode->SetText(u"command", l_Word);
    for (const auto& [name, value] : l_Attributes) doc->ActiveNode->SetText(name, value);
    return doc;
  }

  // POST "$xml=" + URL-safe Base64 of the document to /nebix.function.
  THarnessReply Post(nebix::TXML& l_Document, const std::string& l_Path = "/nebix.function") {
    return PostRaw("$xml=" + nebix::StringToUtf8(l_Document.AsText(false, true)), l_Path);
  }
  // POST of a body as it is (form-encoded content type).
  THarnessReply PostRaw(const std::string& l_Body, const std::string& l_Path = "/nebix.function") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    auto result = client.Post(l_Path.c_str(), l_Body, "application/x-www-form-urlencoded");
    return MakeReply(result);
  }
  // GET /nebix.function?$xml= with the URL-safe Base64 of the document (percent-encoded).
  THarnessReply Get(nebix::TXML& l_Document, const std::string& l_Path = "/nebix.function") {
    return GetRaw(l_Path + "?$xml=" + PercentEncode(nebix::StringToUtf8(l_Document.AsText(false, true))));
  }
  THarnessReply GetRaw(const std::string& l_Target) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    return MakeReply(client.Get(l_Target.c_str()));
  }
  // A batch as the cloud client posts it: "<TRANSACTION>", each document's Base64 text followed by
  // CR LF, "</TRANSACTION>".
  THarnessReply PostBatch(const std::vector<nebix::TXML*>& l_Documents) {
    std::string body = "<TRANSACTION>";
    for (nebix::TXML* doc : l_Documents) body += nebix::StringToUtf8(doc->AsText(false, true)) + "\r\n";
    body += "</TRANSACTION>";
    return PostRaw(body, "/nebix.transaction");
  }

  static std::string PercentEncode(const std::string& l_Text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : l_Text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

 private:
  static THarnessReply MakeReply(const httplib::Result& l_Result) {
    THarnessReply reply;
    if (!l_Result) return reply;
    reply.Status = l_Result->status;
    reply.Body = l_Result->body;
    reply.ContentType = l_Result->get_header_value("Content-Type");
    if (!reply.Body.empty()) reply.Xml = nebix::TXML::Create(nebix::Utf8ToString(reply.Body), 0);
    return reply;
  }

  static bool Listening(int l_Port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(l_Port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  static std::string ProgramPath() {
    if (const char* dir = std::getenv("VELMORA_BUILD_DIR")) return std::string(dir) + "/velmora-server";
    // Test programs live in <build>/tests.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "velmora-server").string();
  }

  bool WaitExit(std::chrono::milliseconds l_Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + l_Timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      if (done < 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool StartBinary(int l_Port = 0) {
    const std::string program = ProgramPath();
    if (access(program.c_str(), X_OK) != 0) return false;
    port_ = 0;
    // The system chooses the port at the bind, so no other process can take it in between; a file
    // that a killed run left names an old port.
    const std::string port_file = root_ + "/server.port";
    std::error_code ec;
    std::filesystem::remove(port_file, ec);
    {
      // The other settings of an earlier start stay.
      std::string kept;
      std::ifstream old(root_ + "/config/pager.ini", std::ios::binary);
      for (std::string line; std::getline(old, line);) {
        if (line.rfind("ServerPort=", 0) != 0 && !line.empty()) kept += line + "\n";
      }
      std::ofstream ini(root_ + "/config/pager.ini", std::ios::binary);
      ini << kept << "ServerPort=" << l_Port << "\r\n";
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("VELMORA_COMMON_APPDATA=", 0) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("VELMORA_COMMON_APPDATA=" + base_);
    std::vector<char*> envp;
    for (std::string& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};

    const std::string log = base_ + "/program.log";
    // The last run's log goes before the start, so its lines are never taken for this run's.
    std::filesystem::remove(log, ec);
    // fork and exec rather than posix_spawn: the child asks to get SIGTERM when the test process
    // dies, so a crashed test leaves no server behind. Only async-signal-safe calls after fork.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      pid_ = -1;
      return false;
    }
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      for (const auto& [resource, limit] : limits_) {
        if (setrlimit(resource, &limit) != 0) _exit(126);
      }
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(program.c_str(), argv, envp.data());
      _exit(127);
    }
    // Generous: a start on a loaded machine can take long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // A port given is written to no file: the program names it in its log once it listens there
    // (another program listening on it proves nothing).
    const std::string listening = ", Port " + std::to_string(l_Port) + ";";
    while (std::chrono::steady_clock::now() < deadline) {
      int port = 0;
      if (l_Port == 0) {
        std::ifstream(port_file) >> port;
      } else if (ProgramLog().find(listening) != std::string::npos) {
        port = l_Port;
      }
      if (port > 0 && Listening(port)) {
        port_ = port;
        return true;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {  // ended without serving
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(60));
    pid_ = -1;
    return false;
  }

  bool StartInProcess() {
    pager_ = std::make_unique<nebix::THtmlPager>();
    pager_->SetRootPath(nebix::Utf8ToString(root_));
    pager_->SetSite(u"vaultkeeper");
    pager_->SetPort(0);
    cloud_ = std::make_unique<nebix::TNebixServer>();
    if (!cloud_->Initialize(nebix::Utf8ToString(root_))) return false;
    pager_->AddHookFunction(cloud_->HttpHookFunction());
    if (pager_->Start() != 0) return false;
    port_ = pager_->BoundPort();
    return port_ > 0;
  }

  THarnessMode mode_;
  std::string base_;
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::vector<std::pair<int, struct rlimit>> limits_;
  std::unique_ptr<nebix::THtmlPager> pager_;
  std::unique_ptr<nebix::TNebixServer> cloud_;
};

// A test suite sharing one server, started before its first test and stopped after its last.
// TSuite is the deriving fixture, so each suite gets a server of its own.
template <class TSuite>
class TSharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TServerHarness();
    ASSERT_TRUE(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline TServerHarness* server_ = nullptr;
};

}  // namespace nebix::testing

// A real peer for the web engine: a private MariaDB server (Debian's mariadbd: a data folder made
// by mariadb-install-db under a temporary folder, reached through a private socket only) and
// php-cli's built-in web server on loopback running the shipped script web/nebix.php
// against it. Start makes both, Stop (or the destructor) ends both and removes the folder. Rows
// are checked straight in MariaDB with the `mariadb` client. A second script server on request runs
// the same script behind a wrapper that counts its requests and holds their replies back after the
// script has run (a slow link, a buffering proxy). Used by the web tests, the protocol tests and the
// web benchmark; depends on POSIX only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nebix::testing {

class TWebPeer {
 public:
  TWebPeer() = default;
  ~TWebPeer() { Stop(); }
  TWebPeer(const TWebPeer&) = delete;
  TWebPeer& operator=(const TWebPeer&) = delete;

  // The programs the peer needs; "" when all are installed, else what is missing.
  static std::string Missing() {
    std::string missing;
    for (const char* tool : {"mariadbd", "mariadb-install-db", "mariadb", "php"}) {
      if (Which(tool).empty()) missing += std::string(missing.empty() ? "" : ", ") + tool;
    }
    return missing;
  }

  // A started peer for a test suite that runs its web cases only where MariaDB and PHP are
  // installed, as the web tests skip: nullptr with what is missing in l_Why when they are not. A
  // peer that is installed but does not start is no reason to pass: nullptr with l_Failed set.
  static TWebPeer* StartIfInstalled(bool& l_Failed, std::string& l_Why) {
    l_Failed = false;
    l_Why = Missing();
    if (!l_Why.empty()) return nullptr;
    auto* peer = new TWebPeer();
    if (peer->Start(l_Why)) return peer;
    delete peer;
    l_Failed = true;
    return nullptr;
  }

  // Starts MariaDB and the script server; false with the reason in l_Why.
  bool Start(std::string& l_Why) {
    char pattern[] = "/tmp/velmora-webpeer-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Fail(l_Why, "no temporary folder");
    dir_ = pattern;
    const std::string data = dir_ + "/data";
    socket_ = dir_ + "/mariadb.sock";
    const bool root = geteuid() == 0;
    std::vector<std::string> install = {Which("mariadb-install-db"),
                                        "--no-defaults",
                                        "--datadir=" + data,
                                        "--skip-test-db",
                                        "--auth-root-authentication-method=socket",
                                        "--tmpdir=" + dir_};
    if (root) install.push_back("--user=root");
    if (Run(install, dir_ + "/install.log") != 0)
      return Fail(l_Why, "mariadb-install-db failed: " + Log("install.log"));
    if (!StartDatabase(data, root)) EndProcess(db_pid_);
    if (db_pid_ <= 0) return Fail(l_Why, "mariadbd does not answer: " + Log("mariadb.err"));
    // Another process may take a free port before php binds it: then php ends and the next
    // attempt takes another.
    for (int attempt = 0; attempt < 8 && !StartScript(); ++attempt) EndProcess(php_pid_);
    if (php_pid_ <= 0) return Fail(l_Why, "php does not listen: " + Log("php.log"));
    return true;
  }

  // Starts mariadbd on its socket, without a network port (the client and php use the socket);
  // true once it answers.
  bool StartDatabase(const std::string& l_Data, bool l_Root) {
    std::vector<std::string> server = {Which("mariadbd"),
                                       "--no-defaults",
                                       "--datadir=" + l_Data,
                                       "--tmpdir=" + dir_,
                                       "--socket=" + socket_,
                                       "--skip-networking",
                                       "--pid-file=" + dir_ + "/mariadb.pid",
                                       "--log-error=" + dir_ + "/mariadb.err",
                                       "--skip-log-bin",
                                       "--innodb-buffer-pool-size=32M",
                                       "--innodb-log-file-size=16M",
                                       "--innodb-flush-log-at-trx-commit=2"};
    if (l_Root) server.push_back("--user=root");
    db_pid_ = Spawn(server, dir_ + "/mariadb.out", {});
    if (db_pid_ <= 0) return false;
    // Generous: a first start on a loaded machine can take long.
    return WaitReady(db_pid_, std::chrono::seconds(180), std::chrono::milliseconds(100),
                     [&] { return Sql("SELECT 1").find('1') != std::string::npos; });
  }

  // Starts php's built-in server on a new free port; true once it listens.
  bool StartScript() {
    php_port_ = FreePort();
    const std::string folder = std::filesystem::path(VELMORA_SOURCE_DIR) / "web";
    php_pid_ = Spawn({Which("php"), "-S", "127.0.0.1:" + std::to_string(php_port_), "-t", folder},
                     dir_ + "/php.log", {"NEBIX_MARIADB_SOCKET=" + socket_});
    return php_pid_ > 0 && WaitListening(php_pid_, php_port_, "php.log");
  }

  // Starts a second script server on its own port (php's server runs one request at a time, so the
  // replies it holds keep no request of the first one waiting). Its script held.php runs
  // web/nebix.php in full, then holds the reply back as HoldReplies says; every request it takes is
  // counted first. False with the reason in l_Why.
  bool StartHeldScript(std::string& l_Why) {
    const std::string folder = dir_ + "/held";
    std::filesystem::create_directories(folder);
    const std::string script = std::filesystem::path(VELMORA_SOURCE_DIR) / "web" / "nebix.php";
    std::ofstream(folder + "/held.php", std::ios::binary)
        << "<?php\n"
           "file_put_contents(__DIR__ . '/seen', (string)($_POST['whcommand'] ?? '') . \"\\n\", FILE_APPEND "
           "| LOCK_EX);\n"
           "$hold = trim((string)@file_get_contents(__DIR__ . '/hold'));\n"
           "// Output waits in a buffer, which PHP sends only after the shutdown functions.\n"
           "ob_start();\n"
           "register_shutdown_function(function () use ($hold) {\n"
           "  if ($hold !== 'release') { sleep((int)$hold); return; }\n"
           "  for ($i = 0; $i < 1200 && !file_exists(__DIR__ . '/release'); $i++) usleep(50000);\n"
           "});\n"
           "require '"
        << script << "';\n";
    for (int attempt = 0; attempt < 8; ++attempt) {
      held_port_ = FreePort();
      held_pid_ = Spawn({Which("php"), "-S", "127.0.0.1:" + std::to_string(held_port_), "-t", folder},
                        dir_ + "/held.log", {"NEBIX_MARIADB_SOCKET=" + socket_});
      if (held_pid_ > 0 && WaitListening(held_pid_, held_port_, "held.log")) return true;
      EndProcess(held_pid_);
    }
    return Fail(l_Why, "php does not listen: " + Log("held.log"));
  }
  int HeldPort() const { return held_port_; }

  // Starts a third script server whose script older.php runs web/nebix.php as a server without
  // MariaDB's newer collations would: the Unicode 14 ones (10.10 and later) are left out of the
  // list of collations the script answers. False with the reason in l_Why.
  bool StartOlderScript(std::string& l_Why) {
    const std::string folder = dir_ + "/older";
    std::filesystem::create_directories(folder);
    const std::string script = std::filesystem::path(VELMORA_SOURCE_DIR) / "web" / "nebix.php";
    std::ofstream(folder + "/older.php", std::ios::binary)
        << "<?php\n"
           "if (strpos((string)($_POST['whsql'] ?? ''), 'COLLATION_CHARACTER_SET_APPLICABILITY') !== false) "
           "{\n"
           "  ob_start(function ($out) {\n"
           "    return implode(\"\\r\\n\", array_filter(explode(\"\\r\\n\", $out),\n"
           "                                         function ($l) { return strpos($l, 'uca1400') === false; "
           "}));\n"
           "  });\n"
           "}\n"
           "require '"
        << script << "';\n";
    for (int attempt = 0; attempt < 8; ++attempt) {
      older_port_ = FreePort();
      older_pid_ = Spawn({Which("php"), "-S", "127.0.0.1:" + std::to_string(older_port_), "-t", folder},
                         dir_ + "/older.log", {"NEBIX_MARIADB_SOCKET=" + socket_});
      if (older_pid_ > 0 && WaitListening(older_pid_, older_port_, "older.log")) return true;
      EndProcess(older_pid_);
    }
    return Fail(l_Why, "php does not listen: " + Log("older.log"));
  }
  int OlderPort() const { return older_port_; }
  // How the held script holds each reply from now on: "0" not at all, a number of seconds, or
  // "release": until ReleaseReplies (at most a minute).
  void HoldReplies(const std::string& l_How) const {
    std::error_code ec;
    std::filesystem::remove(dir_ + "/held/release", ec);
    std::ofstream(dir_ + "/held/hold", std::ios::binary) << l_How;
  }
  void ReleaseReplies() const { std::ofstream(dir_ + "/held/release") << "1"; }
  // The "whcommand" of every request the held script took, in order; ForgetHeldRequests starts anew.
  std::vector<std::string> HeldRequests() const {
    std::ifstream in(dir_ + "/held/seen");
    std::vector<std::string> seen;
    for (std::string line; std::getline(in, line);) seen.push_back(line);
    return seen;
  }
  void ForgetHeldRequests() const { std::ofstream(dir_ + "/held/seen", std::ios::trunc); }

  // Stops MariaDB (the script servers stay) and starts it again on the same data.
  void StopDatabase() { EndProcess(db_pid_); }
  bool RestartDatabase() { return StartDatabase(dir_ + "/data", geteuid() == 0); }

  void Stop() {
    EndProcess(older_pid_);
    EndProcess(held_pid_);
    EndProcess(php_pid_);
    EndProcess(db_pid_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // The script's address.
  std::string ScriptUrl() const { return "http://127.0.0.1:" + std::to_string(php_port_) + "/nebix.php"; }
  std::string Host() const { return "http://127.0.0.1"; }
  int ScriptPort() const { return php_port_; }
  const std::string& Folder() const { return dir_; }

  // Runs statements as MariaDB's root through the `mariadb` client; its output in batch form
  // (tab-separated, no column names), "" on failure.
  std::string Sql(const std::string& l_Sql, const std::string& l_Database = std::string()) const {
    std::vector<std::string> args = {Which("mariadb"),
                                     "--no-defaults",
                                     "--socket=" + socket_,
                                     "-uroot",
                                     "--batch",
                                     "--skip-column-names",
                                     "-e",
                                     l_Sql};
    if (!l_Database.empty()) args.push_back(l_Database);
    const std::string out = dir_ + "/client.out";
    if (Run(args, out) != 0) return std::string();
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A user with the rights doc/web-script.md names, on its own database only (the database itself
  // is not made).
  bool CreateUser(const std::string& l_User, const std::string& l_Password,
                  const std::string& l_Database) const {
    const std::string sql = "CREATE USER '" + l_User + "'@'localhost' IDENTIFIED BY '" + l_Password +
                            "'; GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER ON `" + l_Database +
                            "`.* TO '" + l_User + "'@'localhost';";
    Sql(sql);
    return Sql("SELECT COUNT(*) FROM mysql.user WHERE User='" + l_User + "'").find('1') != std::string::npos;
  }

  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
  }

  static bool Fail(std::string& l_Why, const std::string& l_Text) {
    l_Why = l_Text;
    return false;
  }

  // The lines the script logged (its refusals).
  std::string ScriptLog() const { return Log("php.log"); }

 private:
  std::string Log(const std::string& l_Name) const {
    std::ifstream in(dir_ + "/" + l_Name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // True once l_Ready holds, asked every l_Poll within l_Limit; false when it does not, or when the
  // process l_Pid ended first (l_Pid -1 then).
  template <class TReady>
  static bool WaitReady(pid_t& l_Pid, std::chrono::seconds l_Limit, std::chrono::milliseconds l_Poll,
                        TReady l_Ready) {
    const auto deadline = std::chrono::steady_clock::now() + l_Limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (l_Ready()) return true;
      int status = 0;
      if (waitpid(l_Pid, &status, WNOHANG) == l_Pid) {
        l_Pid = -1;
        return false;
      }
      std::this_thread::sleep_for(l_Poll);
    }
    return false;
  }

  // True once the php server l_Pid says in its log that it has bound l_Port (a listener alone may be
  // another process's).
  bool WaitListening(pid_t& l_Pid, int l_Port, const std::string& l_Log) const {
    return WaitReady(l_Pid, std::chrono::seconds(120), std::chrono::milliseconds(50),
                     [&] { return Log(l_Log).find(") started") != std::string::npos && Listening(l_Port); });
  }

  static std::string Which(const std::string& l_Tool) {
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin"}) {
      const std::string path = std::string(folder) + "/" + l_Tool;
      if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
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

  // Starts a program with its output in l_Log and extra environment entries; its pid, or -1. The
  // child is killed when the process that started it ends, so a crashed test leaves no server.
  static pid_t Spawn(const std::vector<std::string>& l_Args, const std::string& l_Log,
                     const std::vector<std::string>& l_Env) {
    std::vector<char*> argv;
    for (const std::string& a : l_Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text(l_Env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only calls that are safe between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(l_Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  // Runs a program to its end; its exit code, -1 when it did not run.
  static int Run(const std::vector<std::string>& l_Args, const std::string& l_Log) {
    const pid_t pid = Spawn(l_Args, l_Log, {});
    if (pid <= 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static void EndProcess(pid_t& l_Pid) {
    if (l_Pid <= 0) return;
    kill(l_Pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1200; ++i) {
      if (waitpid(l_Pid, &status, WNOHANG) == l_Pid) {
        l_Pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(l_Pid, SIGKILL);
    waitpid(l_Pid, &status, 0);
    l_Pid = -1;
  }

  std::string dir_;
  std::string socket_;
  int php_port_ = 0;
  pid_t db_pid_ = -1;
  pid_t php_pid_ = -1;
  int held_port_ = 0;
  pid_t held_pid_ = -1;
  int older_port_ = 0;
  pid_t older_pid_ = -1;
};

}  // namespace nebix::testing

// A small scripted HTTP server on loopback that stands in for another server of this kind: it
// answers each POST with what a test's script gives for the request (a reply document, or closing
// the connection without a byte of reply) and keeps every request it took. Used by the cloud
// engine's tests and by the protocol tests of a chained database whose other server misbehaves.
// Depends on foundation/ (XML model, texts), model/ (reply documents) and POSIX sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/lib_string.h"
#include "foundation/lib_xml.h"
#include "model/wire_form.h"

namespace nebix::testing {

struct TRequest {
  std::string Path;
  std::string Text;      // the decoded "$xml" value
  String Command;        // COMMAND "command" ("" for a batch)
  String Session;        // COMMAND "dbconnection"
  int OnConnection = 0;  // 1 for the first request of its connection, 2 for the next, ...
};

// What a script answers to have the connection closed without any byte of a reply.
inline const std::string kCloseUnanswered = "\x01close";

// A reply document with RESULT "value" and further RESULT attributes; no RESULT when l_Value is null.
inline std::string Reply(const char16_t* l_Value,
                         std::initializer_list<std::pair<String, String>> l_More = {}) {
  auto doc = NewReplyDocument();
  if (l_Value != nullptr) {
    doc->AddNode(u"RESULT");
    doc->ActiveNode->SetText(u"value", l_Value);
    for (const auto& [n, v] : l_More) doc->ActiveNode->SetText(n, v);
  }
  return StringToUtf8(doc->AsText(true, false));
}

inline std::string PercentDecode(const std::string& l_Text) {
  std::string out;
  for (size_t i = 0; i < l_Text.size(); ++i) {
    if (l_Text[i] == '%' && i + 2 < l_Text.size()) {
      out.push_back(static_cast<char>(std::stoi(l_Text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(l_Text[i] == '+' ? ' ' : l_Text[i]);
    }
  }
  return out;
}

// Answers each POST with what the script gives for it; keeps every request.
class TScriptedServer {
 public:
  using TScript = std::function<std::string(const TRequest&)>;

  explicit TScriptedServer(TScript l_Script) : script_(std::move(l_Script)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 16);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TScriptedServer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    StopListening();
  }
  // From now on every new connection is refused (as by a server that ended); the connections
  // taken stay. A script may call it.
  void StopListening() {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  String Url() const { return Utf8ToString("http://127.0.0.1:" + std::to_string(port_)); }
  std::vector<TRequest> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }

 private:
  void Accept() {
    while (!stop_) {
      std::unique_lock<std::mutex> lock(listen_mutex_);
      if (listener_ < 0) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd >= 0) connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int l_Fd) {
    std::string buffer;
    int served = 0;
    while (!stop_) {
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!Read(l_Fd, buffer)) return Close(l_Fd);
      }
      const std::string head = buffer.substr(0, head_end);
      size_t length = 0;
      const size_t cl = head.find("Content-Length: ");
      if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
      while (buffer.size() < head_end + 4 + length) {
        if (!Read(l_Fd, buffer)) return Close(l_Fd);
      }
      TRequest request;
      request.OnConnection = ++served;
      const size_t path_start = head.find(' ') + 1;
      request.Path = head.substr(path_start, head.find(' ', path_start) - path_start);
      std::string body = buffer.substr(head_end + 4, length);
      buffer.erase(0, head_end + 4 + length);
      if (body.rfind("$xml=", 0) == 0) body.erase(0, 5);
      request.Text = PercentDecode(body);
      if (auto doc = TXML::Create(Utf8ToString(request.Text), 0)) {
        if (auto command = doc->GetNodeDirect(u"COMMAND")) {
          request.Command = command->GetText(u"command", String());
          request.Session = command->GetText(u"dbconnection", String());
        }
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        reply = script_(request);
      }
      if (reply == kCloseUnanswered) return Close(l_Fd);
      const std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(reply.size()) +
          "\r\n\r\n" + reply;
      if (send(l_Fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        return Close(l_Fd);
    }
    Close(l_Fd);
  }

  bool Read(int l_Fd, std::string& l_Buffer) {
    while (!stop_) {
      pollfd p{l_Fd, POLLIN, 0};
      const int ready = poll(&p, 1, 50);
      if (ready < 0) return false;
      if (ready == 0) continue;
      char chunk[8192];
      const ssize_t n = recv(l_Fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      l_Buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  }
  static void Close(int l_Fd) { close(l_Fd); }

  TScript script_;
  std::mutex listen_mutex_;
  int listener_ = -1;  // guarded by listen_mutex_ once the acceptor runs
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only until the join
  std::mutex mutex_;
  std::vector<TRequest> requests_;  // guarded by mutex_
};

}  // namespace nebix::testing

// An HTTP(S) server on 127.0.0.1 inside the test process (cpp-httplib): add routes with
// routes(), then start(); stopped and joined on destruction.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace ptt {
namespace test {

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::unique_ptr<httplib::Server> server = nullptr)
      : _server(server ? std::move(server) : std::make_unique<httplib::Server>()) {}
  ~LoopbackHttpServer() {
    if (_thread.joinable()) {
      _server->stop();
      _thread.join();
    }
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& routes() { return *_server; }

  // Binds a free port; connections wait in the backlog until the thread accepts them, so the
  // server is usable as soon as this returns. False when no port could be bound.
  bool start() {
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0) return false;
    _thread = std::thread([this] { _server->listen_after_bind(); });
    return true;
  }

  int port() const { return _port; }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(_port) + path;
  }

 private:
  std::unique_ptr<httplib::Server> _server;
  int _port = -1;
  std::thread _thread;
};

}  // namespace test
}  // namespace ptt

// The simulator's HTTP side on one loopback port: what the console asks (address list, console
// page folder, update answer and installer, voice-message SILK files, the page's JSON API) and
// the control API under /sim/ that scripts the service.
// Thread: start/stop from the owner's thread; requests are served on the HTTP library's own
// worker threads, which call the simulator's thread-safe operations.
// Owns: the HTTP servers (the main port and any extra ones) and their listening threads; stop()
// waits for requests in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scenario.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ptt {
namespace sim {

class Simulator;

struct HttpOptions {
  std::string ip = "127.0.0.1";
  uint16_t port = 0;      // 0: any free port
  std::string page_dir;   // the console page's folder
  std::string voice_dir;  // the voice messages' SILK files
  std::string installer;  // the installer offered by the update answer; empty: a generated one
  std::vector<uint16_t> extra_ports;  // the same service on these ports too, where they bind
};

class HttpFront {
 public:
  HttpFront(Simulator* sim, HttpOptions options);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds and starts serving; false with an error line when the port cannot be bound.
  bool start();
  void stop();
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> _make_server();
  void _serve(std::unique_ptr<httplib::Server> server, uint16_t port);
  void _routes(httplib::Server& srv);
  void _serve_page_file(const std::string& name, httplib::Response& res);
  void _voice_list(const httplib::Request& req, httplib::Response& res);
  void _update(const httplib::Request& req, httplib::Response& res);

  Simulator* sim_;
  HttpOptions options_;
  std::string installer_bytes_;
  std::string installer_name_;
  std::string installer_sha256_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

// Pure helpers, any thread (tested on their own).
// A page file name is safe when it is relative, has no empty, "." or ".." segment and no
// backslash or control character.
bool is_safe_relative_path(const std::string& name);
const char* content_type_for(const std::string& name);
std::string sha256_hex(const std::string& bytes);
// Duration of a SILK voice file in our container: 20 ms per block; -1 when it is not one.
int64_t silk_duration_ms(const std::string& bytes);
// RIFF/WAVE bytes of 16-bit mono samples.
std::string wav_bytes(const std::vector<int16_t>& samples, uint32_t rate);

}  // namespace sim
}  // namespace ptt

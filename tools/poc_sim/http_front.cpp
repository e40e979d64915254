// HTTP routes of the simulator.
#include "http_front.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log_inner/logger_inner.h"
#include "simulator.h"

namespace ptt {
namespace sim {
namespace {

// Serves the simulator over HTTP. _make_server gives each server the full route set; start binds
// the main port (any free one if 0) and each extra port, and _serve runs each server on its own
// thread. Routes cover page files, the update answer and installer download, voice lists and SILK
// files, the page's JSON API built from the Simulator's scenario and statuses, and /sim control
// actions forwarded to the Simulator. stop stops every server before joining the threads, and the
// destructor calls it.
constexpr const char* kJson = "application/json; charset=utf-8";
// Used both as httplib's payload limit and in parse_body's own check.
constexpr size_t kMaxBody = 64 * 1024;

// Compact single-line output, with non-ASCII text written as UTF-8 rather than escaped.
std::string to_json(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Json::writeString(w, v);
}

void send_json(httplib::Response& res, const Json::Value& v, int status = 200) {
  res.status = status;
  res.set_content(to_json(v), kJson);
}

void send_error(httplib::Response& res, int status, const std::string& text) {
  Json::Value v;
  v["error"] = text;
  send_json(res, v, status);
}

bool read_file(const std::string& path, std::string* out) {
  struct stat st {};
  // Directories, devices and other non-regular files count as unreadable.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

bool parse_body(const httplib::Request& req, Json::Value* out, std::string* error) {
  if (req.body.size() > kMaxBody) {
    *error = "body too large";
    return false;
  }
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string parse_error;
  // Arrays, numbers and strings are refused as well as bad JSON; the parser's own message is
  // discarded.
  if (!reader->parse(req.body.data(), req.body.data() + req.body.size(), out, &parse_error) ||
      !out->isObject()) {
    *error = "body is not a JSON object";
    return false;
  }
  return true;
}

// A 32-bit id from a JSON field; missing gives `fallback` when optional.
bool json_id(const Json::Value& v, const char* key, uint32_t* out, bool required = true) {
  // A missing optional key returns true and leaves *out untouched, so the caller's initial value
  // stands.
  if (!v.isMember(key)) return !required;
  const Json::Value& n = v[key];
  // Accepts only integers from 0 to 4294967295; -1, 1.5 and 4294967296 are rejected.
  if (!n.isIntegral() || n.asInt64() < 0 || n.asInt64() > 0xffffffffLL) return false;
  *out = static_cast<uint32_t>(n.asInt64());
  return true;
}

bool query_id(const httplib::Request& req, const char* key, uint32_t* out) {
  if (!req.has_param(key)) return false;
  const std::string text = req.get_param_value(key);
  // Digits only and at most 10 of them, so stoull cannot throw. "+5", " 5" and "" are rejected;
  // "4294967296" passes here but fails the range check below.
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned long long v = std::stoull(text);
  if (v > 0xffffffffULL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The origin the request came in on, for absolute URLs.
std::string origin_of(const httplib::Request& req) {
  std::string host = req.local_addr;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(req.local_port);
}

std::string voice_file_name(const VoiceMessage& v) {
  char stamp[32] = "0";
  const std::time_t t = static_cast<std::time_t>(v.time);
  std::tm tm {};
  // If gmtime_r fails, the stamp stays "0". Example: group 7, time 0, id "a/b" gives
  // voice_7_19700101000000_a_b.mp3.
  if (::gmtime_r(&t, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  // Ids may hold anything; the suggested file name keeps only safe characters.
  std::string id;
  for (char c : v.id) id += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return "voice_" + std::to_string(v.group) + "_" + stamp + "_" + id + ".mp3";
}

}  // namespace

bool is_safe_relative_path(const std::string& name) {
  // Absolute paths, backslashes and control characters fail before any segment is checked.
  if (name.empty() || name.size() > 512 || name[0] == '/') return false;
  for (char c : name) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  size_t start = 0;
  // Looping while start <= size also checks the last segment; a trailing slash or "//" yields an
  // empty segment and fails, as do "." and "..".
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string segment = name.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

const char* content_type_for(const std::string& name) {
  static const std::map<std::string, const char*> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".json", "application/json; charset=utf-8"},
      {".wav", "audio/wav"}, {".mp3", "audio/mpeg"}};
  const size_t dot = name.rfind('.');
  // The extension starts at the last dot. A dot inside a directory name, as in "a.b/c", gives no
  // type. Matching is case-sensitive, so ".HTML" is unknown and callers answer 404.
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return nullptr;
  auto it = kTypes.find(name.substr(dot));
  return it == kTypes.end() ? nullptr : it->second;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest yields an empty string; success gives 64 lowercase hex characters.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

int64_t silk_duration_ms(const std::string& bytes) {
  static const char kHeader[] = "#!SILK\n";
  // Returns -1 unless the bytes start with the 7-character header.
  if (bytes.compare(0, 7, kHeader) != 0) return -1;
  size_t at = 7;
  int64_t blocks = 0;
  while (at + 6 <= bytes.size()) {
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // Each block has a 6-byte head whose first two bytes, big-endian and masked to 13 bits, give
    // the payload length. Counting stops at a zero length or a truncated block, and each complete
    // block counts as 20 ms. Example: header plus two blocks gives 40.
    const size_t octets = ((u[0] << 8) | u[1]) & 0x1fff;
    if (octets == 0 || at + 6 + octets > bytes.size()) break;
    at += 6 + octets;
    ++blocks;
  }
  return blocks * 20;
}

std::string wav_bytes(const std::vector<int16_t>& samples, uint32_t rate) {
  std::string out;
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  };
  auto u16 = [&out](uint16_t v) {
    out += static_cast<char>(v);
    out += static_cast<char>(v >> 8);
  };
  // Mono 16-bit little-endian PCM after a 44-byte header. Example: 16000 samples give a data size
  // of 32000 and a RIFF size of 32036.
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  out += "RIFF";
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  // Byte rate and block align follow from one channel of 2-byte samples.
  u32(rate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(data);
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  return out;
}

HttpFront::HttpFront(Simulator* sim, HttpOptions options)
    : sim_(sim), options_(std::move(options)) {}

HttpFront::~HttpFront() { stop(); }

std::unique_ptr<httplib::Server> HttpFront::_make_server() {
  auto server = std::make_unique<httplib::Server>();
  // Without these a keep-alive request waits for Nagle and delayed ACKs, and stop() waits for
  // browsers' idle connections.
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(20);
  server->set_keep_alive_timeout(1);
  server->set_read_timeout(5, 0);
  // Larger bodies are refused by httplib before parse_body runs.
  server->set_payload_max_length(kMaxBody);
  _routes(*server);
  return server;
}

void HttpFront::_serve(std::unique_ptr<httplib::Server> server, uint16_t port) {
  // The raw pointer stays valid for the thread because servers_ owns the server until stop has
  // joined every thread.
  httplib::Server* raw = server.get();
  servers_.push_back(std::move(server));
  threads_.emplace_back([raw] {
    toolkit::set_thread_name("sim-http");
    raw->listen_after_bind();
  });
  LOG_INFO << "PocSim: HTTP on " << options_.ip << ":" << port;
}

bool HttpFront::start() {
  // The installer's bytes, name and digest are set before any server binds, so the update and
  // download routes never see them empty.
  if (!options_.installer.empty()) {
    if (!read_file(options_.installer, &installer_bytes_)) {
      LOG_ERROR << "PocSim: cannot read installer " << options_.installer;
      return false;
    }
    const size_t slash = options_.installer.rfind('/');
    installer_name_ = slash == std::string::npos ? options_.installer : options_.installer.substr(slash + 1);
  } else {
    installer_bytes_ = "#!/bin/sh\n# Demo installer offered by poc-sim: it installs nothing.\nexit 0\n";
    installer_name_ = "NewSetup.exe";
  }
  installer_sha256_ = sha256_hex(installer_bytes_);
  auto main = _make_server();
  // Port 0 binds any free port and stores the chosen one in port_. A bind failure on the main port
  // fails start; on an extra port it is only skipped.
  if (options_.port == 0) {
    const int port = main->bind_to_any_port(options_.ip);
    if (port <= 0) {
      LOG_ERROR << "PocSim: cannot bind HTTP on " << options_.ip;
      return false;
    }
    port_ = static_cast<uint16_t>(port);
  } else {
    if (!main->bind_to_port(options_.ip, options_.port)) {
      LOG_ERROR << "PocSim: cannot bind HTTP on " << options_.ip << ":" << options_.port;
      return false;
    }
    port_ = options_.port;
  }
  _serve(std::move(main), port_);
  // The console's fixed ports (80 for the address list, 8088 for updates) need privileges or a
  // free port; without them the console's servers.json names this server's own port.
  for (uint16_t extra : options_.extra_ports) {
    auto server = _make_server();
    if (!server->bind_to_port(options_.ip, extra)) {
      LOG_WARN << "PocSim: cannot bind HTTP on " << options_.ip << ":" << extra << ", skipped";
      continue;
    }
    _serve(std::move(server), extra);
  }
  LOG_INFO << "PocSim: page folder " << options_.page_dir << ", voice folder " << options_.voice_dir;
  return true;
}

void HttpFront::stop() {
  // Every server is told to stop before any join, so one slow shutdown does not block the others.
  for (auto& server : servers_) server->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  servers_.clear();
}

void HttpFront::_serve_page_file(const std::string& name, httplib::Response& res) {
  const char* type = content_type_for(name);
  std::string body;
  // An unsafe path, unknown extension or unreadable file all give the same 404.
  if (!is_safe_relative_path(name) || type == nullptr ||
      !read_file(options_.page_dir + "/" + name, &body)) {
    res.status = 404;
    res.set_content("not found\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_content(body, type);
}

void HttpFront::_update(const httplib::Request& req, httplib::Response& res) {
  Json::Value out;
  const UpdateMode mode = sim_->update_mode();
  // kNone answers with data null. Otherwise appUrl uses the request's origin, and isForce is 1
  // only for kForced.
  if (mode == UpdateMode::kNone) {
    out["data"] = Json::Value(Json::nullValue);
  } else {
    const Scenario& s = sim_->scenario();
    Json::Value data;
    data["appUrl"] = origin_of(req) + "/download/" + installer_name_;
    data["updatePoint"] = s.update.notes;
    data["versionCode"] = s.update.version;
    data["isForce"] = mode == UpdateMode::kForced ? 1 : 0;
    data["sha256"] = installer_sha256_;
    out["data"] = data;
  }
  // The client's versionCode is cut to 32 characters before logging.
  LOG_INFO << "PocSim: update asked (versionCode " << req.get_param_value("versionCode").substr(0, 32)
           << "), answer " << update_mode_name(mode);
  send_json(res, out);
}

void HttpFront::_voice_list(const httplib::Request& req, httplib::Response& res) {
  uint32_t gid = 0;
  if (!query_id(req, "group", &gid)) return send_error(res, 400, "group expects an id");
  const Scenario& s = sim_->scenario();
  std::vector<const VoiceMessage*> list;
  for (const auto& v : s.voice_messages) {
    if (v.group == gid) list.push_back(&v);
  }
  // Newest first; the stable sort keeps scenario order for equal times.
  std::stable_sort(list.begin(), list.end(),
                   [](const VoiceMessage* a, const VoiceMessage* b) { return a->time > b->time; });
  Json::Value messages(Json::arrayValue);
  for (const VoiceMessage* v : list) {
    std::string bytes;
    // Messages whose file is unreadable or not SILK are logged and left out of the list.
    const int64_t duration = read_file(options_.voice_dir + "/" + v->file, &bytes) ? silk_duration_ms(bytes) : -1;
    if (duration < 0) {
      LOG_ERROR << "PocSim: voice message " << v->id << " has no readable SILK file " << v->file;
      continue;
    }
    const Member* sender = s.member(v->sender);
    const Account* account = s.account_by_uin(v->sender);
    Json::Value m;
    m["id"] = v->id;
    m["sender"] = v->sender;
    // The name falls back from group member to account to the uin's digits.
    m["sender_name"] = sender ? sender->name : account ? account->name : std::to_string(v->sender);
    m["time"] = static_cast<Json::Int64>(v->time);
    m["duration_ms"] = static_cast<Json::Int64>(duration);
    m["url"] = origin_of(req) + "/voice/" + v->file;
    m["name"] = voice_file_name(*v);
    messages.append(m);
  }
  Json::Value out;
  out["messages"] = messages;
  send_json(res, out);
}

void HttpFront::_routes(httplib::Server& srv) {
  const Scenario& scenario = sim_->scenario();

  srv.Get("/phpapi/cGetserverIp.php", [&scenario](const httplib::Request&, httplib::Response& res) {
    res.set_content(scenario.bind_ip, "text/plain; charset=utf-8");
  });
  srv.Get("/home/login/index", [this](const httplib::Request&, httplib::Response& res) {
    _serve_page_file("index.html", res);
  });
  srv.Get(R"(/home/login/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Every path under /home/login/ goes through the same path and extension checks.
    _serve_page_file(req.matches[1], res);
  });
  srv.Get("/api/getAppUpdate",
          [this](const httplib::Request& req, httplib::Response& res) { _update(req, res); });
  srv.Get(R"(/download/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Only the configured installer name is served; anything else is a 404 with an empty body.
    if (req.matches[1] != installer_name_) {
      res.status = 404;
      return;
    }
    res.set_content(installer_bytes_, "application/octet-stream");
  });
  srv.Get(R"(/voice/([^/]+))", [this, &scenario](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    std::string body;
    // Only files named by a scenario voice message are served, so other files in voice_dir stay
    // unreachable.
    const bool listed = std::any_of(scenario.voice_messages.begin(), scenario.voice_messages.end(),
                                    [&](const VoiceMessage& v) { return v.file == name; });
    if (!listed || !read_file(options_.voice_dir + "/" + name, &body)) {
      res.status = 404;
      return;
    }
    res.set_content(body, "audio/silk");
  });

  // The page's JSON API.
  srv.Post("/api/login", [&scenario](const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    std::string error;
    if (!parse_body(req, &body, &error)) return send_error(res, 400, error);
    const Account* a = body["account"].isString() ? scenario.account_by_name(body["account"].asString()) : nullptr;
    // An unknown account and a wrong password get the same 401 answer.
    if (a == nullptr || !body["password"].isString() || body["password"].asString() != a->password) {
      LOG_INFO << "PocSim: page login refused";
      return send_error(res, 401, "wrong account or password");
    }
    LOG_INFO << "PocSim: page login of " << a->uin;
    Json::Value out;
    out["uin"] = a->uin;
    out["name"] = a->name;
    Json::Value groups(Json::arrayValue);
    for (uint32_t gid : a->groups) {
      Json::Value g;
      g["id"] = gid;
      g["name"] = scenario.group(gid)->name;
      groups.append(g);
    }
    out["groups"] = groups;
    send_json(res, out);
  });
  auto user_entry = [&scenario](uint32_t uin, const std::map<uint32_t, uint32_t>& statuses) {
    Json::Value u;
    u["uin"] = uin;
    const Member* m = scenario.member(uin);
    const Account* a = scenario.account_by_uin(uin);
    u["name"] = m ? m->name : a ? a->name : std::to_string(uin);
    auto it = statuses.find(uin);
    // A uin absent from the status map counts as status 0, which is reported as offline.
    const uint32_t status = it == statuses.end() ? 0 : it->second;
    u["online"] = status != 0;
    u["status"] = status;
    return u;
  };
  // Users in a group besides `self`: its members and the other accounts in it.
  auto group_users = [&scenario](uint32_t gid, uint32_t self) {
    // Duplicates are kept here: a uin that is both an account in the group and a member appears
    // twice. /api/users removes them; /api/groups does not.
    std::vector<uint32_t> out;
    for (const auto& a : scenario.accounts) {
      if (a.uin != self && std::find(a.groups.begin(), a.groups.end(), gid) != a.groups.end()) {
        out.push_back(a.uin);
      }
    }
    const Group* g = scenario.group(gid);
    if (g != nullptr) out.insert(out.end(), g->members.begin(), g->members.end());
    return out;
  };
  srv.Get("/api/groups", [this, &scenario, user_entry, group_users](const httplib::Request& req,
                                                                    httplib::Response& res) {
    uint32_t uin = 0;
    if (!query_id(req, "uin", &uin)) return send_error(res, 400, "uin expects an id");
    const Account* a = scenario.account_by_uin(uin);
    if (a == nullptr) return send_error(res, 404, "unknown account");
    // One status snapshot per request, so every group in the answer uses the same statuses.
    const auto statuses = sim_->statuses();
    Json::Value groups(Json::arrayValue);
    for (uint32_t gid : a->groups) {
      Json::Value g;
      g["id"] = gid;
      g["name"] = scenario.group(gid)->name;
      Json::Value members(Json::arrayValue);
      for (uint32_t u : group_users(gid, uin)) members.append(user_entry(u, statuses));
      g["members"] = members;
      groups.append(g);
    }
    Json::Value out;
    out["groups"] = groups;
    send_json(res, out);
  });
  srv.Get("/api/users", [this, &scenario, user_entry, group_users](const httplib::Request& req,
                                                                   httplib::Response& res) {
    uint32_t uin = 0;
    if (!query_id(req, "uin", &uin)) return send_error(res, 400, "uin expects an id");
    const Account* a = scenario.account_by_uin(uin);
    if (a == nullptr) return send_error(res, 404, "unknown account");
    const auto statuses = sim_->statuses();
    std::vector<uint32_t> uins;
    for (uint32_t gid : a->groups) {
      for (uint32_t u : group_users(gid, uin)) {
        // Linear de-duplication that keeps first-seen order.
        if (std::find(uins.begin(), uins.end(), u) == uins.end()) uins.push_back(u);
      }
    }
    Json::Value users(Json::arrayValue);
    for (uint32_t u : uins) users.append(user_entry(u, statuses));
    Json::Value out;
    out["users"] = users;
    send_json(res, out);
  });
  srv.Get("/api/voice",
          [this](const httplib::Request& req, httplib::Response& res) { _voice_list(req, res); });

  // Control API.
  srv.Get("/sim/state", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, sim_->state());
  });
  srv.Get("/sim/sessions", [this](const httplib::Request&, httplib::Response& res) {
    Json::Value out;
    out["sessions"] = sim_->sessions();
    send_json(res, out);
  });
  srv.Get("/sim/heard.wav", [this](const httplib::Request& req, httplib::Response& res) {
    uint32_t member = 0;
    uint32_t from = 0;
    if (!query_id(req, "member", &member) || !query_id(req, "from", &from)) {
      return send_error(res, 400, "member and from expect ids");
    }
    const auto samples = sim_->heard_burst(member, from);
    // No samples heard gives a 404 JSON error instead of an empty WAV.
    if (samples.empty()) return send_error(res, 404, "nothing heard");
    res.set_content(wav_bytes(samples, 16000), "audio/wav");
  });
  // Each control action: a JSON object in, {"ok":true,...} or {"error":...} out.
  using Action = std::function<bool(const Json::Value&, Json::Value*, std::string*)>;
  auto control = [&srv](const std::string& path, Action action) {
    // Any parse or action failure is a 400 carrying the error text. "ok" is added only after the
    // action succeeds, on top of whatever the action put into the result.
    srv.Post(path, [action](const httplib::Request& req, httplib::Response& res) {
      Json::Value body;
      std::string error;
      if (!parse_body(req, &body, &error)) return send_error(res, 400, error);
      Json::Value result(Json::objectValue);
      if (!action(body, &result, &error)) return send_error(res, 400, error);
      result["ok"] = true;
      send_json(res, result);
    });
  };
  control("/sim/talk", [this](const Json::Value& b, Json::Value* r, std::string* e) {
    uint32_t member = 0, target = 0, length_ms = 0;
    // group and length_ms stay 0 when absent.
    if (!json_id(b, "member", &member) || !json_id(b, "group", &target, false) ||
        !json_id(b, "length_ms", &length_ms, false)) {
      *e = "expects member, optional group and length_ms";
      return false;
    }
    return sim_->talk(member, target, length_ms, r, e);
  });
  control("/sim/call", [this](const Json::Value& b, Json::Value* r, std::string* e) {
    uint32_t member = 0, console = 0;
    if (!json_id(b, "member", &member) || !json_id(b, "console", &console)) {
      *e = "expects member and console";
      return false;
    }
    return sim_->call_console(member, console, r, e);
  });
  control("/sim/hangup", [this](const Json::Value& b, Json::Value* r, std::string* e) {
    uint32_t member = 0;
    if (!json_id(b, "member", &member)) {
      *e = "expects member";
      return false;
    }
    return sim_->hangup(member, r, e);
  });
  control("/sim/sos", [this](const Json::Value& b, Json::Value* r, std::string* e) {
    uint32_t member = 0, console = 0, lat = 0, lon = 0;
    // lat and lon go through the same id check, so negative or fractional values are rejected.
    if (!json_id(b, "member", &member) || !json_id(b, "console", &console, false) ||
        !json_id(b, "lat", &lat, false) || !json_id(b, "lon", &lon, false)) {
      *e = "expects member, optional console, lat and lon";
      return false;
    }
    return sim_->sos(member, console, lat, lon, r, e);
  });
  control("/sim/status", [this](const Json::Value& b, Json::Value* r, std::string* e) {
    uint32_t member = 0, status = 0;
    if (!json_id(b, "member", &member) || !json_id(b, "status", &status)) {
      *e = "expects member and status";
      return false;
    }
    return sim_->set_status(member, status, r, e);
  });
  control("/sim/multi-login", [this](const Json::Value& b, Json::Value* r, std::string* e) {
    uint32_t uin = 0;
    if (!json_id(b, "uin", &uin)) {
      *e = "expects uin";
      return false;
    }
    return sim_->multi_login(uin, r, e);
  });
  control("/sim/proxy", [this](const Json::Value& b, Json::Value* r, std::string* e) {
    uint32_t uin = 0;
    if (!json_id(b, "uin", &uin, false)) {
      *e = "expects an optional uin";
      return false;
    }
    return sim_->proxy(uin, r, e);
  });
  auto number = [](const Json::Value& b, const char* key, double* out) {
    // Accepts any JSON number, including negative and fractional ones; the range is left to the
    // Simulator.
    if (!b[key].isNumeric()) return false;
    *out = b[key].asDouble();
    return true;
  };
  control("/sim/silence", [this, number](const Json::Value& b, Json::Value* r, std::string* e) {
    double seconds = 0;
    if (!b["what"].isString() || !number(b, "seconds", &seconds)) {
      *e = "expects what and seconds";
      return false;
    }
    return sim_->silence(b["what"].asString(), seconds, r, e);
  });
  control("/sim/drop", [this, number](const Json::Value& b, Json::Value* r, std::string* e) {
    double share = 0, seconds = 0;
    if (!b["what"].isString() || !number(b, "share", &share) || !number(b, "seconds", &seconds)) {
      *e = "expects what, share and seconds";
      return false;
    }
    return sim_->drop(b["what"].asString(), share, seconds, r, e);
  });
  control("/sim/update", [this](const Json::Value& b, Json::Value* r, std::string* e) {
    UpdateMode mode;
    if (!b["mode"].isString() || !parse_update_mode(b["mode"].asString(), &mode)) {
      *e = "expects mode none, optional or forced";
      return false;
    }
    sim_->set_update_mode(mode);
    (*r)["mode"] = update_mode_name(mode);
    return true;
  });

  srv.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // A 404 under /api/ or /sim/ whose handler wrote no body becomes a JSON error; other empty
    // error bodies become the status code as plain text.
    if (res.status == 404 && (req.path.rfind("/api/", 0) == 0 || req.path.rfind("/sim/", 0) == 0)) {
      if (res.body.empty()) send_error(res, 404, "not found");
    } else if (res.body.empty()) {
      res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
    }
  });
}

}  // namespace sim
}  // namespace ptt

// A scripted user of libpoc_sdk.so for the loopback tests: one process plays one console.
// Audio ends come from POC_AUDIO_IN / POC_AUDIO_OUT. Every callback and result is printed
// as one line on stdout; the run ends by itself after --run-ms.
//   --uid N                  own uin (default 1000)
//   --listen IP:PORT         a media listen at start (repeatable)
//   --push IP:PORT           push stream target; --push-at MS, --push-for MS (0 = until end)
//   --recv-id N --recv-type N --bid N
//   --record PATH            --record-at MS, --record-stop-at MS; --record2 PATH --record2-at MS
//                            starts a second recording in between
//   --play PATH              --play-at MS, --loop, --play-stop-at MS
//   --stop-listen-at MS      stops every listen
//   --run-ms N               total run time (default 3000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "poc_sdk/poc_sdk.h"

// Under ThreadSanitizer: the sound server's client libraries below PortAudio are not
// instrumented, so their own threads and locks look like races. They are not ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulse\n"
         "race:libpulsecommon\n"
         "race:libasound\n"
         "race:libasound_module_pcm_pulse\n"
         "race:libportaudio\n"
         "race:libjack\n"
         "deadlock:libpulsecommon\n";
}

namespace {

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void on_status(int listen_id, uint32_t status, uint32_t uid, void*) {
  say("status " + std::to_string(listen_id) + " " + std::to_string(status) + " " + std::to_string(uid));
}
void on_pushing(void*) { say("pushing"); }
void on_start(int listen_id, uint32_t uid, void*) {
  say("start " + std::to_string(listen_id) + " " + std::to_string(uid));
}
void on_heartbeat(int listen_id, void*) { say("heartbeat " + std::to_string(listen_id)); }
void on_record(const char* file, uint32_t duration_ms, uint32_t speaker) {
  say(std::string("record ") + file + " " + std::to_string(duration_ms) + " " + std::to_string(speaker));
}

bool split(const std::string& text, std::string* ip, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *ip = text.substr(0, colon);
  *port = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::vector<std::string> listens;
  bool loop = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--loop") {
      loop = true;
    } else if (i + 1 < argc) {
      if (a == "--listen") {
        listens.push_back(argv[++i]);
      } else {
        opt[a] = argv[++i];
      }
    } else {
      std::fprintf(stderr, "poc_peer: bad arguments\n");
      return 2;
    }
  }
  auto num = [&](const char* key, long dflt) {
    auto it = opt.find(key);
    return it == opt.end() ? dflt : std::atol(it->second.c_str());
  };
  const uint32_t uid = static_cast<uint32_t>(num("--uid", 1000));

  poc_init_library(true);
  PocObserver o{};
  o.on_listen_speaker_status = on_status;
  o.on_local_current_pushing = on_pushing;
  o.on_listen_speaker_start = on_start;
  o.on_heartbeat_timeout = on_heartbeat;
  o.on_record_done = on_record;
  poc_set_observer(&o);

  std::vector<int> ids;
  for (const std::string& l : listens) {
    PocMediaListenParams p{};
    std::string ip;
    if (!split(l, &ip, &p.media_port)) return 2;
    p.uid = uid;
    p.media_ip = ip.c_str();
    const int id = poc_start_media_listen(&p);
    ids.push_back(id);
    say("listen " + std::to_string(id));
  }

  // The script: (time, action), run in time order from the main thread.
  std::multimap<long, std::function<void()>> script;
  std::string push_ip;
  PocPushStreamParams push{};
  if (opt.count("--push") != 0 && split(opt["--push"], &push_ip, &push.media_port)) {
    push.send_id = uid;
    push.recv_id = static_cast<uint32_t>(num("--recv-id", 1));
    push.recv_type = static_cast<uint8_t>(num("--recv-type", 1));
    push.enable_bid = static_cast<uint8_t>(num("--bid", 0));
    script.emplace(num("--push-at", 0), [&] {
      push.media_ip = push_ip.c_str();
      say("push " + std::to_string(poc_create_push_stream(&push)));
    });
    if (num("--push-for", 0) > 0) {
      script.emplace(num("--push-at", 0) + num("--push-for", 0),
                     [] { say("push-stop " + std::to_string(poc_stop_push_stream())); });
    }
  }
  std::string record = opt.count("--record") != 0 ? opt["--record"] : "";
  if (!record.empty()) {
    script.emplace(num("--record-at", 0), [&] {
      PocRecordParams r{record.c_str(), 0};
      say("record-start " + std::to_string(poc_start_record(&r)));
    });
    if (opt.count("--record2") != 0) {
      script.emplace(num("--record2-at", 0), [&] {
        PocRecordParams r{opt["--record2"].c_str(), 0};
        say("record-start " + std::to_string(poc_start_record(&r)));
      });
    }
    script.emplace(num("--record-stop-at", 1000),
                   [] { say("record-stop " + std::to_string(poc_stop_record())); });
  }
  std::string play = opt.count("--play") != 0 ? opt["--play"] : "";
  if (!play.empty()) {
    script.emplace(num("--play-at", 0),
                   [&] { say("play " + std::to_string(poc_play_local_audio_file(play.c_str(), loop))); });
    if (opt.count("--play-stop-at") != 0) {
      script.emplace(num("--play-stop-at", 0),
                     [] { say("play-stop " + std::to_string(poc_stop_local_audio_file())); });
    }
  }
  if (opt.count("--stop-listen-at") != 0) {
    script.emplace(num("--stop-listen-at", 0), [&] {
      for (int id : ids) say("listen-stop " + std::to_string(poc_stop_media_listen(id)));
    });
  }

  const auto start = std::chrono::steady_clock::now();
  for (auto& step : script) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(step.first));
    step.second();
  }
  std::this_thread::sleep_until(start + std::chrono::milliseconds(num("--run-ms", 3000)));
  poc_destory();
  say("exit");
  return 0;
}

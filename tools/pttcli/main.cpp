// pttcli: the engine without the GUI. Reads one command per line on stdin and answers on
// stdout with one JSON object per line; engine events are printed as they are raised. Log
// lines go to standard error (and the log files when enabled), never to stdout.
//
// Usage: pttcli [--port N]   (N: the signalling port of the server, 22346 unless given)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/command_line.h"
#include "base/config/ptt_config.h"
#include "base/ignore_sigpipe.h"
#include "base/log_inner/logger_inner.h"
#include "base/sigslot.h"
#include "base/task_thread.h"
#include "cli_command.h"
#include "ptt/ptt_engine.h"

namespace ptt {
namespace cli {
namespace {

// One JSON line at a time: events arrive from the api thread and media-library threads while
// the main thread answers commands.
class Output {
 public:
  void line(const std::string& json) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string text = json + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

std::string num(uint32_t v) { return std::to_string(v); }

// Prints every engine event. Handlers only format and write.
// Outlives the engine it is attached to, since the engine's threads may raise events until the
// engine is gone.
class EventPrinter : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit EventPrinter(Output* out) : out_(out) {}

  void attach(PttEngine* engine) {
    engine->signal_multi_login.connect(this, &EventPrinter::_multi_login);
    engine->signal_enter_group_result.connect(this, &EventPrinter::_enter_group_result);
    engine->signal_speaker_status.connect(this, &EventPrinter::_speaker_status);
    engine->signal_user_status.connect(this, &EventPrinter::_user_status);
    engine->signal_user_called.connect(this, &EventPrinter::_user_called);
    engine->signal_download_done.connect(this, &EventPrinter::_download_done);
    engine->signal_sos.connect(this, &EventPrinter::_sos);
  }

 private:
  void _multi_login(PttEngine*) { out_->line("{\"event\":\"multi_login\"}"); }
  void _enter_group_result(PttEngine*, const std::string& name, uint32_t id) {
    out_->line("{\"event\":\"enter_group_result\",\"group_name\":" + json_string(name) +
               ",\"group_id\":" + num(id) + "}");
  }
  void _speaker_status(PttEngine*, uint32_t id, uint32_t uid, uint32_t status) {
    out_->line("{\"event\":\"speaker_status\",\"id\":" + num(id) + ",\"uid\":" + num(uid) +
               ",\"status\":" + num(status) + "}");
  }
  void _user_status(PttEngine*, uint32_t id, uint32_t kind, uint32_t status) {
    out_->line("{\"event\":\"user_status\",\"id\":" + num(id) + ",\"kind\":" + num(kind) +
               ",\"status\":" + num(status) + "}");
  }
  void _user_called(PttEngine*, uint32_t uin) {
    out_->line("{\"event\":\"user_called\",\"uin\":" + num(uin) + "}");
  }
  void _download_done(PttEngine*, bool ok) {
    out_->line(std::string("{\"event\":\"download_done\",\"ok\":") + (ok ? "true" : "false") +
               "}");
  }
  void _sos(PttEngine*, uint32_t time, uint32_t send_uin, uint32_t lat, uint32_t lon) {
    out_->line("{\"event\":\"sos\",\"time\":" + num(time) + ",\"send_uin\":" + num(send_uin) +
               ",\"lat\":" + num(lat) + ",\"lon\":" + num(lon) + "}");
  }

  Output* out_;
};


// Runs op on the api thread, where the engine's own hand-over then runs it inline, and returns
// the first error line it logged there ("" when none): engine operations report a failure only
// as an error line.
std::string run_engine_op(TaskThread& api_thread, const std::function<void()>& op) {
  std::string error;
  api_thread.post_and_wait([&] {
    toolkit::ScopedErrorCapture capture;
    op();
    if (!capture.errors().empty()) error = capture.errors().front();
  });
  return error;
}

// Runs parsed commands against the engine and answers each. Thread: the main thread.
class Console {
 public:
  Console(PttEngine& engine, TaskThread& api_thread, Output& out)
      : engine_(engine), api_thread_(api_thread), out_(out) {}

  // Returns false for quit.
  bool run(const Command& cmd) {
    const std::string& w = cmd.word;
    if (w == "quit") {
      out_.line("{\"done\":\"quit\"}");
      return false;
    }
    if (w == "speak") {
      const bool ok = engine_.start_speaking(cmd.numbers[0]);
      out_.line(std::string("{\"result\":\"speak\",\"ok\":") + (ok ? "true" : "false") + "}");
    } else if (w == "canspeak") {
      const bool ok = engine_.is_speaking();
      out_.line(std::string("{\"result\":\"canspeak\",\"ok\":") + (ok ? "true" : "false") + "}");
    } else {
      if (needs_session(w) && !connected_) {
        out_.line("{\"error\":" + json_string(w + ": not connected, init first") + "}");
        return true;
      }
      const std::string error = run_engine_op(api_thread_, [&] { _engine_op(cmd); });
      if (w == "init") connected_ = error.empty();
      if (!error.empty()) {
        out_.line("{\"error\":" + json_string(error) + "}");
        return true;
      }
    }
    out_.line("{\"done\":" + json_string(w) + "}");
    return true;
  }

 private:
  void _engine_op(const Command& cmd) {
    const std::string& w = cmd.word;
    if (w == "init") {
      engine_.init_ptt(cmd.args[0], cmd.numbers[0], cmd.numbers[1]);
    } else if (w == "join") {
      engine_.group_in(cmd.numbers[0]);
    } else if (w == "leave") {
      engine_.group_out(cmd.numbers[0]);
    } else if (w == "stop") {
      engine_.stop_speaking();
    } else if (w == "call") {
      engine_.single_call(cmd.numbers[0]);
    } else if (w == "hangup") {
      engine_.hangup();
    } else if (w == "tempcall") {
      engine_.temp_group_call(cmd.args[0]);
    } else if (w == "tempclose") {
      engine_.temp_group_close();
    } else if (w == "logout") {
      engine_.logout();
    } else if (w == "stopplay") {
      engine_.stop_local_file_play();
    } else if (w == "play") {
      engine_.play_url_file(cmd.args[0]);
    } else if (w == "download") {
      engine_.download_file_and_trans(split_list(cmd.args[0]), split_list(cmd.args[1]),
                                      cmd.args[2]);
    }
  }

  PttEngine& engine_;
  TaskThread& api_thread_;
  Output& out_;
  bool connected_ = false;  // the last init connected
};

int run(uint16_t server_port) {
  PttConfig& config = PttConfig::instance();
  config.load();
  init_app_logging(config.enable_log != 0);
  LOG_INFO << "logger init";
  set_debug_flag(config.debug_mode != 0);

  Output out;
  TaskThread api_thread;
  api_thread.post_and_wait([] { toolkit::set_thread_name("api thread"); });
  EventPrinter printer(&out);
  {
    PttEngine engine(&api_thread, nullptr, server_port);
    printer.attach(&engine);
    Console console(engine, api_thread, out);
    // Read in bounded pieces: no line is held beyond the limit, however long it is.
    LineReader reader;
    std::vector<LineReader::Line> lines;
    char buf[4096];
    bool more = true;
    while (more) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      lines.clear();
      if (n > 0) {
        reader.feed(buf, static_cast<size_t>(n), &lines);
      } else {
        reader.finish(&lines);
        more = false;
      }
      for (const auto& line : lines) {
        if (line.too_long) {
          out.line("{\"error\":\"line too long\"}");
          continue;
        }
        Command cmd;
        std::string error;
        if (!parse_command(line.text, &cmd, &error)) {
          if (!error.empty()) out.line("{\"error\":" + json_string(error) + "}");
          continue;
        }
        if (!console.run(cmd)) {
          more = false;
          break;
        }
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace cli
}  // namespace ptt

namespace {
const ptt::ProgramHelp kHelp = {
    "pttcli", "[--port N]",
    "Runs the console's engine without its window: one command per line on standard input,\n"
    "one JSON object per line on standard output.",
    "  --port N   signalling port of the server (default 22346)\n"};
}  // namespace

int main(int argc, char** argv) {
  ptt::ignore_sigpipe();
  if (const int rc = ptt::standard_options(argc, argv, kHelp); rc >= 0) return rc;
  uint32_t port = ptt::PttEngine::kServerPort;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc && ptt::cli::parse_id(argv[i + 1], &port) && port != 0 &&
        port <= 65535) {
      ++i;
      continue;
    }
    return ptt::usage_error(kHelp, "bad option '" + arg + "'");
  }
  return ptt::cli::run(static_cast<uint16_t>(port));
}

// The simulator's loop thread: signalling, media, members and the scripted actions.
#include "simulator.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <future>

#include "base/dcheck.h"
#include "base/log_inner/logger_inner.h"

namespace ptt {
namespace sim {
namespace {

// Runs the simulator on its own event loop thread. start loads the speech clips on the caller's
// thread, then posts a set-up task that binds signalling, creates the SignallingServer and
// MediaHub, opens one media endpoint per group and builds the SimMembers, and it waits for that
// task's outcome. A 50 ms tick timer then runs delayed actions, the server, the media hub, the
// members, and the members' own talk, status and SOS schedules. The server reaches back through
// the SignallingHost methods, which track member calls and temp groups in member_calls_ and
// member_temps_. The control and state methods hop onto the loop through _run, so they block the
// caller, and they fail or come back empty once stopped.
constexpr int64_t kTickMs = 50;
// Wait between a member's call connecting and its reply burst.
constexpr int64_t kTalkBackDelayMs = 300;
// Upper bound for a control talk's length_ms: 600000 ms, ten minutes.
constexpr int64_t kMaxBurstMs = 600000;
constexpr uint32_t kStatusOnline = 1;
constexpr uint32_t kStatusBusy = 2;

// Draws uniformly from every/2 to every + every/2, both included: every = 10000 gives 5000 to
// 15000 ms. Integer halving makes every = 1 give 0 or 1.
int64_t spread(std::mt19937& rng, int64_t every) {
  std::uniform_int_distribution<int64_t> d(every / 2, every + every / 2);
  return d(rng);
}

// Root mean square of all the samples decoded from one talker, or 0 when none were decoded;
// samples 100 and -100 give sqrt(20000 / 2) = 100.
double rms_of(const SimMember::Heard& h) {
  return h.samples == 0 ? 0.0 : std::sqrt(h.sum_squares / static_cast<double>(h.samples));
}

}  // namespace

// update_mode_ starts from the scenario and is changed by set_update_mode; rng_ seeded with the
// scenario seed drives the talk and status schedules.
Simulator::Simulator(Scenario scenario, SimOptions options)
    : scenario_(std::move(scenario)),
      options_(std::move(options)),
      update_mode_(scenario_.update.mode),
      rng_(scenario_.seed) {}

// stop returns at once when the simulator was never started or is already stopped.
Simulator::~Simulator() { stop(); }

// Runs fn on the loop and blocks until it has finished; returns false without running it when the
// simulator is not running.
bool Simulator::_run(const std::function<void()>& fn) {
  if (!running_.load()) return false;
  loop_.post_and_wait(fn);
  return true;
}

// Calling start while running returns true and does nothing. A clip that fails to load is logged
// and stored as null, so its member exists but cannot talk, and other members naming the same path
// reuse that null without another attempt.
bool Simulator::start() {
  if (running_.load()) return true;
  // Speech clips are shared between members that use the same file.
  std::map<std::string, std::shared_ptr<const Speech>> clips;
  std::map<uint32_t, std::shared_ptr<const Speech>> speech_of;
  for (const auto& m : scenario_.members) {
    if (m.speech.empty()) continue;
    // A path that starts with '/' is used as given, and so is any path when speech_dir is empty;
    // otherwise it becomes speech_dir/speech, so clips and a.wav give clips/a.wav.
    const std::string path =
        m.speech[0] == '/' || options_.speech_dir.empty() ? m.speech : options_.speech_dir + "/" + m.speech;
    auto it = clips.find(path);
    if (it == clips.end()) {
      std::string error;
      auto clip = load_speech(path, &error);
      if (!clip) LOG_ERROR << "PocSim: member " << m.uin << " cannot talk: " << path << ": " << error;
      it = clips.emplace(path, clip).first;
    }
    speech_of[m.uin] = it->second;
  }

  // The set-up is the loop's first task; the caller waits for its outcome.
  std::promise<bool> set_up;
  // Returns false when signalling cannot bind or a group's media endpoint fails to open; whatever
  // was built before the failure stays and is torn down by stop.
  auto set_up_on_loop = [&]() -> bool {
    const int fd = create_udp_socket(true);
    if (fd < 0 || bind_socket(fd, scenario_.bind_ip, scenario_.signalling_port) != 0 ||
        set_nonblocking(fd, true) != 0) {
      if (fd >= 0) close_socket(fd);
      LOG_ERROR << "PocSim: cannot bind signalling on " << scenario_.bind_ip << ":"
                << scenario_.signalling_port;
      return false;
    }
    signalling_socket_ = std::make_unique<UdpSocket>(&loop_, fd);
    // 65535 bytes covers the largest UDP payload.
    signalling_socket_->set_recv_buffer_size(65535);
    signalling_socket_->signal_recv.connect(this, &Simulator::_on_signalling);
    server_ = std::make_unique<SignallingServer>(
        this,
        [this](const std::string& bytes, const SocketAddress& to) {
          signalling_socket_->send(bytes.data(), bytes.size(), to);
        },
        scenario_.seed);
    media_ = std::make_unique<MediaHub>(&loop_, scenario_.bind_ip, scenario_.media_port_base,
                                        scenario_.seed);
    for (const auto& g : scenario_.groups) {
      const SocketAddress addr = media_->open("group " + std::to_string(g.id));
      if (!addr.is_valid()) return false;
      group_media_[g.id] = addr;
    }
    const int64_t now = loop_.clock().now_ms();
    for (const auto& m : scenario_.members) {
      // Every member gets the same scenario seed; SimMember mixes its uin into it.
      auto member = std::make_unique<SimMember>(&loop_, m, scenario_.bind_ip, speech_of[m.uin],
                                                scenario_.seed);
      for (const auto& g : scenario_.groups) {
        if (std::find(g.members.begin(), g.members.end(), m.uin) == g.members.end()) continue;
        member->listen("group " + std::to_string(g.id), group_media_[g.id]);
      }
      // The first talk and status dates are spread, so members do not all act on the same tick.
      if (m.talk_every_ms > 0) next_talk_[m.uin] = now + spread(rng_, m.talk_every_ms);
      if (m.status_every_ms > 0) next_status_[m.uin] = now + spread(rng_, m.status_every_ms);
      // Alarms come on a fixed beat, not spread: people watching the console expect them.
      if (m.sos_every_ms > 0) next_sos_[m.uin] = now + (m.sos_first_ms >= 0 ? m.sos_first_ms : m.sos_every_ms);
      members_[m.uin] = std::move(member);
    }
    tick_timer_ = loop_.new_timer_watcher([this](EventLoop*, TimerWatcher*, void*) { _tick(); },
                                          nullptr, true);
    loop_.timer_start(tick_timer_, kTickMs);
    LOG_INFO << "PocSim: signalling on " << scenario_.bind_ip << ":" << scenario_.signalling_port
             << ", " << scenario_.groups.size() << " groups, " << members_.size() << " members";
    return true;
  };
  // These lambdas capture locals by reference, which holds only because start waits on the future
  // below before returning.
  loop_.post([&] { set_up.set_value(set_up_on_loop()); });
  thread_ = std::thread([this] {
    toolkit::set_thread_name("sim-net");
    loop_.run();
  });
  const bool ok = set_up.get_future().get();
  // running_ is set even on failure, so that stop runs, tears down what the set-up built and joins
  // the thread.
  running_ = true;
  if (!ok) stop();
  return ok;
}

void Simulator::stop() {
  // exchange lets only the first of repeated or concurrent calls do the teardown.
  if (!running_.exchange(false)) return;
  // Totals are read from the server and the media hub before they are destroyed. Clearing members_
  // ends every listen and talk, and clearing later_ keeps any queued action from running.
  loop_.post_and_wait([this] {
    if (server_) {
      totals_.sessions = static_cast<size_t>(server_->counters().logins);
      totals_.calls = server_->counters().calls + server_->counters().temp_calls;
    }
    if (tick_timer_ != nullptr) loop_.delete_timer_watcher(tick_timer_);
    tick_timer_ = nullptr;
    members_.clear();
    if (media_) totals_.bytes_relayed = media_->bytes_relayed();
    media_.reset();
    server_.reset();
    signalling_socket_.reset();
    later_.clear();
  });
  // The loop is stopped only after the teardown task has finished; join then waits for run to
  // return.
  loop_.stop();
  if (thread_.joinable()) thread_.join();
}

void Simulator::_on_signalling(UdpSocket*, const char* data, int len, const SocketAddress& from) {
  server_->on_datagram(data, static_cast<size_t>(len), from, loop_.clock().now_ms());
}

// _tick runs entries from the front while their time has come, so an action runs on the first 50
// ms tick at or after its due time. A 300 ms delay can run up to one tick late.
void Simulator::_later(int64_t delay_ms, std::function<void()> action) {
  later_.emplace(loop_.clock().now_ms() + delay_ms, std::move(action));
}

void Simulator::_tick() {
  PTT_DCHECK(loop_.is_loop_thread());
  const int64_t now = loop_.clock().now_ms();
  // Each action is moved out and erased before it runs, so an action that calls _later leaves this
  // loop intact; one added with delay 0 runs in the same pass.
  while (!later_.empty() && later_.begin()->first <= now) {
    auto action = std::move(later_.begin()->second);
    later_.erase(later_.begin());
    action();
  }
  server_->tick(now);
  media_->tick(now);
  for (auto& m : members_) m.second->tick(now);

  // Members that talk and change status on their own.
  for (auto& due : next_talk_) {
    if (due.second > now) continue;
    // The next date is set before the checks, so a member with status 0, already talking or in a
    // call just skips this turn.
    SimMember* m = _member(due.first);
    due.second = now + spread(rng_, m->config().talk_every_ms);
    if (m->status() == 0 || m->talking() || member_calls_.count(m->uin()) != 0) continue;
    std::vector<uint32_t> groups;
    for (const auto& g : scenario_.groups) {
      if (member_in_group(m->uin(), g.id)) groups.push_back(g.id);
    }
    if (groups.empty()) continue;
    const uint32_t gid = groups[std::uniform_int_distribution<size_t>(0, groups.size() - 1)(rng_)];
    LOG_INFO << "PocSim: member " << m->uin() << " talks in group " << gid;
    // recv_type 1 and bid 0 are the group case, as in talk below; length 0 plays the clip once.
    m->talk(1, gid, 0, group_media_[gid], 0);
  }
  for (auto& due : next_status_) {
    if (due.second > now) continue;
    SimMember* m = _member(due.first);
    due.second = now + spread(rng_, m->config().status_every_ms);
    // Toggles between online and busy; any other value, 0 included, becomes online.
    const uint32_t status = m->status() == kStatusOnline ? kStatusBusy : kStatusOnline;
    m->set_status(status);
    LOG_INFO << "PocSim: member " << m->uin() << " status " << status;
    server_->push_member_status(m->uin(), status, now);
  }
  for (auto& due : next_sos_) {
    if (due.second > now) continue;
    SimMember* m = _member(due.first);
    // A fixed period, without spread.
    due.second = now + m->config().sos_every_ms;
    const size_t n = server_->push_sos(m->uin(), m->config().name, m->config().sos_lat, m->config().sos_lon,
                                       static_cast<uint32_t>(std::time(nullptr)), 0, now);
    LOG_INFO << "PocSim: member " << m->uin() << " sends SOS to " << n << " consoles";
  }
}

SimMember* Simulator::_member(uint32_t uin) {
  auto it = members_.find(uin);
  return it == members_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------
// SignallingHost

SocketAddress Simulator::group_media(uint32_t gid) {
  // Returns a default address for a group without an endpoint.
  auto it = group_media_.find(gid);
  return it == group_media_.end() ? SocketAddress() : it->second;
}

SocketAddress Simulator::open_media(const std::string& name) { return media_->open(name); }

void Simulator::close_media(const SocketAddress& addr) { media_->close(addr); }

// Checks the scenario and not members_, so the answer does not depend on set-up or stop.
bool Simulator::is_member(uint32_t uin) const { return scenario_.member(uin) != nullptr; }

uint32_t Simulator::member_status(uint32_t uin) const {
  auto it = members_.find(uin);
  return it == members_.end() ? 0 : it->second->status();
}

std::vector<uint32_t> Simulator::account_groups(uint32_t uin) const {
  const Account* a = scenario_.account_by_uin(uin);
  return a == nullptr ? std::vector<uint32_t>() : a->groups;
}

std::string Simulator::group_name(uint32_t gid) const {
  const Group* g = scenario_.group(gid);
  return g == nullptr ? std::string() : g->name;
}

// Counts the group's simulated members plus every account that lists the group: 3 members and 2
// such accounts give 5.
uint32_t Simulator::group_size(uint32_t gid) const {
  const Group* g = scenario_.group(gid);
  if (g == nullptr) return 0;
  uint32_t n = static_cast<uint32_t>(g->members.size());
  for (const auto& a : scenario_.accounts) {
    if (std::find(a.groups.begin(), a.groups.end(), gid) != a.groups.end()) ++n;
  }
  return n;
}

bool Simulator::member_in_group(uint32_t member, uint32_t gid) const {
  const Group* g = scenario_.group(gid);
  return g != nullptr && std::find(g->members.begin(), g->members.end(), member) != g->members.end();
}

// kIgnore leaves the call ringing. Otherwise the answer is sent after answer_delay_ms, and only
// when a call from this caller to this member is still not connected by then.
void Simulator::on_member_called(uint32_t member, uint32_t caller, const SocketAddress& media) {
  SimMember* m = _member(member);
  if (m == nullptr) return;
  const Answer answer = m->config().answer;
  LOG_INFO << "PocSim: member " << member << " is called by " << caller << ", will "
           << (answer == Answer::kAccept ? "accept" : answer == Answer::kRefuse ? "refuse" : "ignore");
  if (answer == Answer::kIgnore) return;
  _later(m->config().answer_delay_ms, [this, member, caller, media, answer] {
    const int64_t now = loop_.clock().now_ms();
    const bool accept = answer == Answer::kAccept;
    // The console may have hung up while the member was thinking.
    bool ringing = false;
    for (const auto& c : server_->calls()) {
      ringing = ringing || (c.second.caller == caller && c.second.callee == member &&
                            !c.second.connected);
    }
    if (!ringing) return;
    if (accept) {
      SimMember* m = _member(member);
      if (m == nullptr) return;
      // Listening first, so the console's first words are not lost.
      member_calls_[member] = MemberCall{caller, media};
      m->listen("call " + std::to_string(caller), media);
    }
    // The call entry is checked again after member_answers, so no reply burst is scheduled if the
    // entry was removed in the meantime.
    server_->member_answers(member, caller, accept, now);
    if (accept && member_calls_.count(member) != 0) {
      _member_talks_back(_member(member), caller, media);
    }
  });
}

// Records the call and listens on its media before the reply burst is scheduled.
void Simulator::on_member_call_connected(uint32_t member, uint32_t console,
                                         const SocketAddress& media) {
  SimMember* m = _member(member);
  if (m == nullptr) return;
  member_calls_[member] = MemberCall{console, media};
  m->listen("call " + std::to_string(console), media);
  LOG_INFO << "PocSim: member " << member << " connected with " << console;
  _member_talks_back(m, console, media);
}

// Only members with talks_back reply. The action keeps the uin rather than the pointer and, 300 ms
// later, checks that the member still exists and is still in a call with this same console. The
// reply is a call burst (recv_type 0, bid 1) that plays the clip once.
void Simulator::_member_talks_back(SimMember* m, uint32_t console, const SocketAddress& media) {
  if (m == nullptr || !m->config().talks_back) return;
  const uint32_t member = m->uin();
  _later(kTalkBackDelayMs, [this, member, console, media] {
    auto it = member_calls_.find(member);
    SimMember* mm = _member(member);
    if (it == member_calls_.end() || it->second.other != console || mm == nullptr) return;
    mm->talk(0, console, 1, media, 0);
  });
}

void Simulator::on_member_call_ended(uint32_t member, uint32_t other) {
  SimMember* m = _member(member);
  if (m == nullptr) return;
  m->unlisten("call " + std::to_string(other));
  // Stops the running burst only when it targets the other party, so a group burst goes on.
  if (m->talk_target() == other) m->stop_talk();
  member_calls_.erase(member);
  LOG_INFO << "PocSim: member " << member << " call with " << other << " ended";
}

void Simulator::on_member_temp_call(uint32_t member, uint32_t tgid, const SocketAddress& media) {
  SimMember* m = _member(member);
  // Only members whose answer is kAccept join temp groups; the others neither listen nor get an
  // entry.
  if (m == nullptr || m->config().answer != Answer::kAccept) return;
  member_temps_[member][tgid] = media;
  m->listen("temp " + std::to_string(tgid), media);
  LOG_INFO << "PocSim: member " << member << " joined temp group " << tgid;
}

void Simulator::on_member_temp_call_closed(uint32_t member, uint32_t tgid) {
  SimMember* m = _member(member);
  if (m == nullptr) return;
  m->unlisten("temp " + std::to_string(tgid));
  if (m->talk_target() == tgid) m->stop_talk();
  // The member's inner map is removed when its last temp group closes.
  auto it = member_temps_.find(member);
  if (it != member_temps_.end()) {
    it->second.erase(tgid);
    if (it->second.empty()) member_temps_.erase(it);
  }
}

// ---------------------------------------------------------------------------------------------
// Control actions

bool Simulator::_control(std::string* error, const std::function<bool()>& action) {
  // A stopped simulator gives the error "not running"; otherwise the action's own result and error
  // come back unchanged.
  bool ok = false;
  if (!_run([&] { ok = action(); })) {
    *error = "not running";
    return false;
  }
  return ok;
}

bool Simulator::_member_control(uint32_t member, std::string* error,
                                const std::function<bool(SimMember*)>& action) {
  // The member is looked up on the loop thread; an unknown uin fails with "no such member".
  return _control(error, [&] {
    SimMember* m = _member(member);
    if (m == nullptr) {
      *error = "no such member";
      return false;
    }
    return action(m);
  });
}

bool Simulator::talk(uint32_t member, uint32_t target, int64_t length_ms, Json::Value* result,
                     std::string* error) {
  // Picks where the burst goes. Target 0 during a call speaks into the call (recv_type 0, bid 1).
  // A target that is one of the member's temp groups uses that group's media, with bid 1 and
  // recv_type still 1. Anything else is a group, where target 0 means the member's first group in
  // scenario order. A member in no group with target 0 fails as not being in group 0.
  return _member_control(member, error, [&](SimMember* m) {
    if (length_ms > kMaxBurstMs) {
      *error = "a burst lasts at most " + std::to_string(kMaxBurstMs) + " ms";
      return false;
    }
    uint8_t recv_type = 1;
    uint8_t bid = 0;
    uint32_t recv_id = target;
    SocketAddress media;
    auto call = member_calls_.find(member);
    auto temps = member_temps_.find(member);
    if (target == 0 && call != member_calls_.end()) {
      recv_type = 0;
      bid = 1;
      recv_id = call->second.other;
      media = call->second.media;
    } else if (temps != member_temps_.end() && temps->second.count(target) != 0) {
      bid = 1;
      media = temps->second[target];
    } else {
      if (target == 0) {
        for (const auto& g : scenario_.groups) {
          if (member_in_group(member, g.id)) {
            recv_id = g.id;
            break;
          }
        }
      }
      if (!member_in_group(member, recv_id)) {
        *error = "member is not in group " + std::to_string(recv_id);
        return false;
      }
      media = group_media_[recv_id];
    }
    if (!m->talk(recv_type, recv_id, bid, media, length_ms)) {
      *error = "member has no speech";
      return false;
    }
    LOG_INFO << "PocSim: control: member " << member << " talks to " << recv_id << " ("
             << (recv_type == 0 ? "call" : "group") << ")";
    (*result)["target"] = recv_id;
    (*result)["kind"] = recv_type == 0 ? "call" : "group";
    return true;
  });
}

// When the server's member_calls refuses, it sets error itself.
bool Simulator::call_console(uint32_t member, uint32_t console, Json::Value* result,
                             std::string* error) {
  return _member_control(member, error, [&](SimMember*) {
    if (!server_->member_calls(member, console, loop_.clock().now_ms(), error)) return false;
    LOG_INFO << "PocSim: control: member " << member << " calls console " << console;
    (*result)["member"] = member;
    (*result)["console"] = console;
    return true;
  });
}

bool Simulator::hangup(uint32_t member, Json::Value* result, std::string* error) {
  // Looks through all the calls; if the member is in several, the last match in iteration order
  // decides other.
  return _control(error, [&] {
    uint32_t other = 0;
    for (const auto& c : server_->calls()) {
      if (c.second.caller == member) other = c.second.callee;
      if (c.second.callee == member) other = c.second.caller;
    }
    if (other == 0) {
      *error = "member is in no call";
      return false;
    }
    LOG_INFO << "PocSim: control: member " << member << " hangs up on " << other;
    server_->member_hangs_up(member, other, loop_.clock().now_ms());
    (*result)["other"] = other;
    return true;
  });
}

bool Simulator::sos(uint32_t member, uint32_t to, uint32_t lat, uint32_t lon, Json::Value* result,
                    std::string* error) {
  // lat, lon and to are passed on as given, with the wall clock as the time; fails when the push
  // reached no console.
  return _member_control(member, error, [&](SimMember* m) {
    const size_t n = server_->push_sos(member, m->config().name, lat, lon,
                                       static_cast<uint32_t>(std::time(nullptr)), to,
                                       loop_.clock().now_ms());
    LOG_INFO << "PocSim: control: member " << member << " sends SOS to " << n << " consoles";
    if (n == 0) {
      *error = "no console to alarm";
      return false;
    }
    (*result)["consoles"] = static_cast<Json::UInt64>(n);
    return true;
  });
}

bool Simulator::set_status(uint32_t member, uint32_t status, Json::Value* result,
                           std::string* error) {
  // Status 0 also stops a running burst. The new status is pushed even when it equals the old one.
  return _member_control(member, error, [&](SimMember* m) {
    m->set_status(status);
    if (status == 0) m->stop_talk();
    const size_t n = server_->push_member_status(member, status, loop_.clock().now_ms());
    LOG_INFO << "PocSim: control: member " << member << " status " << status << ", pushed to "
             << n << " consoles";
    (*result)["consoles"] = static_cast<Json::UInt64>(n);
    return true;
  });
}

bool Simulator::multi_login(uint32_t uin, Json::Value* result, std::string* error) {
  return _control(error, [&] {
    // Fails when the push reached no session of that uin.
    const size_t n = server_->push_multi_login(uin, loop_.clock().now_ms());
    LOG_INFO << "PocSim: control: multi-login push to uin " << uin << ": " << n;
    if (n == 0) {
      *error = "uin is not logged in";
      return false;
    }
    (*result)["uin"] = uin;
    return true;
  });
}

bool Simulator::proxy(uint32_t uin, Json::Value* result, std::string* error) {
  return _control(error, [&] {
    // Fails when no console was asked.
    const size_t n = server_->push_proxy(uin, "proxy check", loop_.clock().now_ms());
    LOG_INFO << "PocSim: control: proxy request to " << n << " consoles";
    if (n == 0) {
      *error = "no console to ask";
      return false;
    }
    (*result)["consoles"] = static_cast<Json::UInt64>(n);
    return true;
  });
}

bool Simulator::silence(const std::string& what, double seconds, Json::Value* result,
                        std::string* error) {
  // The arguments are checked on the caller's thread before the loop is used; the negated range
  // test also rejects NaN. 1.5 seconds makes until = now + 1500.
  if ((what != "signalling" && what != "media") || !(seconds >= 0 && seconds <= 3600)) {
    *error = "expects what signalling or media and 0..3600 seconds";
    return false;
  }
  return _control(error, [&] {
    const int64_t until = loop_.clock().now_ms() + static_cast<int64_t>(seconds * 1000);
    if (what == "signalling") server_->set_silent_until(until);
    else media_->set_silent_until(until);
    LOG_INFO << "PocSim: control: " << what << " silent for " << seconds << " s";
    (*result)["what"] = what;
    (*result)["seconds"] = seconds;
    return true;
  });
}

bool Simulator::drop(const std::string& what, double share, double seconds, Json::Value* result,
                     std::string* error) {
  // Checked the same way as silence, with share limited to 0..1.
  if ((what != "signalling" && what != "media") || !(share >= 0 && share <= 1) ||
      !(seconds >= 0 && seconds <= 3600)) {
    *error = "expects what signalling or media, share 0..1 and 0..3600 seconds";
    return false;
  }
  return _control(error, [&] {
    const int64_t until = loop_.clock().now_ms() + static_cast<int64_t>(seconds * 1000);
    if (what == "signalling") server_->set_drop(share, until);
    else media_->set_drop(share, until);
    LOG_INFO << "PocSim: control: " << what << " drops " << share << " for " << seconds << " s";
    (*result)["what"] = what;
    (*result)["share"] = share;
    return true;
  });
}

void Simulator::set_update_mode(UpdateMode mode) {
  // Writes the atomic directly without using the loop, so it works while stopped as well.
  update_mode_ = mode;
  LOG_INFO << "PocSim: control: update answer " << update_mode_name(mode);
}

// ---------------------------------------------------------------------------------------------
// State

Json::Value Simulator::sessions() {
  // Stays an empty array when not running. idle_ms is the loop time minus the session's last_seen.
  Json::Value out(Json::arrayValue);
  _run([&] {
    const int64_t now = loop_.clock().now_ms();
    for (const auto& s : server_->sessions()) {
      Json::Value v;
      v["uin"] = s.second.uin;
      v["address"] = s.first;
      v["status"] = s.second.status;
      v["pushed_out"] = s.second.kicked;
      v["idle_ms"] = static_cast<Json::Int64>(now - s.second.last_seen);
      Json::Value groups(Json::arrayValue);
      for (uint32_t g : s.second.groups) groups.append(g);
      v["groups"] = groups;
      out.append(v);
    }
  });
  return out;
}

Json::Value Simulator::state() {
  Json::Value out;
  // sessions() makes its own trip to the loop, so sessions and the rest of the state are two
  // separate snapshots.
  out["sessions"] = sessions();
  _run([&] {
    out["signalling"] = scenario_.bind_ip + ":" + std::to_string(scenario_.signalling_port);
    Json::Value calls(Json::arrayValue);
    for (const auto& c : server_->calls()) {
      Json::Value v;
      v["caller"] = c.second.caller;
      v["callee"] = c.second.callee;
      v["media"] = c.second.media.to_string();
      v["connected"] = c.second.connected;
      calls.append(v);
    }
    out["calls"] = calls;
    Json::Value temps(Json::arrayValue);
    for (const auto& t : server_->temp_groups()) {
      Json::Value v;
      v["gid"] = t.first;
      v["caller"] = t.second.caller;
      v["media"] = t.second.media.to_string();
      Json::Value uins(Json::arrayValue);
      for (uint32_t u : t.second.uins) uins.append(u);
      v["uins"] = uins;
      temps.append(v);
    }
    out["temp_groups"] = temps;
    Json::Value media(Json::arrayValue);
    for (const auto& e : media_->endpoints()) {
      Json::Value v;
      v["name"] = e.name;
      v["address"] = e.addr.to_string();
      v["listeners"] = static_cast<Json::UInt64>(e.listeners);
      v["datagrams_in"] = static_cast<Json::UInt64>(e.datagrams_in);
      v["bytes_out"] = static_cast<Json::UInt64>(e.bytes_out);
      media.append(v);
    }
    out["media"] = media;
    Json::Value members(Json::arrayValue);
    for (const auto& entry : members_) {
      const SimMember& m = *entry.second;
      Json::Value v;
      v["uin"] = m.uin();
      v["name"] = m.config().name;
      v["status"] = m.status();
      v["talking"] = m.talking();
      v["talk_target"] = m.talk_target();
      v["bursts_sent"] = static_cast<Json::UInt64>(m.bursts_sent());
      v["packets_sent"] = static_cast<Json::UInt64>(m.packets_sent());
      Json::Value listens(Json::arrayValue);
      for (const auto& l : m.listens()) listens.append(l);
      v["listens"] = listens;
      Json::Value heard(Json::arrayValue);
      for (const auto& h : m.heard()) {
        Json::Value x;
        x["from"] = h.first;
        x["bursts"] = static_cast<Json::UInt64>(h.second.bursts);
        x["packets"] = static_cast<Json::UInt64>(h.second.packets);
        x["rms"] = rms_of(h.second);
        // Divides the sample count by 16 samples per ms at 16 kHz: 32000 samples give 2000 ms.
        x["last_burst_ms"] = static_cast<Json::UInt64>(h.second.last_burst.size() / 16);
        heard.append(x);
      }
      v["heard"] = heard;
      members.append(v);
    }
    out["members"] = members;
    const auto& c = server_->counters();
    Json::Value counters;
    counters["datagrams"] = static_cast<Json::UInt64>(c.datagrams);
    counters["dropped_malformed"] = static_cast<Json::UInt64>(c.dropped_malformed);
    counters["dropped_no_session"] = static_cast<Json::UInt64>(c.dropped_no_session);
    counters["dropped_impaired"] = static_cast<Json::UInt64>(c.dropped_impaired);
    counters["answers"] = static_cast<Json::UInt64>(c.answers);
    counters["pushes"] = static_cast<Json::UInt64>(c.pushes);
    counters["acks"] = static_cast<Json::UInt64>(c.acks);
    counters["push_timeouts"] = static_cast<Json::UInt64>(c.push_timeouts);
    counters["proxy_answers"] = static_cast<Json::UInt64>(c.proxy_answers);
    counters["logins"] = static_cast<Json::UInt64>(c.logins);
    counters["calls"] = static_cast<Json::UInt64>(c.calls);
    counters["temp_calls"] = static_cast<Json::UInt64>(c.temp_calls);
    counters["bytes_relayed"] = static_cast<Json::UInt64>(media_->bytes_relayed());
    out["counters"] = counters;
    out["update"] = update_mode_name(update_mode_.load());
  });
  return out;
}

std::map<uint32_t, uint32_t> Simulator::statuses() {
  std::map<uint32_t, uint32_t> out;
  _run([&] {
    for (const auto& m : members_) out[m.first] = m.second->status();
    // Accounts come from the live sessions, with 0 when there is none; an account uin equal to a
    // member uin overwrites the member's entry.
    for (const auto& a : scenario_.accounts) {
      const auto* s = server_->live_session(a.uin);
      out[a.uin] = s == nullptr ? 0 : s->status;
    }
  });
  return out;
}

// Returns a copy of the latest burst, or an empty vector for an unknown member or talker or when
// not running.
std::vector<int16_t> Simulator::heard_burst(uint32_t member, uint32_t talker) {
  std::vector<int16_t> out;
  _run([&] {
    SimMember* m = _member(member);
    if (m == nullptr) return;
    auto it = m->heard().find(talker);
    if (it != m->heard().end()) out = it->second.last_burst;
  });
  return out;
}

}  // namespace sim
}  // namespace ptt

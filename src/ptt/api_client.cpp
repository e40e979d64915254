// ApiClient: session, outstanding requests, receive path, operations and push handlers.
#include "ptt/api_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/dcheck.h"
#include "base/log_inner/logger_inner.h"
#include "ptt/mm_buffer.h"
#include "ptt/protocal_msg.pb.h"

namespace ptt {
namespace {

// Does nothing with the answer, but a non-null callback still makes _send_request give the request
// a sequence number, so it is resent and timed out like any other.
void noop_callback(const char*, size_t, bool) {}

// The success base response used in replies to pushed messages: ret 0 and the text "0".
void fill_base_response(BaseResponse* base) {
  base->set_ret(0);
  base->mutable_errmsg()->set_string("0");
}

// ParseFromArray, without the protocol library's own stderr line for missing required fields.
template <class Message>
bool parse(Message* msg, const char* data, size_t len) {
  // ParsePartialFromArray takes an int length, so longer inputs fail here; IsInitialized then
  // rejects messages missing required fields without printing anything.
  if (len > static_cast<size_t>(INT32_MAX)) return false;
  return msg->ParsePartialFromArray(data, static_cast<int>(len)) && msg->IsInitialized();
}

// The bytes of a CmdBuf that are really there: iLen, but never beyond the Buffer itself.
size_t cmd_buf_len(const SKBuiltinBuffer_t& buf) {
  // e.g. iLen 10 over a 4-byte Buffer gives 4.
  return std::min<size_t>(buf.ilen(), buf.buffer().size());
}

// Items to walk in a CmdList: those present, at most Count.
int cmd_list_len(const CmdList& list) {
  // e.g. Count 5 with 3 items present walks 3; the minimum also keeps the value within int.
  return static_cast<int>(std::min<uint64_t>(list.count(), static_cast<uint64_t>(list.list_size())));
}

// Pushed bytes go to the log; control bytes are escaped so they cannot forge log lines.
std::string printable(const char* data, size_t len) {
  // Printable ASCII passes through; every other byte becomes four characters, e.g. a newline
  // becomes \x0a.
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char esc[5];
      std::snprintf(esc, sizeof(esc), "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

}  // namespace

// Error lines of the receive path: anyone can send datagrams, so a flood of one line is
// summarised instead of written each time.
#define RECV_LOG_ERROR(text) _log_recv_error((text), __FUNCTION__, __LINE__)

// m_handlers maps pushed command numbers to member functions that _handle_api_data calls when no
// awaited request matches; the socket and timers are set up later on the loop thread.
ApiClient::ApiClient(EventLoop* loop, TaskThread* thread, uint16_t server_port)
    : m_thread(thread), m_loop(loop), m_server_port(server_port) {
  PTT_DCHECK(loop != nullptr);
  m_handlers = {
      {k_cmd_ping_rsp, &ApiClient::_process_ping_rsp},
      {k_cmd_push_group_member_status, &ApiClient::_process_user_status_req},
      {k_cmd_user_called_notify, &ApiClient::_process_user_called_push_req},
      {k_cmd_notify_user_status, &ApiClient::_process_pushed_user_status_req},
      {k_cmd_user_called_group_notify, &ApiClient::_process_user_called_group_notify_req},
      {k_cmd_push_group_user_status, &ApiClient::_process_push_group_user_status_req},
      {k_cmd_sos_recv, &ApiClient::_process_sosrecv_req},
      {k_cmd_push_user_status, &ApiClient::_process_push_list_user_status_req},
  };
  _post([this] { _setup_socket(); });
}

ApiClient::~ApiClient() {
  // Runs on the loop thread or after the loop has stopped, so no loop callback runs alongside the
  // teardown.
  PTT_DCHECK(m_loop->is_loop_thread() || !m_loop->is_running());
  // Releasing m_alive turns every task queued through _post and not yet run into a no-op, since
  // its weak pointer no longer locks.
  m_alive.reset();
  // Floods still being counted are reported rather than lost.
  for (const auto& line : m_recv_errors.due(std::numeric_limits<int64_t>::max())) LOG_ERROR << line;
  // Timers are removed before the requests and socket they use are destroyed.
  if (m_ping_timer != nullptr) m_loop->delete_timer_watcher(m_ping_timer);
  if (m_timeout_timer != nullptr) m_loop->delete_timer_watcher(m_timeout_timer);
  m_requests.clear();
  m_socket.reset();
}

void ApiClient::_post(std::function<void()> task) {
  // Tasks hold only a weak pointer, so one queued before destruction does nothing once the client
  // is gone.
  std::weak_ptr<char> alive = m_alive;
  m_loop->post([alive, task = std::move(task)] {
    if (alive.lock()) task();
  });
}

void ApiClient::_setup_socket() {
  PTT_DCHECK(m_loop->is_loop_thread());
  // On any failure m_socket stays null and _send_packet drops every send; the timers are still
  // created.
  const int fd = create_udp_socket(true);
  if (fd < 0 || bind_socket(fd, "0.0.0.0", 0) != 0 || set_nonblocking(fd, true) != 0) {
    LOG_ERROR << "ApiClient: create udp socket failed";
    if (fd >= 0) close_socket(fd);
  } else {
    m_socket = std::make_unique<UdpSocket>(m_loop, fd);
    m_socket->set_recv_buffer_size(k_recv_buffer_size);
    // Datagrams arrive through _slot_udp_recv on the loop thread.
    m_socket->signal_recv.connect(this, &ApiClient::_slot_udp_recv);
  }
  // The ping timer is only created here; api_client_connect starts it once a session key has
  // arrived.
  if (m_ping_timer == nullptr) {
    m_ping_timer = m_loop->new_timer_watcher(
        [this](EventLoop*, TimerWatcher*, void*) { _on_ping_timer_cb(); }, nullptr, true);
  }
  if (m_timeout_timer == nullptr) {
    LOG_INFO << "ApiClient: create seq timeout check timer";
    m_timeout_timer = m_loop->new_timer_watcher(
        [this](EventLoop*, TimerWatcher*, void*) { _on_seq_timeout_check_timer_cb(); }, nullptr,
        true);
    // The request time-out check runs from setup on, independent of the session.
    m_loop->timer_start(m_timeout_timer, k_timeout_check_interval_ms);
  }
}

// ---- session ----

void ApiClient::set_server(const std::string& server_ip, uint32_t uin) {
  // The address is built on the caller's thread and stored on the loop thread, where the receive
  // path compares against it and sends use it.
  SocketAddress addr(server_ip, m_server_port);
  _post([this, addr, uin] {
    m_server_addr = addr;
    m_uin = uin;
  });
}

std::string ApiClient::session_key() const {
  // The key is written on the loop thread by _process_ping_rsp and read from other threads, hence
  // the mutex.
  std::lock_guard<std::mutex> lock(m_key_mutex);
  return m_session_key;
}

void ApiClient::api_client_connect(const std::string& server_ip, uint32_t uin) {
  LOG_INFO << "ApiClient: connect to " << server_ip << " uin: " << uin << " start ping timer";
  // Resets the key to "0", then for up to k_connect_attempts attempts pings and waits for
  // _process_ping_rsp to store a different key. Runs on m_thread, blocking the caller until done,
  // or directly when there is none; either way it must not be the loop thread, as
  // _wait_on_loop_clock requires.
  auto body = [this, server_ip, uin] {
    set_server(server_ip, uin);
    const std::string start_key = "0";
    {
      std::lock_guard<std::mutex> lock(m_key_mutex);
      m_session_key = start_key;
    }
    for (int attempt = 1; attempt <= k_connect_attempts; ++attempt) {
      // Up to a second for the key; an answer ends the wait early.
      _wait_on_loop_clock(
          k_connect_attempt_ms,
          [this] {
            _send_ping();
            // Both times start at the ping, so the ping timer's silence check counts from this
            // attempt rather than from an older response.
            m_last_ping_time = _now();
            m_last_rsp_time = m_last_ping_time;
          },
          m_key_mutex, m_key_changed, [&] { return m_session_key != start_key; });
      std::string key;
      {
        std::lock_guard<std::mutex> lock(m_key_mutex);
        key = m_session_key;
      }
      // Any key other than the starting "0" counts as success, including one set by a ping answer
      // that arrived late from an earlier attempt.
      if (key != start_key) {
        LOG_INFO << "ApiClient: connect success, session key: " << key;
        _post([this] {
          // State 1 marks the user online, and periodic pings start only now.
          _send_set_user_state(1);
          m_loop->timer_start(m_ping_timer, k_ping_interval_ms);
        });
        return;
      }
    }
    // After the last attempt the key stays "0" and the ping timer is not started.
    LOG_ERROR << "ApiClient: connect failed, session key not set";
  };
  if (m_thread != nullptr) {
    m_thread->post_and_wait(body);
  } else {
    body();
  }
}

// Blocks a non-loop thread until done() holds or a timer on the loop expires; start runs on the
// loop right after the timer is armed. Returns done() as seen at the end, so a time-out, a stopped
// loop or the guard give false unless the condition was met meanwhile.
bool ApiClient::_wait_on_loop_clock(int64_t ms, std::function<void()> start, std::mutex& mu,
                                    std::condition_variable& cv,
                                    const std::function<bool()>& done) {
  PTT_DCHECK(!m_loop->is_loop_thread());
  // Shared with the timer callback, so the flag stays valid for as long as the callback holds its
  // copy.
  auto expired = std::make_shared<bool>(false);  // under mu
  // The timer never fires after delete_timer_watcher below has returned, so mu and cv outlive
  // every use here.
  TimerWatcher* timer = m_loop->new_timer_watcher(
      [expired, &mu, &cv](EventLoop*, TimerWatcher*, void*) {
        std::lock_guard<std::mutex> lock(mu);
        *expired = true;
        cv.notify_all();
      },
      nullptr, false);
  // Armed from the loop task that starts the work, before the work goes out: the arming is a
  // task of the loop's next pass, so it counts from then.
  _post([this, timer, ms, start = std::move(start)] {
    m_loop->timer_start(timer, static_cast<uint64_t>(ms));
    start();
  });
  // A loop that stops fires no timer any more: every `ms` of real time the wait looks whether
  // the loop still runs, and it never lasts longer than the guard.
  const auto slice = std::chrono::milliseconds(ms);
  // e.g. with ms 1000 the loop is checked every second, and the wait ends by guard_end at the
  // latest: the larger of ms and k_stalled_loop_guard_ms from now.
  const auto guard_end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, k_stalled_loop_guard_ms));
  bool ok;
  {
    std::unique_lock<std::mutex> lock(mu);
    // wait_for returns false only when a slice passes with neither the timer nor the condition
    // met.
    while (!cv.wait_for(lock, slice, [&] { return *expired || done(); })) {
      if (!m_loop->is_running()) break;
      if (std::chrono::steady_clock::now() >= guard_end) {
        LOG_ERROR << "ApiClient: the loop did not end a wait of " << ms << " ms in time";
        break;
      }
    }
    ok = done();
  }
  // Deleted after mu is released, since the timer callback itself locks mu.
  m_loop->delete_timer_watcher(timer);
  return ok;
}

void ApiClient::_make_base_request(BaseRequest* base, const char* client_version) {
  // Every request carries the current session key, so requests built during connect attempts carry
  // "0".
  base->set_sessionkey(session_key());
  base->set_uin(m_uin);
  base->set_deviceid(1);
  base->mutable_clientversion()->set_string(client_version);
  base->set_devicetype("0");
  base->set_scene(1);
}

void ApiClient::_send_ping() {
  PTT_DCHECK(m_loop->is_loop_thread());
  PingRequest req;
  _make_base_request(req.mutable_baserequest());
  req.mutable_currentsynckey()->set_ilen(1);
  req.mutable_currentsynckey()->set_buffer("1");
  // No callback: the ping gets sequence 0 and no entry in the request table, and its answer
  // reaches _process_ping_rsp through the command handlers.
  _send_request(k_cmd_ping, req.SerializeAsString(), nullptr);
}

void ApiClient::_on_ping_timer_cb() {
  const int64_t now = _now();
  // diff_req is the gap between timer ticks; diff_rsp is the time since the last ping answer.
  // Either one over its limit, e.g. a stalled thread delaying ticks, raises
  // signal_long_time_no_active instead of pinging.
  const int64_t diff_req = now - m_last_ping_time;
  const int64_t diff_rsp = now - m_last_rsp_time;
  // Updated before the check, so each tick measures only the gap since the previous one.
  m_last_ping_time = now;
  if (diff_req <= k_max_tick_gap_ms && diff_rsp <= k_max_silence_ms) {
    _send_ping();
    return;
  }
  LOG_ERROR << "ApiClient: long time no active, ping timeout, diff_req: " << diff_req
            << ", diff_rsp: " << diff_rsp;
  signal_long_time_no_active(this);
}

void ApiClient::_process_ping_rsp(const char* data, size_t len, uint32_t) {
  PingResponse rsp;
  if (!parse(&rsp, data, len)) {
    RECV_LOG_ERROR("ApiClient: process ping rsp failed, parse failed");
    return;
  }
  // Any parsed ping answer counts as a sign of life, whatever its ret.
  m_last_rsp_time = _now();
  const int32_t ret = rsp.baseresponse().ret();
  if (ret == 1) {
    // ret 1 carries the session key in errmsg.
    const std::string& key = rsp.baseresponse().errmsg().string();
    {
      std::lock_guard<std::mutex> lock(m_key_mutex);
      m_session_key = key;
    }
    // Notified after the lock is released; wakes the connect wait, whose condition compares
    // against the starting key.
    m_key_changed.notify_all();
    LOG_INFO << "ApiClient: hb resp, sessionkey:" << key;
  } else if (ret == -4) {
    signal_multi_login(this);
  }
}

// ---- requests ----

uint32_t ApiClient::_send_request(uint32_t cmd, const std::string& payload,
                                  ResponseCallback callback) {
  PTT_DCHECK(m_loop->is_loop_thread());
  // Sequence numbers are taken only for requests with a callback. e.g. after 0xffffffff the
  // counter wraps to 0 and is moved to 1, since 0 marks a request whose answer nobody awaits.
  uint32_t seq = 0;
  if (callback) {
    seq = m_next_seq++;
    if (m_next_seq == 0) m_next_seq = 1;  // 0 means "no answer awaited"
  }
  const std::string packet = MmHeader::frame(cmd, seq, payload);
  // Registered before it leaves: the time-out counts from the moment of sending.
  if (callback) m_requests.add(seq, std::move(callback), packet, _now());
  _send_packet(packet);
  return seq;
}

void ApiClient::_send_packet(const std::string& packet) {
  // Without a socket the packet is dropped; a registered request then only times out.
  if (m_socket) m_socket->send(packet.data(), packet.size(), m_server_addr);
}

void ApiClient::_on_seq_timeout_check_timer_cb() {
  // Summaries of suppressed receive errors are written here as they fall due.
  for (const auto& line : m_recv_errors.due(_now())) LOG_ERROR << line;
  if (m_requests.empty()) return;
  // Callbacks run after the table is settled, so requests they register are kept as they are.
  for (auto& action : m_requests.due(_now())) {
    // Entries not yet expired are resent with their stored packet; expired ones call their
    // callback with no data and timeout true.
    if (!action.expired) {
      _send_packet(action.packet);
      continue;
    }
    LOG_ERROR << "req timeout ,retry : " << action.retries << ", seq: " << action.seq;
    if (action.callback) action.callback(nullptr, 0, true);
  }
}

// ---- receive path ----

void ApiClient::_log_recv_error(const std::string& text, const char* function, int line) {
  PTT_DCHECK(m_loop->is_loop_thread());
  // admit decides by text and time whether this line is written now or only counted; the statement
  // then carries the caller's function and line from RECV_LOG_ERROR.
  if (!m_recv_errors.admit(text, _now())) return;
  toolkit::LogStatement(toolkit::Logger::instance(), toolkit::LogLevel::Error, __FILE__, function,
                        line)
      .stream()
      << text;
}

void ApiClient::_slot_udp_recv(UdpSocket*, const char* data, int len, const SocketAddress& from) {
  PTT_DCHECK(m_loop->is_loop_thread());
  // Only datagrams from the address set by set_server are handled.
  if (from != m_server_addr) {
    RECV_LOG_ERROR("ApiClient: recv from wrong addr: " + from.to_string());
    return;
  }
  if (len <= 0) return;
  _handle_api_data(data, static_cast<size_t>(len));
}

void ApiClient::_handle_api_data(const char* data, size_t len) {
  MmHeader header;
  if (!header.try_parse(data, len)) {
    RECV_LOG_ERROR("ApiClient: handle api data failed, parse header failed");
    return;
  }
  const char* payload = data + header.header_len;
  const size_t payload_len = header.payload_len();
  // Every accepted message has a body; an empty one is logged and dropped.
  if (payload_len == 0) {
    RECV_LOG_ERROR("ApiClient: handle api data failed, payload len is 0");
    return;
  }
  PendingRequest req;
  // take hands over the pending request for that sequence number; seq 0 never matches, as no
  // request is registered with it.
  if (header.seq != 0 && m_requests.take(header.seq, &req)) {
    if (req.callback) req.callback(payload, payload_len, false);
    return;
  }
  // Otherwise the command picks a handler; commands that have no handler and are not k_cmd_proxy
  // are ignored without a log line.
  auto it = m_handlers.find(header.cmd);
  if (it != m_handlers.end()) {
    (this->*(it->second))(payload, payload_len, header.seq);
  } else if (header.cmd == k_cmd_proxy) {
    _process_proxy_req(payload, payload_len, header.seq);
  }
}

SocketAddress ApiClient::media_address(uint32_t ip, uint32_t port) {
  char text[INET_ADDRSTRLEN];
  // The first octet is the lowest byte: e.g. ip 0x0100007f gives 127.0.0.1. The port keeps its low
  // 16 bits, so 0x12345 becomes 0x2345.
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip & 0xffu, (ip >> 8) & 0xffu,
                (ip >> 16) & 0xffu, (ip >> 24) & 0xffu);
  return SocketAddress(text, static_cast<uint16_t>(port & 0xffffu));
}

// ---- operations ----

void ApiClient::enter_group(uint32_t gid) {
  LOG_INFO << "ApiClient: enter group " << gid;
  _post([this, gid] { _enter_group(gid); });
}

// Two requests in a chain: group info for the name, then group user action 3 to enter, whose
// answer carries the media address. Any failure or time-out signals gid 0, an empty name and an
// empty address.
void ApiClient::_enter_group(uint32_t gid) {
  GetGroupInfoReq req;
  _make_base_request(req.mutable_baserequest());
  req.set_groupid(gid);
  // Shared so the second callback can still read the name after the first has returned.
  auto name = std::make_shared<std::string>();
  auto fail = [this] { signal_enter_group_result(this, 0, std::string(), SocketAddress()); };
  _send_request(k_cmd_get_group_info, req.SerializeAsString(),
                [this, name, fail](const char* data, size_t len, bool timeout) {
    if (timeout) {
      LOG_ERROR << "ApiClient: enter group failed";
      fail();
      return;
    }
    uint32_t info_gid = 0;
    if (!_process_group_info_rsp(data, len, &info_gid, name.get())) {
      LOG_ERROR << "ApiClient: enter group failed, group name is empty";
      fail();
      return;
    }
    // The gid from the info answer is used, not the one asked for.
    _send_group_user_action_req(info_gid, 3,
                                [this, name, fail](const char* rdata, size_t rlen, bool rtimeout) {
      if (rtimeout) {
        LOG_ERROR << "ApiClient: enter group failed";
        fail();
        return;
      }
      uint32_t action_gid = 0;
      SocketAddress addr;
      if (!_process_group_action_enter_rsp(rdata, rlen, &action_gid, &addr)) {
        LOG_ERROR << "ApiClient: enter group failed, process rsp failed";
        fail();
        return;
      }
      // The result is signalled before the default group is set; that request's answer is ignored.
      signal_enter_group_result(this, action_gid, *name, addr);
      SetDefaultGroupReq def;
      _make_base_request(def.mutable_baserequest());
      def.set_groupid(action_gid);
      _send_request(k_cmd_set_default_group, def.SerializeAsString(), noop_callback);
    });
  });
}

namespace {
// Shared between exit_group and its callback; the callback holds it weakly, so an answer that
// comes after exit_group gave up finds nothing to mark.
struct ExitWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};
}  // namespace

void ApiClient::exit_group(uint32_t gid) {
  PTT_DCHECK(!m_loop->is_loop_thread());
  auto wait = std::make_shared<ExitWait>();
  std::weak_ptr<ExitWait> weak = wait;
  auto send = [this, gid, weak] {
    LOG_INFO << "ApiClient: exit group, group_id: " << gid;
    // Action 4 leaves the group. The callback marks done on an answer and on a time-out alike.
    _send_group_user_action_req(gid, 4, [weak](const char*, size_t, bool) {
      LOG_INFO << "ApiClient: exit group callback";
      if (auto w = weak.lock()) {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->done = true;
        w->cv.notify_all();
      }
    });
  };
  if (m_loop->is_loop_thread()) {
    // Waiting here would hold the very thread that has to handle the answer.
    LOG_ERROR << "ApiClient: exit group called on the loop thread, not waiting";
    _post(send);
    return;
  }
  // Waits for the answer, the time-out or k_exit_group_wait_ms on the loop's clock; whether it
  // finished is not returned to the caller.
  _wait_on_loop_clock(k_exit_group_wait_ms, send, wait->mutex, wait->cv,
                      [&] { return wait->done; });
}

void ApiClient::send_single_call(uint32_t uin) {
  _post([this, uin] {
    // The result is signalled when the answer or the time-out arrives, with success only when the
    // answer holds a valid media address.
    _send_single_call(uin, [this, uin](const char* data, size_t len, bool timeout) {
      SocketAddress addr;
      bool success = false;
      if (timeout) {
        LOG_ERROR << "ApiClient: single call failed, timeout";
      } else {
        addr = _process_single_call_rsp(data, len);
        if (!addr.is_valid()) {
          LOG_ERROR << "ApiClient: single call failed, media addr is invalid, "
                    << addr.to_string();
        } else {
          success = true;
        }
      }
      LOG_INFO << "ApiClient: signal single call result, success: " << (success ? 1 : 0)
               << ", single_call_uin: " << uin << ", media_addr: " << addr.to_string();
      signal_single_call_result(this, success, uin, addr);
    });
  });
}

void ApiClient::send_hangup(uint32_t call_uin) {
  LOG_INFO << "ApiClient: send hangup, call_uin: " << call_uin;
  // Action 2 is the hang-up, as _send_called_user_action_req logs it.
  _post([this, call_uin] { _send_called_user_action_req(call_uin, 2, noop_callback); });
}

void ApiClient::send_temp_group_call(const std::string& uids) {
  _post([this, uids] {
    // uids is sent as given, in one string field.
    _send_call_group_user_req(uids, [this](const char* data, size_t len, bool timeout) {
      if (timeout) {
        LOG_ERROR << "ApiClient: send temp group call failed, timeout";
        signal_temp_group_call_result(this, false, 0, SocketAddress());
        return;
      }
      SocketAddress addr;
      uint32_t tgid = 0;
      if (!_process_call_group_user_rsp(data, len, &addr, &tgid)) {
        LOG_ERROR << "ApiClient: send temp group call failed, process rsp failed";
        // On a bad answer the address and tgid may still hold what was read before the check
        // failed.
        signal_temp_group_call_result(this, false, tgid, addr);
        return;
      }
      LOG_INFO << "ApiClient: recv temp_group_call rsp, media_addr: " << addr.to_string()
               << ", tgid: " << tgid;
      signal_temp_group_call_result(this, true, tgid, addr);
    });
  });
}

void ApiClient::send_close_temp_group_call(uint32_t t_gid) {
  _post([this, t_gid] { _send_user_close_group_call_req(t_gid); });
}

// ---- request builders ----

void ApiClient::_send_set_user_state(uint32_t state) {
  LOG_DEBUG << "ApiClient: send set user state, state: " << (state == 1 ? "online" : "offline");
  SetUserStatusReq req;
  // Unlike the other builders, this passes the client version "0" explicitly.
  _make_base_request(req.mutable_baserequest(), "0");
  req.set_status(state);
  _send_request(k_cmd_set_user_status, req.SerializeAsString(), noop_callback);
}

void ApiClient::_send_single_call(uint32_t uin, ResponseCallback callback) {
  LOG_INFO << "ApiClient: send single call req, call_uin: " << uin;
  CallUserReq req;
  _make_base_request(req.mutable_baserequest());
  req.set_uin(uin);
  req.set_samplerate(0);
  req.set_codec(0);
  req.set_calltype(6);
  _send_request(k_cmd_call_user, req.SerializeAsString(), std::move(callback));
}

void ApiClient::_send_called_user_action_req(uint32_t uin, uint32_t action,
                                             ResponseCallback callback) {
  LOG_INFO << "ApiClient: send called user action, action: "
           << (action == 1 ? "accept" : "hangup");
  CalledUserActionReq req;
  _make_base_request(req.mutable_baserequest());
  req.set_uin(uin);
  req.set_action(action);
  _send_request(k_cmd_called_user_action, req.SerializeAsString(), std::move(callback));
}

void ApiClient::_send_call_group_user_req(const std::string& uids, ResponseCallback callback) {
  LOG_INFO << "ApiClient: send call group user req, uids: " << uids;
  CallGroupUserReq req;
  _make_base_request(req.mutable_baserequest());
  req.mutable_calleds()->set_string(uids);
  _send_request(k_cmd_call_group_user, req.SerializeAsString(), std::move(callback));
}

void ApiClient::_send_called_group_user_action_req(uint32_t t_gid, uint32_t uid, uint32_t action,
                                                   ResponseCallback callback) {
  LOG_INFO << "ApiClient: send called group user action req, t_gid: " << t_gid
           << ", uid: " << uid << ", action: " << action;
  CalledGroupUserActionReq req;
  _make_base_request(req.mutable_baserequest());
  req.set_uin(uid);
  req.set_action(action);
  req.set_gid(t_gid);
  _send_request(k_cmd_called_group_user_action, req.SerializeAsString(), std::move(callback));
}

void ApiClient::_send_user_close_group_call_req(uint32_t t_gid) {
  LOG_INFO << "ApiClient: send user close group call req, t_gid: " << t_gid;
  UserCloseGroupCallReq req;
  _make_base_request(req.mutable_baserequest());
  req.set_gid(t_gid);
  _send_request(k_cmd_user_close_group_call, req.SerializeAsString(), noop_callback);
}

void ApiClient::_send_group_user_action_req(uint32_t gid, uint32_t cmd, ResponseCallback callback) {
  GroupUserActionReq req;
  _make_base_request(req.mutable_baserequest());
  // enter_group passes cmd 3 and exit_group 4.
  req.set_cmd(cmd);
  req.set_groupid(gid);
  req.set_samplerate(0);
  req.set_codec(0);
  _send_request(k_cmd_group_user_action, req.SerializeAsString(), std::move(callback));
}

void ApiClient::_send_user_status_rsp(uint32_t seq) {
  // Replies to pushed messages go out with sequence 0 and no callback; the pushed message's seq
  // travels inside the body.
  PushGroupMemberStatusRep rsp;
  fill_base_response(rsp.mutable_baseresponse());
  rsp.set_seq(seq);
  rsp.set_uin(m_uin);
  _send_request(k_cmd_push_group_member_status_rsp, rsp.SerializeAsString(), nullptr);
}

void ApiClient::_send_push_list_user_status_rsp(uint32_t seq) {
  LOG_INFO << "ApiClient: send push list user status rsp, req_seq: " << seq;
  PushUserStatusRep rsp;
  fill_base_response(rsp.mutable_baseresponse());
  rsp.set_seq(seq);
  rsp.set_uin(m_uin);
  _send_request(k_cmd_push_user_status_rsp, rsp.SerializeAsString(), nullptr);
}

void ApiClient::_send_pushed_user_status_rsp(uint32_t seq) {
  LOG_INFO << "ApiClient: send pushed user status rsp, req_seq: " << seq;
  NotifyUserStatusRep rsp;
  // This reply has no base response; ret is a field of its own.
  rsp.set_uin(m_uin);
  rsp.set_ret(0);
  rsp.set_seq(seq);
  _send_request(k_cmd_notify_user_status_rsp, rsp.SerializeAsString(), nullptr);
}

void ApiClient::_send_user_called_group_notify_rsp(uint32_t gid, uint32_t seq) {
  UserCalledGroupNotifyRep rsp;
  fill_base_response(rsp.mutable_baseresponse());
  rsp.set_uid(m_uin);
  rsp.set_seq(seq);
  rsp.set_gid(gid);
  _send_request(k_cmd_user_called_group_notify_rsp, rsp.SerializeAsString(), nullptr);
}

void ApiClient::_send_push_group_user_status_rsp(uint32_t seq) {
  PushGroupUserStatusRep rsp;
  fill_base_response(rsp.mutable_baseresponse());
  rsp.set_seq(seq);
  rsp.set_uin(m_uin);
  _send_request(k_cmd_push_group_user_status_rsp, rsp.SerializeAsString(), nullptr);
}

void ApiClient::_send_sosrecv_rsp(uint32_t uin) {
  LOG_INFO << "ApiClient: send sos rsp, recvuin: " << uin;
  SosRecvResponse rsp;
  fill_base_response(rsp.mutable_baseresponse());
  // The reply names this client's own uin as recvuin.
  rsp.set_recvuin(uin);
  _send_request(k_cmd_sos_recv_rsp, rsp.SerializeAsString(), nullptr);
}

// ---- response readers ----

bool ApiClient::_process_group_info_rsp(const char* data, size_t len, uint32_t* gid,
                                        std::string* name) {
  GetGroupInfoRep rsp;
  if (!parse(&rsp, data, len)) {
    LOG_ERROR << "ApiClient: group info resp prase failed, " << "len: " << len;
    return false;
  }
  // Fails only when the name field is absent; a present but empty name passes.
  if (!rsp.has_groupname()) {
    LOG_ERROR << "ApiClient: group info resp has no groupname";
    return false;
  }
  *name = rsp.groupname().string();
  *gid = rsp.groupid();
  LOG_INFO << "ApiClient: group info resp, group name: " << *name;
  return true;
}

bool ApiClient::_process_group_action_enter_rsp(const char* data, size_t len, uint32_t* gid,
                                                SocketAddress* addr) {
  GroupUserActionRep rsp;
  if (!parse(&rsp, data, len)) {
    LOG_ERROR << "ApiClient: process group action rsp failed, parse failed";
    return false;
  }
  // The answer must echo action 3; anything else is a failure.
  if (rsp.cmd() != 3) return false;
  *addr = media_address(rsp.mediaip(), rsp.mediaport());
  *gid = rsp.groupid();
  return addr->is_valid();
}

SocketAddress ApiClient::_process_single_call_rsp(const char* data, size_t len) {
  CallUserRep rsp;
  if (!parse(&rsp, data, len)) {
    LOG_ERROR << "ApiClient: process single call rsp failed, parse failed";
    return SocketAddress();
  }
  LOG_DEBUG << "ApiClient: process single call rsp , " << rsp.DebugString();
  // An address that is not valid tells the caller the call failed.
  return media_address(rsp.mediaip(), rsp.mediaport());
}

bool ApiClient::_process_call_group_user_rsp(const char* data, size_t len, SocketAddress* addr,
                                             uint32_t* tgid) {
  CallGroupUserRep rsp;
  if (!parse(&rsp, data, len)) {
    LOG_ERROR << "ApiClient: process call group user rsp failed, parse failed";
    return false;
  }
  LOG_INFO << "ApiClient: process call group user rsp, " << rsp.DebugString();
  *addr = media_address(rsp.mediaip(), rsp.mediaport());
  *tgid = rsp.gid();
  // True only with a usable media address.
  return addr->is_valid();
}

bool ApiClient::_process_called_group_user_action_rsp(const char* data, size_t len,
                                                      SocketAddress* addr, uint32_t* tgid) {
  CalledGroupUserActionRep rsp;
  if (!parse(&rsp, data, len)) {
    LOG_ERROR << "ApiClient: process called group user action rsp failed, parse failed";
    return false;
  }
  LOG_INFO << "ApiClient:: CalledGroupUserActionRep: " << rsp.DebugString();
  *addr = media_address(rsp.mediaip(), rsp.mediaport());
  *tgid = rsp.gid();
  return addr->is_valid();
}

// ---- pushed-message handlers ----

void ApiClient::_process_user_status_req(const char* data, size_t len, uint32_t) {
  PushGroupMemberStatusReq req;
  if (!parse(&req, data, len)) {
    RECV_LOG_ERROR("ApiClient: process user status req failed, parse failed");
    return;
  }
  // Only acknowledged; nothing is signalled.
  _send_user_status_rsp(req.seq());
}

void ApiClient::_process_push_list_user_status_req(const char* data, size_t len, uint32_t) {
  PushUserStatusReq req;
  if (!parse(&req, data, len)) {
    RECV_LOG_ERROR("ApiClient: PushUserStatusReq  parse failed");
    return;
  }
  std::string text = "PushUserStatusReq, " + req.DebugString();
  // Items are parsed only for the debug line; one that fails to parse shows what was read of it.
  const int n = cmd_list_len(req.userstatus());
  for (int i = 0; i < n; ++i) {
    const SKBuiltinBuffer_t& buf = req.userstatus().list(i).cmdbuf();
    UserStatusChangeReq change;
    parse(&change, buf.buffer().data(), cmd_buf_len(buf));
    text += "-----";
    text += "UserStatusChangeReq: " + change.DebugString();
  }
  LOG_DEBUG << text;
  _send_push_list_user_status_rsp(req.seq());
}

void ApiClient::_process_user_called_push_req(const char* data, size_t len, uint32_t) {
  UserCalledNotifyReq req;
  if (!parse(&req, data, len)) {
    RECV_LOG_ERROR("ApiClient: process user called push req failed, parse failed");
    return;
  }
  LOG_INFO << "ApiClient: process user called push req, " << req.DebugString();
  const SocketAddress addr = media_address(req.mediaip(), req.mediaport());
  const uint32_t caller = req.uin();
  bool speaking = false;
  signal_query_speaking(this, speaking);
  // A call while speaking is rejected with action 2; otherwise it is accepted with action 1 only
  // when the media address is valid, and only then signalled.
  if (speaking) {
    RECV_LOG_ERROR("ApiClient: process user called push req failed, current is speaking");
    _send_called_user_action_req(caller, 2, noop_callback);
  } else if (addr.is_valid()) {
    _send_called_user_action_req(caller, 1, noop_callback);
    signal_user_called_notify(this, caller, addr);
  } else {
    _send_called_user_action_req(caller, 2, noop_callback);
  }
}

void ApiClient::_process_pushed_user_status_req(const char* data, size_t len, uint32_t) {
  NotifyUserStatusReq req;
  if (!parse(&req, data, len)) {
    RECV_LOG_ERROR("ApiClient: process pushed user status req failed, parse failed");
    return;
  }
  // Status 2 means accepted; anything else is reported as a hang-up, and only an acceptance is
  // answered.
  const bool accepted = req.status() == 2;
  LOG_INFO << "ApiClient: process pushed user status req, uni: " << req.uin()
           << ", status: " << (accepted ? "accept" : "hangup");
  signal_pushed_user_status(this, accepted);
  if (accepted) _send_pushed_user_status_rsp(req.seq());
}

void ApiClient::_process_user_called_group_notify_req(const char* data, size_t len, uint32_t) {
  UserCalledGroupNotifyReq req;
  if (!parse(&req, data, len)) {
    RECV_LOG_ERROR("ApiClient: process user called group notify req failed, parse failed");
    return;
  }
  LOG_INFO << "ApiClient: process user called group notify req, " << req.DebugString();
  const uint32_t gid = req.gid();
  const uint32_t caller = req.caller();
  // Only a notice whose caller is this client's own uin is accepted, and only when not speaking;
  // when speaking, nothing is sent but the notice reply below. Others are rejected with action 2.
  if (caller == m_uin) {
    bool speaking = false;
    signal_query_speaking(this, speaking);
    if (!speaking) {
      LOG_INFO << "ApiClient: process user called tmp group notify req, accept it";
      _send_called_group_user_action_req(
          gid, caller, 1, [this](const char* rdata, size_t rlen, bool timeout) {
            if (timeout) {
              LOG_ERROR << "ApiClient: process user called tmp group notify req, timeout";
              return;
            }
            SocketAddress addr;
            uint32_t tgid = 0;
            if (!_process_called_group_user_action_rsp(rdata, rlen, &addr, &tgid)) {
              LOG_ERROR << "ApiClient: process user called group action rsp, process called "
                           "group user action rsp failed";
              return;
            }
            LOG_INFO << "ApiClient: user called group notify req, meida_addr: "
                     << addr.to_string() << ", t-gid: " << tgid;
            // Accepting ends in the same signal as a successful send_temp_group_call.
            signal_temp_group_call_result(this, true, tgid, addr);
          });
    }
  } else {
    LOG_WARN << "ApiClient: console cannot accept temp group call";
    _send_called_group_user_action_req(gid, caller, 2, noop_callback);
  }
  // The notice is acknowledged in every case, after any accept or reject.
  _send_user_called_group_notify_rsp(gid, req.seq());
}

void ApiClient::_process_push_group_user_status_req(const char* data, size_t len, uint32_t) {
  PushGroupUserStatusReq req;
  if (!parse(&req, data, len)) {
    RECV_LOG_ERROR("ApiClient: process push group user status req failed, parse failed");
    return;
  }
  const int n = cmd_list_len(req.userstatus());
  for (int i = 0; i < n; ++i) {
    const SKBuiltinBuffer_t& buf = req.userstatus().list(i).cmdbuf();
    NotifyGroupUserStatusReq status;
    // An item that does not parse still reports what it holds (0 when nothing).
    parse(&status, buf.buffer().data(), cmd_buf_len(buf));
    signal_group_user_status(this, status.uin(), status.status());
  }
  // Acknowledged after every item has been signalled.
  _send_push_group_user_status_rsp(req.seq());
}

void ApiClient::_process_sosrecv_req(const char* data, size_t len, uint32_t) {
  SosRecvRequest req;
  if (!parse(&req, data, len)) {
    RECV_LOG_ERROR("ApiClient: process sosrecv req failed, parse failed");
    return;
  }
  LOG_INFO << "ApiClient: process sosrecv req, senduin: " << req.senduin();
  // The reply goes out before listeners are told.
  _send_sosrecv_rsp(m_uin);
  signal_sosrecv(this, req.time(), req.senduin(), req.lat(), req.lon());
}

void ApiClient::_process_proxy_req(const char* data, size_t len, uint32_t seq) {
  LOG_INFO << "ApiClient: process proxy" << printable(data, len);
  // Answers with a fixed text under the request's own seq; sizeof - 1 leaves out the terminating
  // NUL.
  static const char k_reply[] = "hello world";
  _send_packet(MmHeader::frame(k_cmd_proxy, seq, k_reply, sizeof(k_reply) - 1));
}

}  // namespace ptt

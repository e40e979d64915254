// Signalling session with one server: requests, retries, keep-alive, pushed messages.
// Thread: network work, handlers and every signal_... run on the EventLoop thread ("ptt-el").
// Operations may be called from any thread and post to the loop; two of them wait, measured on
// the loop's clock: api_client_connect (on the task thread, ~3 s at most) and exit_group (3 s
// at most, never from the loop thread). Receivers needing another thread hand the work over themselves.
// Owns: the UdpSocket, the ping and time-out timers, the outstanding requests.
// Lifetime: destroy it on the loop thread or after the loop has stopped; outstanding requests
// are then dropped without their callbacks, and work still queued for it is skipped.
//
// Wait graph: api_client_connect -> task thread (post_and_wait) -> loop (a timer of the loop
// ends each attempt; removing it waits for the loop once); exit_group -> loop (the same, 3 s).
// The loop thread never waits here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>

#include "base/event_loop.h"
#include "base/log_inner/repeat_limiter.h"
#include "base/sigslot.h"
#include "base/socket.h"
#include "base/task_thread.h"
#include "base/udp_socket.h"
#include "ptt/request_table.h"

namespace ptt {

class BaseRequest;

class ApiClient : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  static constexpr uint16_t k_server_port = 22346;
  static constexpr int64_t k_ping_interval_ms = 5000;
  static constexpr int64_t k_timeout_check_interval_ms = 100;
  static constexpr int k_connect_attempts = 3;
  static constexpr int64_t k_connect_attempt_ms = 1000;
  static constexpr int64_t k_max_tick_gap_ms = 600000;    // larger: the loop was suspended
  static constexpr int64_t k_max_silence_ms = 120000;     // larger: the server is gone
  static constexpr int64_t k_exit_group_wait_ms = 3000;
  // A blocking wait on the loop's clock ends after this much real time at the latest, and
  // after its own length of real time once the loop has stopped (no timer fires then).
  static constexpr int64_t k_stalled_loop_guard_ms = 30000;
  static constexpr size_t k_recv_buffer_size = 65535;

  // Command ids.
  enum : uint32_t {
    k_cmd_ping = 17,
    k_cmd_ping_rsp = 18,
    k_cmd_group_user_action = 20,
    k_cmd_push_group_member_status = 22,
    k_cmd_push_group_member_status_rsp = 23,
    k_cmd_get_group_info = 517,
    k_cmd_set_default_group = 545,
    k_cmd_push_user_status = 625,
    k_cmd_push_user_status_rsp = 626,
    k_cmd_set_user_status = 769,
    k_cmd_call_user = 1024,
    k_cmd_user_called_notify = 1026,
    k_cmd_called_user_action = 1028,
    k_cmd_notify_user_status = 1030,
    k_cmd_notify_user_status_rsp = 1031,
    k_cmd_call_group_user = 1856,
    k_cmd_user_called_group_notify = 1858,
    k_cmd_user_called_group_notify_rsp = 1859,
    k_cmd_called_group_user_action = 1860,
    k_cmd_push_group_user_status = 1862,
    k_cmd_push_group_user_status_rsp = 1863,
    k_cmd_user_close_group_call = 1872,
    k_cmd_sos_recv = 2082,
    k_cmd_sos_recv_rsp = 2083,
    k_cmd_proxy = 2304,
  };

  // thread runs the connect body; nullptr runs it on the caller's thread. server_port is the
  // signalling port of every server this client connects to (tests use an ephemeral one).
  // Posts the socket set-up to the loop and returns before the socket exists.
  ApiClient(EventLoop* loop, TaskThread* thread, uint16_t server_port = k_server_port);
  ~ApiClient() override;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  sigslot::signal<ApiClient*> signal_long_time_no_active;
  sigslot::signal<ApiClient*> signal_multi_login;
  // Failure: gid 0, empty name, invalid address.
  sigslot::signal<ApiClient*, uint32_t, const std::string&, const SocketAddress&>
      signal_enter_group_result;
  sigslot::signal<ApiClient*, bool, uint32_t, const SocketAddress&> signal_single_call_result;
  // The receiver sets the flag when the console is speaking; it starts false.
  sigslot::signal<ApiClient*, bool&> signal_query_speaking;
  sigslot::signal<ApiClient*, uint32_t, const SocketAddress&> signal_user_called_notify;
  sigslot::signal<ApiClient*, bool> signal_pushed_user_status;
  sigslot::signal<ApiClient*, bool, uint32_t, const SocketAddress&> signal_temp_group_call_result;
  sigslot::signal<ApiClient*, uint32_t, uint32_t> signal_group_user_status;
  // (time, send_uin, lat, lon)
  sigslot::signal<ApiClient*, uint32_t, uint32_t, uint32_t, uint32_t> signal_sosrecv;

  // Blocks until the connect attempt is over: up to three pings one second apart, done as soon
  // as the server hands out a session key. Success is logged and starts the 5 s ping.
  void api_client_connect(const std::string& server_ip, uint32_t uin);
  // Any thread, no wait: points the session at a server without the ping handshake (used by
  // the connect; tools and tests that drive a server directly may call it too).
  void set_server(const std::string& server_ip, uint32_t uin);

  void enter_group(uint32_t gid);
  // Blocks until the answer (or the request's time-out) was handled, 3 s at most. Never call
  // it on the loop thread: the answer could not arrive while it waits.
  void exit_group(uint32_t gid);
  void send_single_call(uint32_t uin);
  void send_hangup(uint32_t call_uin);
  void send_temp_group_call(const std::string& uids);
  void send_close_temp_group_call(uint32_t t_gid);

  // Any thread: the session key as last handed out by the server ("0" while connecting).
  std::string session_key() const;

  // The protocol's media address: ip's low byte is the first octet; the port is the low 16 bits.
  static SocketAddress media_address(uint32_t ip, uint32_t port);

  // Loop thread: the socket's receive slot, the start of the receive path.
  void _slot_udp_recv(UdpSocket* socket, const char* data, int len, const SocketAddress& from);

 private:
  using Handler = void (ApiClient::*)(const char* data, size_t len, uint32_t seq);

  // Session (loop thread unless noted).
  void _setup_socket();
  void _post(std::function<void()> task);
  // Caller's thread, never the loop's: runs `start` on the loop, then blocks until done()
  // holds or `ms` of the loop's clock have passed since `start`. done() is read under `mu`,
  // which whoever makes it true holds while notifying `cv`. The end of the wait is a timer of
  // the loop, so a test that moves the loop's clock moves the wait too. Returns done().
  bool _wait_on_loop_clock(int64_t ms, std::function<void()> start, std::mutex& mu,
                           std::condition_variable& cv, const std::function<bool()>& done);
  int64_t _now() const { return m_loop->clock().now_ms(); }
  // Returns the seq used (0 when no callback).
  uint32_t _send_request(uint32_t cmd, const std::string& payload, ResponseCallback callback);
  void _send_packet(const std::string& packet);
  void _send_ping();
  void _make_base_request(BaseRequest* base, const char* client_version = "1");
  void _on_ping_timer_cb();
  void _on_seq_timeout_check_timer_cb();
  void _handle_api_data(const char* data, size_t len);
  // One error line of the receive path, unless it is part of a flood (then counted and
  // summarised once a second from the time-out timer).
  void _log_recv_error(const std::string& text, const char* function, int line);
  void _process_ping_rsp(const char* data, size_t len, uint32_t seq);

  // Request builders.
  void _enter_group(uint32_t gid);
  void _send_set_user_state(uint32_t state);
  void _send_single_call(uint32_t uin, ResponseCallback callback);
  void _send_called_user_action_req(uint32_t uin, uint32_t action, ResponseCallback callback);
  void _send_call_group_user_req(const std::string& uids, ResponseCallback callback);
  void _send_called_group_user_action_req(uint32_t t_gid, uint32_t uid, uint32_t action,
                                          ResponseCallback callback);
  void _send_user_close_group_call_req(uint32_t t_gid);
  void _send_group_user_action_req(uint32_t gid, uint32_t cmd, ResponseCallback callback);
  void _send_user_status_rsp(uint32_t seq);
  void _send_push_list_user_status_rsp(uint32_t seq);
  void _send_pushed_user_status_rsp(uint32_t seq);
  void _send_user_called_group_notify_rsp(uint32_t gid, uint32_t seq);
  void _send_push_group_user_status_rsp(uint32_t seq);
  void _send_sosrecv_rsp(uint32_t uin);

  // Response readers.
  bool _process_group_info_rsp(const char* data, size_t len, uint32_t* gid, std::string* name);
  bool _process_group_action_enter_rsp(const char* data, size_t len, uint32_t* gid,
                                       SocketAddress* addr);
  SocketAddress _process_single_call_rsp(const char* data, size_t len);
  bool _process_call_group_user_rsp(const char* data, size_t len, SocketAddress* addr,
                                    uint32_t* tgid);
  bool _process_called_group_user_action_rsp(const char* data, size_t len, SocketAddress* addr,
                                             uint32_t* tgid);

  // Pushed-message handlers.
  void _process_user_status_req(const char* data, size_t len, uint32_t seq);
  void _process_push_list_user_status_req(const char* data, size_t len, uint32_t seq);
  void _process_user_called_push_req(const char* data, size_t len, uint32_t seq);
  void _process_pushed_user_status_req(const char* data, size_t len, uint32_t seq);
  void _process_user_called_group_notify_req(const char* data, size_t len, uint32_t seq);
  void _process_push_group_user_status_req(const char* data, size_t len, uint32_t seq);
  void _process_sosrecv_req(const char* data, size_t len, uint32_t seq);
  void _process_proxy_req(const char* data, size_t len, uint32_t seq);

  TaskThread* m_thread;
  EventLoop* m_loop;
  const uint16_t m_server_port;
  std::unique_ptr<UdpSocket> m_socket;       // loop thread
  SocketAddress m_server_addr;               // loop thread
  uint32_t m_uin = 0;                        // loop thread
  TimerWatcher* m_ping_timer = nullptr;      // loop thread
  TimerWatcher* m_timeout_timer = nullptr;   // loop thread

  // The session key crosses threads: written by the loop, read by the connect body.
  mutable std::mutex m_key_mutex;
  std::condition_variable m_key_changed;
  std::string m_session_key;

  uint32_t m_next_seq = 1;       // loop thread
  int64_t m_last_ping_time = 0;  // loop thread
  int64_t m_last_rsp_time = 0;   // loop thread
  std::map<uint32_t, Handler> m_handlers;
  RequestTable m_requests;       // loop thread
  toolkit::RepeatLimiter m_recv_errors;  // loop thread

  // Tasks posted to the loop hold this weakly and are skipped once the client is gone.
  std::shared_ptr<char> m_alive = std::make_shared<char>(0);
};

}  // namespace ptt

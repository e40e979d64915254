// Signalling server: sessions, requests, pushes and their acknowledgements.
#include "signalling_server.h"

#include <algorithm>
#include <cstdio>

#include "base/log_inner/logger_inner.h"
#include "ptt/protocal_msg.pb.h"
#include "server_messages.h"

namespace ptt {
namespace sim {
namespace {

// Command numbers compared against frame headers. Pings are answered with kCmdPingRsp, and proxy
// frames travel in both directions.
constexpr uint32_t kCmdPing = 17;
constexpr uint32_t kCmdPingRsp = 18;
constexpr uint32_t kCmdProxy = 2304;
// Status values carried by notify_user_status: accept when a call connects, hang-up when the other
// side has ended it.
constexpr uint32_t kStatusAccept = 2;
constexpr uint32_t kStatusHangup = 3;

// Replies a console sends to pushes: reply cmd -> the push it acknowledges.
const std::map<uint32_t, uint32_t> kAckOf = {
    {23, 22}, {626, 625}, {1031, 1030}, {1859, 1858}, {1863, 1862}, {2083, 2082}};

// Serializes even when required fields are unset, so answers that fill only some fields, such as
// refusals, still encode.
template <class Message>
std::string partial(const Message& m) {
  std::string out;
  m.SerializePartialToString(&out);
  return out;
}

// Strict: every required field must be there.
template <class Message>
bool parse(const std::string& payload, Message* m) {
  return m->ParseFromString(payload);
}

}  // namespace

// handlers_ maps a request cmd to the member function _handle calls after the session checks.
// Pings, acknowledgements and proxy answers are dispatched before that and need no session. The
// seed is mixed into a fixed starting state, so one seed always gives the same key sequence.
SignallingServer::SignallingServer(SignallingHost* host, SendFn send, uint32_t seed)
    : host_(host), send_(std::move(send)), rng_state_(0x9e3779b97f4a7c15ULL ^ seed) {
  handlers_ = {
      {517, &SignallingServer::_group_info},
      {20, &SignallingServer::_group_action},
      {545, &SignallingServer::_set_default_group},
      {769, &SignallingServer::_set_user_status},
      {1024, &SignallingServer::_call_user},
      {1028, &SignallingServer::_called_user_action},
      {1856, &SignallingServer::_call_group_user},
      {1860, &SignallingServer::_called_group_user_action},
      {1872, &SignallingServer::_close_group_call},
  };
}

std::string SignallingServer::_new_key() {
  // xorshift64*: keys only need to differ between sessions, not to be secret.
  rng_state_ ^= rng_state_ >> 12;
  rng_state_ ^= rng_state_ << 25;
  rng_state_ ^= rng_state_ >> 27;
  // "k", 16 hex digits and the terminator take 18 bytes, within the 24 here.
  char text[24];
  std::snprintf(text, sizeof text, "k%016llx",
                static_cast<unsigned long long>(rng_state_ * 0x2545F4914F6CDD1DULL));
  return text;
}

// The key ignores direction: 5 calling 3 and 3 calling 5 both give (3 << 32) | 5, so a pair of
// uins has one entry in calls_.
uint64_t SignallingServer::_call_key(uint32_t a, uint32_t b) {
  return (uint64_t{std::min(a, b)} << 32) | std::max(a, b);
}

// Linear scan returning the first call that names the uin on either side; 0 stands for no call.
uint64_t SignallingServer::_find_call(uint32_t uin) const {
  for (const auto& c : calls_) {
    if (c.second.caller == uin || c.second.callee == uin) return c.first;
  }
  return 0;
}

// One uin can have several sessions, since kicked ones stay until they time out. The live one is
// the newest session that is not kicked.
const SignallingServer::Session* SignallingServer::live_session(uint32_t uin) const {
  const Session* best = nullptr;
  for (const auto& s : sessions_) {
    if (s.second.uin == uin && !s.second.kicked &&
        (best == nullptr || s.second.logged_in_at > best->logged_in_at)) {
      best = &s.second;
    }
  }
  return best;
}

SignallingServer::Session* SignallingServer::_live_session(uint32_t uin) {
  return const_cast<Session*>(live_session(uin));
}

// With entered_only, only groups the console actually entered count. Otherwise a session also
// counts when the host lists the group among its account's groups.
std::vector<SignallingServer::Session*> SignallingServer::_sessions_in_group(uint32_t gid,
                                                                             bool entered_only) {
  std::vector<Session*> out;
  for (auto& s : sessions_) {
    if (s.second.kicked) continue;
    bool in = s.second.groups.count(gid) != 0;
    if (!in && !entered_only) {
      const auto groups = host_->account_groups(s.second.uin);
      in = std::find(groups.begin(), groups.end(), gid) != groups.end();
    }
    if (in) out.push_back(&s.second);
  }
  return out;
}

void SignallingServer::on_datagram(const char* data, size_t len, const SocketAddress& from,
                                   int64_t now) {
  ++counters_.datagrams;
  // Silence and scripted loss act before any parsing, and both are counted as dropped_impaired.
  if (silent(now)) {
    ++counters_.dropped_impaired;
    return;
  }
  if (now < drop_until_ && drop_share_ > 0) {
    // Advances the shared random state (the same one the session keys use) and compares it to the
    // share. Example: a drop_share_ of 0.3 drops the datagram when the state mod 10000 is below
    // 3000.
    rng_state_ ^= rng_state_ << 13;
    rng_state_ ^= rng_state_ >> 7;
    rng_state_ ^= rng_state_ << 17;
    if (static_cast<double>(rng_state_ % 10000) < drop_share_ * 10000) {
      ++counters_.dropped_impaired;
      return;
    }
  }
  MmHeader h;
  // A frame with an empty payload is treated as malformed as well.
  if (!server_msg::peek_frame(data, len, &h) || h.payload_len() == 0) {
    ++counters_.dropped_malformed;
    LOG_WARN << "SimSignalling: drop malformed datagram of " << len << " bytes from "
             << from.to_string();
    return;
  }
  _handle(h, std::string(data + h.header_len, h.payload_len()), from, now);
}

void SignallingServer::_handle(const MmHeader& h, const std::string& payload,
                               const SocketAddress& from, int64_t now) {
  // Pings come before the session check because a ping is what creates a session. Acknowledgements
  // and proxy answers need no session either.
  if (h.cmd == kCmdPing) return _ping(h, payload, from, now);
  if (kAckOf.count(h.cmd) != 0) return _reply_ack(h, payload, from);
  if (h.cmd == kCmdProxy) return _proxy_answer(h, payload, from);
  const auto handler = handlers_.find(h.cmd);
  if (handler == handlers_.end()) {
    ++counters_.dropped_malformed;
    LOG_WARN << "SimSignalling: drop unknown cmd " << h.cmd << " from " << from.to_string();
    return;
  }
  // Sessions are keyed by the sender's address text, so a request counts only from the address
  // that logged in.
  auto it = sessions_.find(from.to_string());
  if (it == sessions_.end() || it->second.kicked) {
    ++counters_.dropped_no_session;
    LOG_WARN << "SimSignalling: drop cmd " << h.cmd << " from " << from.to_string()
             << ": no session";
    return;
  }
  // Every request's first field is its BaseRequest; any request type reads it.
  SetDefaultGroupReq probe;
  // The probe is parsed partially, so missing required fields elsewhere in the message do not
  // matter here. The key and the uin must both match the session.
  if (!probe.ParsePartialFromString(payload) || !probe.has_baserequest() ||
      probe.baserequest().sessionkey() != it->second.key ||
      probe.baserequest().uin() != it->second.uin) {
    ++counters_.dropped_no_session;
    LOG_WARN << "SimSignalling: drop cmd " << h.cmd << " from " << from.to_string()
             << ": wrong session key or uin";
    return;
  }
  // Only authenticated requests refresh last_seen, which tick() uses to expire sessions.
  it->second.last_seen = now;
  (this->*handler->second)(it->second, h, payload, now);
}

void SignallingServer::_answer(const MmHeader& h, const std::string& payload,
                               const SocketAddress& to) {
  ++counters_.answers;
  // The answer echoes the request's cmd and seq, so the console can match it to its request.
  send_(MmHeader::frame(h.cmd, h.seq, payload), to);
}

void SignallingServer::_ping(const MmHeader& h, const std::string& payload,
                             const SocketAddress& from, int64_t now) {
  PingRequest req;
  if (!parse(payload, &req)) {
    ++counters_.dropped_malformed;
    LOG_WARN << "SimSignalling: drop ping from " << from.to_string() << ": parse failed";
    return;
  }
  const uint32_t uin = req.baserequest().uin();
  const std::string& key = req.baserequest().sessionkey();
  const std::string addr = from.to_string();
  auto it = sessions_.find(addr);
  // A kicked session that pings again is told again that it was pushed out and gets no new
  // session.
  if (it != sessions_.end() && it->second.uin == uin && it->second.kicked) {
    send_(MmHeader::frame(kCmdPingRsp, h.seq, server_msg::ping_rsp(-4, "logged in elsewhere")),
          from);
    return;
  }
  // A matching key and uin make this a keep-alive: the session is refreshed and its key sent back.
  if (it != sessions_.end() && it->second.uin == uin && key == it->second.key) {
    it->second.last_seen = now;
    send_(MmHeader::frame(kCmdPingRsp, h.seq, server_msg::ping_rsp(1, it->second.key)), from);
    return;
  }
  // A uin the host gives no groups counts as an unknown account.
  if (host_->account_groups(uin).empty()) {
    ++counters_.dropped_no_session;
    LOG_WARN << "SimSignalling: ping from " << addr << " for unknown account " << uin;
    send_(MmHeader::frame(kCmdPingRsp, h.seq, server_msg::ping_rsp(-1, "unknown account")), from);
    return;
  }
  // A new login (or a console that lost its key): a fresh session; an older login of the same
  // account elsewhere is pushed out.
  if (it != sessions_.end()) {
    // Another account from the same address ends the calls of the one it replaces; the same
    // account reconnecting keeps them.
    const uint32_t old_uin = it->second.uin;
    // The replaced session's calls end only when it was live and belonged to another account. The
    // same uin reconnecting from this address keeps its calls.
    const bool old_live = !it->second.kicked;
    sessions_.erase(it);
    if (old_live && old_uin != uin) _end_sessions_calls(old_uin, now);
  }
  // Every other live session of this uin, at another address, is marked kicked and told so with an
  // unprompted ping answer (seq 0), and its calls end. The session erased above is no longer in
  // the map, so it is not kicked.
  for (auto& other : sessions_) {
    if (other.second.uin != uin || other.second.kicked) continue;
    other.second.kicked = true;
    LOG_INFO << "SimSignalling: uin " << uin << " logged in from " << addr << ", pushing out "
             << other.first;
    send_(MmHeader::frame(kCmdPingRsp, 0, server_msg::ping_rsp(-4, "logged in elsewhere")),
          other.second.addr);
    _end_sessions_calls(uin, now);
  }
  Session s;
  s.uin = uin;
  s.addr = from;
  s.key = _new_key();
  s.last_seen = now;
  s.logged_in_at = now;
  // No entry exists at addr at this point, since any old one was erased above. stored refers into
  // the map for the reply and the status push.
  Session& stored = sessions_[addr] = s;
  ++counters_.logins;
  LOG_INFO << "SimSignalling: session of uin " << uin << " from " << addr << ", key " << s.key;
  send_(MmHeader::frame(kCmdPingRsp, h.seq, server_msg::ping_rsp(1, stored.key)), from);
  // Consoles that entered one of this account's groups learn it is online (status 1).
  _push_console_status(stored, 1, now);
}

void SignallingServer::_reply_ack(const MmHeader& h, const std::string& payload,
                                  const SocketAddress& from) {
  // at() finds the entry here, because _handle calls this only for cmds in kAckOf.
  const uint32_t push_cmd = kAckOf.at(h.cmd);
  uint32_t seq_field = 0;
  bool ok = false;
  switch (h.cmd) {
    case 23: { PushGroupMemberStatusRep m; ok = parse(payload, &m); seq_field = m.seq(); break; }
    case 626: { PushUserStatusRep m; ok = parse(payload, &m); seq_field = m.seq(); break; }
    case 1031: { NotifyUserStatusRep m; ok = parse(payload, &m); seq_field = m.seq(); break; }
    case 1859: { UserCalledGroupNotifyRep m; ok = parse(payload, &m); seq_field = m.seq(); break; }
    case 1863: { PushGroupUserStatusRep m; ok = parse(payload, &m); seq_field = m.seq(); break; }
    // The SOS answer has no seq field, so seq_field stays 0; the matching below does not use it
    // for this push.
    case 2083: { SosRecvResponse m; ok = parse(payload, &m); break; }
    default: break;
  }
  if (!ok) {
    ++counters_.dropped_malformed;
    LOG_WARN << "SimSignalling: drop reply " << h.cmd << " from " << from.to_string()
             << ": parse failed";
    return;
  }
  const std::string addr = from.to_string();
  // The SOS answer names no push: it acknowledges the oldest alarm waiting at that console.
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const PendingPush& p) {
    return p.cmd == push_cmd && p.to.to_string() == addr &&
           (push_cmd == 2082 || p.seq_field == seq_field);
  });
  // An acknowledgement is counted even when no pending push matches, so a duplicate removes
  // nothing but still counts.
  ++counters_.acks;
  if (it != pending_.end()) pending_.erase(it);
}

void SignallingServer::_proxy_answer(const MmHeader& h, const std::string& payload,
                                     const SocketAddress& from) {
  // Proxy answers are only counted and logged, cut to their first 64 bytes.
  ++counters_.proxy_answers;
  LOG_INFO << "SimSignalling: proxy answer seq " << h.seq << " from " << from.to_string() << ": "
           << payload.substr(0, 64);
}

void SignallingServer::_group_info(Session& s, const MmHeader& h, const std::string& payload,
                                   int64_t) {
  GetGroupInfoReq req;
  if (!parse(payload, &req)) {
    ++counters_.dropped_malformed;
    return;
  }
  const auto groups = host_->account_groups(s.uin);
  const uint32_t gid = req.groupid();
  // A group outside the account's list gets an answer with ret -1 rather than none, so the
  // console's request still completes.
  if (std::find(groups.begin(), groups.end(), gid) == groups.end()) {
    LOG_WARN << "SimSignalling: uin " << s.uin << " asked for group " << gid
             << " it does not belong to";
    GetGroupInfoRep rsp;
    rsp.mutable_baseresponse()->set_ret(-1);
    rsp.mutable_baseresponse()->mutable_errmsg()->set_string("no such group");
    rsp.set_groupid(gid);
    return _answer(h, partial(rsp), s.addr);
  }
  GetGroupInfoRep rsp;
  rsp.mutable_baseresponse()->set_ret(0);
  rsp.mutable_baseresponse()->mutable_errmsg()->set_string("0");
  rsp.set_groupid(gid);
  rsp.mutable_groupname()->set_string(host_->group_name(gid));
  rsp.mutable_groupavatar()->set_string("");
  rsp.set_groupmemnum(host_->group_size(gid));
  rsp.set_groupseq(1);
  // groupseq and crtime are fixed values in every answer.
  rsp.set_crtime(1700000000);
  _answer(h, partial(rsp), s.addr);
}

void SignallingServer::_group_action(Session& s, const MmHeader& h, const std::string& payload,
                                     int64_t now) {
  GroupUserActionReq req;
  // Only cmd 3 (enter) and cmd 4 (leave) are understood; any other value is dropped as malformed.
  if (!parse(payload, &req) || (req.cmd() != 3 && req.cmd() != 4)) {
    ++counters_.dropped_malformed;
    LOG_WARN << "SimSignalling: drop group action from " << s.addr.to_string();
    return;
  }
  const uint32_t gid = req.groupid();
  const auto groups = host_->account_groups(s.uin);
  const bool allowed = std::find(groups.begin(), groups.end(), gid) != groups.end();
  // Leaving needs no membership check and is always answered with success, even for a group that
  // was never entered.
  if (req.cmd() == 4) {
    s.groups.erase(gid);
    LOG_INFO << "SimSignalling: uin " << s.uin << " left group " << gid;
    return _answer(h, server_msg::group_action_rsp(4, gid, "0.0.0.0", 0), s.addr);
  }
  // An account outside the group, and a group whose media address the host cannot give, both get
  // the same "no such group" refusal.
  const SocketAddress media = allowed ? host_->group_media(gid) : SocketAddress();
  if (!media.is_valid()) {
    LOG_WARN << "SimSignalling: uin " << s.uin << " may not enter group " << gid;
    GroupUserActionRep rsp;
    rsp.mutable_baseresponse()->set_ret(-1);
    rsp.mutable_baseresponse()->mutable_errmsg()->set_string("no such group");
    rsp.set_cmd(3);
    rsp.set_groupid(gid);
    return _answer(h, partial(rsp), s.addr);
  }
  s.groups.insert(gid);
  LOG_INFO << "SimSignalling: uin " << s.uin << " entered group " << gid << ", media "
           << media.to_string();
  _answer(h, server_msg::group_action_rsp(3, gid, media.ip(), media.port()), s.addr);
  // The members' statuses of the group, as the service sends them on entry.
  PushGroupMemberStatusReq push;
  const uint32_t seq = next_push_seq_++;
  push.set_seq(seq);
  // The push carries an empty status list (count 0) and stays pending until acknowledged with its
  // seq.
  push.mutable_userstatus()->set_count(0);
  _push(s, 22, seq, partial(push), true, now);
}

void SignallingServer::_set_default_group(Session& s, const MmHeader& h,
                                          const std::string& payload, int64_t) {
  SetDefaultGroupReq req;
  if (!parse(payload, &req)) {
    ++counters_.dropped_malformed;
    return;
  }
  // The request is answered without any state changing.
  _answer(h, server_msg::plain_rsp(), s.addr);
}

void SignallingServer::_set_user_status(Session& s, const MmHeader& h, const std::string& payload,
                                        int64_t now) {
  SetUserStatusReq req;
  if (!parse(payload, &req)) {
    ++counters_.dropped_malformed;
    return;
  }
  s.status = req.status();
  LOG_INFO << "SimSignalling: uin " << s.uin << " status " << s.status;
  _answer(h, server_msg::plain_rsp(), s.addr);
  // The new status is pushed to the other consoles in this account's entered groups.
  _push_console_status(s, s.status, now);
}

void SignallingServer::_call_user(Session& s, const MmHeader& h, const std::string& payload,
                                  int64_t now) {
  CallUserReq req;
  if (!parse(payload, &req)) {
    ++counters_.dropped_malformed;
    return;
  }
  const uint32_t callee = req.uin();
  Session* callee_session = _live_session(callee);
  const bool member = host_->is_member(callee);
  std::string refusal;
  // Refusals are checked in this order: a call to oneself, a console with no live session, a
  // member with status 0, then a callee already in a call.
  if (callee == s.uin) {
    refusal = "cannot call yourself";
  } else if (!member && callee_session == nullptr) {
    refusal = "user offline";
  } else if (member && host_->member_status(callee) == 0) {
    refusal = "user offline";
  } else if (_find_call(callee) != 0) {
    refusal = "user busy";
  }
  SocketAddress media;
  if (refusal.empty()) {
    // Media is opened only once the call is allowed, so a refused call opens no address.
    media = host_->open_media("call " + std::to_string(s.uin) + "-" + std::to_string(callee));
    if (!media.is_valid()) refusal = "no media";
  }
  if (!refusal.empty()) {
    LOG_INFO << "SimSignalling: call " << s.uin << " -> " << callee << " refused: " << refusal;
    CallUserRep rsp;
    rsp.mutable_baseresponse()->set_ret(-1);
    rsp.mutable_baseresponse()->mutable_errmsg()->set_string(refusal);
    return _answer(h, partial(rsp), s.addr);
  }
  // The caller's previous call ends before the new one is stored.
  const uint64_t old = _find_call(s.uin);
  if (old != 0) _end_call(old, s.uin, now);
  Call call;
  call.caller = s.uin;
  call.callee = callee;
  call.media = media;
  calls_[_call_key(s.uin, callee)] = call;
  ++counters_.calls;
  LOG_INFO << "SimSignalling: call " << s.uin << " -> " << callee << ", media "
           << media.to_string();
  _answer(h, server_msg::call_user_rsp(media.ip(), media.port()), s.addr);
  // A simulated member hears of the call through the host. A console gets a 1026 push that awaits
  // no acknowledgement.
  if (member) {
    host_->on_member_called(callee, s.uin, media);
  } else {
    _push(*callee_session, 1026, 0, server_msg::user_called_notify(s.uin, media.ip(), media.port()),
          false, now);
  }
}

void SignallingServer::_called_user_action(Session& s, const MmHeader& h,
                                           const std::string& payload, int64_t now) {
  CalledUserActionReq req;
  // Action 1 accepts and action 2 hangs up; any other value is dropped as malformed.
  if (!parse(payload, &req) || (req.action() != 1 && req.action() != 2)) {
    ++counters_.dropped_malformed;
    return;
  }
  // The answer goes out before the call is looked up, so an action on an unknown call is still
  // answered.
  _answer(h, server_msg::plain_rsp(), s.addr);
  const uint64_t key = _call_key(s.uin, req.uin());
  auto it = calls_.find(key);
  if (it == calls_.end()) {
    LOG_INFO << "SimSignalling: uin " << s.uin << " answers " << req.action()
             << " to no call with " << req.uin();
    return;
  }
  Call& call = it->second;
  // Either side may hang up, and _end_call does not notify the console that did.
  if (req.action() == 2) return _end_call(key, s.uin, now);
  if (call.callee != s.uin) return;  // only the called side accepts
  call.connected = true;
  LOG_INFO << "SimSignalling: call " << call.caller << " -> " << call.callee << " connected";
  // A member caller is told through the host; a console caller gets an accept push that awaits an
  // acknowledgement.
  if (host_->is_member(call.caller)) {
    host_->on_member_call_connected(call.caller, s.uin, call.media);
  } else if (Session* caller = _live_session(call.caller)) {
    const uint32_t seq = next_push_seq_++;
    _push(*caller, 1030, seq, server_msg::notify_user_status(s.uin, kStatusAccept, seq), true, now);
  }
}

// Ignored for an unknown or already connected call, so a late or repeated answer changes nothing.
// A refusal ends the call as if the member had hung up.
void SignallingServer::member_answers(uint32_t member, uint32_t caller, bool accept, int64_t now) {
  const uint64_t key = _call_key(member, caller);
  auto it = calls_.find(key);
  if (it == calls_.end() || it->second.connected) return;
  if (!accept) return _end_call(key, member, now);
  it->second.connected = true;
  LOG_INFO << "SimSignalling: member " << member << " accepted the call of " << caller;
  if (Session* s = _live_session(caller)) {
    const uint32_t seq = next_push_seq_++;
    _push(*s, 1030, seq, server_msg::notify_user_status(member, kStatusAccept, seq), true, now);
  }
}

void SignallingServer::member_hangs_up(uint32_t member, uint32_t other, int64_t now) {
  const uint64_t key = _call_key(member, other);
  if (calls_.count(key) != 0) _end_call(key, member, now);
}

bool SignallingServer::member_calls(uint32_t member, uint32_t console, int64_t now,
                                    std::string* error) {
  Session* s = _live_session(console);
  if (s == nullptr) {
    *error = "console " + std::to_string(console) + " is not logged in";
    return false;
  }
  // Both sides must be free; unlike _call_user, an existing call is not ended to make room.
  if (_find_call(console) != 0 || _find_call(member) != 0) {
    *error = "already in a call";
    return false;
  }
  const SocketAddress media =
      host_->open_media("call " + std::to_string(member) + "-" + std::to_string(console));
  if (!media.is_valid()) {
    *error = "no media address";
    return false;
  }
  Call call;
  call.caller = member;
  call.callee = console;
  call.media = media;
  calls_[_call_key(member, console)] = call;
  ++counters_.calls;
  // The member is the caller and the console the callee. The console's accept therefore goes
  // through _called_user_action to on_member_call_connected.
  _push(*s, 1026, 0, server_msg::user_called_notify(member, media.ip(), media.port()), false, now);
  return true;
}

void SignallingServer::_end_call(uint64_t key, uint32_t ended_by, int64_t now) {
  auto it = calls_.find(key);
  if (it == calls_.end()) return;
  // The call is copied and erased before anyone is notified, so the host callbacks and the
  // _find_call loop in _end_sessions_calls no longer see it.
  const Call call = it->second;
  calls_.erase(it);
  LOG_INFO << "SimSignalling: call " << call.caller << " -> " << call.callee << " ended by "
           << ended_by;
  // Members always stop their media; the console that did not hang up is told.
  for (uint32_t side : {call.caller, call.callee}) {
    const uint32_t other = side == call.caller ? call.callee : call.caller;
    if (host_->is_member(side)) {
      host_->on_member_call_ended(side, other);
    } else if (side != ended_by) {
      if (Session* s = _live_session(side)) {
        _push(*s, 1030, 0, server_msg::notify_user_status(other, kStatusHangup, 0), false, now);
      }
    }
  }
  // The media address closes last, after both sides have been told.
  host_->close_media(call.media);
}

void SignallingServer::_end_sessions_calls(uint32_t uin, int64_t now) {
  // Searches again after each ending because _end_call erases from calls_. The loop stops when no
  // call names the uin.
  for (uint64_t key = _find_call(uin); key != 0; key = _find_call(uin)) _end_call(key, uin, now);
}

void SignallingServer::_call_group_user(Session& s, const MmHeader& h, const std::string& payload,
                                        int64_t now) {
  CallGroupUserReq req;
  if (!parse(payload, &req)) {
    ++counters_.dropped_malformed;
    return;
  }
  // "a;b;c": decimal ids; anything else in the list is skipped with a line.
  std::vector<uint32_t> uins;
  const std::string& text = req.calleds().string();
  size_t start = 0;
  // The <= makes a final item even after a trailing ';'. Example: "12;x;12;;7" gives 12 and 7,
  // logs x, drops the repeated 12 and skips the empty item silently.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    char* stop = nullptr;
    const unsigned long v = item.empty() ? 0 : std::strtoul(item.c_str(), &stop, 10);
    if (!item.empty() && stop != nullptr && *stop == '\0' && v != 0 && v <= 0xffffffffUL &&
        item[0] != '-') {
      if (std::find(uins.begin(), uins.end(), static_cast<uint32_t>(v)) == uins.end()) {
        uins.push_back(static_cast<uint32_t>(v));
      }
    } else if (!item.empty()) {
      LOG_WARN << "SimSignalling: temp call list item is no id: " << item.substr(0, 32);
    }
    start = end + 1;
  }
  // The caller goes first when it did not name itself, so two or more uins always mean the caller
  // and at least one other.
  if (std::find(uins.begin(), uins.end(), s.uin) == uins.end()) uins.insert(uins.begin(), s.uin);
  // The temp group id is used up even when the call is refused.
  const uint32_t tgid = next_temp_group_++;
  // A list holding only the caller opens no media and is refused as "nobody to call".
  const SocketAddress media = uins.size() < 2 ? SocketAddress() : host_->open_media("temp group " + std::to_string(tgid));
  if (!media.is_valid()) {
    LOG_INFO << "SimSignalling: temp call of " << s.uin << " refused: " << text.substr(0, 64);
    CallGroupUserRep rsp;
    rsp.mutable_baseresponse()->set_ret(-1);
    rsp.mutable_baseresponse()->mutable_errmsg()->set_string("nobody to call");
    return _answer(h, partial(rsp), s.addr);
  }
  TempGroup group;
  group.caller = s.uin;
  group.uins = uins;
  group.media = media;
  temp_groups_[tgid] = group;
  ++counters_.temp_calls;
  std::string list;
  // Example: uins 5, 12 and 7 give "5;12;7"; the same text goes into the answer and into every
  // 1858 push.
  for (uint32_t u : uins) list += (list.empty() ? "" : ";") + std::to_string(u);
  LOG_INFO << "SimSignalling: temp group " << tgid << " of " << s.uin << ": " << list
           << ", media " << media.to_string();
  CallGroupUserRep rsp;
  rsp.mutable_baseresponse()->set_ret(0);
  rsp.mutable_baseresponse()->mutable_errmsg()->set_string("0");
  rsp.set_mediaip(server_msg::media_ip(media.ip()));
  rsp.set_mediaport(media.port());
  rsp.set_gid(tgid);
  rsp.mutable_uins()->set_string(list);
  _answer(h, partial(rsp), s.addr);
  // Members with status 0 are skipped, and consoles get the 1858 push only when they have a live
  // session.
  for (uint32_t u : uins) {
    if (host_->is_member(u)) {
      if (host_->member_status(u) != 0) host_->on_member_temp_call(u, tgid, media);
    } else if (Session* callee = _live_session(u)) {
      const uint32_t seq = next_push_seq_++;
      _push(*callee, 1858, seq, server_msg::user_called_group_notify(tgid, seq, s.uin, list), true,
            now);
    }
  }
}

void SignallingServer::_called_group_user_action(Session& s, const MmHeader& h,
                                                 const std::string& payload, int64_t) {
  CalledGroupUserActionReq req;
  if (!parse(payload, &req)) {
    ++counters_.dropped_malformed;
    return;
  }
  auto it = temp_groups_.find(req.gid());
  if (it == temp_groups_.end() || req.action() != 1) {
    return _answer(h, server_msg::called_group_user_action_rsp(req.gid(), req.action(), "0.0.0.0", 0),
                   s.addr);
  }
  LOG_INFO << "SimSignalling: uin " << s.uin << " joined temp group " << req.gid();
  _answer(h, server_msg::called_group_user_action_rsp(req.gid(), 1, it->second.media.ip(),
                                                     it->second.media.port()),
          s.addr);
}

void SignallingServer::_close_group_call(Session& s, const MmHeader& h, const std::string& payload,
                                         int64_t) {
  UserCloseGroupCallReq req;
  if (!parse(payload, &req)) {
    ++counters_.dropped_malformed;
    return;
  }
  _answer(h, server_msg::plain_rsp(), s.addr);
  auto it = temp_groups_.find(req.gid());
  // Only the caller that opened the temp group can close it; anyone else gets the plain answer and
  // nothing changes.
  if (it == temp_groups_.end() || it->second.caller != s.uin) return;
  LOG_INFO << "SimSignalling: temp group " << req.gid() << " closed by " << s.uin;
  _close_temp_group(req.gid());
}

void SignallingServer::_close_temp_group(uint32_t tgid) {
  auto it = temp_groups_.find(tgid);
  if (it == temp_groups_.end()) return;
  const TempGroup group = it->second;
  temp_groups_.erase(it);
  // Members are told the group has closed; consoles get no push here.
  for (uint32_t u : group.uins) {
    if (host_->is_member(u)) host_->on_member_temp_call_closed(u, tgid);
  }
  host_->close_media(group.media);
}

void SignallingServer::_push(const Session& s, uint32_t cmd, uint32_t seq_field,
                             const std::string& payload, bool awaits_ack, int64_t now) {
  ++counters_.pushes;
  // The frame header carries seq 0; acknowledgements are matched on the push's own seq field
  // instead.
  std::string bytes = MmHeader::frame(cmd, 0, payload);
  // While silent, the push is not sent but is still queued when it awaits an acknowledgement, so
  // tick() resends it once silence ends.
  if (!silent(now)) send_(bytes, s.addr);
  if (!awaits_ack) return;
  PendingPush p;
  p.to = s.addr;
  p.cmd = cmd;
  p.seq_field = seq_field;
  p.bytes = std::move(bytes);
  p.sent_at = now;
  pending_.push_back(std::move(p));
}

void SignallingServer::_push_console_status(const Session& s, uint32_t status, int64_t now) {
  for (uint32_t gid : host_->account_groups(s.uin)) {
    // Only consoles that entered the group hear of the change, one push per shared group, and the
    // session itself is skipped.
    for (Session* other : _sessions_in_group(gid, true)) {
      if (other->uin == s.uin) continue;
      const uint32_t seq = next_push_seq_++;
      _push(*other, 1862, seq,
            server_msg::push_group_user_status(seq, {{s.uin, status, gid, seq}}), true, now);
    }
  }
}

// Each matching group gets two pushes (1862 and 625), each with its own seq. The return value
// counts consoles, not pushes: a console in two of the member's entered groups gets four pushes
// and counts once.
size_t SignallingServer::push_member_status(uint32_t member, uint32_t status, int64_t now) {
  size_t reached = 0;
  // Pushes go to every console that entered one of the member's groups, once per such group.
  for (auto& entry : sessions_) {
    Session& s = entry.second;
    if (s.kicked) continue;
    bool any = false;
    for (uint32_t gid : s.groups) {
      if (!host_->member_in_group(member, gid)) continue;
      const uint32_t seq = next_push_seq_++;
      _push(s, 1862, seq, server_msg::push_group_user_status(seq, {{member, status, gid, seq}}),
            true, now);
      const uint32_t seq2 = next_push_seq_++;
      _push(s, 625, seq2, server_msg::push_user_status(seq2, {{member, gid, status}}), true, now);
      any = true;
    }
    if (any) ++reached;
  }
  return reached;
}

size_t SignallingServer::push_sos(uint32_t member, const std::string& name, uint32_t lat,
                                  uint32_t lon, uint32_t time, uint32_t to_uin, int64_t now) {
  size_t reached = 0;
  for (auto& entry : sessions_) {
    Session& s = entry.second;
    // A to_uin of 0 sends the SOS to every live console.
    if (s.kicked || (to_uin != 0 && s.uin != to_uin)) continue;
    SosRecvRequest req;
    req.set_senduin(member);
    req.mutable_sendname()->set_string(name);
    req.set_lat(lat);
    req.set_lon(lon);
    req.set_time(time);
    // msgid takes a push seq, but the acknowledgement is matched by address, oldest pending alarm
    // first.
    req.set_msgid(next_push_seq_++);
    _push(s, 2082, req.msgid(), partial(req), true, now);
    ++reached;
  }
  return reached;
}

size_t SignallingServer::push_multi_login(uint32_t uin, int64_t now) {
  Session* s = _live_session(uin);
  if (s == nullptr) return 0;
  // The session stays, marked kicked, until it times out, so a later ping from it gets the "logged
  // in elsewhere" answer again.
  s->kicked = true;
  LOG_INFO << "SimSignalling: pushing out uin " << uin << " at " << s->addr.to_string();
  if (!silent(now)) {
    send_(MmHeader::frame(kCmdPingRsp, 0, server_msg::ping_rsp(-4, "logged in elsewhere")), s->addr);
  }
  _end_sessions_calls(uin, now);
  return 1;
}

size_t SignallingServer::push_proxy(uint32_t uin, const std::string& text, int64_t now) {
  size_t reached = 0;
  for (auto& entry : sessions_) {
    // Proxy frames use their own seq counter and await no acknowledgement; a uin of 0 reaches
    // every live console.
    if (entry.second.kicked || (uin != 0 && entry.second.uin != uin)) continue;
    ++counters_.pushes;
    if (!silent(now)) send_(MmHeader::frame(kCmdProxy, next_proxy_seq_++, text), entry.second.addr);
    ++reached;
  }
  return reached;
}

void SignallingServer::tick(int64_t now) {
  // Resending pauses while silent. sent_at does not change, so overdue pushes go out at the first
  // tick after silence ends.
  if (!silent(now)) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      // A pending push waits kPushRetryMs between tries. After kPushRetries resends with no
      // acknowledgement, it is dropped and counted as a timeout.
      if (now - it->sent_at < kPushRetryMs) {
        ++it;
        continue;
      }
      if (it->tries >= kPushRetries) {
        ++counters_.push_timeouts;
        LOG_WARN << "SimSignalling: push " << it->cmd << " to " << it->to.to_string()
                 << " never acknowledged";
        it = pending_.erase(it);
        continue;
      }
      ++it->tries;
      it->sent_at = now;
      send_(it->bytes, it->to);
      ++it;
    }
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // A session expires only after more than kSessionTimeoutMs without a ping or authenticated
    // request; kicked sessions expire the same way.
    if (now - it->second.last_seen <= kSessionTimeoutMs) {
      ++it;
      continue;
    }
    LOG_INFO << "SimSignalling: session of uin " << it->second.uin << " at " << it->first
             << " timed out";
    const uint32_t uin = it->second.uin;
    const bool kicked = it->second.kicked;
    const std::string addr = it->first;
    // Pending pushes to the expired address go with it, so tick() stops resending to a console
    // that is gone.
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const PendingPush& p) { return p.to.to_string() == addr; }),
                   pending_.end());
    it = sessions_.erase(it);
    // A kicked session's calls already ended when it was kicked. Ending them by uin now would end
    // the calls of the session that replaced it.
    if (!kicked) _end_sessions_calls(uin, now);
  }
}

}  // namespace sim
}  // namespace ptt

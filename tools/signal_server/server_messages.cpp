// Frame checks and payload builders of the signalling server side.
#include "server_messages.h"

#include <arpa/inet.h>

#include "ptt/protocal_msg.pb.h"

namespace ptt {
namespace server_msg {
namespace {

// Writes the result code into ret and the text into errmsg's string, the pair every reply below
// starts from.
void fill_base(BaseResponse* base, int32_t ret, const std::string& text) {
  base->set_ret(ret);
  base->mutable_errmsg()->set_string(text);
}

// SerializePartialToString skips protobuf's check for unset required fields, so a message that
// leaves one out still turns into bytes instead of failing.
template <class Message>
std::string partial(const Message& msg) {
  std::string out;
  msg.SerializePartialToString(&out);
  return out;
}

// Appends one item (cmd id 1) whose buffer holds `bytes` and says their length.
void add_cmd_item(CmdList* list, const std::string& bytes) {
  CmdItem* item = list->add_list();
  item->set_cmdid(1);
  // ilen always repeats the buffer's byte count, e.g. a 9-byte inner message gives ilen 9.
  item->mutable_cmdbuf()->set_ilen(static_cast<uint32_t>(bytes.size()));
  item->mutable_cmdbuf()->set_buffer(bytes);
}

// Reads four bytes as a big-endian unsigned value, e.g. 00 00 01 2C gives 300.
uint32_t get_u32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

}  // namespace

bool peek_frame(const char* data, size_t len, MmHeader* out) {
  if (data == nullptr || len < k_header_len) return false;
  // The first four bytes are the whole packet length; a datagram longer than that length still
  // passes, and the bytes past it are left out of the payload.
  const uint32_t plen = get_u32(data);
  // Checked here first so that try_parse, which logs, only sees frames that pass.
  if (plen > len || plen < k_header_len) return false;
  const auto* u = reinterpret_cast<const unsigned char*>(data);
  // Bytes 4..5 must equal the header length and bytes 6..7 the version, both big-endian, before
  // the header is parsed.
  if (((u[4] << 8) | u[5]) != k_header_len || ((u[6] << 8) | u[7]) != k_version) return false;
  return out->try_parse(data, len);
}

uint32_t media_ip(const std::string& dotted) {
  in_addr a{};
  if (::inet_pton(AF_INET, dotted.c_str(), &a) != 1) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

std::string ping_rsp(int32_t ret, const std::string& session_key) {
  PingResponse rsp;
  // The session key travels as the BaseResponse's text, with ret as the result code.
  fill_base(rsp.mutable_baseresponse(), ret, session_key);
  // Both sync keys are fixed one-byte buffers holding "1", with the length set to match.
  rsp.mutable_currentsynckey()->set_ilen(1);
  rsp.mutable_currentsynckey()->set_buffer("1");
  rsp.mutable_maxsynckey()->set_ilen(1);
  rsp.mutable_maxsynckey()->set_buffer("1");
  return partial(rsp);
}

std::string group_info_rsp(uint32_t gid, const std::string& name, bool with_name) {
  GetGroupInfoRep rsp;
  fill_base(rsp.mutable_baseresponse(), 0, "0");
  rsp.set_groupid(gid);
  // When with_name is false the required name stays unset, and partial() still serializes the
  // rest.
  if (with_name) rsp.mutable_groupname()->set_string(name);
  rsp.mutable_groupavatar()->set_string("");
  rsp.set_groupmemnum(3);
  rsp.set_groupseq(1);
  rsp.set_crtime(1700000000);
  return partial(rsp);
}

std::string group_action_rsp(uint32_t action_cmd, uint32_t gid, const std::string& media_ip_text,
                             uint32_t media_port) {
  GroupUserActionRep rsp;
  fill_base(rsp.mutable_baseresponse(), 0, "0");
  rsp.set_cmd(action_cmd);
  rsp.set_groupid(gid);
  rsp.set_ssrc(1234);
  rsp.set_mediaip(media_ip(media_ip_text));
  rsp.set_mediaport(media_port);
  return partial(rsp);
}

std::string call_user_rsp(const std::string& media_ip_text, uint32_t media_port) {
  CallUserRep rsp;
  fill_base(rsp.mutable_baseresponse(), 0, "0");
  rsp.set_mediaip(media_ip(media_ip_text));
  rsp.set_mediaport(media_port);
  rsp.set_calltype(6);
  return partial(rsp);
}

std::string call_group_user_rsp(const std::string& media_ip_text, uint32_t media_port,
                                uint32_t tgid) {
  CallGroupUserRep rsp;
  fill_base(rsp.mutable_baseresponse(), 0, "0");
  rsp.set_mediaip(media_ip(media_ip_text));
  rsp.set_mediaport(media_port);
  rsp.set_gid(tgid);
  return partial(rsp);
}

std::string called_group_user_action_rsp(uint32_t tgid, uint32_t action,
                                         const std::string& media_ip_text, uint32_t media_port) {
  CalledGroupUserActionRep rsp;
  fill_base(rsp.mutable_baseresponse(), 0, "0");
  rsp.set_gid(tgid);
  rsp.set_action(action);
  rsp.set_mediaip(media_ip(media_ip_text));
  rsp.set_mediaport(media_port);
  return partial(rsp);
}

// Same bytes as error_rsp with text "0".
std::string plain_rsp(int32_t ret) { return error_rsp(ret, "0"); }

std::string error_rsp(int32_t ret, const std::string& text) {
  // SetDefaultGroupRep is used as the carrier for every reply that holds only a BaseResponse,
  // plain_rsp's included.
  SetDefaultGroupRep rsp;
  fill_base(rsp.mutable_baseresponse(), ret, text);
  return partial(rsp);
}

std::string media_ip_text(uint32_t packed) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  auto* b = reinterpret_cast<unsigned char*>(&a.s_addr);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(packed >> (8 * i));
  ::inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

std::string push_group_member_status(uint32_t seq) {
  PushGroupMemberStatusReq req;
  // An empty list: count 0 and no items.
  req.mutable_userstatus()->set_count(0);
  req.set_seq(seq);
  return partial(req);
}

std::string push_user_status(uint32_t seq, const std::vector<UserStatusItem>& items) {
  PushUserStatusReq req;
  req.set_seq(seq);
  CmdList* list = req.mutable_userstatus();
  // count matches the number of items, and each item is one serialized UserStatusChangeReq wrapped
  // by add_cmd_item.
  list->set_count(static_cast<uint32_t>(items.size()));
  for (const auto& it : items) {
    UserStatusChangeReq inner;
    inner.set_uin(it.uin);
    inner.set_groupid(it.group_id);
    inner.set_status(it.status);
    add_cmd_item(list, partial(inner));
  }
  return partial(req);
}

std::string user_called_notify(uint32_t caller, const std::string& media_ip_text,
                               uint32_t media_port) {
  UserCalledNotifyReq req;
  req.set_uin(caller);
  req.set_mediaip(media_ip(media_ip_text));
  req.set_mediaport(media_port);
  req.set_calltype(6);
  return partial(req);
}

std::string notify_user_status(uint32_t uin, uint32_t status, uint32_t seq) {
  NotifyUserStatusReq req;
  req.set_uin(uin);
  req.set_status(status);
  req.set_seq(seq);
  return partial(req);
}

std::string user_called_group_notify(uint32_t gid, uint32_t seq, uint32_t caller,
                                     const std::string& uins) {
  UserCalledGroupNotifyReq req;
  req.set_gid(gid);
  req.set_seq(seq);
  req.mutable_uins()->set_string(uins);
  req.set_caller(caller);
  return partial(req);
}

std::string push_group_user_status(uint32_t seq, const std::vector<GroupUserStatusItem>& items,
                                   int32_t count_delta) {
  PushGroupUserStatusReq req;
  req.set_seq(seq);
  CmdList* list = req.mutable_userstatus();
  // The count is the item number plus count_delta, e.g. 3 items with delta -1 say 2. A negative
  // sum wraps in the unsigned cast, e.g. 0 items with delta -1 give 4294967295.
  list->set_count(static_cast<uint32_t>(static_cast<int32_t>(items.size()) + count_delta));
  for (const auto& it : items) {
    NotifyGroupUserStatusReq inner;
    inner.set_uin(it.uin);
    inner.set_status(it.status);
    inner.set_gid(it.gid);
    inner.set_seq(it.seq);
    add_cmd_item(list, partial(inner));
  }
  return partial(req);
}

std::string sos_recv(uint32_t send_uin, const std::string& name, uint32_t lat, uint32_t lon,
                     uint32_t time) {
  SosRecvRequest req;
  req.set_senduin(send_uin);
  req.mutable_sendname()->set_string(name);
  req.set_lat(lat);
  req.set_lon(lon);
  req.set_time(time);
  return partial(req);
}

}  // namespace server_msg
}  // namespace ptt

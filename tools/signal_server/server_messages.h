// The server side of the signalling protocol as bytes: quiet frame checks, payload builders for
// answers and pushes, and the media address packing. Shared by the simulator and the test peer.
// Pure functions, any thread. Builders that leave out a required field serialize the partial
// message on purpose so tests can send what a faulty server would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ptt/mm_buffer.h"

namespace ptt {
namespace server_msg {

// Checks a received datagram's header without logging: false when it is shorter than a header,
// its lengths do not fit or its version is wrong. On success the payload is
// data[header_len, packet_len).
bool peek_frame(const char* data, size_t len, MmHeader* out);

// Packs dotted IPv4 text the way the protocol carries it: the first octet is the low byte.
uint32_t media_ip(const std::string& dotted);

std::string ping_rsp(int32_t ret, const std::string& session_key);

// GetGroupInfoRep; with_name false leaves out the (required) GroupName.
std::string group_info_rsp(uint32_t gid, const std::string& name, bool with_name = true);
// GroupUserActionRep.
std::string group_action_rsp(uint32_t action_cmd, uint32_t gid, const std::string& media_ip_text,
                             uint32_t media_port);
std::string call_user_rsp(const std::string& media_ip_text, uint32_t media_port);
std::string call_group_user_rsp(const std::string& media_ip_text, uint32_t media_port,
                                uint32_t tgid);
std::string called_group_user_action_rsp(uint32_t tgid, uint32_t action,
                                         const std::string& media_ip_text, uint32_t media_port);
// A response with BaseResponse only (for requests whose answer the client does not read).
std::string plain_rsp(int32_t ret = 0);
// CalledUserActionReq's answer and other replies that carry only a BaseResponse with a text.
std::string error_rsp(int32_t ret, const std::string& text);
// Unpacks media_ip() back to dotted text.
std::string media_ip_text(uint32_t packed);

// Pushes.
std::string push_group_member_status(uint32_t seq);                         // cmd 22
struct UserStatusItem { uint32_t uin; uint32_t group_id; uint32_t status; };
std::string push_user_status(uint32_t seq, const std::vector<UserStatusItem>& items);  // cmd 625
std::string user_called_notify(uint32_t caller, const std::string& media_ip_text,
                               uint32_t media_port);                        // cmd 1026
std::string notify_user_status(uint32_t uin, uint32_t status, uint32_t seq);  // cmd 1030
std::string user_called_group_notify(uint32_t gid, uint32_t seq, uint32_t caller,
                                     const std::string& uins);              // cmd 1858
struct GroupUserStatusItem { uint32_t uin; uint32_t status; uint32_t gid; uint32_t seq; };
std::string push_group_user_status(uint32_t seq, const std::vector<GroupUserStatusItem>& items,
                                   int32_t count_delta = 0);                // cmd 1862
std::string sos_recv(uint32_t send_uin, const std::string& name, uint32_t lat, uint32_t lon,
                     uint32_t time);                                        // cmd 2082

}  // namespace server_msg
}  // namespace ptt

// The simulator's world as a JSON scenario file describes it: addresses, the console accounts,
// groups, simulated members, voice messages and the update answer. Plain values, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ptt {
namespace sim {

struct Account {
  std::string account;
  std::string password;
  uint32_t uin = 0;
  std::string name;
  std::vector<uint32_t> groups;  // the first one is the account's first group
};

struct Group {
  uint32_t id = 0;
  std::string name;
  std::vector<uint32_t> members;  // simulated members' uins
};

// How a member answers a single call or a temporary group call.
enum class Answer { kAccept, kRefuse, kIgnore };

struct Member {
  uint32_t uin = 0;
  std::string name;
  uint32_t status = 1;     // user status as the status pushes carry it; 0 offline
  std::string speech;      // WAV file, relative paths from the speech folder
  Answer answer = Answer::kAccept;
  int64_t answer_delay_ms = 500;
  int64_t talk_every_ms = 0;    // 0: talks only when told (control API)
  int64_t status_every_ms = 0;  // 0: changes status only when told
  bool talks_back = true;       // answers an accepted call with its speech
  int64_t sos_every_ms = 0;     // 0: sends an SOS only when told
  int64_t sos_first_ms = -1;    // the first periodic SOS after start; -1: after sos_every_ms
  uint32_t sos_lat = 0;         // position the periodic SOS carries, as the control API takes it
  uint32_t sos_lon = 0;
};

struct VoiceMessage {
  std::string id;
  uint32_t group = 0;
  uint32_t sender = 0;
  int64_t time = 0;   // unix seconds
  std::string file;   // SILK file name in the voice folder
};

enum class UpdateMode { kNone, kOptional, kForced };

struct Update {
  UpdateMode mode = UpdateMode::kNone;
  std::string version = "2.0.0";
  std::string notes = "A newer console is available.";
  std::string installer;  // file to offer; empty: a small generated script
};

struct Scenario {
  std::string bind_ip = "127.0.0.1";    // signalling (port 22346), media and members
  uint16_t signalling_port = 22346;
  std::string http_ip = "127.0.0.1";     // "http_bind"; the bind address when not given
  uint16_t http_port = 9995;
  uint16_t media_port_base = 0;         // 0: any free port per media address
  std::vector<Account> accounts;
  std::vector<Group> groups;
  std::vector<Member> members;
  std::vector<VoiceMessage> voice_messages;
  Update update;
  uint32_t seed = 1;

  const Account* account_by_name(const std::string& name) const;
  const Account* account_by_uin(uint32_t uin) const;
  const Group* group(uint32_t id) const;
  const Member* member(uint32_t uin) const;
};

// Parses scenario text. False with *error set (what and where) on anything malformed: the
// simulator refuses to start on a scenario it does not understand.
bool parse_scenario(const std::string& text, Scenario* out, std::string* error);
bool load_scenario(const std::string& path, Scenario* out, std::string* error);

const char* update_mode_name(UpdateMode mode);
bool parse_update_mode(const std::string& text, UpdateMode* out);

}  // namespace sim
}  // namespace ptt

// Scenario parsing and checks.
#include "scenario.h"

#include <json/json.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace ptt {
namespace sim {
namespace {

// Reads fields of one JSON object, remembering the first problem with its path.
class Reader {
 public:
  // The error string is shared by every Reader of one parse, so ok() on any Reader is false once
  // any field anywhere has failed. v_ is a reference, so the JSON value must outlive the Reader.
  Reader(const Json::Value& v, std::string path, std::string* error)
      : v_(v), path_(std::move(path)), error_(error) {}

  bool ok() const { return error_->empty(); }
  bool is_object() {
    if (!v_.isObject()) fail("is not an object");
    return ok();
  }
  void fail(const std::string& what) {
    if (error_->empty()) *error_ = path_ + " " + what;
  }

  // An absent key leaves *out at its default and is an error only when required. A present key of
  // the wrong type is always an error and leaves *out unchanged.
  void text(const char* key, std::string* out, bool required = false) {
    if (!v_.isMember(key)) {
      if (required) fail(std::string("has no \"") + key + "\"");
      return;
    }
    if (!v_[key].isString()) return fail_key(key, "is not a string");
    *out = v_[key].asString();
  }
  template <class T>
  void number(const char* key, T* out, int64_t min, int64_t max, bool required = false) {
    if (!v_.isMember(key)) {
      if (required) fail(std::string("has no \"") + key + "\"");
      return;
    }
    const Json::Value& n = v_[key];
    // The range is checked on the 64-bit value before narrowing to T, so the cast cannot wrap.
    // Example: a signalling_port of 70000 fails as "is not a whole number from 1 to 65535".
    if (!n.isIntegral() || n.asInt64() < min || n.asInt64() > max) {
      return fail_key(key, "is not a whole number from " + std::to_string(min) + " to " +
                               std::to_string(max));
    }
    *out = static_cast<T>(n.asInt64());
  }
  void flag(const char* key, bool* out) {
    if (!v_.isMember(key)) return;
    if (!v_[key].isBool()) return fail_key(key, "is not true or false");
    *out = v_[key].asBool();
  }
  // Each id must lie in 1..0xffffffff. The first bad entry stops the list with an error, and the
  // entries before it stay appended.
  void ids(const char* key, std::vector<uint32_t>* out) {
    if (!v_.isMember(key)) return;
    const Json::Value& a = v_[key];
    if (!a.isArray()) return fail_key(key, "is not a list");
    for (const auto& n : a) {
      if (!n.isIntegral() || n.asInt64() <= 0 || n.asInt64() > 0xffffffffLL) {
        return fail_key(key, "holds an entry that is not an id");
      }
      out->push_back(static_cast<uint32_t>(n.asInt64()));
    }
  }
  // A missing or non-list key yields the static empty array, so the caller's loop runs zero times
  // and the returned reference stays valid.
  const Json::Value& list(const char* key) {
    static const Json::Value kEmpty(Json::arrayValue);
    if (!v_.isMember(key)) return kEmpty;
    if (!v_[key].isArray()) {
      fail_key(key, "is not a list");
      return kEmpty;
    }
    return v_[key];
  }
  // Example: path "scenario", key "members" and index 2 give "scenario.members[2]".
  std::string child(const char* key, Json::ArrayIndex i) const {
    return path_ + "." + key + "[" + std::to_string(i) + "]";
  }

 private:
  void fail_key(const char* key, const std::string& what) {
    if (error_->empty()) *error_ = path_ + "." + key + " " + what;
  }

  const Json::Value& v_;
  std::string path_;
  std::string* error_;
};

constexpr int64_t kMaxId = 0xffffffffLL;
constexpr int64_t kDay = 86400000;

// Unknown text leaves *out untouched and returns false.
bool parse_answer(const std::string& text, Answer* out) {
  if (text == "accept") *out = Answer::kAccept;
  else if (text == "refuse") *out = Answer::kRefuse;
  else if (text == "ignore") *out = Answer::kIgnore;
  else return false;
  return true;
}

}  // namespace

// Linear scan returning the first account with that name; parse_scenario checks uins and group ids
// for duplicates, but not account names.
const Account* Scenario::account_by_name(const std::string& name) const {
  for (const auto& a : accounts) {
    if (a.account == name) return &a;
  }
  return nullptr;
}

const Account* Scenario::account_by_uin(uint32_t uin) const {
  for (const auto& a : accounts) {
    if (a.uin == uin) return &a;
  }
  return nullptr;
}

const Group* Scenario::group(uint32_t id) const {
  for (const auto& g : groups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

const Member* Scenario::member(uint32_t uin) const {
  for (const auto& m : members) {
    if (m.uin == uin) return &m;
  }
  return nullptr;
}

// kNone and any value outside the listed cases both give "none".
const char* update_mode_name(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::kOptional: return "optional";
    case UpdateMode::kForced: return "forced";
    case UpdateMode::kNone: break;
  }
  return "none";
}

bool parse_update_mode(const std::string& text, UpdateMode* out) {
  if (text == "none") *out = UpdateMode::kNone;
  else if (text == "optional") *out = UpdateMode::kOptional;
  else if (text == "forced") *out = UpdateMode::kForced;
  else return false;
  return true;
}

bool parse_scenario(const std::string& text, Scenario* out, std::string* error) {
  // Cleared first because the Readers take an empty error to mean no problem yet.
  error->clear();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // With rejectDupKeys, a key repeated in one object fails the parse instead of the last value
  // silently winning.
  builder["rejectDupKeys"] = true;
  Json::Value root;
  std::string parse_error;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &parse_error)) {
    *error = "scenario is not JSON: " + parse_error;
    return false;
  }
  // Everything is filled into a local Scenario, so *out is replaced only when every field and
  // every cross reference checks out.
  Scenario s;
  Reader r(root, "scenario", error);
  if (!r.is_object()) return false;
  r.text("bind", &s.bind_ip);
  r.number("signalling_port", &s.signalling_port, 1, 65535);
  s.http_ip = s.bind_ip;  // the whole service on one address unless told otherwise
  r.text("http_bind", &s.http_ip);
  r.number("http_port", &s.http_port, 0, 65535);
  r.number("media_port_base", &s.media_port_base, 0, 65000);
  r.number("seed", &s.seed, 0, kMaxId);

  const Json::Value& accounts = r.list("accounts");
  // Each list loop stops as soon as any error is recorded anywhere. The entry that failed is still
  // pushed, but s is thrown away on any error.
  for (Json::ArrayIndex i = 0; i < accounts.size() && r.ok(); ++i) {
    Account a;
    Reader ar(accounts[i], r.child("accounts", i), error);
    // A non-object entry ends this list; is_object has already recorded the error with the entry's
    // path.
    if (!ar.is_object()) break;
    ar.text("account", &a.account, true);
    ar.text("password", &a.password, true);
    ar.number("uin", &a.uin, 1, kMaxId, true);
    ar.text("name", &a.name, true);
    ar.ids("groups", &a.groups);
    // Checked only when the entry otherwise parsed, so that a type error in "groups" is reported
    // rather than this one.
    if (ar.ok() && a.groups.empty()) ar.fail("has no groups");
    s.accounts.push_back(a);
  }
  const Json::Value& groups = r.list("groups");
  for (Json::ArrayIndex i = 0; i < groups.size() && r.ok(); ++i) {
    Group g;
    Reader gr(groups[i], r.child("groups", i), error);
    if (!gr.is_object()) break;
    gr.number("id", &g.id, 1, kMaxId, true);
    gr.text("name", &g.name, true);
    gr.ids("members", &g.members);
    s.groups.push_back(g);
  }
  const Json::Value& members = r.list("members");
  for (Json::ArrayIndex i = 0; i < members.size() && r.ok(); ++i) {
    Member m;
    Reader mr(members[i], r.child("members", i), error);
    if (!mr.is_object()) break;
    mr.number("uin", &m.uin, 1, kMaxId, true);
    mr.text("name", &m.name, true);
    mr.number("status", &m.status, 0, kMaxId);
    mr.text("speech", &m.speech);
    std::string answer;
    mr.text("answer", &answer);
    // An absent or empty answer keeps the default, accept.
    if (!answer.empty() && !parse_answer(answer, &m.answer)) {
      *error = r.child("members", i) + ".answer is not accept, refuse or ignore";
    }
    mr.number("answer_delay_ms", &m.answer_delay_ms, 0, 60000);
    mr.number("talk_every_ms", &m.talk_every_ms, 0, kDay);
    mr.number("status_every_ms", &m.status_every_ms, 0, kDay);
    mr.flag("talks_back", &m.talks_back);
    mr.number("sos_every_ms", &m.sos_every_ms, 0, kDay);
    mr.number("sos_first_ms", &m.sos_first_ms, 0, kDay);
    mr.number("sos_lat", &m.sos_lat, 0, kMaxId);
    mr.number("sos_lon", &m.sos_lon, 0, kMaxId);
    // sos_first_ms defaults to -1, so a value of 0 or more was given on purpose and needs a period
    // to follow it.
    if (mr.ok() && m.sos_first_ms >= 0 && m.sos_every_ms == 0) mr.fail("has sos_first_ms without sos_every_ms");
    // An alarm every few ms would bury the console: a second is the least.
    if (mr.ok() && m.sos_every_ms > 0 && m.sos_every_ms < 1000) mr.fail("has sos_every_ms below 1000");
    s.members.push_back(m);
  }
  const Json::Value& voice = r.list("voice_messages");
  for (Json::ArrayIndex i = 0; i < voice.size() && r.ok(); ++i) {
    VoiceMessage v;
    Reader vr(voice[i], r.child("voice_messages", i), error);
    if (!vr.is_object()) break;
    vr.text("id", &v.id, true);
    vr.number("group", &v.group, 1, kMaxId, true);
    vr.number("sender", &v.sender, 1, kMaxId, true);
    vr.number("time", &v.time, 0, 0xffffffffLL, true);
    vr.text("file", &v.file, true);
    // Example: "a.silk" (6 characters) passes, ".silk" is too short, and "x/a.silk" holds a slash.
    if (vr.ok() && (v.file.find('/') != std::string::npos || v.file.size() < 6 ||
                    v.file.compare(v.file.size() - 5, 5, ".silk") != 0)) {
      *error = r.child("voice_messages", i) + ".file must be a plain name ending in .silk";
    }
    s.voice_messages.push_back(v);
  }
  // The update section is optional and is read only when everything before it parsed.
  if (r.ok() && root.isMember("update")) {
    Reader ur(root["update"], "scenario.update", error);
    if (ur.is_object()) {
      std::string mode;
      ur.text("mode", &mode);
      if (!mode.empty() && !parse_update_mode(mode, &s.update.mode)) {
        *error = "scenario.update.mode is not none, optional or forced";
      }
      ur.text("version", &s.update.version);
      ur.text("notes", &s.update.notes);
      ur.text("installer", &s.update.installer);
    }
  }
  if (!r.ok()) return false;

  // Cross references.
  std::set<uint32_t> uins;
  // A single uin set covers both accounts and members, so a console account and a simulated member
  // may not share a uin.
  for (const auto& a : s.accounts) {
    if (!uins.insert(a.uin).second) r.fail("uses uin " + std::to_string(a.uin) + " twice");
    for (uint32_t g : a.groups) {
      // Group references can be resolved only against the complete groups list, which is why these
      // checks come after every list is read.
      if (s.group(g) == nullptr) r.fail("account " + a.account + " names unknown group " + std::to_string(g));
    }
  }
  for (const auto& m : s.members) {
    if (!uins.insert(m.uin).second) r.fail("uses uin " + std::to_string(m.uin) + " twice");
  }
  std::set<uint32_t> gids;
  for (const auto& g : s.groups) {
    if (!gids.insert(g.id).second) r.fail("uses group id " + std::to_string(g.id) + " twice");
    for (uint32_t m : g.members) {
      // A group's members must be simulated members; console accounts join groups through their
      // own groups list instead.
      if (s.member(m) == nullptr) r.fail("group " + std::to_string(g.id) + " names unknown member " + std::to_string(m));
    }
  }
  std::set<std::string> vids;
  for (const auto& v : s.voice_messages) {
    if (!vids.insert(v.id).second) r.fail("uses voice message id " + v.id + " twice");
    // Voice messages must name a known group; the sender is only range-checked.
    if (s.group(v.group) == nullptr) r.fail("voice message " + v.id + " names unknown group");
  }
  // A scenario without any console account is refused.
  if (s.accounts.empty()) r.fail("has no accounts");
  if (!r.ok()) return false;
  *out = std::move(s);
  return true;
}

bool load_scenario(const std::string& path, Scenario* out, std::string* error) {
  // Opened in binary mode so the JSON reader gets the file's bytes unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read scenario " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_scenario(text.str(), out, error);
}

}  // namespace sim
}  // namespace ptt

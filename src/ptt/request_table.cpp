// RequestTable: registration, matching and the time-out pass.
#include "ptt/request_table.h"

#include <utility>

namespace ptt {

// operator[] creates or overwrites the entry, and every field is reset. A replaced request loses
// its retries, and its old callback is dropped without being called.
void RequestTable::add(uint32_t seq, ResponseCallback callback, std::string packet, int64_t now) {
  PendingRequest& req = m_pending[seq];
  req.callback = std::move(callback);
  req.packet = std::move(packet);
  req.sent_at = now;
  req.timeout = k_first_timeout_ms;
  req.retries = 0;
}

// The callback moves out with the entry, so it can be called only once.
bool RequestTable::take(uint32_t seq, PendingRequest* out) {
  auto it = m_pending.find(seq);
  if (it == m_pending.end()) return false;
  *out = std::move(it->second);
  m_pending.erase(it);
  return true;
}

// A request sent at 0 is not due at 1000 but is at 1001, when it is resent with a 2000 ms
// time-out. It is resent again after 3001 and after about 6003, then expires with retries 3 after
// about 10003.
std::vector<RequestTable::Action> RequestTable::due(int64_t now) {
  std::vector<Action> actions;
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    PendingRequest& req = it->second;
    if (now - req.sent_at <= req.timeout) {
      ++it;
      continue;
    }
    Action action;
    action.seq = it->first;
    if (req.retries < k_max_retries) {
      req.retries += 1;
      req.timeout += k_timeout_step_ms;
      req.sent_at = now;
      action.retries = req.retries;
      action.packet = req.packet;
      ++it;
    } else {
      action.expired = true;
      action.retries = req.retries;
      action.callback = std::move(req.callback);
      // erase returns the next iterator, so the pass goes on in ascending seq without skipping.
      it = m_pending.erase(it);
    }
    actions.push_back(std::move(action));
  }
  return actions;
}

}  // namespace ptt

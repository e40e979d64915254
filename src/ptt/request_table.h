// RequestTable: the outstanding signalling requests keyed by seq, with the retry schedule.
// Pure and single-threaded: ApiClient owns one and uses it on the loop thread only.
// Callbacks are never called here; take() and due() hand them to the caller, so a callback
// may register new requests without disturbing a pass in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ptt {

// Called once per awaited request: with the response payload, or with (nullptr, 0, true).
using ResponseCallback = std::function<void(const char* data, size_t len, bool timeout)>;

struct PendingRequest {
  ResponseCallback callback;
  std::string packet;     // the framed packet as first sent; resends repeat it unchanged
  int64_t sent_at = 0;    // ms, last transmission
  int64_t timeout = 0;    // ms after sent_at
  int32_t retries = 0;
};

class RequestTable {
 public:
  static constexpr int64_t k_first_timeout_ms = 1000;
  static constexpr int64_t k_timeout_step_ms = 1000;
  static constexpr int32_t k_max_retries = 3;

  // Registers a request sent at now, replacing any entry with the same seq.
  void add(uint32_t seq, ResponseCallback callback, std::string packet, int64_t now);

  // Removes the request with this seq into *out; false when there is none.
  bool take(uint32_t seq, PendingRequest* out);

  bool contains(uint32_t seq) const { return m_pending.count(seq) != 0; }
  size_t size() const { return m_pending.size(); }
  bool empty() const { return m_pending.empty(); }
  void clear() { m_pending.clear(); }

  // What the time-out pass does with one request.
  struct Action {
    uint32_t seq = 0;
    bool expired = false;       // false: resend packet; true: call callback with a time-out
    int32_t retries = 0;        // after this action
    std::string packet;         // set for a resend
    ResponseCallback callback;  // set for an expiry
  };
  // Every request whose time since its last transmission is strictly above its time-out, in
  // ascending seq: below k_max_retries retries it is re-armed (retries+1, time-out +1000 ms,
  // sent at now) and listed for resending; otherwise it is removed and listed as expired.
  std::vector<Action> due(int64_t now);

 private:
  std::map<uint32_t, PendingRequest> m_pending;
};

}  // namespace ptt

// sigslot: order, arguments and every lifetime and re-entry case.
#include "base/sigslot.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A signal whose first argument is the sender, as every slot here expects.
struct Sender {
  sigslot::signal<Sender*, int> signal_value;
};

// Records calls into a shared log; `on_call` lets a case act from inside the slot.
class Receiver : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Both slots write "name:value" lines into the shared log, the const one marked " const", so a
  // log shows who was called and in what order.
  Receiver(std::string name, std::vector<std::string>* log) : _name(std::move(name)), _log(log) {}
  void _slot_value(Sender*, int v) {
    _log->push_back(_name + ":" + std::to_string(v));
    if (on_call) on_call();
  }
  void _slot_const(Sender*, int v) const { _log->push_back(_name + " const:" + std::to_string(v)); }

  // Runs after the log entry and inside the emission, so a case can disconnect, connect or destroy
  // from within a slot.
  std::function<void()> on_call;

 private:
  std::string _name;
  std::vector<std::string>* _log;
};

using Log = std::vector<std::string>;

// b is connected twice, once per slot, and both are called: connections keep their own order, not
// one entry per receiver.
TEST(Sigslot, EmitsInConnectionOrderWithEveryArgument) {
  Log log;
  Sender s;
  Receiver a("a", &log), b("b", &log);
  s.signal_value.connect(&b, &Receiver::_slot_value);
  s.signal_value.connect(&a, &Receiver::_slot_value);
  s.signal_value.connect(&b, &Receiver::_slot_const);
  s.signal_value(&s, 7);
  EXPECT_EQ(log, (Log{"b:7", "a:7", "b const:7"}));
}

TEST(Sigslot, CarriesSenderPlusFiveArguments) {
  struct Wide : sigslot::has_slots<> {
    void _slot(Sender* from, int a, const std::string& b, double c, char d, bool e) {
      got = from != nullptr && a == 1 && b == "two" && c == 3.5 && d == '4' && e;
    }
    bool got = false;
  } r;
  Sender s;
  sigslot::signal<Sender*, int, const std::string&, double, char, bool> sig;
  sig.connect(&r, &Wide::_slot);
  sig.emit(&s, 1, "two", 3.5, '4', true);
  EXPECT_TRUE(r.got);

  // A signal carrying only the sender still calls its slot.
  struct None : sigslot::has_slots<> {
    void _slot(Sender*) { ++calls; }
    int calls = 0;
  } n;
  sigslot::signal<Sender*> bare;
  bare.connect(&n, &None::_slot);
  bare(&s);
  EXPECT_EQ(n.calls, 1);
}

TEST(Sigslot, DisconnectRemovesOnlyThatReceiver) {
  Log log;
  Sender s;
  Receiver a("a", &log), b("b", &log);
  s.signal_value.connect(&a, &Receiver::_slot_value);
  s.signal_value.connect(&b, &Receiver::_slot_value);
  s.signal_value.connect(&a, &Receiver::_slot_const);
  // Removes both of a's connections, the plain one and the const one.
  s.signal_value.disconnect(&a);
  s.signal_value(&s, 1);
  EXPECT_EQ(log, (Log{"b:1"}));
  s.signal_value.disconnect_all();
  s.signal_value(&s, 2);
  EXPECT_EQ(log, (Log{"b:1"}));
  EXPECT_EQ(s.signal_value.slot_count(), 0u);
}

TEST(Sigslot, ReceiverDestroyedFirstIsDisconnected) {
  Log log;
  Sender s;
  Receiver keep("keep", &log);
  {
    Receiver gone("gone", &log);
    s.signal_value.connect(&gone, &Receiver::_slot_value);
    s.signal_value.connect(&keep, &Receiver::_slot_value);
  }
  // gone's destructor disconnected it, so only keep is logged.
  s.signal_value(&s, 3);
  EXPECT_EQ(log, (Log{"keep:3"}));
}

TEST(Sigslot, SignalDestroyedFirstLeavesReceiverUsable) {
  Log log;
  Receiver r("r", &log);
  Sender other;
  other.signal_value.connect(&r, &Receiver::_slot_value);
  {
    auto s = std::make_unique<Sender>();
    s->signal_value.connect(&r, &Receiver::_slot_value);
  }
  // The receiver must have forgotten the dead signal: emitting elsewhere and destroying the
  // receiver later touch nothing that is gone (ASan checks the latter).
  other.signal_value(&other, 4);
  // The receiver still holds its connection to other until this call drops it, so 5 is never
  // logged.
  r.disconnect_all();
  other.signal_value(&other, 5);
  EXPECT_EQ(log, (Log{"r:4"}));
}

TEST(Sigslot, SlotDisconnectingItselfOrOthersDuringEmission) {
  struct Row {
    const char* name;
    int actor;          // index of the receiver whose slot acts
    int target;         // index of the receiver it disconnects (or destroys)
    bool destroy;       // destroy the target instead of disconnecting it
    Log first, second;  // log of the first and of a second emission
  };
  // In "later", r0 disconnects r2 before it is reached, so the first emission already skips r2. In
  // "earlier", r2 disconnects r0 after r0 has run, so only the second emission misses it. In
  // "destroy self", r1 is destroyed in its own slot and r2 is still called.
  const Row rows[] = {
      {"self", 0, 0, false, {"r0:1", "r1:1", "r2:1"}, {"r1:2", "r2:2"}},
      {"later", 0, 2, false, {"r0:1", "r1:1"}, {"r0:2", "r1:2"}},
      {"earlier", 2, 0, false, {"r0:1", "r1:1", "r2:1"}, {"r1:2", "r2:2"}},
      {"destroy later", 1, 2, true, {"r0:1", "r1:1"}, {"r0:2", "r1:2"}},
      {"destroy self", 1, 1, true, {"r0:1", "r1:1", "r2:1"}, {"r0:2", "r2:2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Log log;
    Sender s;
    std::vector<std::unique_ptr<Receiver>> r;
    for (int i = 0; i < 3; ++i) {
      r.push_back(std::make_unique<Receiver>("r" + std::to_string(i), &log));
      s.signal_value.connect(r.back().get(), &Receiver::_slot_value);
    }
    // Limits the action to the first call, so the second emission shows only its lasting effect.
    bool acted = false;
    r[row.actor]->on_call = [&] {
      if (acted) return;
      acted = true;
      if (row.destroy) {
        r[row.target].reset();
      } else {
        s.signal_value.disconnect(r[row.target].get());
      }
    };
    s.signal_value(&s, 1);
    EXPECT_EQ(log, row.first);
    log.clear();
    s.signal_value(&s, 2);
    EXPECT_EQ(log, row.second);
  }
}

TEST(Sigslot, SlotConnectedDuringEmissionWaitsForTheNextOne) {
  Log log;
  Sender s;
  Receiver a("a", &log), late("late", &log);
  a.on_call = [&] {
    // On the first emission the log holds just "a:1" here, so late is connected once. On the
    // second it holds two entries and nothing is added.
    if (log.size() == 1) s.signal_value.connect(&late, &Receiver::_slot_value);
  };
  s.signal_value.connect(&a, &Receiver::_slot_value);
  s.signal_value(&s, 1);
  EXPECT_EQ(log, (Log{"a:1"}));
  s.signal_value(&s, 2);
  EXPECT_EQ(log, (Log{"a:1", "a:2", "late:2"}));
}

TEST(Sigslot, SlotMayDestroyTheSignalItIsCalledFrom) {
  Log log;
  auto s = std::make_unique<Sender>();
  Receiver killer("killer", &log), after("after", &log);
  killer.on_call = [&] { s.reset(); };
  s->signal_value.connect(&killer, &Receiver::_slot_value);
  s->signal_value.connect(&after, &Receiver::_slot_value);
  // The emission goes through a raw pointer because the slot resets s; afterwards "after" is never
  // called.
  Sender* raw = s.get();
  raw->signal_value(raw, 1);
  EXPECT_EQ(log, (Log{"killer:1"}));
  EXPECT_EQ(s, nullptr);
}

TEST(Sigslot, NestedEmissionSeesDisconnectsOfTheInnerOne) {
  Log log;
  Sender s;
  Receiver a("a", &log), b("b", &log);
  int depth = 0;
  a.on_call = [&] {
    // depth lets only the outermost call of a emit again. The inner emission logs "a:9" and "b:9",
    // then b is disconnected while the outer emission is still between a and b.
    if (depth++ == 0) {
      s.signal_value(&s, 9);          // inner emission: a, b
      s.signal_value.disconnect(&b);  // outer emission must now skip b
    }
  };
  s.signal_value.connect(&a, &Receiver::_slot_value);
  s.signal_value.connect(&b, &Receiver::_slot_value);
  s.signal_value(&s, 1);
  EXPECT_EQ(log, (Log{"a:1", "a:9", "b:9"}));
  // The disconnect lasts: only a remains connected.
  EXPECT_EQ(s.signal_value.slot_count(), 1u);
}

}  // namespace

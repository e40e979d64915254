// Signals and slots, single-threaded policy: a signal calls its connected (receiver, member
// function) pairs at once, in connection order, on the emitting thread, without locking.
// Destroying either side removes the connections.
//
// Thread: a signal, its receivers and every connect/disconnect/emit belong to one thread at a
// time; nothing here locks.
// Re-entry: a slot may connect, disconnect (itself or others), destroy a receiver or even the
// signal while it is being emitted. Slots disconnected during an emission are not called
// afterwards; slots connected during an emission are first called by the next emission.
//
//   class Receiver : public sigslot::has_slots<sigslot::single_threaded> {
//    public:
//     void _slot_recv(UdpSocket* s, const char* data, int len, const SocketAddress& from);
//   };
//   sigslot::signal<UdpSocket*, const char*, int, const SocketAddress&> signal_recv;
//   signal_recv.connect(&receiver, &Receiver::_slot_recv);
//   signal_recv(this, buf, n, from);  // or signal_recv.emit(...)
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <utility>
#include <vector>

namespace sigslot {

// The only policy: no locking, everything on one thread.
struct single_threaded {};

class has_slots_interface;

namespace detail {

// What a receiver needs from a signal: drop every slot of that receiver.
class signal_base {
 public:
  virtual ~signal_base() = default;
  virtual void _slot_disconnect(has_slots_interface* receiver) = 0;
};

}  // namespace detail

// What a signal needs from a receiver: remember or forget the signal.
class has_slots_interface {
 public:
  virtual void _signal_connect(detail::signal_base* sender) = 0;
  virtual void _signal_disconnect(detail::signal_base* sender) = 0;
  virtual void disconnect_all() = 0;
  virtual ~has_slots_interface() = default;
};

// Base class of every receiver. Not copyable: connections belong to one object.
template <class Policy = single_threaded>
class has_slots : public has_slots_interface {
 public:
  has_slots() = default;
  has_slots(const has_slots&) = delete;
  has_slots& operator=(const has_slots&) = delete;

  ~has_slots() override { disconnect_all(); }

  void _signal_connect(detail::signal_base* sender) override {
    for (auto* s : _senders) {
      if (s == sender) return;
    }
    _senders.push_back(sender);
  }

  void _signal_disconnect(detail::signal_base* sender) override {
    for (size_t i = 0; i < _senders.size(); ++i) {
      if (_senders[i] == sender) {
        _senders.erase(_senders.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

  // Disconnects this receiver from every signal it is connected to.
  void disconnect_all() override {
    // Each call makes the signal call back _signal_disconnect, so take the list first.
    std::vector<detail::signal_base*> senders;
    senders.swap(_senders);
    for (auto* s : senders) s->_slot_disconnect(this);
  }

 private:
  std::vector<detail::signal_base*> _senders;
};

// A signal with any number of arguments; by convention the first is the emitting object.
template <class... Args>
class signal : public detail::signal_base {
 public:
  signal() = default;
  signal(const signal&) = delete;
  signal& operator=(const signal&) = delete;

  ~signal() override {
    // A slot may destroy the signal that is calling it: tell every running emission to stop.
    for (EmitFrame* f = _frames; f != nullptr; f = f->prev) f->destroyed = true;
    _detach_all();
  }

  // Connects receiver's member function. Dest must derive from has_slots<...>. Connecting the
  // same pair twice calls it twice.
  template <class Dest, class... SlotArgs>
  void connect(Dest* receiver, void (Dest::*method)(SlotArgs...)) {
    _add(receiver, [receiver, method](Args... args) { (receiver->*method)(args...); });
  }

  template <class Dest, class... SlotArgs>
  void connect(Dest* receiver, void (Dest::*method)(SlotArgs...) const) {
    _add(receiver, [receiver, method](Args... args) { (receiver->*method)(args...); });
  }

  // Removes every connection of this receiver.
  void disconnect(has_slots_interface* receiver) {
    if (_drop_slots_of(receiver)) receiver->_signal_disconnect(this);
  }

  void disconnect_all() { _detach_all(); }

  // Number of live connections.
  size_t slot_count() const {
    size_t n = 0;
    for (const auto& s : _slots) {
      if (s.receiver != nullptr) ++n;
    }
    return n;
  }

  void emit(Args... args) {
    if (_slots.empty()) return;
    EmitFrame frame;
    frame.prev = _frames;
    _frames = &frame;
    // Slots added during this emission go behind `last` and wait for the next one.
    auto last = std::prev(_slots.end());
    for (auto it = _slots.begin();; ++it) {
      if (it->receiver != nullptr) {
        it->call(args...);
        if (frame.destroyed) return;  // `this` is gone
      }
      if (it == last) break;
    }
    _frames = frame.prev;
    if (_frames == nullptr && _dead_slots > 0) _purge();
  }

  void operator()(Args... args) { emit(args...); }

  void _slot_disconnect(has_slots_interface* receiver) override { _drop_slots_of(receiver); }

 private:
  struct Slot {
    has_slots_interface* receiver;  // nullptr once disconnected
    std::function<void(Args...)> call;
  };
  struct EmitFrame {
    bool destroyed = false;
    EmitFrame* prev = nullptr;
  };

  void _add(has_slots_interface* receiver, std::function<void(Args...)> call) {
    _slots.push_back(Slot{receiver, std::move(call)});
    receiver->_signal_connect(this);
  }

  // Marks the receiver's slots dead; they are erased at once unless an emission is walking
  // the list, in which case the outermost emission erases them when it ends.
  bool _drop_slots_of(has_slots_interface* receiver) {
    bool found = false;
    for (auto& s : _slots) {
      if (s.receiver == receiver) {
        s.receiver = nullptr;
        ++_dead_slots;
        found = true;
      }
    }
    if (found && _frames == nullptr) _purge();
    return found;
  }

  void _detach_all() {
    std::vector<has_slots_interface*> receivers;
    for (auto& s : _slots) {
      if (s.receiver == nullptr) continue;
      bool seen = false;
      for (auto* r : receivers) seen = seen || r == s.receiver;
      if (!seen) receivers.push_back(s.receiver);
      s.receiver = nullptr;
      ++_dead_slots;
    }
    if (_frames == nullptr) _purge();
    for (auto* r : receivers) r->_signal_disconnect(this);
  }

  void _purge() {
    _slots.remove_if([](const Slot& s) { return s.receiver == nullptr; });
    _dead_slots = 0;
  }

  std::list<Slot> _slots;
  size_t _dead_slots = 0;
  EmitFrame* _frames = nullptr;
};

}  // namespace sigslot

// Growable circular byte queue: PCM waiting until a whole encoder frame is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ptt {

// Thread: one thread at a time. Owns its buffer, freed on destruction.
// Starts empty with capacity 0; a write that does not fit grows the buffer by exactly what is
// missing, so a steady producer stops allocating once the largest burst fits.
class ByteRingBuffer {
 public:
  ByteRingBuffer() = default;
  ByteRingBuffer(const ByteRingBuffer&) = delete;
  ByteRingBuffer& operator=(const ByteRingBuffer&) = delete;

  // Appends n bytes, growing when they do not fit. False only when the size would overflow.
  bool write(const void* data, size_t n);
  // Takes the n oldest bytes. n = 0 is true; fewer than n stored is false and takes nothing.
  bool read(void* dst, size_t n);
  // Drops the n oldest bytes (false and nothing dropped when fewer are stored).
  bool skip(size_t n);

  size_t size() const { return _count; }
  size_t capacity() const { return _capacity; }

 private:
  void _grow(size_t new_capacity);

  std::unique_ptr<uint8_t[]> _buffer;
  size_t _capacity = 0;
  size_t _read_pos = 0;
  size_t _count = 0;
};

}  // namespace ptt

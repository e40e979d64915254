// Growable circular byte queue.
#include "media/byte_ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ptt {

// Keeps `_count` bytes in a circular buffer starting at `_read_pos`, wrapping at `_capacity`.
// `write` appends after the last byte and grows the buffer when the bytes do not fit; `read` and
// `skip` advance the read position. `_grow` moves the stored bytes to the start of a new buffer,
// for example capacity 8, read_pos 6, count 4: bytes 6–7, then 0–1.
void ByteRingBuffer::_grow(size_t new_capacity) {
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[new_capacity]);
  // Unwrap the stored bytes to the start so the new buffer begins at read position 0.
  const size_t first = std::min(_count, _capacity - _read_pos);
  if (first > 0) std::memcpy(bigger.get(), _buffer.get() + _read_pos, first);
  if (_count > first) std::memcpy(bigger.get() + first, _buffer.get(), _count - first);
  _buffer = std::move(bigger);
  _capacity = new_capacity;
  _read_pos = 0;
}

bool ByteRingBuffer::write(const void* data, size_t n) {
  if (n == 0) return true;
  if (n > _capacity - _count) {
    if (n > std::numeric_limits<size_t>::max() - _capacity) return false;
    _grow(_capacity + n);
  }
  const auto* src = static_cast<const uint8_t*>(data);
  // Computed only after any growth, because `_grow` resets `_read_pos`. With n > 0 the capacity is
  // never 0 here, so the modulo is defined.
  const size_t start = (_read_pos + _count) % _capacity;
  const size_t first = std::min(n, _capacity - start);
  std::memcpy(_buffer.get() + start, src, first);
  if (n > first) std::memcpy(_buffer.get(), src + first, n - first);
  _count += n;
  return true;
}

bool ByteRingBuffer::read(void* dst, size_t n) {
  if (n == 0) return true;
  if (n > _count) return false;
  auto* out = static_cast<uint8_t*>(dst);
  const size_t first = std::min(n, _capacity - _read_pos);
  std::memcpy(out, _buffer.get() + _read_pos, first);
  if (n > first) std::memcpy(out + first, _buffer.get(), n - first);
  // `_count` >= n > 0 implies a nonzero capacity, so the modulo is defined.
  _read_pos = (_read_pos + n) % _capacity;
  _count -= n;
  return true;
}

bool ByteRingBuffer::skip(size_t n) {
  if (n == 0) return true;
  if (n > _count) return false;
  _read_pos = (_read_pos + n) % _capacity;
  _count -= n;
  return true;
}

}  // namespace ptt

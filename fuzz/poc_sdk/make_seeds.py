#!/usr/bin/env python3
"""Writes the hand-made seeds of corpus/ (records as media_receive_entry.h describes)."""
import os
import struct

DGRAM, TIME, DRAIN = 0, 1, 2


def rec(op, payload=b'', length=None):
    return bytes([op]) + struct.pack('>H', len(payload) if length is None else length) + payload


def rtp(seq, ssrc, marker=False, payload=b'\x78\x01\x02\x03\x04\x05\x06\x07', cc=0, ext=False, pad=0):
    b0 = 0x80 | (0x20 if pad else 0) | (0x10 if ext else 0) | cc
    head = bytes([b0, (0x80 if marker else 0) | 111]) + struct.pack('>HII', seq & 0xffff, (seq * 960) & 0xffffffff, ssrc)
    head += b'\0\0\0\x05' * cc
    if ext:
        head += struct.pack('>HH', 0xbede, 1) + b'\1\2\3\4'
    return head + payload + (b'\0' * (pad - 1) + bytes([pad]) if pad else b'')


def ctl(kind, uid, token=0, extra=b''):
    return b'PM\x01' + bytes([kind]) + struct.pack('>II', uid, token) + extra


def talk_end(uid, last):
    return ctl(8, uid, 0, struct.pack('>HH', last & 0xffff, 0))


def talk_start(uid, recv=5):
    return ctl(6, uid, 1, bytes([1, 0, 0, 0]) + struct.pack('>I', recv))


def seeds():
    s = b''.join(rec(DGRAM, rtp(i, 7, i == 0)) + rec(TIME, length=20) for i in range(10))
    yield 'steady_burst', s + rec(DGRAM, talk_end(7, 9)) + rec(DRAIN)
    yield 'far_talk_end', (rec(DGRAM, rtp(100, 7, True)) + rec(TIME, length=30) +
                           rec(DGRAM, talk_end(7, 30100)) + rec(DRAIN))
    s = b''.join(rec(DGRAM, rtp(seq, 9)) + rec(TIME, length=15) for seq in [0, 1, 3, 2, 5, 4, 8, 9, 7, 12])
    yield 'loss_and_reorder', s + rec(TIME, length=200) + rec(DGRAM, talk_end(9, 14)) + rec(DRAIN)
    s = b''.join(rec(DGRAM, talk_start(u)) + rec(DGRAM, rtp(u, u, True)) + rec(TIME, length=5) for u in range(1, 13))
    s += rec(TIME, length=100) + b''.join(rec(DGRAM, talk_end(u, u + 2)) for u in range(1, 13))
    yield 'many_talkers', s + rec(DRAIN)
    yield 'control_kinds', b''.join(rec(DGRAM, d) for d in [
        ctl(2, 1, 1), ctl(4, 1, 2), ctl(7, 1, 3), ctl(9, 1, 4), ctl(10, 1, 5),
        b'PM\x02\x08' + b'\0' * 12, b'PM\x01'])
    yield 'rtp_header_forms_and_wrap', (
        rec(DGRAM, rtp(1, 3, True, cc=2)) + rec(DGRAM, rtp(2, 3, ext=True)) + rec(DGRAM, rtp(3, 3, pad=4)) +
        rec(TIME, length=100) + rec(DGRAM, rtp(65535, 3)) + rec(DGRAM, rtp(0, 3)) + rec(TIME, length=300) +
        rec(DGRAM, talk_end(3, 0)) + rec(DRAIN))


if __name__ == '__main__':
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)

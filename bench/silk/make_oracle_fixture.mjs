// Makes a test fixture with silk-wasm as an independent oracle: encodes raw s16le mono PCM at
// RATE into a SILK stream, stores it in our voice-file container (OUT.silk) and stores silk-wasm's
// own decode of it at 8000 Hz (OUT.pcm).
// Usage: node make_oracle_fixture.mjs IN.pcm RATE OUT_PREFIX
import { encode, decode } from 'silk-wasm';
import { readFileSync, writeFileSync } from 'node:fs';

const [input, rate, prefix] = process.argv.slice(2);
const enc = await encode(readFileSync(input), Number(rate));
const v3 = Buffer.from(enc.data);
let pos = v3[0] === 2 ? 10 : 9;
const packets = [];
while (pos + 2 <= v3.length) {
  const n = v3.readInt16LE(pos);
  pos += 2;
  if (n < 0) break;
  if (n === 0) continue;
  packets.push(v3.subarray(pos, pos + n));
  pos += n;
}
if (packets.length < 3) throw new Error('need at least three packets');

const container = [Buffer.from('#!SILK\n', 'latin1')];
for (const p of packets) {
  const h = Buffer.alloc(6);
  h.writeUInt16BE(p.length, 0);
  container.push(h, p);
}
writeFileSync(`${prefix}.silk`, Buffer.concat(container));

// The package skips the third and fourth packets and appends two frames: feed p0, p1, X, X, p2...
const order = [packets[0], packets[1], packets[2], packets[2], ...packets.slice(2)];
const parts = [Buffer.from('\x02#!SILK_V3', 'latin1')];
for (const p of order) {
  const len = Buffer.alloc(2);
  len.writeInt16LE(p.length);
  parts.push(len, p);
}
const dec = await decode(Buffer.concat(parts), 8000);
writeFileSync(`${prefix}.pcm`, Buffer.from(dec.data).subarray(0, dec.data.length - 640));
console.log(`${prefix}: ${packets.length} packets`);

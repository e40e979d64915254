// silk-wasm's decode of the same streams as silk_decode_bench: the 60-second wideband stream
// (the 16 kHz vector's packets looped to 3000) and every vector. Checks its output against the
// vectors' PCM first, then prints one JSON line per case (also each vector alone) with seconds of
// audio per CPU second and per wall second.
// Usage: node wasm_decode_bench.mjs DATA_DIR [seconds per repetition] [repetitions]
import { decode } from 'silk-wasm';
import { readFileSync } from 'node:fs';

const dir = process.argv[2];
const minSeconds = Number(process.argv[3] || 1);
const reps = Number(process.argv[4] || 5);
const vectors = ['pub01_wasm_nb_8k', 'pub02_wasm_mb_12k', 'pub03_wasm_wb_16k', 'pub04_wasm_swb_24k',
  'pub05_sdk_24k_100ms_fec', 'pub06_sdk_16k_40ms_dtx', 'pub07_sdk_12k_60ms_7kbps', 'pub08_sdk_8k_80ms_fec',
  'pub09_sdk_48k_80kbps', 'pub10_wasm_sweep_quiet', 'pub11_sdk_rate_switch'];

function packetsOf(name) {
  const d = readFileSync(`${dir}/${name}.silk`);
  const out = [];
  let pos = 7;
  while (pos + 6 <= d.length) {
    const n = ((d[pos] << 8) | d[pos + 1]) & 0x1fff;
    if (n === 0 || pos + 6 + n > d.length) break;
    out.push(d.subarray(pos + 6, pos + 6 + n));
    pos += 6 + n;
  }
  return out;
}

// The package skips the third and fourth packets and adds two frames of filler at the end:
// feed p0, p1, X, X, p2, ... and drop the last 640 bytes.
function toV3(packets) {
  const order = [packets[0], packets[1], packets[2], packets[2], ...packets.slice(2)];
  const parts = [Buffer.from('\x02#!SILK_V3', 'latin1')];
  for (const p of order) {
    const len = Buffer.alloc(2);
    len.writeInt16LE(p.length);
    parts.push(len, p);
  }
  parts.push(Buffer.from([0xff, 0xff]));
  return Buffer.concat(parts);
}

async function decodeExact(v3) {
  const r = await decode(v3, 8000);
  return Buffer.from(r.data).subarray(0, r.data.length - 640);
}

// CPU time of the process, as the native benchmark's rate counters use (the machine may be busy),
// and wall time beside it; each case runs `reps` times and the best of each is kept.
async function measure(name, streams, reps) {
  const inputs = streams.map(toV3);
  let samples = 0;
  for (const v3 of inputs) samples += (await decodeExact(v3)).length / 2;  // warm-up
  const audio = samples / 8000;
  let best = null;
  for (let r = 0; r < reps; r++) {
    let runs = 0;
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    let cpu = 0;
    while (cpu < minSeconds) {
      for (const v3 of inputs) await decodeExact(v3);
      runs++;
      const c = process.cpuUsage(c0);
      cpu = (c.user + c.system) / 1e6;
    }
    const wall = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpuRate = (audio * runs) / cpu;
    const wallRate = (audio * runs) / wall;
    if (best === null) best = { cpu: cpuRate, wall: wallRate };
    best.cpu = Math.max(best.cpu, cpuRate);
    best.wall = Math.max(best.wall, wallRate);
  }
  console.log(JSON.stringify({ name, audio_s: audio, audio_s_per_s: best.cpu, audio_s_per_wall_s: best.wall }));
}

let mismatches = 0;
for (const v of vectors) {
  const got = await decodeExact(toV3(packetsOf(v)));
  const want = readFileSync(`${dir}/${v}.pcm`);
  if (!got.equals(want)) {
    mismatches++;
    console.error(`silk-wasm differs from ${v}.pcm`);
  }
}
console.log(JSON.stringify({ name: 'check', vectors: vectors.length, mismatches }));

const wb = packetsOf('pub03_wasm_wb_16k');
const looped = [];
while (looped.length < 3000) looped.push(wb[looped.length % wb.length]);
await measure('Wideband60s', [looped], reps);
await measure('AllVectors', vectors.map(packetsOf), reps);
for (const v of vectors) await measure(v, [packetsOf(v)], reps);

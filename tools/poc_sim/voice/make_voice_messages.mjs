// Makes the simulator's voice messages: speech synthesised with espeak-ng, resampled to 16 kHz
// mono with sox, encoded with the silk-wasm npm package and stored in our voice-file container
// (the "#!SILK\n" header, then per packet a 6-byte big-endian block header and the packet).
// Run once by hand; only the small .silk results are kept in the repository:
//   npm install --prefix /tmp/silk-npm silk-wasm
//   NODE_PATH=/tmp/silk-npm/node_modules node make_voice_messages.mjs OUT_DIR
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const { encode } = require('silk-wasm');

const messages = [
  { file: 'vm_alpha_1', voice: 'en', text: 'Unit four at the north gate, all clear.' },
  { file: 'vm_alpha_2', voice: 'en', text: 'Delivery truck arriving in five minutes.' },
  { file: 'vm_bravo_1', voice: 'en', text: 'Patrol two, please report your position.' },
  { file: 'vm_bravo_2', voice: 'de', text: 'Lager drei ist jetzt geschlossen.' },
  { file: 'vm_gamma_1', voice: 'cmn', text: '请到二号门集合。' },
];

const out = process.argv[2] || '.';
const work = mkdtempSync(join(tmpdir(), 'voice-'));
try {
  for (const m of messages) {
    const wav = join(work, `${m.file}.wav`);
    const raw = join(work, `${m.file}.raw`);
    execFileSync('espeak-ng', ['-v', m.voice, '-s', '150', '-w', wav, m.text]);
    execFileSync('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', raw]);
    const enc = await encode(readFileSync(raw), 16000);
    const v3 = Buffer.from(enc.data);
    let pos = v3[0] === 2 ? 10 : 9;
    const parts = [Buffer.from('#!SILK\n', 'latin1')];
    let packets = 0;
    while (pos + 2 <= v3.length) {
      const n = v3.readInt16LE(pos);
      pos += 2;
      if (n < 0) break;
      if (n === 0) continue;
      const h = Buffer.alloc(6);
      h.writeUInt16BE(n, 0);
      parts.push(h, v3.subarray(pos, pos + n));
      pos += n;
      packets += 1;
    }
    writeFileSync(join(out, `${m.file}.silk`), Buffer.concat(parts));
    console.log(`${m.file}.silk: ${packets} packets, ${packets * 20} ms`);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

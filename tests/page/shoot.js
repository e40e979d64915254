// Screenshots of the page's main states for looking at (not a test).
// Needs playwright-core from npm in a throw-away folder and Debian's chromium:
//   npm install --prefix /tmp/pw playwright-core
//   NODE_PATH=/tmp/pw/node_modules node tests/page/shoot.js OUT_DIR [PAGE_URL]
// With PAGE_URL (e.g. a running poc-sim's http://127.0.0.1:9995/home/login/index) the page and
// its service data come from there; the fake bridge is injected as the console injects its
// channel script.
// The console shows the page at 130 % zoom, so a 1600x900 window is a 1231x692 viewport
// at device scale 1.3; "narrow" is half the window's width.
'use strict';
const { chromium } = require('playwright-core');
const { spawn } = require('child_process');
const path = require('path');
const fs = require('fs');

const out = process.argv[2] || '/tmp/page-shots';
fs.mkdirSync(out, { recursive: true });

function startFixture() {
  return new Promise((resolve, reject) => {
    const p = spawn('python3', [path.join(__dirname, 'fixture_server.py'), '--port', '0']);
    p.stdout.on('data', (d) => {
      const m = /http:\/\/127\.0\.0\.1:(\d+)/.exec(String(d));
      if (m) resolve({ proc: p, port: Number(m[1]) });
    });
    p.on('exit', (c) => reject(new Error('fixture exited ' + c)));
  });
}

async function run() {
  const real = process.argv[3] || '';
  const fx = real ? { proc: { kill() {} }, port: 0 } : await startFixture();
  const fake = fs.readFileSync(path.join(__dirname, 'fake_channel.js'), 'utf8');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  const base = (real || 'http://127.0.0.1:' + fx.port + '/home/login/index') + '?auto=1';
  const sizes = { wide: { width: 1231, height: 692 }, narrow: { width: 615, height: 692 } };
  try {
    for (const [size, viewport] of Object.entries(sizes)) {
      for (const edition of ['', 'multi_group']) {
        const page = await browser.newPage({ viewport, deviceScaleFactor: 1.3 });
        if (real) await page.addInitScript(fake);
        page.on('pageerror', (e) => console.log('page error:', e.message));
        page.on('console', (m) => { if (m.type() === 'error') console.log('console:', m.text()); });
        const tag = size + (edition ? '-multi' : '-single');
        await page.goto(base + '&edition=' + edition);
        if (!edition) await page.screenshot({ path: path.join(out, size + '-login.png') });
        await page.click('#login-submit');
        await page.waitForFunction(() => window.pageState().enteredGroups.length > 0);
        if (edition) {
          await page.click('#group-toggle-2');
          await page.waitForFunction(() => window.pageState().enteredGroups.length > 1);
          await page.click('#group-1 .group-main');
          await page.evaluate(() => { window.receive_vioce(2, 20005); window.uschatStaus(20005, 1, 1); });
        }
        await page.evaluate(() => { window.uschatStaus(20002, 1, 1); window.uschatStaus(20002, 1, 0); window.uschatStaus(20001, 1, 1); });
        await page.click('#member-20002 input');
        await page.click('#member-20003 input');
        await page.screenshot({ path: path.join(out, tag + '-idle.png') });
        // Talking: hold space.
        await page.keyboard.down('Space');
        await page.waitForFunction(() => window.pageState().talking);
        await page.screenshot({ path: path.join(out, tag + '-talking.png') });
        await page.keyboard.up('Space');
        if (!edition) {
          await page.evaluate(() => { window.fakeBridge.results.m_record_insome_2 = '0'; });
          await page.keyboard.down('Space');
          await page.waitForFunction(() => window.pageState().talk.state === 'refused');
          await page.keyboard.up('Space');
          await page.screenshot({ path: path.join(out, tag + '-refused.png') });
          await page.evaluate(() => { window.fakeBridge.results.m_record_insome_2 = '1'; });
          await page.evaluate(() => { window.client2PC(20002); window.uschatStaus(20002, 1, 1); });
          await page.screenshot({ path: path.join(out, tag + '-incoming.png') });
          await page.click('#btn-call-hang');
          await page.evaluate(() => { window.sosrecv(0, 1765600900, 20006, 39904200, 116407390); window.Open_SOS(0, 1765600900, 20006, 39904200, 116407390); window.sosCall(20006); });
          await page.screenshot({ path: path.join(out, tag + '-sos.png') });
          await page.click('#btn-sos-close');
          await page.click('#btn-voice-download');
          await page.waitForFunction(() => window.pageState().download.state === 'done');
          await page.click('#btn-temp-start');
          await page.screenshot({ path: path.join(out, tag + '-temp-download.png') });
          await page.evaluate(() => window.multiLogined());
          await page.screenshot({ path: path.join(out, tag + '-multilogin.png') });
        }
        await page.close();
      }
    }
    const page = await browser.newPage({ viewport: sizes.wide, deviceScaleFactor: 1.3 });
    await page.goto(real || base.replace('?auto=1', '?bridge=none'));
    await page.screenshot({ path: path.join(out, 'wide-no-bridge.png') });
  } finally {
    await browser.close();
    fx.proc.kill();
  }
  console.log('screenshots in ' + out);
}

run().catch((e) => { console.error(e); process.exit(1); });

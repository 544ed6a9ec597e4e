// The demo page in headless Chromium: a generated AudioBuffer encoded in the
// page's worker, decoded again by the browser, and the bytes equal to the
// quaver command's on the same samples.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import os from 'node:os';

import { commandLineBytes, frameCount, packageDir, sameBytes, testSignal } from './support.js';

const types = { '.html': 'text/html', '.js': 'text/javascript', '.json': 'application/json' };

/** Serves the package's files on a loopback port. */
function serve() {
  const server = http.createServer((req, res) => {
    const file = path.join(packageDir, decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (!file.startsWith(packageDir + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

/** The system's Chromium: $QUAVER_CHROMIUM, else chromium on PATH. */
function chromiumPath() {
  if (process.env.QUAVER_CHROMIUM) return process.env.QUAVER_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this one
    }
  }
  throw new Error('no chromium on PATH: set QUAVER_CHROMIUM');
}

let server;
let browser;
let page;

before(async () => {
  const { chromium } = await import('playwright-core');
  server = await serve();
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    // Playwright passes --no-sandbox itself. The rest keep a browser on a
    // machine without a network from calling home.
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      // A made-up microphone (a beeping tone) that needs no permission prompt.
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  });
  page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(`http://127.0.0.1:${server.address().port}/demo/index.html`);
  await page.waitForFunction(() => window.quaverDemo !== undefined);
  assert.deepEqual(errors, []);
});

after(async () => {
  await browser?.close();
  server?.close();
});

for (const [channels, sampleRate, bitrate] of [[2, 44100, 128], [1, 48000, 64]]) {
  test(`demo page: ${channels} ch ${sampleRate} Hz in a worker, decoded by the browser, bytes of the command line`, async () => {
    const frames = Math.floor(2.5 * sampleRate) + 123;
    const result = await page.evaluate(async ({ frames, channels, sampleRate, bitrate }) => {
      const { testSignal } = await import('./test-signal.js');
      const pcm = testSignal(frames, channels, sampleRate, 7);
      const buffer = new AudioBuffer({ length: frames, numberOfChannels: channels, sampleRate });
      for (let c = 0; c < channels; ++c) {
        const data = buffer.getChannelData(c);
        for (let i = 0; i < frames; ++i) data[i] = pcm[i * channels + c] / 32768;
      }
      const progress = [];
      const bytes = await window.quaverDemo.encodeAudioBuffer(buffer, { bitrate }, (p) => progress.push(p));
      const decoded = await new OfflineAudioContext(channels, 1, sampleRate).decodeAudioData(bytes.slice().buffer);
      let binary = '';
      for (const b of bytes) binary += String.fromCharCode(b);
      return {
        base64: btoa(binary),
        progress,
        length: decoded.length,
        sampleRate: decoded.sampleRate,
        channels: decoded.numberOfChannels,
        peak: Math.max(...Array.from({ length: channels }, (_, c) => decoded.getChannelData(c).reduce((m, x) => Math.max(m, Math.abs(x)), 0))),
      };
    }, { frames, channels, sampleRate, bitrate });
    const bytes = new Uint8Array(Buffer.from(result.base64, 'base64'));
    const pcm = testSignal(frames, channels, sampleRate, 7);
    assert.ok(sameBytes(bytes, commandLineBytes(pcm, channels, sampleRate, ['-b', String(bitrate)])), 'bytes of the command line');
    assert.equal(result.sampleRate, sampleRate);
    assert.equal(result.channels, channels);
    // Every frame holds 1152 samples per channel, and the browser gives all
    // of them (no stream header tells it to trim the encoder's delay).
    const streamFrames = frameCount(bytes);
    assert.ok(streamFrames * 1152 >= frames, `${streamFrames} frames for ${frames} samples`);
    assert.equal(result.length, streamFrames * 1152);
    assert.ok(result.peak > 0.3 && result.peak < 1.2, `peak ${result.peak}`);
    assert.ok(result.progress.length >= 3 && result.progress.at(-1) === 1, `progress ${result.progress}`);
  });
}

test('demo page as a person uses it: a chosen file, then a recording, encoded, playable, downloadable', async () => {
  // A WAVE file of the test signal for the file chooser.
  const pcm = testSignal(3 * 44100, 2, 44100, 3);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + pcm.byteLength, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(44100, 24);
  header.writeUInt32LE(44100 * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(pcm.byteLength, 40);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quaver-demo-'));
  const wav = path.join(dir, 'signal.wav');
  fs.writeFileSync(wav, Buffer.concat([header, Buffer.from(pcm.buffer)]));
  try {
    const encodeAndCheck = async () => {
      await page.waitForFunction(() => !document.getElementById('encode').disabled);
      await page.evaluate(() => { document.getElementById('download').hidden = true; });
      await page.click('#encode');
      await page.waitForFunction(() => !document.getElementById('download').hidden, null, { timeout: 60000 });
      const state = await page.evaluate(async () => {
        const player = document.getElementById('player');
        const bytes = new Uint8Array(await (await fetch(player.src)).arrayBuffer());
        const head = [bytes[0], bytes[1]];
        const decoded = await new OfflineAudioContext(1, 1, 48000).decodeAudioData(bytes.buffer);
        return {
          status: document.getElementById('status').textContent,
          progress: document.getElementById('progress').value,
          same: player.src === document.getElementById('download').href,
          head,
          seconds: decoded.duration,
        };
      });
      assert.match(state.status, /^\d+ bytes in /);
      assert.equal(state.progress, 1);
      assert.ok(state.same);
      assert.deepEqual(state.head, [0xff, 0xfb]);
      return state.seconds;
    };
    await page.setInputFiles('#file', wav);
    const fileSeconds = await encodeAndCheck();
    assert.ok(fileSeconds >= 3 && fileSeconds < 3.2, `${fileSeconds} s`);

    await page.click('#record');
    await page.waitForFunction(() => document.getElementById('record').textContent === 'Stop');
    await page.waitForTimeout(1500);
    await page.click('#record');
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('recording:'));
    const recordedSeconds = await encodeAndCheck();
    assert.ok(recordedSeconds > 0.5, `${recordedSeconds} s recorded`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

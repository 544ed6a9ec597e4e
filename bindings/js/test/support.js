// Shared by the tests: test signals, WAVE files and the quaver command.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const packageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const repoDir = path.resolve(packageDir, '..', '..');

/** The quaver command to compare with: $QUAVER_CLI, else build/quaver of this tree. */
export function quaverCli() {
  const named = process.env.QUAVER_CLI;
  const candidates = named ? [named] : [path.join(repoDir, 'build', 'quaver'), path.join(repoDir, 'build-test', 'quaver')];
  const found = candidates.find((p) => fs.existsSync(p));
  if (!found) throw new Error(`no quaver command at ${candidates.join(', ')}: set QUAVER_CLI`);
  return found;
}

/**
 * Interleaved int16 test audio: two tones, noise and a burst, different in
 * each channel, so that short blocks and the bit reservoir take part. The
 * same function runs in the browser test's page (demo/test-signal.js).
 */
export { testSignal } from '../demo/test-signal.js';

/** The samples of an interleaved Int16Array as one Float32Array per channel (x / 32768). */
export function planarFloat(pcm, channels) {
  const frames = pcm.length / channels;
  return Array.from({ length: channels }, (_, c) => {
    const out = new Float32Array(frames);
    for (let i = 0; i < frames; ++i) out[i] = pcm[i * channels + c] / 32768;
    return out;
  });
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'quaver-js-'));
}

/** The quaver command's stream for interleaved int16 `pcm` in a WAVE file. */
export function commandLineBytes(pcm, channels, sampleRate, options = []) {
  const dir = tempDir();
  try {
    const wav = path.join(dir, 'in.wav');
    const header = Buffer.alloc(44);
    header.write('RIFF', 0);
    header.writeUInt32LE(36 + pcm.byteLength, 4);
    header.write('WAVEfmt ', 8);
    header.writeUInt32LE(16, 16);
    header.writeUInt16LE(1, 20);
    header.writeUInt16LE(channels, 22);
    header.writeUInt32LE(sampleRate, 24);
    header.writeUInt32LE(sampleRate * channels * 2, 28);
    header.writeUInt16LE(channels * 2, 32);
    header.writeUInt16LE(16, 34);
    header.write('data', 36);
    header.writeUInt32LE(pcm.byteLength, 40);
    const data = Buffer.from(pcm.buffer, pcm.byteOffset, pcm.byteLength); // little-endian host
    fs.writeFileSync(wav, Buffer.concat([header, data]));
    const mp3 = path.join(dir, 'out.mp3');
    execFileSync(quaverCli(), [...options, wav, mp3], { stdio: 'ignore' });
    return new Uint8Array(fs.readFileSync(mp3));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

/** Whether two byte arrays are equal (assert.deepStrictEqual on 100 kB arrays is slow to fail). */
export function sameBytes(a, b) {
  return a.length === b.length && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
}

/** The number of frames in a stream of MPEG-1 Layer III frames, counted by their headers. */
export function frameCount(bytes) {
  const bitrates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320];
  const rates = [44100, 48000, 32000];
  let count = 0;
  for (let at = 0; at + 4 <= bytes.length; ++count) {
    if (bytes[at] !== 0xff || (bytes[at + 1] & 0xfe) !== 0xfa) throw new Error(`no frame header at byte ${at}`);
    const kbps = bitrates[bytes[at + 2] >> 4];
    const rate = rates[(bytes[at + 2] >> 2) & 3];
    at += Math.floor((144 * kbps * 1000) / rate) + ((bytes[at + 2] >> 1) & 1);
  }
  return count;
}

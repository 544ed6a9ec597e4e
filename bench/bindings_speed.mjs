// Speed of the WebAssembly package in Node.js and in headless Chromium
// against the native command (run by bindings_speed.sh).
//
//     node bindings_speed.mjs WAV QUAVER_COMMAND [RUNS]
//
// Prints audio seconds encoded per second of wall time (median of RUNS runs,
// default 5). Needs bindings/js built (scripts/build-js.sh) and its test tools
// installed (scripts/test-js.sh) for Chromium.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const packageDir = path.resolve(here, '..', 'bindings', 'js');
const { encode } = await import(path.join(packageDir, 'index.js'));

const [wav, cli, runsArg] = process.argv.slice(2);
const runs = Number(runsArg ?? 5);
const file = fs.readFileSync(wav);
// The benchmark inputs have the data chunk right after a 16-byte fmt chunk.
const channels = file.readUInt16LE(22);
const sampleRate = file.readUInt32LE(24);
const pcm = new Int16Array(file.buffer.slice(file.byteOffset + 44, file.byteOffset + 44 + file.readUInt32LE(40)));
const frames = pcm.length / channels;
const seconds = frames / sampleRate;
const planar = Array.from({ length: channels }, (_, c) => Float32Array.from({ length: frames }, (_, i) => pcm[i * channels + c] / 32768));

const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function time(work) {
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = performance.now();
    await work();
    times.push((performance.now() - start) / 1000);
  }
  return median(times);
}

const rows = [];
const out = path.join(fs.mkdtempSync('/tmp/quaver-bench-'), 'out.mp3');
rows.push(['native quaver command (WAVE file to file)', await time(() => execFileSync(cli, [wav, out], { stdio: 'ignore' }))]);
const reference = fs.readFileSync(out);
rows.push(['native quaver command, two-lane forms (QUAVER_VECTORS=sse2)', await time(() =>
  execFileSync(cli, [wav, out], { stdio: 'ignore', env: { ...process.env, QUAVER_VECTORS: 'sse2' } }))]);
const options = { sampleRate, channels };
if (Buffer.compare(Buffer.from(await encode(pcm, options)), reference) !== 0) throw new Error('WebAssembly bytes differ');
rows.push(['Node.js, encode(Int16Array)', await time(() => encode(pcm, options))]);
rows.push(['Node.js, encode(Float32Array per channel)', await time(() => encode(planar, options))]);

try {
  const { chromium } = await import(path.join(packageDir, 'node_modules', 'playwright-core', 'index.mjs'));
  const server = http.createServer((req, res) => {
    const p = path.join(packageDir, new URL(req.url, 'http://x').pathname);
    if (!p.startsWith(packageDir) || !fs.existsSync(p) || fs.statSync(p).isDirectory()) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': p.endsWith('.html') ? 'text/html' : 'text/javascript' });
    fs.createReadStream(p).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const executablePath = process.env.QUAVER_CHROMIUM ?? execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  const browser = await chromium.launch({ executablePath, args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'] });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/demo/index.html`);
  const inPage = await page.evaluate(async ({ pcm, channels, sampleRate, runs }) => {
    const { encode } = await import('../index.js');
    const samples = Int16Array.from(pcm);
    const frames = samples.length / channels;
    const planar = Array.from({ length: channels }, (_, c) => Float32Array.from({ length: frames }, (_, i) => samples[i * channels + c] / 32768));
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const result = {};
    for (const [name, input] of [['int16', samples], ['float', planar]]) {
      const times = [];
      for (let i = 0; i < runs; ++i) {
        const start = performance.now();
        await encode(input, { sampleRate, channels });
        times.push((performance.now() - start) / 1000);
      }
      result[name] = median(times);
    }
    return result;
  }, { pcm: Array.from(pcm), channels, sampleRate, runs });
  rows.push(['Chromium, encode(Int16Array)', inPage.int16]);
  rows.push(['Chromium, encode(Float32Array per channel)', inPage.float]);
  await browser.close();
  server.close();
} catch (e) {
  console.error(`no Chromium figures: ${e.message}`);
}

console.log(`${seconds.toFixed(1)} s of ${channels}-channel ${sampleRate} Hz audio, median of ${runs} runs`);
console.log('| what | wall s | audio s per s | against native |');
console.log('|---|---|---|---|');
const native = rows[0][1];
for (const [name, wall] of rows) {
  console.log(`| ${name} | ${wall.toFixed(3)} | ${(seconds / wall).toFixed(1)} | ${(native / wall).toFixed(2)} |`);
}

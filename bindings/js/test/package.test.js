// `npm pack ./bindings/js` gives a tarball that installs offline into a new
// project, where the README's example runs and the TypeScript declarations
// check against a typed use of the package.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { packageDir, repoDir, tempDir } from './support.js';

let dir;
let project;

before(() => {
  dir = tempDir();
  const packed = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', dir, packageDir],
    { encoding: 'utf8' }));
  const files = packed[0].files.map((f) => f.path).sort();
  for (const wanted of ['index.js', 'index.d.ts', 'dist/quaver-wasm.js', 'demo/index.html', 'demo/worker.js', 'package.json']) {
    assert.ok(files.includes(wanted), `${wanted} in ${files.join(' ')}`);
  }
  assert.ok(!files.some((f) => f.startsWith('test/') || f.startsWith('node_modules/')), files.join(' '));
  project = path.join(dir, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'uses-quaver', private: true, type: 'module' }));
  execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--no-package-lock',
    path.join(dir, packed[0].filename)], { cwd: project, stdio: 'pipe' });
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

/** The fenced blocks of `lang` in the README's section `title`. */
function readmeBlocks(title, lang) {
  const text = fs.readFileSync(path.join(repoDir, 'README.md'), 'utf8');
  const section = text.split(`## ${title}\n`)[1].split('\n## ')[0];
  return [...section.matchAll(new RegExp('```' + lang + '\\n([\\s\\S]*?)```', 'g'))].map((m) => m[1]);
}

test('the README example runs in a project that installed the tarball', () => {
  const blocks = readmeBlocks('Use from JavaScript', 'js');
  assert.ok(blocks.length > 0);
  blocks.forEach((code, i) => {
    const file = path.join(project, `readme-${i}.mjs`);
    fs.writeFileSync(file, code);
    execFileSync(process.execPath, [file], { cwd: project, stdio: 'pipe' });
  });
});

test('the TypeScript declarations check against a typed use', () => {
  const tsc = path.join(packageDir, 'node_modules', 'typescript', 'bin', 'tsc');
  const source = `import { createEncoder, encode, QuaverError, ErrorCode, type Encoder } from 'quaver-encoder';
const enc: Encoder = await createEncoder({ sampleRate: 48000, channels: 2, bitrate: 192, quality: 10, jointStereo: false });
const a: Uint8Array = enc.encode([new Float32Array(1000), new Float32Array(1000)]);
const b: Uint8Array = enc.encode(new Int16Array(2000));
const c: Uint8Array = enc.finish();
enc.free();
const d: Uint8Array = await encode(new Float32Array(10), { channels: 1 });
try { await createEncoder({ sampleRate: 1 }); } catch (e) { if (e instanceof QuaverError && e.code === ErrorCode.SAMPLE_RATE) console.log(e.message); }
// @ts-expect-error: a number is no input
enc.encode(5);
// @ts-expect-error: an unknown option
await createEncoder({ sampleRateHz: 44100 });
export { a, b, c, d };
`;
  fs.writeFileSync(path.join(project, 'typed.ts'), source);
  execFileSync(process.execPath, [tsc, '--noEmit', '--strict', '--target', 'es2022', '--module', 'nodenext',
    '--moduleResolution', 'nodenext', 'typed.ts'], { cwd: project, stdio: 'pipe' });
});

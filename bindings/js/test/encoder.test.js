// quaver-encoder in Node.js: against the quaver command, against itself, and its errors.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createEncoder, encode, ErrorCode, QuaverError, libraryVersion } from '../index.js';
import { commandLineBytes, frameCount, planarFloat, sameBytes, testSignal } from './support.js';

// [channels, sample rate, options, the command's options]
const cases = [
  [1, 44100, {}, []],
  [2, 44100, {}, []],
  [2, 48000, { bitrate: 320, quality: 50 }, ['-b', '320', '-q', '50']],
  [1, 32000, { bitrate: 32, copyright: true, original: true }, ['-b', '32', '-c', '-o']],
  [2, 32000, { bitrate: 96, quality: 100 }, ['-b', '96', '-q', '100']],
];

describe('bytes equal the command line', () => {
  for (const [channels, sampleRate, options, cliOptions] of cases) {
    test(`${channels} ch, ${sampleRate} Hz, ${JSON.stringify(options)}`, async () => {
      const pcm = testSignal(Math.floor(1.3 * sampleRate) + 17, channels, sampleRate, 5 + channels);
      const expected = commandLineBytes(pcm, channels, sampleRate, cliOptions);
      assert.ok(expected.length > 1000);
      const settings = { sampleRate, channels, ...options };
      assert.ok(sameBytes(await encode(pcm, settings), expected), 'Int16Array');
      const planar = planarFloat(pcm, channels);
      assert.ok(sameBytes(await encode(planar, settings), expected), 'Float32Array per channel');
      const audioBuffer = { numberOfChannels: channels, getChannelData: (c) => planar[c] };
      assert.ok(sameBytes(await encode(audioBuffer, settings), expected), 'AudioBuffer');
      if (channels === 1) assert.ok(sameBytes(await encode(planar[0], settings), expected), 'Float32Array');
    });
  }
});

test('joint stereo: bytes equal the command line with -m j', async (t) => {
    let enc;
    try {
        enc = await createEncoder({jointStereo: true});
    } catch (e) {
        assert.match(e.message, /not available/);
        t.skip('this library has no joint stereo');
        return;
    }
    enc.free();
    const pcm = testSignal(60000, 2, 44100, 12);
    for (let i = 0; i < 60000; ++i)
        pcm[2 * i + 1] = Math.trunc(pcm[2 * i] * 0.9);  // much alike: mid/side pays
    const expected = commandLineBytes(pcm, 2, 44100, ['-m', 'j']);
    assert.ok(sameBytes(await encode(pcm, {jointStereo: true}), expected));
    assert.ok(!sameBytes(await encode(pcm, {}), expected));
});

describe('chunked equals whole', () => {
  for (const channels of [1, 2]) {
    test(`${channels} ch, Int16Array and Float32Array chunks`, async () => {
      const frames = 40000;
      const pcm = testSignal(frames, channels, 44100, 11);
      const planar = planarFloat(pcm, channels);
      const whole = await encode(pcm, { channels, bitrate: 64 });
      const sizes = [0, 1, 1151, 1152, 1153, 2, 0, 4096, 777, 3000, 50000];
      for (const kind of ['int16', 'float']) {
        const enc = await createEncoder({ channels, bitrate: 64 });
        const parts = [];
        for (let at = 0, k = 0; at < frames; ++k) {
          const n = Math.min(sizes[k % sizes.length], frames - at);
          parts.push(kind === 'int16'
            ? enc.encode(pcm.subarray(at * channels, (at + n) * channels))
            : enc.encode(planar.map((x) => x.subarray(at, at + n))));
          at += n;
        }
        parts.push(enc.finish());
        assert.ok(enc.finished);
        enc.free();
        assert.ok(sameBytes(Buffer.concat(parts), whole), kind);
      }
    });
  }

  test('a signal longer than one block of the binding', async () => {
    const pcm = testSignal(44100 * 3, 2, 44100, 3);
    const enc = await createEncoder({});
    const parts = [enc.encode(pcm.subarray(0, 2 * 100000)), enc.encode(pcm.subarray(2 * 100000)), enc.finish()];
    enc.free();
    assert.ok(sameBytes(Buffer.concat(parts), commandLineBytes(pcm, 2, 44100)));
  });

  test('float rounds half to even and clips', async () => {
    const pcm = testSignal(20000, 1, 44100, 8);
    const halves = new Float32Array(pcm.length + 8);
    const even = new Int16Array(pcm.length + 8);
    for (let i = 0; i < pcm.length; ++i) {
      halves[i] = (pcm[i] + 0.5) / 32768;
      even[i] = Math.min(32767, pcm[i] + (pcm[i] & 1));
    }
    // Beyond full scale: clipped; NaN is 0.
    halves.set([1.5, -1.5, 1, -1, 40000 / 32768, -40000 / 32768, NaN, -Infinity], pcm.length);
    even.set([32767, -32768, 32767, -32768, 32767, -32768, 0, -32768], pcm.length);
    assert.ok(sameBytes(await encode(halves, { channels: 1 }), await encode(even, { channels: 1 })));
  });
});

describe('errors', () => {
  const refused = [
    [{ sampleRate: 22050 }, ErrorCode.SAMPLE_RATE, 'sample rate is not 32000, 44100 or 48000 Hz'],
    [{ channels: 3 }, ErrorCode.CHANNELS],
    [{ bitrate: 100 }, ErrorCode.BITRATE],
    [{ quality: 101 }, ErrorCode.QUALITY],
  ];
  for (const [options, code, message] of refused) {
    test(`createEncoder(${JSON.stringify(options)}) throws code ${code}`, async () => {
      await assert.rejects(createEncoder(options), (e) => {
        assert.ok(e instanceof QuaverError && e instanceof Error);
        assert.equal(e.code, code);
        if (message) assert.equal(e.message, message);
        return true;
      });
    });
  }

  test('options of the wrong type', async () => {
    for (const options of [{ sampleRate: '44100' }, { bitrate: 128.5 }, { copyright: 1 }, null]) {
      await assert.rejects(createEncoder(options), TypeError);
    }
  });

  test('integers no C int holds are refused, not wrapped to another value', async () => {
    for (const options of [{ bitrate: 2 ** 32 + 128 }, { sampleRate: 2 ** 32 + 44100 },
      { quality: -(2 ** 32) }, { channels: 2 ** 33 + 2 }]) {
      await assert.rejects(createEncoder(options), RangeError, JSON.stringify(options));
      await assert.rejects(encode(new Int16Array(4608), options), RangeError);
    }
  });

  test('input of the wrong kind or shape', async () => {
    const enc = await createEncoder({ channels: 2 });
    assert.throws(() => enc.encode(new Float32Array(10)), TypeError);
    assert.throws(() => enc.encode([new Float32Array(10)]), TypeError);
    assert.throws(() => enc.encode([new Float32Array(10), new Float32Array(9)]), RangeError);
    assert.throws(() => enc.encode(new Int16Array(11)), RangeError);
    assert.throws(() => enc.encode(new Float64Array(10)), TypeError);
    assert.throws(() => enc.encode([1, 2, 3]), TypeError);
    assert.throws(() => enc.encode({ numberOfChannels: 1, getChannelData: () => new Float32Array(4) }), RangeError);
    // A refused chunk leaves the stream as it was.
    const pcm = testSignal(5000, 2);
    assert.ok(sameBytes(Buffer.concat([enc.encode(pcm), enc.finish()]), await encode(pcm, {})));
    enc.free();
  });

  test('encode and finish after finish; use after free', async () => {
    const enc = await createEncoder({ channels: 1 });
    assert.equal(enc.finish().length, 0); // no sample, no frame
    for (const call of [() => enc.finish(), () => enc.encode(new Int16Array(5))]) {
      assert.throws(call, (e) => e instanceof QuaverError && e.code === ErrorCode.FINISHED && e.message === 'the encoder is finished');
    }
    enc.free();
    enc.free(); // twice is fine
    assert.throws(() => enc.encode(new Int16Array(5)), /freed/);
  });

  test('many encoders at once, interleaved calls', async () => {
    const signals = [1, 2, 1, 2].map((ch, i) => [ch, testSignal(30000, ch, 44100, 40 + i)]);
    const expected = await Promise.all(signals.map(([ch, pcm]) => encode(pcm, { channels: ch })));
    const encs = await Promise.all(signals.map(([ch]) => createEncoder({ channels: ch })));
    const parts = encs.map(() => []);
    for (let at = 0; at < 30000; at += 5000) {
      encs.forEach((enc, i) => {
        const [ch, pcm] = signals[i];
        parts[i].push(enc.encode(pcm.subarray(at * ch, (at + 5000) * ch)));
      });
    }
    encs.forEach((enc, i) => {
      parts[i].push(enc.finish());
      enc.free();
      assert.ok(sameBytes(Buffer.concat(parts[i]), expected[i]), `encoder ${i}`);
    });
  });
});

test('stream info: delay, padding and frames add up', async () => {
  const pcm = testSignal(10000, 2);
  const enc = await createEncoder({});
  const bytes = Buffer.concat([enc.encode(pcm), enc.finish()]);
  const info = enc.streamInfo();
  enc.free();
  assert.equal(info.samplesIn, 10000);
  assert.equal(info.samplesPerFrame, 1152);
  assert.ok(info.finished && info.delaySamples > 0);
  assert.equal(info.frames * 1152, info.delaySamples + 10000 + info.paddingSamples);
  assert.equal(frameCount(bytes), info.frames);
});

test('library version', async () => {
  assert.match(await libraryVersion(), /^\d+\.\d+\.\d+$/);
});

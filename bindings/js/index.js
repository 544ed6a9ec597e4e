// quaver-encoder: the quaver MPEG-1 Layer III (MP3) encoder as WebAssembly,
// for Node.js, the browser and Web Workers.
//
//     import { createEncoder } from 'quaver-encoder';
//     const enc = await createEncoder({ sampleRate: 44100, channels: 2 });
//     const parts = [enc.encode([left, right]), enc.finish()];  // Float32Array per channel
//     enc.free();
//
// The WebAssembly (dist/quaver-wasm.js, the module embedded) is built from the
// quaver library's sources by scripts/build-js.sh; nothing is fetched at run time.
import createQuaverModule from './dist/quaver-wasm.js';

/** Frames of samples handed to the library per call: 32 MPEG frames. */
const BLOCK_FRAMES = 1152 * 32;

/** The library's status codes (quaver.h, enum quaver_status). */
export const ErrorCode = Object.freeze({
  NULL_ARGUMENT: -1,
  SAMPLE_RATE: -2,
  CHANNELS: -3,
  BITRATE: -4,
  QUALITY: -5,
  FLAG: -6,
  OUT_OF_MEMORY: -7,
  WRITE: -8,
  BUFFER_TOO_SMALL: -9,
  FINISHED: -10,
  INTERNAL: -11,
  ENDED: -12,
});

/** An error of the quaver library: `code` is its status code, `message` its text. */
export class QuaverError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'QuaverError';
    this.code = code;
  }
}

let modulePromise = null;

/** The WebAssembly instance every encoder of this page or process shares. */
function loadModule() {
  if (modulePromise === null) {
    modulePromise = createQuaverModule().catch((e) => {
      modulePromise = null;
      throw e;
    });
  }
  return modulePromise;
}

function errorString(m, code) {
  return m.UTF8ToString(m._quaver_error_string(code));
}

function integerOption(options, name, fallback) {
  const value = options[name] === undefined ? fallback : options[name];
  if (!Number.isInteger(value)) {
    throw new TypeError(`${name} must be an integer, not ${String(value)}`);
  }
  // The library takes a C int: a larger value would arrive wrapped, as another one.
  if (value < -(2 ** 31) || value >= 2 ** 31) {
    throw new RangeError(`${name} ${String(value)} is out of range`);
  }
  return value;
}

function flagOption(options, name) {
  const value = options[name] === undefined ? false : options[name];
  if (typeof value !== 'boolean') {
    throw new TypeError(`${name} must be true or false, not ${String(value)}`);
  }
  return value ? 1 : 0;
}

// Releases the library's encoder and the heap blocks of an encoder that was
// collected without free().
const finalizer =
  typeof FinalizationRegistry === 'function'
    ? new FinalizationRegistry(({ m, handle, blocks }) => {
        m._quaver_encoder_destroy(handle);
        for (const p of blocks) m._free(p);
      })
    : null;

/** A stream encoder on the WebAssembly library; made by createEncoder(). */
class Encoder {
  #m;
  #handle;
  #held; // what the finalizer frees: { m, handle, blocks }
  #channels;
  #sampleRate;
  #bitrate;
  #quality;
  #finished = false;
  #input = 0; // heap block for one block of input, grown on demand
  #inputBytes = 0;
  #output = 0;
  #outputBytes = 0;
  #written = 0; // a size_t in the heap

  constructor(m, handle, settings) {
    this.#m = m;
    this.#handle = handle;
    this.#channels = settings.channels;
    this.#sampleRate = settings.sampleRate;
    this.#bitrate = settings.bitrate;
    this.#quality = settings.quality;
    this.#written = m._malloc(4);
    this.#held = { m, handle, blocks: [this.#written] };
    if (finalizer !== null) finalizer.register(this, this.#held, this);
  }

  get sampleRate() { return this.#sampleRate; }
  get channels() { return this.#channels; }
  get bitrate() { return this.#bitrate; }
  get quality() { return this.#quality; }
  get finished() { return this.#finished; }

  #usable() {
    if (this.#handle === 0) throw new Error('the encoder was freed');
  }

  #block(name, bytes) {
    if (name === 'input' ? this.#inputBytes >= bytes : this.#outputBytes >= bytes) {
      return name === 'input' ? this.#input : this.#output;
    }
    const m = this.#m;
    const old = name === 'input' ? this.#input : this.#output;
    const p = m._malloc(bytes);
    if (p === 0) throw new QuaverError(errorString(m, ErrorCode.OUT_OF_MEMORY), ErrorCode.OUT_OF_MEMORY);
    if (old !== 0) m._free(old);
    const blocks = this.#held.blocks;
    if (old !== 0) blocks.splice(blocks.indexOf(old), 1);
    blocks.push(p);
    if (name === 'input') {
      this.#input = p;
      this.#inputBytes = bytes;
    } else {
      this.#output = p;
      this.#outputBytes = bytes;
    }
    return p;
  }

  // Throws the library's error for `code`, with the encoder's message when it has one.
  #fail(code) {
    const m = this.#m;
    let text = m.UTF8ToString(m._quaver_encoder_message(this.#handle)).replace(/\s+$/, '');
    if (text === '') text = errorString(m, code);
    throw new QuaverError(text, code);
  }

  // Runs one library call that writes into the output block; returns a copy of the bytes.
  #call(frames, run) {
    const m = this.#m;
    const bound = m._quaver_encode_bound(this.#handle, frames);
    const out = this.#block('output', bound);
    const code = run(out, bound);
    const written = m.HEAPU32[this.#written >>> 2];
    if (code !== 0) this.#fail(code);
    return m.HEAPU8.slice(out, out + written);
  }

  /**
   * Encodes a chunk: one Float32Array per channel (what Web Audio gives; a
   * single Float32Array for mono), an AudioBuffer, or an interleaved
   * Int16Array. Returns the bytes of the frames the chunk completes (maybe none).
   */
  encode(input) {
    this.#usable();
    const channels = this.#channels;
    let planar = null;
    let interleaved = null;
    if (input instanceof Int16Array) {
      if (input.length % channels !== 0) {
        throw new RangeError(
          `an interleaved Int16Array of ${channels} channels needs a length that is a multiple of ${channels}, not ${input.length}`);
      }
      interleaved = input;
    } else if (input instanceof Float32Array) {
      if (channels !== 1) {
        throw new TypeError(`a ${channels}-channel encoder takes an array of ${channels} Float32Array, one per channel`);
      }
      planar = [input];
    } else if (input !== null && typeof input === 'object' && typeof input.getChannelData === 'function') {
      if (input.numberOfChannels !== channels) {
        throw new RangeError(`the AudioBuffer has ${input.numberOfChannels} channels, the encoder ${channels}`);
      }
      planar = Array.from({ length: channels }, (_, c) => input.getChannelData(c));
    } else if (Array.isArray(input)) {
      if (input.length !== channels || !input.every((x) => x instanceof Float32Array)) {
        throw new TypeError(`input must be an array of ${channels} Float32Array, one per channel`);
      }
      if (!input.every((x) => x.length === input[0].length)) {
        throw new RangeError('every channel of the input needs the same length');
      }
      planar = input;
    } else {
      throw new TypeError('input must be one Float32Array per channel, an AudioBuffer or an interleaved Int16Array');
    }
    const m = this.#m;
    const frames = interleaved !== null ? interleaved.length / channels : planar[0].length;
    const parts = [];
    for (let first = 0; first < frames; first += BLOCK_FRAMES) {
      const count = Math.min(BLOCK_FRAMES, frames - first);
      if (interleaved !== null) {
        const pcm = this.#block('input', count * channels * 2);
        m.HEAP16.set(interleaved.subarray(first * channels, (first + count) * channels), pcm >>> 1);
        parts.push(this.#call(count, (out, bound) =>
          m._quaver_encode_to_buffer(this.#handle, pcm, count, out, bound, this.#written)));
      } else {
        // float32 samples channel after channel, then a pointer to each channel
        const floats = this.#block('input', count * channels * 4 + channels * 4);
        const pointers = floats + count * channels * 4;
        for (let c = 0; c < channels; ++c) {
          m.HEAPF32.set(planar[c].subarray(first, first + count), (floats >>> 2) + c * count);
          m.HEAPU32[(pointers >>> 2) + c] = floats + c * count * 4;
        }
        parts.push(this.#call(count, (out, bound) =>
          m._quaver_encode_planar_float_to_buffer(this.#handle, pointers, count, out, bound, this.#written)));
      }
    }
    return concat(parts);
  }

  /** Ends the stream: the waiting samples are completed with silence; returns the last bytes. */
  finish() {
    this.#usable();
    const m = this.#m;
    const bytes = this.#call(0, (out, bound) => m._quaver_finish_to_buffer(this.#handle, out, bound, this.#written));
    this.#finished = true;
    return bytes;
  }

  /**
   * What a container needs to know of the stream, per channel: samplesIn,
   * frames (after finish(), the stream's), delaySamples (1633, added before
   * the first input sample), paddingSamples (after finish(), after the last
   * input sample to the end of the last frame), samplesPerFrame (1152), finished.
   */
  streamInfo() {
    this.#usable();
    const m = this.#m;
    const out = this.#block('output', 48);
    const code = m._quaver_js_stream_info(this.#handle, out);
    if (code !== 0) this.#fail(code);
    const f = m.HEAPF64.subarray(out >>> 3, (out >>> 3) + 6);
    return {
      samplesIn: f[0], frames: f[1], delaySamples: f[2], paddingSamples: f[3], samplesPerFrame: f[4],
      finished: f[5] !== 0,
    };
  }

  /** Releases the encoder's memory; bytes not finished are lost. Calling it twice is allowed. */
  free() {
    if (this.#handle === 0) return;
    if (finalizer !== null) finalizer.unregister(this);
    const { m, handle, blocks } = this.#held;
    m._quaver_encoder_destroy(handle);
    for (const p of blocks) m._free(p);
    this.#handle = 0;
    this.#input = this.#output = this.#written = 0;
  }
}

function concat(parts) {
  if (parts.length === 1) return parts[0];
  const total = parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/**
 * Makes an encoder. Options: sampleRate (32000, 44100 or 48000; default 44100),
 * channels (1 or 2; default 2), bitrate (kbit/s, default 128), quality (0..100,
 * default 0: best), jointStereo, copyright, original (default false).
 * Bad values throw QuaverError with the library's code and message.
 */
export async function createEncoder(options = {}) {
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
  const settings = {
    sampleRate: integerOption(options, 'sampleRate', 44100),
    channels: integerOption(options, 'channels', 2),
    bitrate: integerOption(options, 'bitrate', 128),
    quality: integerOption(options, 'quality', 0),
  };
  const flags = [flagOption(options, 'jointStereo'), flagOption(options, 'copyright'), flagOption(options, 'original')];
  const m = await loadModule();
  const status = m._malloc(4);
  try {
    const handle = m._quaver_js_create(settings.sampleRate, settings.channels, settings.bitrate,
      settings.quality, ...flags, status);
    if (handle === 0) {
      const code = m.HEAP32[status >>> 2];
      const message = code === ErrorCode.FLAG && flags[0] === 1
        ? 'joint stereo is not available in this build of quaver'
        : errorString(m, code);
      throw new QuaverError(message, code);
    }
    return new Encoder(m, handle, settings);
  } finally {
    m._free(status);
  }
}

/** Encodes a whole signal (as Encoder.encode takes it) and returns the stream. */
export async function encode(input, options = {}) {
  const enc = await createEncoder(options);
  try {
    const head = enc.encode(input);
    return concat([head, enc.finish()]);
  } finally {
    enc.free();
  }
}

/** The version of the quaver library inside. */
export async function libraryVersion() {
  const m = await loadModule();
  return m.UTF8ToString(m._quaver_version_string());
}

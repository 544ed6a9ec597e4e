/** Options of createEncoder() and encode(). */
export interface EncoderOptions {
  /** 32000, 44100 or 48000 Hz (default 44100). */
  sampleRate?: number;
  /** 1 or 2 (default 2). */
  channels?: number;
  /** kbit/s: 32 40 48 56 64 80 96 112 128 160 192 224 256 320 (default 128). */
  bitrate?: number;
  /** 0..100: 0 searches hardest (best, the default), higher is faster. */
  quality?: number;
  /** Let the encoder code stereo as mid/side where that is better (default false). */
  jointStereo?: boolean;
  /** The header's copyright bit (default false). */
  copyright?: boolean;
  /** The header's original bit (default false). */
  original?: boolean;
}

/** Something with channels of float samples, such as a Web Audio AudioBuffer. */
export interface ChannelDataSource {
  readonly numberOfChannels: number;
  getChannelData(channel: number): Float32Array;
}

/**
 * Samples: one Float32Array per channel, values in [-1, 1] (times 32768,
 * rounded to nearest with ties to even, clipped); a single Float32Array for
 * mono; an AudioBuffer; or interleaved 16-bit samples, left first.
 */
export type EncoderInput = Float32Array[] | Float32Array | ChannelDataSource | Int16Array;

/** What a container needs to know of the stream (gapless playback, seek tables); counts per channel. */
export interface StreamInfo {
  /** Input samples taken so far. */
  samplesIn: number;
  /** Frames made so far; after finish(), the stream's frames. */
  frames: number;
  /** 1633: samples the encoder adds before the first input sample. */
  delaySamples: number;
  /** After finish(): samples after the last input sample to the end of the last frame. */
  paddingSamples: number;
  /** 1152. */
  samplesPerFrame: number;
  finished: boolean;
}

/** A stream encoder; its bytes equal those of the quaver command on the same samples. */
export interface Encoder {
  readonly sampleRate: number;
  readonly channels: number;
  readonly bitrate: number;
  readonly quality: number;
  /** Whether finish() has ended the stream. */
  readonly finished: boolean;
  /** Encodes a chunk of any length; returns the bytes of the frames it completes (maybe none). */
  encode(input: EncoderInput): Uint8Array;
  /** Ends the stream (the waiting samples are completed with silence); returns the last bytes. */
  finish(): Uint8Array;
  /** Delay, padding, frames and samples of the stream. */
  streamInfo(): StreamInfo;
  /** Releases the encoder's memory; bytes not finished are lost. */
  free(): void;
}

/** The library's status codes. */
export declare const ErrorCode: Readonly<{
  NULL_ARGUMENT: -1;
  SAMPLE_RATE: -2;
  CHANNELS: -3;
  BITRATE: -4;
  QUALITY: -5;
  FLAG: -6;
  OUT_OF_MEMORY: -7;
  WRITE: -8;
  BUFFER_TOO_SMALL: -9;
  FINISHED: -10;
  INTERNAL: -11;
  ENDED: -12;
}>;

/** An error of the quaver library, with its status code and message. */
export declare class QuaverError extends Error {
  constructor(message: string, code: number);
  readonly code: number;
}

/** Makes an encoder; bad options reject with QuaverError (the library's code and message), TypeError, or RangeError for an integer outside a C int. */
export declare function createEncoder(options?: EncoderOptions): Promise<Encoder>;

/** Encodes a whole signal and returns the stream. */
export declare function encode(input: EncoderInput, options?: EncoderOptions): Promise<Uint8Array>;

/** The version of the quaver library inside, e.g. "1.0.0". */
export declare function libraryVersion(): Promise<string>;

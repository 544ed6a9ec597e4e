// The demo's encoder, in a Web Worker (a module worker), so that the page stays
// responsive. Message in: { channels: Float32Array[], sampleRate, bitrate,
// quality, jointStereo }. Messages out: { progress } (0..1) after each second
// of audio, then { bytes } (the whole stream) or { error, code }.
import { createEncoder } from '../index.js';

self.onmessage = async ({ data }) => {
  const { channels, sampleRate, bitrate = 128, quality = 0, jointStereo = false } = data;
  let enc = null;
  try {
    enc = await createEncoder({ sampleRate, channels: channels.length, bitrate, quality, jointStereo });
    const frames = channels[0].length;
    const parts = [];
    let size = 0;
    for (let at = 0; at < frames; at += sampleRate) {
      const part = enc.encode(channels.map((x) => x.subarray(at, Math.min(frames, at + sampleRate))));
      parts.push(part);
      size += part.length;
      self.postMessage({ progress: Math.min(frames, at + sampleRate) / frames });
    }
    const last = enc.finish();
    parts.push(last);
    size += last.length;
    const bytes = new Uint8Array(size);
    let offset = 0;
    for (const p of parts) {
      bytes.set(p, offset);
      offset += p.length;
    }
    self.postMessage({ progress: 1 });
    self.postMessage({ bytes }, [bytes.buffer]);
  } catch (e) {
    self.postMessage({ error: String(e.message ?? e), code: e.code });
  } finally {
    if (enc !== null) enc.free();
  }
};

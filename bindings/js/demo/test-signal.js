// A deterministic test signal, interleaved int16: two tones, noise and a
// burst in the middle, different in each channel. The browser test makes its
// AudioBuffer from it in the page and the same samples, in Node.js, go to the
// quaver command, so both sides have identical input.
export function testSignal(frames, channels, sampleRate = 44100, seed = 1) {
  const out = new Int16Array(frames * channels);
  let state = seed >>> 0;
  const noise = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0; // a 32-bit LCG
    return state / 2 ** 32 - 0.5;
  };
  const burst = Math.floor(frames / 2);
  for (let i = 0; i < frames; ++i) {
    const t = i / sampleRate;
    for (let c = 0; c < channels; ++c) {
      let x = 0.3 * Math.sin(2 * Math.PI * (220 + 110 * c) * t) + 0.15 * Math.sin(2 * Math.PI * 3520 * t) + 0.1 * noise();
      if (i >= burst + 300 * c && i < burst + 300 * c + 200) x += 0.8 * noise();
      out[i * channels + c] = Math.max(-32768, Math.min(32767, Math.round(x * 32767)));
    }
  }
  return out;
}

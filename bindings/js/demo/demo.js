// The demo page: choose an audio file or record from the microphone; the
// samples are encoded in a worker (worker.js) with a progress bar; then play
// the MP3 and download it. window.quaverDemo.encodeAudioBuffer() is what the
// buttons use, also for the browser test.

/** Encodes an AudioBuffer in a new worker; resolves to the stream's bytes. */
export function encodeAudioBuffer(buffer, options = {}, onProgress = () => {}) {
  const channels = Array.from({ length: Math.min(2, buffer.numberOfChannels) }, (_, c) =>
    buffer.getChannelData(c).slice());
  return encodeChannels(channels, buffer.sampleRate, options, onProgress);
}

/** Encodes one Float32Array per channel in a new worker. */
export function encodeChannels(channels, sampleRate, options = {}, onProgress = () => {}) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
    worker.onmessage = ({ data }) => {
      if (data.progress !== undefined) {
        onProgress(data.progress);
        return;
      }
      worker.terminate();
      if (data.error !== undefined) {
        const e = new Error(data.error);
        e.code = data.code;
        reject(e);
      } else {
        resolve(data.bytes);
      }
    };
    worker.onerror = (e) => {
      worker.terminate();
      reject(new Error(e.message || 'the worker failed'));
    };
    worker.postMessage({ channels, sampleRate, ...options }, channels.map((x) => x.buffer));
  });
}

// decodeAudioData resamples to its context's rate: 48000 Hz, one the encoder takes.
function decodeFile(arrayBuffer) {
  return new OfflineAudioContext(1, 1, 48000).decodeAudioData(arrayBuffer);
}

function setUp() {
  const $ = (id) => document.getElementById(id);
  const status = $('status');
  const progress = $('progress');
  let source = null; // the AudioBuffer to encode

  const show = (text) => { status.textContent = text; };
  const take = async (arrayBuffer, name) => {
    try {
      source = await decodeFile(arrayBuffer);
      show(`${name}: ${source.duration.toFixed(2)} s, ${source.numberOfChannels} channel(s), ${source.sampleRate} Hz`);
      $('encode').disabled = false;
    } catch (e) {
      show(`cannot decode ${name}: ${e.message}`);
    }
  };

  $('file').addEventListener('change', async (event) => {
    const file = event.target.files[0];
    if (file) await take(await file.arrayBuffer(), file.name);
  });

  let recorder = null;
  $('record').addEventListener('click', async () => {
    if (recorder !== null) {
      recorder.stop();
      return;
    }
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const chunks = [];
      recorder = new MediaRecorder(stream);
      recorder.ondataavailable = (e) => chunks.push(e.data);
      recorder.onstop = async () => {
        stream.getTracks().forEach((t) => t.stop());
        recorder = null;
        $('record').textContent = 'Record';
        await take(await new Blob(chunks).arrayBuffer(), 'recording');
      };
      recorder.start();
      $('record').textContent = 'Stop';
      show('recording…');
    } catch (e) {
      show(`no microphone: ${e.message}`);
    }
  });

  $('encode').addEventListener('click', async () => {
    if (source === null) return;
    $('encode').disabled = true;
    progress.value = 0;
    const options = { bitrate: Number($('bitrate').value), jointStereo: $('joint').checked };
    const started = performance.now();
    try {
      const bytes = await encodeAudioBuffer(source, options, (p) => { progress.value = p; });
      const seconds = (performance.now() - started) / 1000;
      const url = URL.createObjectURL(new Blob([bytes], { type: 'audio/mpeg' }));
      $('player').src = url;
      $('download').href = url;
      $('download').hidden = false;
      show(`${bytes.length} bytes in ${seconds.toFixed(2)} s (${(source.duration / seconds).toFixed(1)}× real time)`);
    } catch (e) {
      show(`encoding failed: ${e.message}${e.code !== undefined ? ` (code ${e.code})` : ''}`);
    } finally {
      $('encode').disabled = false;
    }
  });
}

window.quaverDemo = { encodeAudioBuffer, encodeChannels };
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', setUp);
else setUp();

"""Speed of the Python package against the quaver command (run by bindings_speed.sh).

    python bindings_speed.py WAV QUAVER_COMMAND [RUNS]

Prints audio seconds encoded per second of wall time (the median of RUNS
runs, default 5) for the command on the WAVE file and for quaver.encode() on
its samples as int16, as float32, in chunks, and in four threads at once.
"""
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

import numpy as np

import quaver


def median_seconds(work, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    wav, cli = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with wave.open(wav, "rb") as w:
        rate, channels, frames = w.getframerate(), w.getnchannels(), w.getnframes()
        pcm = np.frombuffer(w.readframes(frames), dtype="<i2").reshape(frames, channels)
    seconds = frames / rate
    floats = pcm.astype(np.float32) / 32768
    out = tempfile.NamedTemporaryFile(suffix=".mp3")
    reference = None

    def command():
        nonlocal reference
        subprocess.run([cli, wav, out.name], check=True, capture_output=True)

    rows = [("quaver command (WAVE file to file)", median_seconds(command, runs), 1)]
    reference = open(out.name, "rb").read()
    assert quaver.encode(pcm, rate) == reference
    assert quaver.encode(floats, rate) == reference
    rows.append(("quaver.encode(int16 array)", median_seconds(lambda: quaver.encode(pcm, rate), runs), 1))
    rows.append(("quaver.encode(float32 array)", median_seconds(lambda: quaver.encode(floats, rate), runs), 1))

    def chunked():
        with quaver.Encoder(rate, channels) as enc:
            parts = [enc.encode(pcm[i:i + 4096]) for i in range(0, frames, 4096)]
            parts.append(enc.finish())
        return b"".join(parts)

    assert chunked() == reference
    rows.append(("quaver.Encoder, chunks of 4096 frames", median_seconds(chunked, runs), 1))

    def four_threads():
        threads = [threading.Thread(target=quaver.encode, args=(pcm, rate)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    rows.append(("quaver.encode in 4 threads at once (total)", median_seconds(four_threads, runs), 4))
    print(f"{seconds:.1f} s of {channels}-channel {rate} Hz audio, median of {runs} runs")
    print("| what | wall s | audio s per s |")
    print("|---|---|---|")
    for name, wall, streams in rows:
        print(f"| {name} | {wall:.3f} | {streams * seconds / wall:.1f} |")


if __name__ == "__main__":
    main()

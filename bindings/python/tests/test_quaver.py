"""The quaver package against the quaver command and against itself."""
import array
import re
import subprocess
import sys
import threading
import wave
from pathlib import Path

import numpy as np
import pytest

import quaver

repo = Path(__file__).resolve().parents[3]


def signal(frames, channels, sample_rate=44100, seed=1):
    """int16 test audio, shape (frames, channels): tones, noise and a click per
    channel, different in each channel, so short blocks and the reservoir work."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / sample_rate
    out = np.empty((frames, channels), dtype=np.int16)
    for c in range(channels):
        x = 0.3 * np.sin(2 * np.pi * (220 + 110 * c) * t) + 0.15 * np.sin(2 * np.pi * 3520 * t)
        x += 0.05 * rng.standard_normal(frames)
        click = frames // 2 + 300 * c
        x[click:click + 200] += 0.4 * rng.standard_normal(min(200, frames - click))
        out[:, c] = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
    return out


def command_line_bytes(cli, tmp_path, pcm, sample_rate, options=()):
    """The quaver command's stream for int16 samples `pcm` (frames, channels) in a WAVE file."""
    wav = tmp_path / "in.wav"
    with wave.open(str(wav), "wb") as w:
        w.setnchannels(pcm.shape[1])
        w.setsampwidth(2)
        w.setframerate(sample_rate)
        w.writeframes(np.ascontiguousarray(pcm).astype("<i2").tobytes())
    mp3 = tmp_path / "out.mp3"
    subprocess.run([str(cli), *options, str(wav), str(mp3)], check=True, capture_output=True)
    return mp3.read_bytes()


# (channels, sample rate, keyword arguments, the command's options)
cases = [
    (1, 44100, {}, []),
    (2, 44100, {}, []),
    (2, 48000, {"bitrate": 320, "quality": 50}, ["-b", "320", "-q", "50"]),
    (1, 32000, {"bitrate": 32, "copyright": True, "original": True}, ["-b", "32", "-c", "-o"]),
    (2, 32000, {"bitrate": 96, "quality": 100}, ["-b", "96", "-q", "100"]),
]


@pytest.mark.parametrize("channels,rate,kwargs,options", cases)
def test_bytes_equal_the_command_line(quaver_cli, tmp_path, channels, rate, kwargs, options):
    pcm = signal(int(1.3 * rate) + 17, channels, rate)
    expected = command_line_bytes(quaver_cli, tmp_path, pcm, rate, options)
    assert len(expected) > 1000
    samples = pcm[:, 0] if channels == 1 else pcm
    assert quaver.encode(samples, rate, **kwargs) == expected
    # float32 x / 32768 is the int16 sample x.
    assert quaver.encode(samples.astype(np.float32) / 32768, rate, **kwargs) == expected
    with quaver.Encoder(rate, channels, **kwargs) as enc:
        chunks = [enc.encode(samples[i:i + 5000]) for i in range(0, len(samples), 5000)]
        assert b"".join(chunks) + enc.finish() == expected


def joint_stereo_built():
    try:
        quaver.encode(np.zeros((10, 2), dtype=np.int16), 44100, joint_stereo=True)
        return True
    except ValueError as e:
        assert "not available" in str(e)
        return False


@pytest.mark.skipif(not joint_stereo_built(), reason="this library has no joint stereo")
def test_joint_stereo_bytes_equal_the_command_line(quaver_cli, tmp_path):
    pcm = signal(60000, 2, seed=12)
    pcm[:, 1] = (pcm[:, 0] * 0.9).astype(np.int16)  # much alike: mid/side pays
    expected = command_line_bytes(quaver_cli, tmp_path, pcm, 44100, ["-m", "j"])
    assert quaver.encode(pcm, 44100, joint_stereo=True) == expected
    assert expected != quaver.encode(pcm, 44100)


def test_two_threads_give_the_same_bytes():
    pcm = signal(50000, 2, seed=14)
    one = quaver.encode(pcm, 44100)
    try:
        two = quaver.encode(pcm, 44100, threads=2)
    except ValueError as e:
        assert "not available" in str(e)
        pytest.skip("this library encodes on one thread only")
    assert two == one
    with quaver.Encoder(44100, 2, threads=2) as enc:
        assert b"".join(enc.encode(pcm[i:i + 3000]) for i in range(0, 50000, 3000)) + enc.finish() == one


@pytest.mark.parametrize("dtype", [np.int16, np.float32])
@pytest.mark.parametrize("channels", [1, 2])
def test_chunked_equals_whole(dtype, channels):
    pcm = signal(30000, channels, seed=7)
    samples = pcm.astype(dtype) / (32768 if dtype == np.float32 else 1)
    samples = samples.astype(dtype)
    if channels == 1:
        samples = samples[:, 0]
    whole = quaver.encode(samples, 44100, bitrate=64)
    rng = np.random.default_rng(3)
    sizes = [0, 1, 1151, 1152, 1153, 2, 0, 4096] + list(rng.integers(0, 3000, 20))
    enc = quaver.Encoder(44100, channels, bitrate=64)
    out, at = [], 0
    for size in sizes:
        out.append(enc.encode(samples[at:at + size]))
        at += size
    out.append(enc.encode(samples[at:]))
    out.append(enc.finish())
    assert b"".join(out) == whole
    assert enc.finished


def test_float_rounds_half_to_even_and_clips():
    base = signal(20000, 2, seed=5).astype(np.int32)
    # Halfway values: x + 0.5 goes to the even one of x and x + 1.
    halves = (base.astype(np.float64) + 0.5) / 32768
    even = np.minimum(base + (base & 1), 32767)  # 32767.5 clips to 32767
    # Beyond full scale: clipped to [-32768, 32767]; NaN is 0.
    loud = np.array([[1.5, -1.5], [1.0, -1.0], [40000 / 32768, -40000 / 32768], [np.nan, np.inf]])
    floats = np.concatenate([halves, np.tile(loud, (400, 1))]).astype(np.float32)
    ints = np.concatenate([even, np.tile([[32767, -32768]] * 3 + [[0, 32767]], (400, 1))])
    assert quaver.encode(floats, 44100) == quaver.encode(ints.astype(np.int16), 44100)


def test_any_memory_layout_and_buffer_type():
    pcm = signal(12000, 2, seed=9)
    expected = quaver.encode(pcm, 44100)
    wide = np.zeros((12000, 5), dtype=np.int16)
    wide[:, 1], wide[:, 3] = pcm[:, 0], pcm[:, 1]
    raw = bytearray(1 + pcm.nbytes)
    raw[1:] = pcm.tobytes()
    layouts = {
        "unaligned": np.frombuffer(raw, dtype=np.int16, offset=1).reshape(12000, 2),
        "fortran": np.asfortranarray(pcm),
        "planar transposed": np.ascontiguousarray(pcm.T).T,
        "column gaps": wide[:, 1::2],
        "reversed twice": pcm[::-1][::-1],
        "float fortran": np.asfortranarray(pcm.astype(np.float32) / 32768),
        "array.array interleaved": memoryview(array.array("h", pcm.ravel().tolist())).cast("B").cast("h", (12000, 2)),
        "bytearray": memoryview(bytearray(pcm.astype("=i2").tobytes())).cast("h", (12000, 2)),
        "little-endian dtype": pcm.astype("<i2"),
    }
    for name, samples in layouts.items():
        assert quaver.encode(samples, 44100) == expected, name
    flat = array.array("h", pcm.ravel().tolist())
    assert quaver.encode(flat, 44100, channels=2) == expected
    with quaver.Encoder(44100, 2) as enc:
        assert enc.encode(flat) + enc.finish() == expected
    mono = signal(9000, 1)[:, 0]
    assert quaver.encode(np.repeat(mono, 3)[::3], 44100) == quaver.encode(mono, 44100)


def test_numpy_is_not_needed():
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import array, quaver\n"
        "pcm = array.array('h', [(i * 37) % 2000 - 1000 for i in range(20000)])\n"
        "out = quaver.encode(pcm, 44100)\n"
        "assert out[:2] == b'\\xff\\xfb' and len(out) > 1000, out[:4]\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_bad_arguments():
    mono = np.zeros(1000, dtype=np.int16)
    value_errors = [
        (dict(sample_rate=22050), "sample rate is not 32000, 44100 or 48000 Hz", -2),
        (dict(sample_rate=44100, bitrate=100), None, -4),
        (dict(sample_rate=44100, quality=101), None, -5),
        (dict(sample_rate=44100, quality=-1), None, -5),
    ]
    for kwargs, text, code in value_errors:
        with pytest.raises(ValueError) as caught:
            quaver.encode(mono, **kwargs)
        assert caught.value.code == code, kwargs
        assert str(caught.value) == (text or str(caught.value))
        with pytest.raises(ValueError):
            quaver.Encoder(channels=1, **kwargs)
    # Integers no C int holds are bad values too, not wrapped to another one.
    for kwargs in (dict(sample_rate=2**32 + 44100), dict(sample_rate=44100, bitrate=2**40),
                   dict(sample_rate=44100, channels=2**40)):
        with pytest.raises(ValueError):
            quaver.encode(mono, **kwargs)
    with pytest.raises(ValueError):
        quaver.Encoder(44100, 2**33 + 2)
    with pytest.raises(ValueError) as caught:
        quaver.encode(np.zeros((10, 3), dtype=np.int16), 44100)
    assert caught.value.code == -3
    with pytest.raises(ValueError) as caught:
        quaver.Encoder(44100, 3)
    assert caught.value.code == -3
    type_errors = [
        np.zeros(10, dtype=np.float64),
        np.zeros(10, dtype=np.int32),
        np.zeros(10, dtype=">i2"),
        b"\x00\x01" * 10,
        [0, 1, 2],
        None,
    ]
    for samples in type_errors:
        with pytest.raises(TypeError):
            quaver.encode(samples, 44100)
    with pytest.raises(TypeError):
        quaver.encode(mono, 44100.0)
    shape_errors = [np.zeros((2, 2, 2), dtype=np.int16), np.zeros((10, 0), dtype=np.int16), np.int16(3)]
    for samples in shape_errors:
        with pytest.raises(ValueError):
            quaver.encode(samples, 44100)
    with pytest.raises(ValueError, match="multiple of 2"):
        quaver.encode(np.zeros(11, dtype=np.int16), 44100, channels=2)
    enc = quaver.Encoder(44100, 2)
    with pytest.raises(ValueError, match="channels"):
        enc.encode(np.zeros((10, 1), dtype=np.int16))
    with pytest.raises(TypeError):
        enc.encode(np.zeros((10, 2), dtype=np.uint8))
    # A refused chunk leaves the stream as it was.
    pcm = signal(5000, 2)
    assert enc.encode(pcm) + enc.finish() == quaver.encode(pcm, 44100)


def test_stream_info():
    pcm = signal(10000, 2)
    with quaver.Encoder(44100, 2) as enc:
        stream = enc.encode(pcm) + enc.finish()
        info = enc.stream_info()
    assert info["samples_in"] == 10000 and info["finished"] and info["samples_per_frame"] == 1152
    assert info["frames"] * 1152 == info["delay_samples"] + 10000 + info["padding_samples"]
    assert stream.count(b"\xff\xfb") >= info["frames"]


def test_library_errors_and_lifetime():
    enc = quaver.Encoder(44100, 1)
    assert enc.finish() == b""  # no sample: no frame
    for call in (lambda: enc.finish(), lambda: enc.encode(np.zeros(5, dtype=np.int16))):
        with pytest.raises(quaver.Error) as caught:
            call()
        assert caught.value.code == -10
        assert str(caught.value) == "the encoder is finished"
    with quaver.Encoder(48000, 2, bitrate=192) as enc:
        assert (enc.sample_rate, enc.channels, enc.bitrate, enc.quality) == (48000, 2, 192, 0)
        assert not enc.closed and "48000 Hz" in repr(enc)
    assert enc.closed
    with pytest.raises(ValueError, match="closed"):
        enc.encode(np.zeros((5, 2), dtype=np.int16))
    enc.close()  # twice is fine
    assert issubclass(quaver.Error, Exception) and quaver.Error("x").code is None


def test_threads_encode_at_once():
    signals = [signal(60000, 1 + i % 2, seed=20 + i) for i in range(4)]
    signals = [s[:, 0] if s.shape[1] == 1 else s for s in signals]
    expected = [quaver.encode(s, 44100) for s in signals]
    results = [None] * 4
    barrier = threading.Barrier(4)

    def work(i):
        barrier.wait()
        with quaver.Encoder(44100, 1 + i % 2) as enc:
            results[i] = b"".join(enc.encode(signals[i][j:j + 7000]) for j in range(0, 60000, 7000)) + enc.finish()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


def test_encoding_releases_the_gil():
    # While one thread is inside encode(), another can run Python and finds the
    # encoder busy; were the GIL held for the whole call, it never could.
    pcm = signal(44100 * 10, 2, seed=4)
    enc = quaver.Encoder(44100, 2)
    out = []
    worker = threading.Thread(target=lambda: out.append(enc.encode(pcm)))
    seen_busy = False
    empty = np.zeros((0, 2), dtype=np.int16)
    worker.start()
    while worker.is_alive() and not seen_busy:
        try:
            out.append(enc.encode(empty))  # an empty chunk changes nothing
        except RuntimeError as e:
            seen_busy = "in use" in str(e)
    worker.join()
    assert seen_busy
    assert b"".join(out) + enc.finish() == quaver.encode(pcm, 44100)


def test_docstrings_and_type_hints():
    assert "sample_rate" in quaver.encode.__doc__
    assert quaver.encode.__text_signature__.startswith("($module, samples, sample_rate")
    for method in ("encode", "finish", "close"):
        assert getattr(quaver.Encoder, method).__doc__
    stub = Path(quaver.__file__).with_name("__init__.pyi")
    assert stub.is_file() and Path(quaver.__file__).with_name("py.typed").is_file()
    compile(stub.read_text(), str(stub), "exec")


def test_readme_example(tmp_path, monkeypatch):
    text = (repo / "README.md").read_text(encoding="utf-8")
    section = text.split("## Use from Python", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert blocks
    monkeypatch.chdir(tmp_path)
    for block in blocks:
        exec(compile(block, "README.md", "exec"), {})

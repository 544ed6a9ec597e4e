"""quaver: an MPEG-1 Layer III (MP3) encoder.

    import numpy as np, quaver
    t = np.arange(44100) / 44100
    tone = (0.5 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)   # one second, mono
    mp3 = quaver.encode(tone, 44100, bitrate=64)                   # bytes

Samples are int16 values or float32 values in [-1, 1], from any buffer (numpy
arrays, array.array, memoryview), shape (n,) for one channel or (n, channels).
For a stream, quaver.Encoder takes chunks of any size; its bytes equal those of
one quaver.encode() call on the whole signal, and those of the quaver command
on the same samples. numpy is not needed.
"""
from ._quaver import Encoder, Error, encode, library_version

__version__ = library_version

#: Sampling rates the encoder takes, in Hz.
SAMPLE_RATES = (32000, 44100, 48000)
#: Bitrates the encoder takes, in kbit/s (the Layer III table of ISO/IEC 11172-3).
BITRATES = (32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320)

__all__ = ["encode", "Encoder", "Error", "SAMPLE_RATES", "BITRATES", "__version__"]

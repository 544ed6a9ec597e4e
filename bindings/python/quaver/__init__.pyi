import sys
from types import TracebackType
from typing import Final, Literal, Optional, Type, TypedDict

# Any object with the buffer protocol: a numpy array, array.array, memoryview.
if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
else:
    from typing_extensions import Buffer as _Buffer

__version__: Final[str]
library_version: Final[str]
SAMPLE_RATES: Final[tuple[int, ...]]
BITRATES: Final[tuple[int, ...]]

class Error(Exception):
    """An error the encoder met while encoding; .code is the library's status code."""
    code: Optional[int]

def encode(
    samples: _Buffer,
    sample_rate: int,
    bitrate: int = 128,
    quality: int = 0,
    joint_stereo: bool = False,
    copyright: bool = False,
    original: bool = False,
    *,
    channels: Optional[int] = None,
    threads: int = 1,
) -> bytes:
    """Encode a whole signal (int16 or float32, shape (n,) or (n, channels)) to MP3 bytes."""
    ...

class StreamInfo(TypedDict):
    samples_in: int
    frames: int
    delay_samples: int
    padding_samples: int
    samples_per_frame: int
    finished: bool

class Encoder:
    """A stream encoder: encode() chunks of any size, then finish()."""
    def __init__(
        self,
        sample_rate: int,
        channels: int,
        bitrate: int = 128,
        quality: int = 0,
        joint_stereo: bool = False,
        copyright: bool = False,
        original: bool = False,
        *,
        threads: int = 1,
    ) -> None: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def bitrate(self) -> int: ...
    @property
    def quality(self) -> int: ...
    @property
    def finished(self) -> bool: ...
    @property
    def closed(self) -> bool: ...
    def encode(self, samples: _Buffer) -> bytes:
        """Encode a chunk; returns the bytes of the frames it completes (maybe none)."""
        ...
    def finish(self) -> bytes:
        """End the stream and return the remaining bytes."""
        ...
    def stream_info(self) -> StreamInfo:
        """Delay, padding, frames and samples of the stream, for gapless playback."""
        ...
    def close(self) -> None:
        """Release the encoder; bytes not finished are lost."""
        ...
    def __enter__(self) -> "Encoder": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> Literal[False]: ...

/* quaver: an MPEG-1 Layer III (ISO/IEC 11172-3) audio encoder as a library.
 *
 * An encoder is made from a configuration, fed interleaved 16-bit PCM in
 * chunks of any size, and finished; the stream's bytes go to a write function
 * the caller supplies (or into a caller's buffer). Every encoder keeps its own
 * state: encoders in different threads need no locking. The library reads no
 * environment variable and writes nothing to the console.
 *
 * Errors are small negative codes (enum quaver_status); quaver_error_string()
 * names each. An encoder that met an error other than a refused argument is
 * ended: every later encode or finish call on it (buffer forms included)
 * returns QUAVER_ERROR_ENDED; quaver_encoder_message() tells the error, and
 * quaver_encoder_destroy() releases it as usual.
 *
 *     quaver_config config = quaver_config_default();
 *     quaver_encoder* enc = NULL;
 *     if (quaver_encoder_create(&config, &enc) != QUAVER_OK) return 1;
 *     quaver_encode(enc, pcm, samples_per_channel, write_bytes, file);
 *     quaver_encoder_finish(enc, write_bytes, file);
 *     quaver_encoder_destroy(enc);
 */
#ifndef QUAVER_QUAVER_H
#define QUAVER_QUAVER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#define QUAVER_EXPORT
#elif defined(__GNUC__)
#define QUAVER_EXPORT __attribute__((visibility("default")))
#else
#define QUAVER_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QUAVER_VERSION_MAJOR 1
#define QUAVER_VERSION_MINOR 0
#define QUAVER_VERSION_PATCH 0
#define QUAVER_VERSION_STRING "1.0.0"

/* Bytes of the longest frame the encoder writes: 320 kbit/s at 32 kHz, padded
 * (144 * 320000 / 32000 + 1). */
#define QUAVER_MAX_FRAME_BYTES 1441

/* Every function that can fail returns one of these. */
enum quaver_status {
    QUAVER_OK = 0,
    QUAVER_ERROR_NULL_ARGUMENT = -1,    /* a pointer that must be given was NULL */
    QUAVER_ERROR_SAMPLE_RATE = -2,      /* not 32000, 44100 or 48000 Hz */
    QUAVER_ERROR_CHANNELS = -3,         /* not 1 or 2 */
    QUAVER_ERROR_BITRATE = -4,          /* not in the Layer III table (32..320 kbit/s) */
    QUAVER_ERROR_QUALITY = -5,          /* outside 0..100 */
    QUAVER_ERROR_FLAG = -6,             /* copyright, original, baseline_vectors or
                                           joint_stereo not 0 or 1 */
    QUAVER_ERROR_OUT_OF_MEMORY = -7,    /* an allocation failed */
    QUAVER_ERROR_WRITE = -8,            /* the write function returned nonzero */
    QUAVER_ERROR_BUFFER_TOO_SMALL = -9, /* the caller's buffer could not take the bytes */
    QUAVER_ERROR_FINISHED = -10,        /* encode or finish after quaver_encoder_finish() */
    QUAVER_ERROR_INTERNAL = -11,        /* a consistency check inside the encoder failed */
    QUAVER_ERROR_ENDED = -12            /* an earlier error ended this encoder */
};

/* What the stream is made from. Fill it with quaver_config_default() and change
 * the fields you need, so that fields added later keep their defaults. */
typedef struct quaver_config {
    int sample_rate_hz; /* 32000, 44100 or 48000 */
    int channels;       /* 1 (mono) or 2 (stereo), interleaved left first */
    int bitrate_kbps;   /* 32 40 48 56 64 80 96 112 128 160 192 224 256 320 */
    int quality;        /* 0..100: 0 searches hardest (best), higher is faster */
    int copyright;      /* 0 or 1: the header's copyright bit */
    int original;       /* 0 or 1: the header's original/copy bit */
    int baseline_vectors; /* 0: the widest vector code the processor runs (AVX2 where
                           * present); 1: the baseline SSE2 loops only. Speed only:
                           * the bytes are the same either way. */
    int joint_stereo;     /* 0: left/right stereo; 1: joint stereo, each frame coded as
                           * left/right or mid/side, whichever the encoder expects to
                           * sound better. Ignored for mono. */
} quaver_config;

/* The quaver command's defaults: 44100 Hz, 2 channels, 128 kbit/s, quality 0,
 * copyright 0, original 0 (what `quaver -r` uses for headerless input),
 * baseline_vectors 0 and joint_stereo 0. */
QUAVER_EXPORT quaver_config quaver_config_default(void);

/* Checks every field of `config` without making an encoder. Returns QUAVER_OK
 * or the code of the first bad field in the order sample rate, channels,
 * bitrate, quality, copyright, original, baseline_vectors, joint_stereo (checked
 * for mono too); QUAVER_ERROR_NULL_ARGUMENT for NULL. */
QUAVER_EXPORT int quaver_config_check(const quaver_config* config);

/* The encoder; opaque. */
typedef struct quaver_encoder quaver_encoder;

/* Takes `count` bytes of the stream, in order. Returns 0 when it took them;
 * anything else ends the encode with QUAVER_ERROR_WRITE. The bytes belong to
 * the library and are valid only during the call. It must not call the
 * encoder it writes for. */
typedef int (*quaver_write_fn)(void* user, const unsigned char* bytes, size_t count);

/* Checks `config` (see quaver_config_check) and makes an encoder for it; the
 * configuration is copied. On success stores the encoder in *out and returns
 * QUAVER_OK; the caller owns it and releases it with quaver_encoder_destroy().
 * On failure *out is set to NULL (when out is not NULL) and the code returned:
 * a config code, QUAVER_ERROR_NULL_ARGUMENT or QUAVER_ERROR_OUT_OF_MEMORY. */
QUAVER_EXPORT int quaver_encoder_create(const quaver_config* config, quaver_encoder** out);

/* Releases the encoder and everything it holds; bytes not yet finished are
 * lost. NULL is allowed and does nothing. */
QUAVER_EXPORT void quaver_encoder_destroy(quaver_encoder* encoder);

/* Encodes `samples_per_channel` samples of each channel from `interleaved`
 * (channels * samples_per_channel values, channel 0 first in each pair). Any
 * count works, 0 and 1 included: samples short of a whole frame (1152 per
 * channel) wait in the encoder for the next call. The bytes of every frame the
 * call completes go to `write`; a frame may be held back until later frames
 * are known (the bit reservoir) and the last bytes come with
 * quaver_encoder_finish(), so one call can write none, or bytes of earlier
 * calls. `interleaved` may be NULL when samples_per_channel is 0; `write` must
 * not be NULL. Returns QUAVER_OK, QUAVER_ERROR_NULL_ARGUMENT, QUAVER_ERROR_FINISHED,
 * QUAVER_ERROR_WRITE, QUAVER_ERROR_OUT_OF_MEMORY, QUAVER_ERROR_INTERNAL or
 * QUAVER_ERROR_ENDED. */
QUAVER_EXPORT int quaver_encode(quaver_encoder* encoder, const int16_t* interleaved,
                                size_t samples_per_channel, quaver_write_fn write, void* user);

/* Ends the stream: the samples still waiting are completed to a frame with
 * silence, every frame is written to `write`, and the encoder takes no more
 * samples. A stream without any sample has no frame and writes nothing. A
 * second call returns QUAVER_ERROR_FINISHED. Returns the codes of
 * quaver_encode(). */
QUAVER_EXPORT int quaver_encoder_finish(quaver_encoder* encoder, quaver_write_fn write, void* user);

/* The most bytes one quaver_encode_to_buffer() call with `samples_per_channel`
 * samples, or one quaver_finish_to_buffer() call (samples_per_channel 0), can
 * write on this encoder: a buffer of this size never overflows. It is at most
 * (samples_per_channel / 1152 + 8) * QUAVER_MAX_FRAME_BYTES + 8192 (SIZE_MAX
 * when that exceeds a size_t). 0 for a NULL encoder. */
QUAVER_EXPORT size_t quaver_encode_bound(const quaver_encoder* encoder, size_t samples_per_channel);

/* quaver_encode() with the bytes stored in `buffer` (`capacity` bytes, owned by
 * the caller); *written receives the count. When the bytes do not fit, returns
 * QUAVER_ERROR_BUFFER_TOO_SMALL and the encoder is ended (*written still counts
 * the bytes that were stored): size the buffer with quaver_encode_bound(). */
QUAVER_EXPORT int quaver_encode_to_buffer(quaver_encoder* encoder, const int16_t* interleaved,
                                          size_t samples_per_channel, unsigned char* buffer,
                                          size_t capacity, size_t* written);

/* quaver_encoder_finish() into a caller's buffer, as quaver_encode_to_buffer(). */
QUAVER_EXPORT int quaver_finish_to_buffer(quaver_encoder* encoder, unsigned char* buffer,
                                          size_t capacity, size_t* written);

/* What the encoder tells along the way (see quaver_encoder_set_messages). */
enum quaver_message_kind {
    QUAVER_MESSAGE_FRAME = 0, /* a frame begins: `frame` holds its number, from 1 */
    QUAVER_MESSAGE_NOTE = 1,  /* a consistency note; the encode goes on */
    QUAVER_MESSAGE_FATAL = 2  /* the fault that ends the encode with an error code */
};

typedef struct quaver_message {
    int kind;          /* enum quaver_message_kind */
    long long frame;   /* number of the frame being encoded, from 1; 0 before the first */
    const char* text;  /* the message as the quaver command prints it, newline included;
                          "" for QUAVER_MESSAGE_FRAME; valid during the call only */
    int to_stderr;     /* the quaver command prints it on standard error (1) or output (0) */
    int exit_status;   /* QUAVER_MESSAGE_FATAL: the quaver command's exit status */
    int abort_process; /* QUAVER_MESSAGE_FATAL: the quaver command ends abnormally */
} quaver_message;

/* Receives the encoder's messages, on the thread of the call that causes them;
 * like the write function, it must not call the encoder. */
typedef void (*quaver_message_fn)(void* user, const quaver_message* message);

/* Installs `fn` (NULL removes it) to receive the encoder's messages; `user` is
 * handed to it. Without one, messages are dropped; the text of a fatal one is
 * kept for quaver_encoder_message(). Returns QUAVER_OK or
 * QUAVER_ERROR_NULL_ARGUMENT. */
QUAVER_EXPORT int quaver_encoder_set_messages(quaver_encoder* encoder, quaver_message_fn fn,
                                              void* user);

/* The text of the error that ended the encoder ("" when none did), owned by the
 * encoder and valid until its next call. "" for NULL. */
QUAVER_EXPORT const char* quaver_encoder_message(const quaver_encoder* encoder);

/* A short English description of a status code; never NULL, static storage. */
QUAVER_EXPORT const char* quaver_error_string(int code);

/* The library's version: QUAVER_VERSION_STRING of the build, and the number
 * major * 10000 + minor * 100 + patch. */
QUAVER_EXPORT const char* quaver_version_string(void);
QUAVER_EXPORT int quaver_version_number(void);

#ifdef __cplusplus
}
#endif

#endif /* QUAVER_QUAVER_H */

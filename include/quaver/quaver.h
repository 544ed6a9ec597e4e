/* quaver: an MPEG-1 Layer III (ISO/IEC 11172-3) audio encoder as a library.
 *
 * An encoder is made from a configuration, fed 16-bit or float PCM
 * (interleaved, or one array per channel) in chunks of any size, and
 * finished; the stream's bytes go to a write function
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
 * Structs that may grow in later versions (quaver_config, quaver_stream_info)
 * begin with struct_size, so binaries built against an older header keep
 * working with a newer library.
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

#define QUAVER_VERSION_MAJOR 2
#define QUAVER_VERSION_MINOR 0
#define QUAVER_VERSION_PATCH 0
#define QUAVER_VERSION_STRING "2.0.0"

/* Bytes of the longest frame the encoder writes: 320 kbit/s at 32 kHz, padded
 * (144 * 320000 / 32000 + 1). */
#define QUAVER_MAX_FRAME_BYTES 1441

/* The most frames made by the encoder that can wait for later frames before
 * they are written (32 kbit/s stereo at 48 kHz; see quaver_encode()). */
#define QUAVER_MAX_HELD_FRAMES 9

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
    QUAVER_ERROR_ENDED = -12,           /* an earlier error ended this encoder */
    QUAVER_ERROR_STRUCT_SIZE = -13,     /* a struct_size this library cannot take (see quaver_config) */
    QUAVER_ERROR_THREADS = -14          /* threads not 0, 1 or 2 */
};

/* What the stream is made from. Fill it with quaver_config_default() (or
 * quaver_config_init()) and change the fields you need: fields added later
 * keep their defaults.
 *
 * The struct grows at its end. Its first field, struct_size, is set by the
 * defaults to the sizeof(quaver_config) of the header the caller was compiled
 * with, so a library newer than the caller reads only the fields the caller
 * knows and takes the defaults for the rest, and a library older than the
 * caller accepts the fields it does not know while they hold 0 and refuses
 * the config (QUAVER_ERROR_STRUCT_SIZE) once one is set. Every field is 4
 * bytes wide, so the struct has no padding at its end and each field added
 * makes it larger: its size alone tells which fields a caller knows. */
typedef struct quaver_config {
    uint32_t struct_size; /* sizeof(quaver_config) as the caller knows it; set by the defaults */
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
    int threads;          /* 1 (or 0): the encoder works on the calling thread only;
                           * 2: the model, filterbank and MDCT of each frame run on a
                           * thread of the encoder's own, three frames ahead of the
                           * quantization and output on the calling thread (in
                           * stereo from quality 5 on, all but the first
                           * channel's filterbank on the calling thread; when the
                           * system gives no thread, the calling thread does all).
                           * Speed only: the bytes and messages are the same either
                           * way; see quaver_encode() for when they come. */
} quaver_config;

/* Fills the first `struct_size` bytes of *config with the defaults: the quaver
 * command's 44100 Hz, 2 channels, 128 kbit/s, quality 0, copyright 0,
 * original 0 (what `quaver -r` uses for headerless input), baseline_vectors 0,
 * joint_stereo 0, threads 1, and struct_size itself; bytes of fields this
 * library does not know are set to 0. Pass sizeof(quaver_config). Returns
 * QUAVER_OK, QUAVER_ERROR_NULL_ARGUMENT, or QUAVER_ERROR_STRUCT_SIZE when
 * struct_size is smaller than the first layout that had it (version 2.0),
 * leaving *config alone. */
QUAVER_EXPORT int quaver_config_init(quaver_config* config, size_t struct_size);

/* The defaults as a value. Inline on purpose: the struct is built in the
 * caller's own code with the caller's own sizeof, so the library never
 * returns a struct whose size the caller's binary did not expect. */
static inline quaver_config quaver_config_default(void) {
    quaver_config config;
    quaver_config_init(&config, sizeof config);
    return config;
}

/* Checks every field of `config` without making an encoder. Returns QUAVER_OK
 * or the code of the first bad field in the order struct size, sample rate,
 * channels, bitrate, quality, copyright, original, baseline_vectors,
 * joint_stereo (checked for mono too; QUAVER_ERROR_FLAG for these four),
 * threads (QUAVER_ERROR_THREADS); QUAVER_ERROR_NULL_ARGUMENT for NULL. */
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
 * channel) wait in the encoder for the next call.
 *
 * Output comes in whole frames: each write call carries one or more complete
 * frames, and a frame is written by the call in which its last byte is known.
 * That is the call that makes the frame, unless part of the frame's room is
 * left for the main data of later frames (the bit reservoir): then it waits
 * for them. With F the bits of an unpadded frame, the reservoir holds at most
 * R = min(4088, 7680 - F) bits (main_data_begin reaches back 511 bytes, and a
 * decoder's buffer of 7680 bits must hold a frame and its reservoir). After
 * any call, of the frames made so far none waits when R <= 0 (320 kbit/s at
 * 44.1 and 48 kHz, 256 and 320 at 32 kHz), and otherwise at most
 * 1 + R / (F - 168 mono or 288 stereo bits of header and side information):
 * 7 at 32 kbit/s mono (44.1 or 48 kHz), 2 at 128 kbit/s stereo 44.1 kHz, 1 at
 * 256 kbit/s stereo 44.1 kHz, never more than QUAVER_MAX_HELD_FRAMES.
 * quaver_encoder_finish() writes the rest. The input sample n itself lies in
 * frame (n + delay_samples) / 1152 (see quaver_stream_info).
 *
 * With two threads (quaver_config.threads) a frame is made only once the
 * samples of three more frames have come (or at the finish): its bytes and
 * messages come that much later, still from calls on the caller's thread and
 * in the order of one thread, and an error of the model on a frame ends the
 * encoder in the call that makes the frame.
 *
 * `interleaved` may be NULL when samples_per_channel is 0; `write` must
 * not be NULL. Returns QUAVER_OK, QUAVER_ERROR_NULL_ARGUMENT, QUAVER_ERROR_FINISHED,
 * QUAVER_ERROR_WRITE, QUAVER_ERROR_OUT_OF_MEMORY, QUAVER_ERROR_INTERNAL or
 * QUAVER_ERROR_ENDED. */
QUAVER_EXPORT int quaver_encode(quaver_encoder* encoder, const int16_t* interleaved,
                                size_t samples_per_channel, quaver_write_fn write, void* user);

/* quaver_encode() for other sample layouts; each call may use any of the
 * forms, in any mix, on one encoder.
 *
 * Float samples are full scale at [-1, 1]. Each becomes the 16-bit sample
 * the encoder takes as x * 32768 rounded to the nearest integer, halves to
 * the even one, and clipped to [-32768, 32767] (NaN becomes 0). So
 * x / 32768.0f of the int16 sample x encodes to the same bytes as x.
 *
 * quaver_encode_float:         channels * samples_per_channel values,
 *                              interleaved as for quaver_encode().
 * quaver_encode_planar_float:  one array of samples_per_channel values per
 *                              channel, `channels[0]` the left or only one.
 * quaver_encode_planar:        the same with 16-bit samples.
 *
 * `channels` (and, for a planar call, each of its pointers) may be NULL only
 * when samples_per_channel is 0. Returns the codes of quaver_encode(). */
QUAVER_EXPORT int quaver_encode_float(quaver_encoder* encoder, const float* interleaved,
                                      size_t samples_per_channel, quaver_write_fn write,
                                      void* user);
QUAVER_EXPORT int quaver_encode_planar_float(quaver_encoder* encoder,
                                             const float* const* channels,
                                             size_t samples_per_channel, quaver_write_fn write,
                                             void* user);
QUAVER_EXPORT int quaver_encode_planar(quaver_encoder* encoder, const int16_t* const* channels,
                                       size_t samples_per_channel, quaver_write_fn write,
                                       void* user);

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

/* The float forms into a caller's buffer, as quaver_encode_to_buffer(). */
QUAVER_EXPORT int quaver_encode_float_to_buffer(quaver_encoder* encoder, const float* interleaved,
                                                size_t samples_per_channel, unsigned char* buffer,
                                                size_t capacity, size_t* written);
QUAVER_EXPORT int quaver_encode_planar_float_to_buffer(quaver_encoder* encoder,
                                                       const float* const* channels,
                                                       size_t samples_per_channel,
                                                       unsigned char* buffer, size_t capacity,
                                                       size_t* written);

/* quaver_encoder_finish() into a caller's buffer, as quaver_encode_to_buffer(). */
QUAVER_EXPORT int quaver_finish_to_buffer(quaver_encoder* encoder, unsigned char* buffer,
                                          size_t capacity, size_t* written);

/* What a container needs to know of the stream: gapless playback and seek
 * tables. Every count is per channel. A decoder that outputs every sample of
 * every frame gives frames * 1152 samples: first delay_samples samples the
 * encoder adds, then the samples_in samples of the input, then
 * padding_samples samples to the end of the last frame. */
typedef struct quaver_stream_info {
    uint32_t struct_size;      /* set by the caller to sizeof(quaver_stream_info) */
    int64_t samples_in;        /* input samples taken so far */
    int64_t frames;            /* frames made so far; after finish, the stream's frames */
    int64_t delay_samples;     /* 1633: the encoder's delay, before the first input sample */
    int64_t padding_samples;   /* after finish: frames * 1152 - delay_samples - samples_in
                                  (0 for a stream without frames); 0 before */
    int samples_per_frame;     /* 1152 */
    int finished;              /* 1 once quaver_encoder_finish() has succeeded */
} quaver_stream_info;

/* Fills *out; callable at any time, its counts are final after
 * quaver_encoder_finish(). Set out->struct_size first: only that many bytes
 * are written, so a struct from an older header stays within its size.
 * Returns QUAVER_OK, QUAVER_ERROR_NULL_ARGUMENT, or QUAVER_ERROR_STRUCT_SIZE
 * when struct_size is smaller than this struct of version 2.0. */
QUAVER_EXPORT int quaver_encoder_stream_info(const quaver_encoder* encoder,
                                             quaver_stream_info* out);

/* What the encoder tells along the way (see quaver_encoder_set_messages). */
enum quaver_message_kind {
    QUAVER_MESSAGE_FRAME = 0, /* a frame's quantization begins: `frame` holds its
                                 number, from 1 */
    QUAVER_MESSAGE_NOTE = 1,  /* a consistency note; the encode goes on */
    QUAVER_MESSAGE_FATAL = 2  /* the fault that ends the encode with an error code */
};

typedef struct quaver_message {
    int kind;         /* enum quaver_message_kind */
    int64_t frame;    /* number of the frame being encoded, from 1; 0 before the first */
    const char* text; /* the message, newline included; "" for QUAVER_MESSAGE_FRAME;
                         valid during the call only */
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

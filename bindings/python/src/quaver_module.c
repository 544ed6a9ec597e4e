/* quaver._quaver: the Python face of the quaver library, on its public C API
 * (include/quaver/quaver.h) only.
 *
 * Samples come through the buffer protocol (numpy arrays, array.array,
 * memoryview, bytearray views): int16 or float32, shape (n,) or (n, channels),
 * in any memory order. Each call takes its view of the buffer, releases the
 * GIL and hands the samples to the library's int16 or float, interleaved or
 * planar input (gathering other layouts into blocks of BLOCK_FRAMES frames,
 * so the extra memory stays small for a long signal); other threads run
 * meanwhile. Output goes into a growing C buffer that becomes one bytes
 * object at the end. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quaver/quaver.h"

/* Frames of samples converted and encoded per library call: 32 MPEG frames. */
#define BLOCK_FRAMES (1152 * 32)

static PyObject* quaver_error_type = NULL; /* quaver.Error */

/* ---- errors ---------------------------------------------------------- */

/* Raises `type` with `message` and sets its `code` attribute to the library's code. */
static void raise_with_code(PyObject* type, int code, const char* message) {
    PyObject* exc = PyObject_CallFunction(type, "s", message);
    if (exc == NULL) return;
    PyObject* value = PyLong_FromLong(code);
    if (value == NULL || PyObject_SetAttrString(exc, "code", value) < 0) {
        Py_XDECREF(value);
        Py_DECREF(exc);
        return;
    }
    Py_DECREF(value);
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
}

/* After a failed argument parse: an integer too large for a C int is a bad
 * value (ValueError), as every other bad value, not an OverflowError. */
static void overflow_as_value_error(void) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* text = value != NULL ? PyObject_Str(value) : NULL;
    PyErr_SetString(PyExc_ValueError, text != NULL ? PyUnicode_AsUTF8(text) : "integer out of range");
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

/* Raises the Python exception for a configuration code: ValueError with the
 * library's message (MemoryError for an allocation failure). */
static void raise_config_error(int code) {
    if (code == QUAVER_ERROR_OUT_OF_MEMORY) {
        PyErr_NoMemory();
        return;
    }
    raise_with_code(PyExc_ValueError, code, quaver_error_string(code));
}

/* Raises quaver.Error for a code an encode or finish call returned, with the
 * encoder's own message when it has one. */
static void raise_encode_error(const quaver_encoder* enc, int code) {
    if (code == QUAVER_ERROR_OUT_OF_MEMORY) {
        PyErr_NoMemory();
        return;
    }
    const char* text = enc != NULL ? quaver_encoder_message(enc) : "";
    char line[512];
    if (text[0] != '\0') {
        /* The encoder's text may end with the newline the command line prints. */
        size_t n = strlen(text);
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
        if (n >= sizeof line) n = sizeof line - 1;
        memcpy(line, text, n);
        line[n] = '\0';
    } else {
        snprintf(line, sizeof line, "%s", quaver_error_string(code));
    }
    raise_with_code(quaver_error_type, code, line);
}

/* ---- output buffer ---------------------------------------------------- */

typedef struct {
    unsigned char* data;
    size_t size;
    size_t capacity;
    int failed; /* out_append could not grow the buffer */
} out_buffer;

/* Makes room for `more` bytes past the end; 0 on success, -1 when out of memory. */
static int out_reserve(out_buffer* out, size_t more) {
    if (more > SIZE_MAX - out->size) return -1;
    size_t need = out->size + more;
    if (need <= out->capacity) return 0;
    size_t grown = out->capacity < 65536 ? 65536 : out->capacity;
    while (grown < need) grown = grown > SIZE_MAX / 2 ? need : grown * 2;
    unsigned char* data = realloc(out->data, grown);
    if (data == NULL) return -1;
    out->data = data;
    out->capacity = grown;
    return 0;
}

/* ---- samples ----------------------------------------------------------- */

enum sample_kind { SAMPLES_INT16 = 0, SAMPLES_FLOAT32 = 1 };

/* A caller's samples: the buffer view and where each value lies in it. The
 * value of channel c in frame i starts at base + i * frame_stride + c * channel_stride. */
typedef struct {
    Py_buffer view;
    int kind; /* enum sample_kind */
    Py_ssize_t frames;
    int channels;
    Py_ssize_t frame_stride;   /* bytes */
    Py_ssize_t channel_stride; /* bytes */
} samples;

/* The sample kind of a struct-module format string, or -1. */
static int kind_of_format(const char* format) {
    if (format == NULL) format = "B";
    const char* f = format;
    if (*f == '@' || *f == '=') {
        ++f;
    } else if (*f == '<' || *f == '>' || *f == '!') {
#if PY_BIG_ENDIAN
        const int native = *f != '<';
#else
        const int native = *f == '<';
#endif
        if (!native) return -1;
        ++f;
    }
    if (strcmp(f, "h") == 0) return SAMPLES_INT16;
    if (strcmp(f, "f") == 0) return SAMPLES_FLOAT32;
    return -1;
}

/* Takes a view of `object` as samples. `channels` is the channel count the
 * caller wants (0: from the shape, and a one-dimensional buffer is mono); a
 * one-dimensional buffer with a channel count holds interleaved samples.
 * Returns 0, or -1 with TypeError or ValueError set (nothing to release). */
static int samples_get(PyObject* object, int channels, samples* s) {
    memset(s, 0, sizeof *s);
    if (!PyObject_CheckBuffer(object)) {
        PyErr_Format(PyExc_TypeError,
                     "samples must be a buffer of int16 or float32 values (a numpy array, "
                     "array.array or memoryview), not %.100s",
                     Py_TYPE(object)->tp_name);
        return -1;
    }
    if (PyObject_GetBuffer(object, &s->view, PyBUF_RECORDS_RO) < 0) return -1;
    Py_buffer* v = &s->view;
    s->kind = kind_of_format(v->format);
    const Py_ssize_t want_size = s->kind == SAMPLES_INT16 ? 2 : 4;
    if (s->kind < 0 || v->itemsize != want_size) {
        PyErr_Format(PyExc_TypeError,
                     "samples must be int16 or float32 (buffer format 'h' or 'f'), "
                     "not format '%s' with %zd-byte items",
                     v->format != NULL ? v->format : "B", v->itemsize);
        goto fail;
    }
    if (v->ndim == 1) {
        s->channels = channels > 0 ? channels : 1;
        if (v->shape[0] % s->channels != 0) {
            PyErr_Format(PyExc_ValueError,
                         "a one-dimensional buffer of %d channels holds interleaved samples: "
                         "its length %zd must be a multiple of %d",
                         s->channels, v->shape[0], s->channels);
            goto fail;
        }
        s->frames = v->shape[0] / s->channels;
        s->channel_stride = v->strides[0];
        s->frame_stride = v->strides[0] * s->channels;
    } else if (v->ndim == 2) {
        if (v->shape[1] < 1 || v->shape[1] > INT32_MAX ||
            (channels > 0 && v->shape[1] != channels)) {
            if (channels > 0) {
                PyErr_Format(PyExc_ValueError,
                             "samples of shape (%zd, %zd) have %zd channels, the encoder %d",
                             v->shape[0], v->shape[1], v->shape[1], channels);
            } else {
                PyErr_Format(PyExc_ValueError, "samples of shape (%zd, %zd) have no channel",
                             v->shape[0], v->shape[1]);
            }
            goto fail;
        }
        s->channels = (int)v->shape[1];
        s->frames = v->shape[0];
        s->frame_stride = v->strides[0];
        s->channel_stride = v->strides[1];
    } else {
        PyErr_Format(PyExc_ValueError,
                     "samples must have shape (n,) or (n, channels), not %d dimensions",
                     v->ndim);
        goto fail;
    }
    return 0;
fail:
    PyBuffer_Release(&s->view);
    return -1;
}

/* The write function of every encode call: appends to the out_buffer in
 * `user`; refuses (which ends the encode) only when the buffer cannot grow. */
static int out_append(void* user, const unsigned char* bytes, size_t count) {
    out_buffer* out = user;
    if (out_reserve(out, count) < 0) {
        out->failed = 1;
        return 1;
    }
    memcpy(out->data + out->size, bytes, count);
    out->size += count;
    return 0;
}

/* Where channel c of frames [first, ...) starts. */
static const char* channel_start(const samples* s, Py_ssize_t first, int c) {
    return (const char*)s->view.buf + first * s->frame_stride + c * s->channel_stride;
}

/* Whether every value of `s` lies on a multiple of its size. */
static int samples_aligned(const samples* s) {
    const Py_ssize_t size = s->view.itemsize;
    return ((uintptr_t)s->view.buf % (uintptr_t)size) == 0 && s->frame_stride % size == 0 &&
           s->channel_stride % size == 0;
}

/* The library takes the samples as they lie: interleaved without gaps. */
static int samples_interleaved(const samples* s) {
    const Py_ssize_t size = s->view.itemsize;
    return samples_aligned(s) && s->channel_stride == size &&
           s->frame_stride == size * (Py_ssize_t)s->channels;
}

/* ... or one array per channel: each channel's values next to each other. */
static int samples_planar(const samples* s) {
    return samples_aligned(s) && s->frame_stride == s->view.itemsize;
}

/* Copies frames [first, first + count) of `s` into `dst` as interleaved
 * values of the buffer's own type. */
static void samples_gather(const samples* s, Py_ssize_t first, Py_ssize_t count, char* dst) {
    const size_t size = (size_t)s->view.itemsize;
    const int ch = s->channels;
    for (Py_ssize_t i = 0; i < count; ++i) {
        for (int c = 0; c < ch; ++c) {
            memcpy(dst + ((size_t)i * (size_t)ch + (size_t)c) * size,
                   channel_start(s, first + i, c), size);
        }
    }
}

/* Encodes every frame of `s` on `enc`, appending the bytes to `out`, and
 * finishes the stream when `finish` is set. Samples that lie interleaved or
 * one array per channel go to the library as they are; others are gathered,
 * BLOCK_FRAMES frames at a time, into an interleaved copy. The library
 * converts float samples. Runs without the GIL. Returns a quaver status;
 * QUAVER_ERROR_OUT_OF_MEMORY also when the binding's own buffers could not grow. */
static int encode_samples(quaver_encoder* enc, const samples* s, int finish, out_buffer* out) {
    const int is_float = s->kind == SAMPLES_FLOAT32;
    const int interleaved = s->frames > 0 && samples_interleaved(s);
    const int planar = s->frames > 0 && !interleaved && samples_planar(s);
    char* scratch = NULL;
    int rc = QUAVER_OK;
    if (s->channels > 2) return QUAVER_ERROR_CHANNELS; /* the encoder refused them already */
    if (s->frames > 0 && !interleaved && !planar) {
        const Py_ssize_t block = s->frames < BLOCK_FRAMES ? s->frames : BLOCK_FRAMES;
        scratch = malloc((size_t)block * (size_t)s->channels * (size_t)s->view.itemsize);
        if (scratch == NULL) return QUAVER_ERROR_OUT_OF_MEMORY;
    }
    for (Py_ssize_t first = 0; first < s->frames && rc == QUAVER_OK; first += BLOCK_FRAMES) {
        const Py_ssize_t left = s->frames - first;
        const size_t count = (size_t)(left < BLOCK_FRAMES ? left : BLOCK_FRAMES);
        if (planar) {
            const float* floats[2] = {NULL, NULL};
            const int16_t* ints[2] = {NULL, NULL};
            for (int c = 0; c < s->channels; ++c) {
                floats[c] = (const float*)(const void*)channel_start(s, first, c);
                ints[c] = (const int16_t*)(const void*)channel_start(s, first, c);
            }
            rc = is_float ? quaver_encode_planar_float(enc, floats, count, out_append, out)
                          : quaver_encode_planar(enc, ints, count, out_append, out);
            continue;
        }
        const void* values = channel_start(s, first, 0);
        if (!interleaved) {
            samples_gather(s, first, (Py_ssize_t)count, scratch);
            values = scratch;
        }
        rc = is_float ? quaver_encode_float(enc, values, count, out_append, out)
                      : quaver_encode(enc, values, count, out_append, out);
    }
    free(scratch);
    if (rc == QUAVER_OK && finish) rc = quaver_encoder_finish(enc, out_append, out);
    if (out->failed) rc = QUAVER_ERROR_OUT_OF_MEMORY;
    return rc;
}

/* ---- configuration ---------------------------------------------------- */

typedef struct {
    int sample_rate;
    int channels;
    int bitrate;
    int quality;
    int joint_stereo;
    int copyright;
    int original;
    int threads;
} settings;

/* Makes an encoder for `st`; on failure raises ValueError (or MemoryError) and
 * returns NULL. */
static quaver_encoder* encoder_for(const settings* st) {
    quaver_config config = quaver_config_default();
    config.sample_rate_hz = st->sample_rate;
    config.channels = st->channels;
    config.bitrate_kbps = st->bitrate;
    config.quality = st->quality;
    config.copyright = st->copyright;
    config.original = st->original;
#ifdef QUAVER_PY_JOINT_STEREO
    config.joint_stereo = st->joint_stereo;
#else
    if (st->joint_stereo) {
        PyErr_SetString(PyExc_ValueError, "joint stereo is not available in this build of quaver");
        return NULL;
    }
#endif
#ifdef QUAVER_PY_THREADS
    config.threads = st->threads;
#else
    if (st->threads != 1) {
        PyErr_SetString(PyExc_ValueError,
                        "threads other than 1 are not available in this build of quaver");
        return NULL;
    }
#endif
    quaver_encoder* enc = NULL;
    const int rc = quaver_encoder_create(&config, &enc);
    if (rc != QUAVER_OK) {
        raise_config_error(rc);
        return NULL;
    }
    return enc;
}

/* The bytes of `out` as a bytes object; frees the buffer. */
static PyObject* bytes_of(out_buffer* out) {
    PyObject* result = PyBytes_FromStringAndSize((const char*)out->data, (Py_ssize_t)out->size);
    free(out->data);
    out->data = NULL;
    out->size = out->capacity = 0;
    return result;
}

/* ---- quaver.encode ---------------------------------------------------- */

PyDoc_STRVAR(encode_doc,
"encode($module, samples, sample_rate, bitrate=128, quality=0, joint_stereo=False, "
"copyright=False, original=False, *, channels=None, threads=1)\n"
"--\n"
"\n"
"Encode a whole signal to an MPEG-1 Layer III stream and return its bytes.\n"
"\n"
"samples: int16 values, or float32 values in [-1, 1] (times 32768, rounded to\n"
"  nearest with ties to even, clipped), from any buffer: a numpy array,\n"
"  array.array, memoryview. Shape (n,) is one channel, (n, channels) holds\n"
"  channels side by side; any memory order works.\n"
"sample_rate: 32000, 44100 or 48000 Hz.\n"
"bitrate: kbit/s, one of 32 40 48 56 64 80 96 112 128 160 192 224 256 320.\n"
"quality: 0..100; 0 searches hardest (best), higher is faster.\n"
"joint_stereo: let the encoder code stereo as mid/side where that is better.\n"
"copyright, original: the header's copyright and original bits.\n"
"channels: with a one-dimensional buffer of interleaved samples, their\n"
"  channel count.\n"
"threads: 1, or 2 to encode one stream on two threads (the same bytes).\n"
"\n"
"Raises TypeError for samples of another type, ValueError for a bad argument\n"
"(with the library's message and its code in .code), quaver.Error when the\n"
"encoder fails. The GIL is released while encoding.");

static PyObject* py_encode(PyObject* module, PyObject* args, PyObject* kwargs) {
    (void)module;
    static char* keywords[] = {"samples", "sample_rate", "bitrate", "quality", "joint_stereo",
                               "copyright", "original", "channels", "threads", NULL};
    PyObject* object;
    PyObject* channels_object = Py_None;
    settings st = {0, 0, 128, 0, 0, 0, 0, 1};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oi|iippp$Oi:encode", keywords, &object,
                                     &st.sample_rate, &st.bitrate, &st.quality, &st.joint_stereo,
                                     &st.copyright, &st.original, &channels_object, &st.threads)) {
        overflow_as_value_error();
        return NULL;
    }
    int channels = 0;
    if (channels_object != Py_None) {
        const long wanted = PyLong_Check(channels_object) ? PyLong_AsLong(channels_object) : -1;
        if (PyErr_Occurred()) {
            overflow_as_value_error();
            return NULL;
        }
        channels = wanted > INT32_MAX ? -1 : (int)wanted;
        if (channels < 1 && PyLong_Check(channels_object)) {
            raise_config_error(QUAVER_ERROR_CHANNELS);
            return NULL;
        }
        if (channels < 1) {
            if (!PyLong_Check(channels_object)) {
                PyErr_SetString(PyExc_TypeError, "channels must be an int or None");
            } else {
                raise_config_error(QUAVER_ERROR_CHANNELS);
            }
            return NULL;
        }
    }
    samples s;
    if (samples_get(object, channels, &s) < 0) return NULL;
    st.channels = s.channels;
    quaver_encoder* enc = encoder_for(&st);
    if (enc == NULL) {
        PyBuffer_Release(&s.view);
        return NULL;
    }
    out_buffer out = {NULL, 0, 0, 0};
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = encode_samples(enc, &s, 1, &out);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&s.view);
    if (rc != QUAVER_OK) {
        raise_encode_error(enc, rc);
        quaver_encoder_destroy(enc);
        free(out.data);
        return NULL;
    }
    quaver_encoder_destroy(enc);
    return bytes_of(&out);
}

/* ---- quaver.Encoder --------------------------------------------------- */

typedef struct {
    PyObject_HEAD
    quaver_encoder* enc; /* NULL once closed */
    settings st;
    int finished;
    int busy; /* a call runs without the GIL */
} encoder_object;

PyDoc_STRVAR(encoder_doc,
"Encoder(sample_rate, channels, bitrate=128, quality=0, joint_stereo=False, "
"copyright=False, original=False, *, threads=1)\n"
"--\n"
"\n"
"A stream encoder: feed chunks of any size with encode(), end with finish().\n"
"The concatenated bytes equal quaver.encode() of the whole signal.\n"
"\n"
"    with quaver.Encoder(44100, 2) as enc:\n"
"        stream = enc.encode(chunk1) + enc.encode(chunk2) + enc.finish()\n"
"\n"
"Arguments as for quaver.encode(); channels is 1 or 2. Leaving a with block\n"
"(or close()) releases the encoder; bytes not finished are lost. One encoder\n"
"serves one thread at a time; different encoders encode in parallel.");

static int encoder_init(encoder_object* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {"sample_rate", "channels", "bitrate", "quality", "joint_stereo",
                               "copyright", "original", "threads", NULL};
    settings st = {0, 0, 128, 0, 0, 0, 0, 1};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ii|iippp$i:Encoder", keywords, &st.sample_rate,
                                     &st.channels, &st.bitrate, &st.quality, &st.joint_stereo,
                                     &st.copyright, &st.original, &st.threads)) {
        overflow_as_value_error();
        return -1;
    }
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the encoder is in use by another thread");
        return -1;
    }
    quaver_encoder* enc = encoder_for(&st);
    if (enc == NULL) return -1;
    quaver_encoder_destroy(self->enc);
    self->enc = enc;
    self->st = st;
    self->finished = 0;
    return 0;
}

static void encoder_dealloc(encoder_object* self) {
    quaver_encoder_destroy(self->enc);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

/* Checks that the encoder can take a call; raises and returns -1 when not. */
static int encoder_ready(encoder_object* self) {
    if (self->enc == NULL) {
        PyErr_SetString(PyExc_ValueError, "the encoder is closed");
        return -1;
    }
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the encoder is in use by another thread");
        return -1;
    }
    return 0;
}

/* encode() and finish(): `object` NULL means finish. */
static PyObject* encoder_run(encoder_object* self, PyObject* object) {
    if (encoder_ready(self) < 0) return NULL;
    samples s;
    if (object != NULL) {
        if (samples_get(object, self->st.channels, &s) < 0) return NULL;
    } else {
        memset(&s, 0, sizeof s);
        s.channels = self->st.channels;
    }
    out_buffer out = {NULL, 0, 0, 0};
    int rc;
    quaver_encoder* enc = self->enc;
    self->busy = 1;
    Py_BEGIN_ALLOW_THREADS
    rc = encode_samples(enc, &s, object == NULL, &out);
    Py_END_ALLOW_THREADS
    self->busy = 0;
    if (object != NULL) PyBuffer_Release(&s.view);
    if (rc == QUAVER_OK && object == NULL) self->finished = 1;
    if (rc != QUAVER_OK) {
        free(out.data);
        raise_encode_error(enc, rc);
        return NULL;
    }
    return bytes_of(&out);
}

PyDoc_STRVAR(encoder_encode_doc,
"encode($self, samples, /)\n"
"--\n"
"\n"
"Encode a chunk of samples (int16 or float32, shape (n,) for mono or\n"
"(n, channels); a one-dimensional buffer of a stereo encoder holds\n"
"interleaved samples) and return the bytes of the frames it completes, which\n"
"may be none: samples short of a frame wait for the next chunk, and the bit\n"
"reservoir can hold a frame back. Raises quaver.Error after finish().");

static PyObject* encoder_encode(encoder_object* self, PyObject* samples_object) {
    return encoder_run(self, samples_object);
}

PyDoc_STRVAR(encoder_finish_doc,
"finish($self, /)\n"
"--\n"
"\n"
"End the stream: the waiting samples are completed to a frame with silence,\n"
"and the remaining bytes are returned. A second call raises quaver.Error.");

static PyObject* encoder_finish(encoder_object* self, PyObject* unused) {
    (void)unused;
    return encoder_run(self, NULL);
}

PyDoc_STRVAR(encoder_stream_info_doc,
"stream_info($self, /)\n"
"--\n"
"\n"
"What a container needs to know of the stream, per channel, as a dict:\n"
"samples_in (input samples so far), frames (frames made so far; after\n"
"finish(), the stream's), delay_samples (1633: samples the encoder adds\n"
"before the first input sample), padding_samples (after finish(): samples\n"
"after the last input sample to the end of the last frame),\n"
"samples_per_frame (1152) and finished. A decoder that outputs every sample\n"
"gives frames * samples_per_frame samples.");

static PyObject* encoder_stream_info(encoder_object* self, PyObject* unused) {
    (void)unused;
    if (encoder_ready(self) < 0) return NULL;
    quaver_stream_info info;
    memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    const int rc = quaver_encoder_stream_info(self->enc, &info);
    if (rc != QUAVER_OK) {
        raise_encode_error(self->enc, rc);
        return NULL;
    }
    return Py_BuildValue("{s:L,s:L,s:L,s:L,s:i,s:O}", "samples_in", (long long)info.samples_in,
                         "frames", (long long)info.frames, "delay_samples",
                         (long long)info.delay_samples, "padding_samples",
                         (long long)info.padding_samples, "samples_per_frame",
                         info.samples_per_frame, "finished", info.finished ? Py_True : Py_False);
}

PyDoc_STRVAR(encoder_close_doc,
"close($self, /)\n"
"--\n"
"\n"
"Release the encoder; bytes not finished are lost. Closing twice is allowed.");

static PyObject* encoder_close(encoder_object* self, PyObject* unused) {
    (void)unused;
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the encoder is in use by another thread");
        return NULL;
    }
    quaver_encoder_destroy(self->enc);
    self->enc = NULL;
    Py_RETURN_NONE;
}

static PyObject* encoder_enter(encoder_object* self, PyObject* unused) {
    (void)unused;
    if (self->enc == NULL) {
        PyErr_SetString(PyExc_ValueError, "the encoder is closed");
        return NULL;
    }
    Py_INCREF(self);
    return (PyObject*)self;
}

static PyObject* encoder_exit(encoder_object* self, PyObject* args) {
    (void)args;
    PyObject* r = encoder_close(self, NULL);
    if (r == NULL) return NULL;
    Py_DECREF(r);
    Py_RETURN_FALSE;
}

static PyObject* encoder_repr(encoder_object* self) {
    const char* state = self->enc == NULL ? "closed" : self->finished ? "finished" : "open";
    return PyUnicode_FromFormat("<quaver.Encoder %d Hz, %d channel%s, %d kbit/s, quality %d, %s>",
                                self->st.sample_rate, self->st.channels,
                                self->st.channels == 1 ? "" : "s", self->st.bitrate,
                                self->st.quality, state);
}

#define SETTING_GETTER(name, field)                                        \
    static PyObject* encoder_get_##name(encoder_object* self, void* unused) { \
        (void)unused;                                                      \
        return PyLong_FromLong(self->st.field);                            \
    }
SETTING_GETTER(sample_rate, sample_rate)
SETTING_GETTER(channels, channels)
SETTING_GETTER(bitrate, bitrate)
SETTING_GETTER(quality, quality)

static PyObject* encoder_get_finished(encoder_object* self, void* unused) {
    (void)unused;
    return PyBool_FromLong(self->finished);
}

static PyObject* encoder_get_closed(encoder_object* self, void* unused) {
    (void)unused;
    return PyBool_FromLong(self->enc == NULL);
}

static PyGetSetDef encoder_getset[] = {
    {"sample_rate", (getter)encoder_get_sample_rate, NULL, "Sampling rate in Hz.", NULL},
    {"channels", (getter)encoder_get_channels, NULL, "Channel count, 1 or 2.", NULL},
    {"bitrate", (getter)encoder_get_bitrate, NULL, "Bitrate in kbit/s.", NULL},
    {"quality", (getter)encoder_get_quality, NULL, "Quality switch, 0..100.", NULL},
    {"finished", (getter)encoder_get_finished, NULL, "Whether finish() has ended the stream.",
     NULL},
    {"closed", (getter)encoder_get_closed, NULL, "Whether close() has released the encoder.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyMethodDef encoder_methods[] = {
    {"encode", (PyCFunction)encoder_encode, METH_O, encoder_encode_doc},
    {"finish", (PyCFunction)encoder_finish, METH_NOARGS, encoder_finish_doc},
    {"stream_info", (PyCFunction)encoder_stream_info, METH_NOARGS, encoder_stream_info_doc},
    {"close", (PyCFunction)encoder_close, METH_NOARGS, encoder_close_doc},
    {"__enter__", (PyCFunction)encoder_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)encoder_exit, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject encoder_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "quaver.Encoder",
    .tp_basicsize = sizeof(encoder_object),
    .tp_dealloc = (destructor)encoder_dealloc,
    .tp_repr = (reprfunc)encoder_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = encoder_doc,
    .tp_methods = encoder_methods,
    .tp_getset = encoder_getset,
    .tp_init = (initproc)encoder_init,
    .tp_new = PyType_GenericNew,
};

/* ---- module ------------------------------------------------------------ */

static PyMethodDef module_methods[] = {
    {"encode", (PyCFunction)(void (*)(void))py_encode, METH_VARARGS | METH_KEYWORDS, encode_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quaver._quaver",
    "The compiled part of the quaver package (see the quaver package).", -1, module_methods,
    NULL, NULL, NULL, NULL,
};

PyDoc_STRVAR(error_doc,
"An error the encoder met while encoding (not a bad argument). .code holds\n"
"the library's negative status code (quaver.h, enum quaver_status).");

PyMODINIT_FUNC PyInit__quaver(void) {
    if (PyType_Ready(&encoder_type) < 0) return NULL;
    PyObject* module = PyModule_Create(&module_def);
    if (module == NULL) return NULL;
    PyObject* error_dict = Py_BuildValue("{s:O}", "code", Py_None);
    if (error_dict == NULL) goto fail;
    quaver_error_type = PyErr_NewExceptionWithDoc("quaver.Error", error_doc, NULL, error_dict);
    Py_DECREF(error_dict);
    if (quaver_error_type == NULL) goto fail;
    if (PyModule_AddObjectRef(module, "Error", quaver_error_type) < 0) goto fail;
    if (PyModule_AddObjectRef(module, "Encoder", (PyObject*)&encoder_type) < 0) goto fail;
    if (PyModule_AddStringConstant(module, "library_version", quaver_version_string()) < 0) {
        goto fail;
    }
    return module;
fail:
    Py_DECREF(module);
    return NULL;
}

/* encode_pcm: headerless 16-bit little-endian PCM on standard input to an
 * MPEG-1 Layer III stream on standard output, through quaver's C API.
 *
 *   encode_pcm [RATE_HZ [CHANNELS [BITRATE_KBPS [QUALITY]]]] < in.pcm > out.mp3
 *
 * Without arguments it uses the quaver command's defaults for headerless input
 * (44100 Hz, stereo, 128 kbit/s, quality 0), so its output equals that of
 * `quaver -r in.pcm out.mp3` on the same bytes. */
#include <quaver/quaver.h>
#include <stdio.h>
#include <stdlib.h>

/* The write function: the stream's bytes to the FILE* in `user`. */
static int write_bytes(void* user, const unsigned char* bytes, size_t count) {
    return fwrite(bytes, 1, count, (FILE*)user) == count ? 0 : 1;
}

static int fail(const char* what, int code) {
    fprintf(stderr, "encode_pcm: %s: %s\n", what, quaver_error_string(code));
    return 1;
}

int main(int argc, char** argv) {
    quaver_config config = quaver_config_default();
    if (argc > 1) config.sample_rate_hz = atoi(argv[1]);
    if (argc > 2) config.channels = atoi(argv[2]);
    if (argc > 3) config.bitrate_kbps = atoi(argv[3]);
    if (argc > 4) config.quality = atoi(argv[4]);
    if (argc > 5) {
        fprintf(stderr, "usage: encode_pcm [RATE_HZ [CHANNELS [BITRATE_KBPS [QUALITY]]]]\n");
        return 2;
    }

    quaver_encoder* encoder = NULL;
    int code = quaver_encoder_create(&config, &encoder);
    if (code != QUAVER_OK) return fail("bad configuration", code);

    /* Any chunk size works; the bytes of a sample left over from a short read
     * wait in `pcm` for the next one. */
    enum { chunk_samples = 4096 };
    static int16_t pcm[chunk_samples * 2];
    static unsigned char bytes[sizeof pcm];
    const size_t frame_bytes = 2 * (size_t)config.channels;
    size_t have = 0;
    size_t got;
    while ((got = fread(bytes + have, 1, sizeof bytes - have, stdin)) > 0) {
        have += got;
        const size_t samples = have / frame_bytes;
        for (size_t i = 0; i < samples * (size_t)config.channels; ++i) {
            pcm[i] = (int16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8)); /* little-endian */
        }
        code = quaver_encode(encoder, pcm, samples, write_bytes, stdout);
        if (code != QUAVER_OK) break;
        for (size_t i = samples * frame_bytes; i < have; ++i)
            bytes[i - samples * frame_bytes] = bytes[i];
        have -= samples * frame_bytes;
    }
    if (code == QUAVER_OK && have >= 2) {
        /* A last sample without all its channels: the missing ones are silence,
         * as the quaver command reads it. */
        int16_t last[2] = {0, 0};
        for (size_t i = 0; i < have / 2; ++i) {
            last[i] = (int16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
        code = quaver_encode(encoder, last, 1, write_bytes, stdout);
    }
    if (code == QUAVER_OK) code = quaver_encoder_finish(encoder, write_bytes, stdout);
    if (code == QUAVER_OK && fflush(stdout) != 0) code = QUAVER_ERROR_WRITE;
    if (code != QUAVER_OK) {
        fprintf(stderr, "encode_pcm: %s\n", quaver_error_string(code));
        quaver_encoder_destroy(encoder);
        return 1;
    }
    quaver_encoder_destroy(encoder);
    return 0;
}

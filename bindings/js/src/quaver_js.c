/* What the JavaScript side of quaver-encoder needs besides the C API's own
 * functions, which it calls directly (quaver_encode_to_buffer and the rest):
 * making an encoder from plain numbers, since quaver_config travels by value
 * and its defaults come from an inline function of the header.
 * Uses include/quaver/quaver.h only. */
#include <stddef.h>
#include <stdint.h>

#include "quaver/quaver.h"

/* Makes an encoder; NULL on failure, with the library's code in *status. */
quaver_encoder* quaver_js_create(int sample_rate_hz, int channels, int bitrate_kbps, int quality,
                                 int joint_stereo, int copyright, int original, int* status) {
    quaver_config config = quaver_config_default();
    config.sample_rate_hz = sample_rate_hz;
    config.channels = channels;
    config.bitrate_kbps = bitrate_kbps;
    config.quality = quality;
    config.copyright = copyright;
    config.original = original;
#ifdef QUAVER_JS_JOINT_STEREO
    config.joint_stereo = joint_stereo;
#else
    if (joint_stereo != 0) {
        *status = QUAVER_ERROR_FLAG;
        return NULL;
    }
#endif
    quaver_encoder* enc = NULL;
    *status = quaver_encoder_create(&config, &enc);
    return enc;
}

/* The encoder's quaver_stream_info as six numbers (exact as doubles): samples
 * in, frames, delay, padding, samples per frame, finished. Returns the
 * library's code. */
int quaver_js_stream_info(const quaver_encoder* encoder, double* out) {
    quaver_stream_info info = {0};
    info.struct_size = sizeof info;
    const int rc = quaver_encoder_stream_info(encoder, &info);
    if (rc != QUAVER_OK) return rc;
    out[0] = (double)info.samples_in;
    out[1] = (double)info.frames;
    out[2] = (double)info.delay_samples;
    out[3] = (double)info.padding_samples;
    out[4] = (double)info.samples_per_frame;
    out[5] = (double)info.finished;
    return QUAVER_OK;
}

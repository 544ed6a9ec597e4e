/* What the JavaScript side of quaver-encoder needs besides the C API's own
 * functions, which it calls directly (quaver_encode_to_buffer and the rest):
 * making an encoder from plain numbers, since quaver_config travels by value,
 * and float samples one array per channel as the encoder's 16-bit input.
 * Uses include/quaver/quaver.h only. */
#include <math.h>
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

/* The 16-bit sample of a float in [-1, 1]: times 32768, rounded to nearest
 * with ties to even, clipped to [-32768, 32767]; NaN gives 0. */
static int16_t sample_of_float(float x) {
    const float v = x * 32768.0f;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    if (!(v == v)) return 0;
    const float low = floorf(v);
    const float rest = v - low;
    int r = (int)low;
    if (rest > 0.5f || (rest == 0.5f && (r & 1) != 0)) ++r;
    return (int16_t)r;
}

/* Interleaves `count` float samples of each channel (channel c at
 * planar + c * count) into `interleaved` as 16-bit samples. */
void quaver_js_interleave_float(const float* planar, int channels, size_t count,
                                int16_t* interleaved) {
    for (int c = 0; c < channels; ++c) {
        const float* from = planar + (size_t)c * count;
        for (size_t i = 0; i < count; ++i) {
            interleaved[i * (size_t)channels + (size_t)c] = sample_of_float(from[i]);
        }
    }
}

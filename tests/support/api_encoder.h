// Helpers for the tests that drive the C API: a configuration from the usual
// fields, and an encoder destroyed with its scope.
#pragma once

#include <gtest/gtest.h>

#include "quaver/quaver.h"

namespace quaver::support {

inline quaver_config config_of(int rate, int channels, int kbps, int quality = 0) {
    quaver_config c = quaver_config_default();
    c.sample_rate_hz = rate;
    c.channels = channels;
    c.bitrate_kbps = kbps;
    c.quality = quality;
    return c;
}

struct encoder_handle {
    quaver_encoder* e = nullptr;
    explicit encoder_handle(const quaver_config& c) {
        EXPECT_EQ(quaver_encoder_create(&c, &e), QUAVER_OK);
    }
    ~encoder_handle() { quaver_encoder_destroy(e); }
    encoder_handle(const encoder_handle&) = delete;
    encoder_handle& operator=(const encoder_handle&) = delete;
};

}  // namespace quaver::support

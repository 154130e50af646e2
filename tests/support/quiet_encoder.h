// An encoder context on a model file with the programs' settings, opened and
// closed without its console lines (tests that look at values, not text).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "oru_encoder.h"

namespace test_support {

inline oru_encoder_ctx_t* open_quiet_encoder(const std::string& model)
{
    const oru_encoder_config_t config = {model.c_str(), 1, 128, 0.00047655729576945305f, 0.00047655729576945305f, 0, 0};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    oru_encoder_ctx_t* ctx = oru_encoder_init(&config);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return ctx;
}

inline void close_quiet_encoder(oru_encoder_ctx_t* ctx)
{
    testing::internal::CaptureStdout();
    oru_encoder_destroy(ctx);
    testing::internal::GetCapturedStdout();
}

}  // namespace test_support

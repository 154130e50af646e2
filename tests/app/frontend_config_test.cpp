// Frontend configuration: defaults, override rules and channel copies.
#include <gtest/gtest.h>

#include <cstring>

#include "frontend.h"

namespace {

// Checks how a frontend configuration is built: the defaults, the rules by which a caller's
// overrides replace them, and the copies that channels make. Each override case starts from a
// struct of neutral values, changes some fields through its set function, passes the struct to
// frontend_config_init and hands the result to its check function. A config is released with
// frontend_config_free and a channel with frontend_channel_free, and both accept null.
frontend_config_t no_overrides()
{
    frontend_config_t o;
    memset(&o, 0, sizeof(o));
    // Zero is a usable low cut-off and dither, so "not given" has to be negative. Left at 0,
    // dither would replace the default of 1.
    o.low_freq = -1.0f;
    o.dither = -1.0f;
    return o;
}

TEST(FrontendConfig, DefaultsWithoutOverrides)
{
    frontend_config_t* c = frontend_config_init(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->sample_rate, 16000);
    EXPECT_EQ(c->frame_length, 400);
    EXPECT_EQ(c->frame_shift, 160);
    EXPECT_EQ(c->n_mels, 80);
    EXPECT_EQ(c->n_fft, 400);
    EXPECT_STREQ(c->window_type, "hamming");
    EXPECT_EQ(c->lfr_m, 5);
    EXPECT_EQ(c->lfr_n, 1);
    EXPECT_EQ(c->low_freq, 0.0f);
    EXPECT_EQ(c->high_freq, 8000.0f);
    EXPECT_EQ(c->dither, 1.0f);
    EXPECT_EQ(c->extra_flag, 1);
    frontend_config_free(c);
    frontend_config_free(nullptr);
}

TEST(FrontendConfig, OverridesTakeOnlyUsableValues)
{
    struct Case {
        const char* name;
        void (*set)(frontend_config_t*);
        void (*check)(const frontend_config_t*);
    };
    // The two lambdas of a case capture nothing, so they convert to the plain function pointers
    // that Case holds.
    const Case cases[] = {
        {"positive integers taken",
         [](frontend_config_t* o) {
             o->frame_length = 320; o->frame_shift = 80; o->n_mels = 40; o->n_fft = 512;
             o->lfr_m = 7; o->lfr_n = 6;
         },
         [](const frontend_config_t* c) {
             EXPECT_EQ(c->frame_length, 320); EXPECT_EQ(c->frame_shift, 80);
             EXPECT_EQ(c->n_mels, 40); EXPECT_EQ(c->n_fft, 512);
             EXPECT_EQ(c->lfr_m, 7); EXPECT_EQ(c->lfr_n, 6);
         }},
        {"zero and negative integers ignored",
         [](frontend_config_t* o) { o->frame_length = -5; o->n_mels = 0; o->lfr_n = -1; },
         [](const frontend_config_t* c) {
             EXPECT_EQ(c->frame_length, 400); EXPECT_EQ(c->n_mels, 80); EXPECT_EQ(c->lfr_n, 1);
         }},
        {"8 kHz without a cut-off gives half the rate",
         [](frontend_config_t* o) { o->sample_rate = 8000; o->high_freq = 0.0f; },
         [](const frontend_config_t* c) {
             // With no cut-off given the rate decides: 8000 / 2 = 4000, not the default of 8000.
             EXPECT_EQ(c->sample_rate, 8000); EXPECT_EQ(c->high_freq, 4000.0f);
         }},
        {"given cut-off wins over the rate",
         [](frontend_config_t* o) { o->sample_rate = 8000; o->high_freq = 3500.0f; },
         [](const frontend_config_t* c) { EXPECT_EQ(c->high_freq, 3500.0f); }},
        {"no rate and no cut-off keeps 8000",
         [](frontend_config_t* o) { o->high_freq = -3.0f; },
         [](const frontend_config_t* c) { EXPECT_EQ(c->high_freq, 8000.0f); }},
        {"zero low cut-off and dither are taken, negative ones not",
         [](frontend_config_t* o) { o->low_freq = 0.0f; o->dither = -0.5f; },
         [](const frontend_config_t* c) { EXPECT_EQ(c->low_freq, 0.0f); EXPECT_EQ(c->dither, 1.0f); }},
        {"low cut-off and dither taken",
         [](frontend_config_t* o) { o->low_freq = 20.0f; o->dither = 0.0f; },
         [](const frontend_config_t* c) { EXPECT_EQ(c->low_freq, 20.0f); EXPECT_EQ(c->dither, 0.0f); }},
        {"window name copied when not empty",
         [](frontend_config_t* o) { strcpy(o->window_type, "povey"); },
         [](const frontend_config_t* c) { EXPECT_STREQ(c->window_type, "povey"); }},
        {"window name of 32 bytes stays terminated",
         [](frontend_config_t* o) { memset(o->window_type, 'w', sizeof(o->window_type)); },
         [](const frontend_config_t* c) { EXPECT_EQ(strlen(c->window_type), 31u); }},
        {"extra flag always copied",
         [](frontend_config_t* o) { o->extra_flag = 0; },
         [](const frontend_config_t* c) { EXPECT_EQ(c->extra_flag, 0); }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case gets a new struct, so one case's changes cannot leak into the next.
        frontend_config_t o = no_overrides();
        tc.set(&o);
        frontend_config_t* c = frontend_config_init(&o);
        ASSERT_NE(c, nullptr);
        tc.check(c);
        frontend_config_free(c);
    }
}

TEST(FrontendConfig, ChannelCopiesItsSourceOrTakesDefaults)
{
    frontend_config_t src = no_overrides();
    // high_freq stays 0 in src. The override rules would turn that into half the rate, 11025,
    // while a channel has to keep the 0.
    src.sample_rate = 22050;
    src.frame_length = 1;  // copied as it stands, unlike the override rules
    strcpy(src.window_type, "rect");
    src.extra_flag = 7;
    frontend_config_t* ch = frontend_channel_init(&src);
    ASSERT_NE(ch, nullptr);
    // Compares every byte, including those of window_type after the terminator. The memset in
    // no_overrides gives them a known value.
    EXPECT_EQ(memcmp(ch, &src, sizeof(src)), 0);
    frontend_channel_free(ch);

    frontend_config_t* def = frontend_channel_init(nullptr);
    frontend_config_t* ref = frontend_config_init(nullptr);
    ASSERT_NE(def, nullptr);
    ASSERT_NE(ref, nullptr);
    // A channel made from null has to hold the same bytes as a config made from null, so the two
    // sets of defaults cannot drift apart.
    EXPECT_EQ(memcmp(def, ref, sizeof(*def)), 0);
    frontend_channel_free(def);
    frontend_config_free(ref);
    frontend_channel_free(nullptr);
}

}  // namespace

// The generated non-speech sounds of the training and held-out recordings:
// repeatable from their seed, at the level they promise, and held-out tones
// off the training's frequency grid.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "distractors.h"

using namespace vadmodel;

namespace {

// Frequency of a steady sine from its upward zero crossings.
double crossing_freq(const std::vector<float>& x)
{
    int up = 0;
    size_t first = 0, last = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            if (up == 0) first = i;
            last = i;
            ++up;
        }
    }
    return up > 1 ? 16000.0 * (up - 1) / static_cast<double>(last - first) : 0.0;
}

TEST(Distractors, EveryKindIsRepeatableFiniteAndAtUnitLevel)
{
    for (int k = 0; k < kDistractorKinds; ++k) {
        for (const bool held_out : {false, true}) {
            const auto kind = static_cast<DistractorKind>(k);
            SCOPED_TRACE(std::string(distractor_name(kind)) + (held_out ? " held out" : " training"));
            Rng a(99), b(99), c(100);
            const std::vector<float> x = make_distractor(kind, held_out, a, 24000);
            ASSERT_EQ(x.size(), 24000u);
            EXPECT_EQ(x, make_distractor(kind, held_out, b, 24000));
            EXPECT_NE(x, make_distractor(kind, held_out, c, 24000));
            double energy = 0.0, peak = 0.0;
            for (float v : x) {
                ASSERT_TRUE(std::isfinite(v));
                energy += static_cast<double>(v) * v;
                peak = std::max(peak, static_cast<double>(std::fabs(v)));
            }
            // Unit RMS where the sound sounds: over the whole stretch at most 1
            // (gaps between beeps and clicks), and something is there.
            const double rms = std::sqrt(energy / static_cast<double>(x.size()));
            EXPECT_LE(rms, 1.0 + 1e-3);
            EXPECT_GT(rms, 0.01);
            EXPECT_GT(peak, 1.0);
            if (kind != DistractorKind::kBeeps && kind != DistractorKind::kClicks) {
                EXPECT_NEAR(rms, 1.0, 1e-3);
                EXPECT_LT(std::fabs(x.front()), 0.05);   // faded in and out
                EXPECT_LT(std::fabs(x.back()), 0.05);
            }
        }
    }
}

// Training tones on the semitone grid above 110 Hz, held-out ones a quarter
// tone off it, all within the speech band.
TEST(Distractors, HeldOutTonesAreOffTheTrainingGrid)
{
    Rng rng(7);
    for (int i = 0; i < 40; ++i) {
        const bool held_out = i % 2 == 1;
        const double f = crossing_freq(make_distractor(DistractorKind::kTone, held_out, rng, 16000));
        ASSERT_GT(f, 140.0);
        ASSERT_LT(f, 4100.0);
        const double semis = 12.0 * std::log2(f / 110.0);
        const double off = semis - std::floor(semis);
        EXPECT_NEAR(off, held_out ? 0.5 : (off > 0.5 ? 1.0 : 0.0), 0.05) << f << " Hz";
    }
}

TEST(Distractors, SineToneKnownAnswer)
{
    const std::vector<float> x = sine_tone(1000.0, 0.5, 16000);
    EXPECT_NEAR(crossing_freq(x), 1000.0, 0.5);
    EXPECT_FLOAT_EQ(x[0], 0.0f);
    // 5 ms fades: quarter period 4 lies inside the fade, sample 100 (6.25 ms)
    // beyond it at the full amplitude: sin(2 pi 1000 100 / 16000) = sin(12.5 pi) = 1.
    EXPECT_LT(std::fabs(x[4]), 0.05f);
    EXPECT_NEAR(x[100], 0.5f, 1e-4f);
    EXPECT_NEAR(x[15860], 0.5f, 1e-4f);   // 15860 / 16 = 991.25 periods, before the fade-out
}

}  // namespace

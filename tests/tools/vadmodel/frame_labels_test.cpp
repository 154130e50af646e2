// Frame labels from the clean speech of an utterance: the rows whose middle
// frame holds the utterance's sound, short pauses bridged, a hangover at the
// edges; worked by hand on synthetic utterances.
#include <gtest/gtest.h>

#include <vector>

#include "frame_labels.h"

using namespace vadmodel;

namespace {

// An utterance of `parts`: {samples, amplitude} in turn (amplitude 0: a pause).
std::vector<float> utterance(const std::vector<std::pair<int, float>>& parts)
{
    std::vector<float> x;
    for (const auto& [n, a] : parts) {
        for (int i = 0; i < n; ++i) x.push_back(i % 2 == 0 ? a : -a);
    }
    return x;
}

std::vector<std::pair<int64_t, int64_t>> pairs(const std::vector<Stretch>& s)
{
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const Stretch& x : s) out.emplace_back(x.start, x.end);
    return out;
}

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

TEST(FrameLabels, RowCentresAndLabels)
{
    EXPECT_EQ(row_centre(0), 520);
    EXPECT_EQ(row_centre(10), 2120);
    const std::vector<Stretch> s = {{2120, 2200}};
    EXPECT_EQ(row_label(s, 9), 0);    // centre 1960
    EXPECT_EQ(row_label(s, 10), 1);   // centre 2120: the first sample inside
    EXPECT_EQ(row_label(s, 11), 0);   // centre 2280, past the end
}

// An utterance from sample 2120 (row 10's centre): 3200 samples of sound,
// 1600 of silence, 3200 of sound at a tenth of the amplitude (-20 dB, within
// the range), 1600 of sound at 1/100 (-40 dB, below it). A row is active when
// its 400-sample frame holds at least 10^-3 of the loudest frame's energy;
// frames at an edge hold part of it.
TEST(FrameLabels, ActiveRowsFollowTheUtterancesOwnLevel)
{
    const int64_t start = 2120;
    const std::vector<float> x = utterance({{3200, 1.0f}, {1600, 0.0f}, {3200, 0.1f}, {1600, 0.01f}});
    const std::vector<Stretch> active = active_stretches(x.data(), x.size(), start);
    // Sound 2120..5320: rows from the one whose frame reaches 1 sample in
    // (centre 1960 has 40 samples of it: 0.1 of the loudest, active) up to
    // the one whose frame holds 40 (centre 5480) plus the pause rows whose
    // frames still reach the sound; the quiet part 6920..10120 (energy 0.01)
    // likewise; the faint end (1e-4) is below the range.
    EXPECT_EQ(pairs(active), (Pairs{{1880, 5560}, {6680, 10360}}));
    // Louder or quieter as a whole: the same rows.
    std::vector<float> y = x;
    for (float& v : y) v *= 0.001f;
    EXPECT_EQ(pairs(active_stretches(y.data(), y.size(), start)), pairs(active));
    // Silence: none.
    const std::vector<float> z(4000, 0.0f);
    EXPECT_TRUE(active_stretches(z.data(), z.size(), start).empty());
}

TEST(FrameLabels, ShortGapsAreBridgedAndEdgesWidened)
{
    // Gaps of 1599 samples (under 100 ms: filled) and 1600 (kept); given out
    // of order; 10 ms (160 samples) more at each edge, not before sample 0.
    const std::vector<Stretch> active = {{10000, 12000}, {100, 4000}, {5599, 8400}};
    EXPECT_EQ(pairs(frame_stretches(active)), (Pairs{{0, 8560}, {9840, 12160}}));
    EXPECT_EQ(pairs(frame_stretches(active, 200, 0)), (Pairs{{100, 12000}}));
    EXPECT_EQ(pairs(frame_stretches(active, 0, 0)), (Pairs{{100, 4000}, {5599, 8400}, {10000, 12000}}));
    EXPECT_TRUE(frame_stretches({}).empty());
}

}  // namespace

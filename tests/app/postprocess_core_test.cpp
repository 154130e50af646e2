// Probabilities, classification, smoothing, state machine and merging.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "postprocess_fixture.h"

using namespace pp_test;

namespace {

// Checks the path from encoder output to speech segments, first stage by stage and then chained.
// Logits become probabilities, probabilities become 0/1 decisions, a sliding window smooths these,
// and a state machine turns the smoothed runs into millisecond segments, which the tail stage
// merges when they lie close together. Inputs are mostly written as frame ranges, and one frame
// lasts 10 ms, so frame 60 appears as 600. Smoothing is also compared with a slow recounting
// version, so a change to the window rules has to be made in both.
struct Range {
    int first;
    int last;  // inclusive
};

// Starts from silence and sets the given ranges to 1. Ranges must lie within 0..n-1, because the
// writes are not bounds-checked; overlapping ranges do no harm.
std::vector<int> frames_with(int n, const std::vector<Range>& ones) {
    std::vector<int> v(static_cast<size_t>(n), 0);
    for (const Range& r : ones) {
        for (int i = r.first; i <= r.last; ++i) v[static_cast<size_t>(i)] = 1;
    }
    return v;
}

// Plain smoothing: recounts the window at every frame.
std::vector<int> reference_smoothing(const std::vector<int>& d, int w, int on, int off) {
    std::vector<int> out(d.size(), 0);
    for (size_t i = 0; i < d.size(); ++i) {
        // Until the window has filled, the output stays 0. With w = 20 the first frame that can be
        // decided is 19.
        if (static_cast<int>(i) < w - 1) continue;
        int count = 0;
        // Adding 1 before subtracting w keeps the unsigned index from wrapping: for i = 19 and w =
        // 20 the window starts at 0.
        for (size_t k = i + 1 - static_cast<size_t>(w); k <= i; ++k) count += d[k] == 1;
        // Switching on is tested first, so it wins when a count meets both conditions.
        if (count >= on) {
            out[i] = 1;
        } else if (count <= w - off) {
            // off counts silent frames, so it is turned into a limit on speech frames: w = 20 and
            // off = 15 switch off at 5 or fewer.
            out[i] = 0;
        } else {
            // Between the two limits the previous output is kept, which gives the hysteresis.
            out[i] = i > 0 ? out[i - 1] : 0;
        }
    }
    return out;
}

// Returns the result of apply_softpassing: the number of smoothed speech frames, or -1 on refusal.
// It captures stdout itself, and gtest allows one capture per stream at a time, so callers must
// not have a stdout capture open.
int smooth(const std::vector<int>& d, const vad_postprocess_config_t& c, std::vector<int>* out) {
    // -7 is not a valid decision, so a frame left unwritten shows up in the comparison.
    out->assign(d.size(), -7);
    ::testing::internal::CaptureStdout();
    int rc = apply_softpassing(d.data(), static_cast<int>(d.size()), &c, out->data());
    ::testing::internal::GetCapturedStdout();
    return rc;
}

// Returns an index, or -1 if there is no 1 at or after from.
int first_one(const std::vector<int>& v, size_t from = 0) {
    for (size_t i = from; i < v.size(); ++i)
        if (v[i] == 1) return static_cast<int>(i);
    return -1;
}

// The start index is required because the frames before the window fills are 0 too; callers pass a
// position where speech has already begun.
int first_zero(const std::vector<int>& v, size_t from) {
    for (size_t i = from; i < v.size(); ++i)
        if (v[i] == 0) return static_cast<int>(i);
    return -1;
}

}  // namespace

TEST(VadProbabilities, SoftmaxOfTheFirstTwoColumns) {
    // Three columns per frame: the third must be ignored.
    std::vector<float> data = {
        0.0f,    std::log(3.0f), 99.0f,   // speech 0.75
        1.0f,    0.0f,           -99.0f,  // speech 1 / (1 + e)
        1000.0f, 0.0f,           0.0f,    // large logits: no overflow
        0.0f,    1000.0f,        0.0f,
        3e38f,   3e38f,          0.0f,    // equal huge logits: one half each
        -1e30f,  -1e30f,         0.0f,
    };
    // 6 frames of 3 columns. The struct only points at data, so the vector must stay alive and
    // unchanged in size.
    encoder_output_t out{data.data(), 6, 3};
    vad_probs_t probs{nullptr, nullptr, 0};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(extract_vad_logits(&out, &probs), 0);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(probs.count, 6);
    // Column 0 is silence and column 1 speech. Row 0 gives 3 / (1 + 3) = 0.75, since exp(log 3) =
    // 3.
    const float expected_speech[] = {0.75f, 1.0f / (1.0f + std::exp(1.0f)), 0.0f, 1.0f, 0.5f, 0.5f};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // A direct exp(1000) overflows to infinity, and infinity divided by infinity is NaN, which
        // is what the large rows would produce.
        EXPECT_FALSE(std::isnan(probs.speech_prob[i]));
        EXPECT_FALSE(std::isnan(probs.sil_prob[i]));
        EXPECT_NEAR(probs.speech_prob[i], expected_speech[i], 1e-6);
        EXPECT_NEAR(probs.sil_prob[i], 1.0f - expected_speech[i], 1e-6);
    }
    // A frame with a huge speech logit is speech, not silence.
    std::vector<int> decisions(6, -1);
    const vad_postprocess_config_t config = default_config();
    ::testing::internal::CaptureStdout();
    // 0.75, 1.0, 0.5 and 0.5 lie above 0.4; 1 / (1 + e), about 0.27, and 0 do not.
    EXPECT_EQ(classify_frames(&probs, &config, decisions.data()), 4);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(decisions, (std::vector<int>{1, 0, 0, 1, 1, 1}));
    // The arrays were filled in by extract_vad_logits and are released here; the pointers and
    // count are cleared as well.
    free_vad_logits(&probs);
    EXPECT_EQ(probs.sil_prob, nullptr);
    EXPECT_EQ(probs.speech_prob, nullptr);
    EXPECT_EQ(probs.count, 0);
}

TEST(VadProbabilities, RefusesMissingDataAndNarrowOutput) {
    vad_probs_t probs{nullptr, nullptr, 0};
    float row[2] = {0.0f, 0.0f};
    encoder_output_t no_data{nullptr, 1, 2};
    // One column per frame is too narrow, because the softmax needs both silence and speech.
    encoder_output_t narrow{row, 1, 1};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(extract_vad_logits(nullptr, &probs), -1);
    EXPECT_EQ(extract_vad_logits(&no_data, &probs), -1);
    EXPECT_EQ(extract_vad_logits(&narrow, &probs), -1);
    ::testing::internal::GetCapturedStderr();
    // A refused call leaves the output empty, so there is nothing to free.
    EXPECT_EQ(probs.sil_prob, nullptr);
}

TEST(FrameClassification, ThresholdIsStrictlyAboveFourTenths) {
    // nextafter gives the floats directly above and below 0.4f, so the test pins the comparison to
    // a single step: equal is silence, one step more is speech.
    std::vector<float> speech = {0.4f, std::nextafter(0.4f, 1.0f), std::nextafter(0.4f, 0.0f), 0.0f, 1.0f, 0.6f};
    std::vector<float> sil(speech.size());
    for (size_t i = 0; i < speech.size(); ++i) sil[i] = 1.0f - speech[i];
    vad_probs_t probs{sil.data(), speech.data(), static_cast<int>(speech.size())};
    // The configured threshold does not take part in the decision.
    vad_postprocess_config_t config = default_config();
    // The 0.6 entry lies below 0.9 and is still expected to be speech.
    config.speech_noise_thres = 0.9f;
    std::vector<int> decisions(speech.size(), -1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(classify_frames(&probs, &config, decisions.data()), 3);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(decisions, (std::vector<int>{0, 1, 0, 0, 1, 1}));
    EXPECT_NE(log.find("  检测到语音帧: 3/6 (50.0%)\n"), std::string::npos) << log;
    // The logged threshold is the 0.4 actually applied, not the configured 0.9.
    EXPECT_NE(log.find("    帧  0 (   0ms): 静音=0.6000, 语音=0.4000, 阈值=0.4000, 判断=静音\n"), std::string::npos)
        << log;
}

TEST(WindowSmoothing, KnownAnswers) {
    const vad_postprocess_config_t c = default_config();
    struct Case {
        const char* what;
        int frames;
        std::vector<Range> speech;
        int smoothed_count;
        int first_speech;       // -1: none
        int first_silence_after;  // first smoothed 0 after first_speech, -1: none
    };
    // For the run 104..423, the window ending at 118 holds 104..118, which is 15 speech frames, so
    // output turns on there. The window ending at 438 starts at 419 and holds 419..423, which is
    // 5, so it turns off. That leaves 438 - 118 = 320 smoothed frames.
    const Case cases[] = {
        // The window fills at frame 19: nothing before it can be speech.
        {"all speech", 50, {{0, 49}}, 31, 19, -1},
        {"input shorter than the window", 19, {{0, 18}}, 0, -1, -1},
        {"input of exactly one window", 20, {{0, 19}}, 1, 19, -1},
        // 15 of the last 20 frames switch on; 5 or fewer switch off.
        {"reference speech run", 644, {{104, 423}}, 320, 118, 438},
        {"fourteen frames never switch on", 100, {{30, 43}}, 0, -1, -1},
        {"fifteen frames hold speech until only five remain", 100, {{30, 44}}, 15, 44, 59},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<int> d = frames_with(k.frames, k.speech);
        std::vector<int> out;
        EXPECT_EQ(smooth(d, c, &out), k.smoothed_count);
        EXPECT_EQ(out, reference_smoothing(d, 20, 15, 15));
        int on = first_one(out);
        EXPECT_EQ(on, k.first_speech);
        // Without speech the index is -1, which would become a huge value when cast to size_t.
        if (on >= 0) {
            EXPECT_EQ(first_zero(out, static_cast<size_t>(on)), k.first_silence_after);
        }
    }
}

TEST(WindowSmoothing, HysteresisHoldsTheLastDecision) {
    const vad_postprocess_config_t c = default_config();
    // Alternating decisions keep 10 of 20 frames speech: between the thresholds.
    std::vector<int> alternating(200, 0);
    for (size_t i = 0; i < alternating.size(); i += 2) alternating[i] = 1;
    std::vector<int> out;
    // A count of 10 is below the 15 needed to switch on, so the initial silence remains.
    EXPECT_EQ(smooth(alternating, c, &out), 0);  // held at silence

    // After a speech run the same pattern holds speech until the window drains to 5.
    std::vector<int> d = frames_with(200, {{0, 39}});
    for (size_t i = 40; i < 140; i += 2) d[i] = 1;
    EXPECT_GT(smooth(d, c, &out), 0);
    // From frame 19 the window is full of ones; later it falls to 10, which is still above the
    // switch-off limit of 5.
    for (int i = 19; i < 140; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 1) << i;
    // Ones at 40, 42, ..., 138: the window 129..148 is the first to hold only five (130..138).
    EXPECT_EQ(first_zero(out, 19), 148);
    EXPECT_EQ(out, reference_smoothing(d, 20, 15, 15));
}

TEST(WindowSmoothing, MatchesThePlainReferenceOnRandomDecisions) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    struct Cfg {
        int w, on, off;
    };
    // These settings cover different limits: {5, 3, 5} holds at counts 1 and 2, while {7, 4, 2}
    // has no hold band, since counts 4 and 5 meet both conditions and must switch on.
    const Cfg cfgs[] = {{20, 15, 15}, {1, 1, 1}, {7, 4, 2}, {10, 10, 10}, {5, 3, 5}};
    for (const Cfg& g : cfgs) {
        vad_postprocess_config_t c = default_config();
        c.window_size = g.w;
        c.sil_to_speech_thres = g.on;
        c.speech_to_sil_thres = g.off;
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<int> d(300);
            int bias = trial % 5;
            // The bias runs from 0 to 4, giving speech shares of 0, 20, 40, 60 and 80 percent.
            for (int& v : d) v = static_cast<int>(rng() % 5) < bias ? 1 : 0;
            std::vector<int> out;
            smooth(d, c, &out);
            ASSERT_EQ(out, reference_smoothing(d, g.w, g.on, g.off)) << g.w << "/" << g.on << "/" << g.off;
        }
    }
}

TEST(WindowSmoothing, RefusesWindowAndThresholdsOutsideTheWindow) {
    struct Cfg {
        int w, on, off;
    };
    // The window must be at least 1 and both thresholds must lie in 1..window. A threshold of 21
    // could not be reached with 20 frames.
    const Cfg bad[] = {{0, 15, 15}, {-5, 1, 1}, {20, 0, 15}, {20, 21, 15}, {20, 15, 0}, {20, 15, 21}, {20, -1, 15}};
    std::vector<int> d(50, 1), out(50, 0);
    for (const Cfg& g : bad) {
        // Packs the three settings into one number for the failure message: {20, 21, 15} appears
        // as 202115.
        SCOPED_TRACE(g.w * 10000 + g.on * 100 + g.off);
        vad_postprocess_config_t c = default_config();
        c.window_size = g.w;
        c.sil_to_speech_thres = g.on;
        c.speech_to_sil_thres = g.off;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(apply_softpassing(d.data(), 50, &c, out.data()), -1);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[ERROR] Window smoothing: invalid configuration"), std::string::npos) << err;

        // The core fails with it and adds nothing.
        std::vector<float> sp(50, 0.9f), si(50, 0.1f);
        vad_probs_t probs{si.data(), sp.data(), 50};
        OwnedList segs;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The smoothing error has to travel up through the tail stage rather than end as a result
        // with no segments.
        EXPECT_EQ(vad_tailstage(&probs, &c, &segs.list), -1);
        ::testing::internal::GetCapturedStderr();
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("❌ VAD后处理失败"), std::string::npos);
        EXPECT_EQ(segs.list.count, 0);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(apply_softpassing(nullptr, 1, nullptr, nullptr), -1);
    ::testing::internal::GetCapturedStderr();
}

TEST(StateMachine, CutsSegmentsFromSmoothedDecisions) {
    struct Case {
        const char* what;
        int frames;
        std::vector<Range> speech;
        int lookahead;
        std::vector<speech_segment_t> expected;
    };
    // Expected times follow from a start 40 frames early, an end 10 frames after the last speech
    // frame, and 65 silent frames to close. For 100..150 this gives (100 - 40) x 10 = 600 and (150
    // + 10) x 10 = 1600. An input that ends before the 65 frames are complete closes at its last
    // frame instead, so 200 frames end at 1990. With a lookahead of 80, 150 + 80 = 230 is clipped
    // to frame 215.
    const Case cases[] = {
        {"start back-dated past the beginning clips to 0", 300, {{30, 99}}, 10, {{0, 1090}}},
        {"start back-dated by 40 frames", 300, {{100, 150}}, 10, {{600, 1600}}},
        {"end after 65 silent frames is the last speech frame plus 10", 216, {{100, 150}}, 10, {{600, 1600}}},
        {"64 silent frames keep the segment open", 400, {{100, 150}, {215, 250}}, 10, {{600, 2600}}},
        {"speech to the end of the input ends at the last frame", 200, {{100, 199}}, 10, {{600, 1990}}},
        {"speech to the end after a short silence", 200, {{100, 150}}, 10, {{600, 1990}}},
        {"end clipped to the last frame", 216, {{100, 150}}, 80, {{600, 2150}}},
        {"two segments", 500, {{100, 150}, {300, 350}}, 10, {{600, 1600}, {2600, 3600}}},
        {"no speech", 100, {}, 10, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        vad_postprocess_config_t c = default_config();
        c.end_lookahead_frames = k.lookahead;
        std::vector<int> s = frames_with(k.frames, k.speech);
        OwnedList segs;
        ::testing::internal::CaptureStdout();
        // The return value is a status; the number of segments is read from the list and the log.
        EXPECT_EQ(process_state_machine(s.data(), k.frames, &c, &segs.list), 0);
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(segments_of(segs.list), k.expected);
        EXPECT_NE(log.find("  状态机输出段: " + std::to_string(k.expected.size()) + " 个\n"), std::string::npos);
    }
}

TEST(StateMachine, DecisionStringsThroughSmoothingToSegments) {
    std::vector<int> alternating(300, 0);
    for (size_t i = 0; i < alternating.size(); i += 2) alternating[i] = 1;
    struct Case {
        const char* what;
        std::vector<int> decisions;
        std::vector<speech_segment_t> expected;
    };
    // Smoothing delays a run's start by 14 frames and the 40 frames of back-dating more than make
    // up for it: speech from 500 is smoothed from 514 and starts at 474, or 4740 ms. Speech from
    // frame 0 is smoothed from 19, and 19 - 40 is clipped to 0.
    const Case cases[] = {
        // Smoothed 118..437: start 78, end 437 + 10.
        {"reference speech run", frames_with(644, {{104, 423}}), {{780, 4470}}},
        // Smoothed 214..273: start 174, end 283.
        {"short run", frames_with(400, {{200, 259}}), {{1740, 2830}}},
        {"speech from the first frame to the end", frames_with(100, {{0, 99}}), {{0, 990}}},
        {"speech to the end of the input", frames_with(600, {{500, 599}}), {{4740, 5990}}},
        {"input shorter than the window", frames_with(15, {{0, 14}}), {}},
        {"hysteresis holds silence", alternating, {}},
    };
    const vad_postprocess_config_t c = default_config();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<int> smoothed;
        // This must come before the capture below, because smooth() opens its own.
        ASSERT_GE(smooth(k.decisions, c, &smoothed), 0);
        OwnedList segs;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(process_state_machine(smoothed.data(), static_cast<int>(smoothed.size()), &c, &segs.list), 0);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(segments_of(segs.list), k.expected);
    }
}

TEST(StateMachine, RefusedSegmentIsNotCounted) {
    // No back-dating and speech only on the last frame: start equals end.
    vad_postprocess_config_t c = default_config();
    c.start_delay_frames = 0;
    // Start is 49 and the end is clipped to 49, so both are 490 ms. The default 40 frames of
    // back-dating would move the start to 90 ms and give a valid segment.
    std::vector<int> s = frames_with(50, {{49, 49}});
    OwnedList segs;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Refusing the empty segment is not a failure of the whole run, so the result stays 0.
    EXPECT_EQ(process_state_machine(s.data(), 50, &c, &segs.list), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(segs.list.count, 0);
    EXPECT_NE(err.find("[ERROR] Add speech segment: invalid parameters (start=490, end=490)"), std::string::npos);
    EXPECT_NE(log.find("  状态机输出段: 0 个\n"), std::string::npos) << log;
}

TEST(Tailstage, DecisionsToMergedSegments) {
    // Decisions 100..199 smooth to 114..213: segment [740, 2230] (20 silent frames end it).
    // Decisions 259..358 smooth to 273..372: start back-dated to 233, i.e. 2330 ms, exactly
    // 100 ms after the first segment, so the two merge.
    const int n = 600;
    std::vector<int> d = frames_with(n, {{100, 199}, {259, 358}});
    std::vector<float> sp(n), si(n);
    for (int i = 0; i < n; ++i) {
        // 0.9 and 0.1 lie on either side of the 0.4 threshold, so classification reproduces d
        // exactly.
        sp[static_cast<size_t>(i)] = d[static_cast<size_t>(i)] ? 0.9f : 0.1f;
        si[static_cast<size_t>(i)] = 1.0f - sp[static_cast<size_t>(i)];
    }
    vad_probs_t probs{si.data(), sp.data(), n};
    vad_postprocess_config_t c = default_config();
    // Smoothed silence lasts from 214 to 272, which is 59 frames. The default of 65 would keep one
    // segment open across the gap and leave nothing to merge.
    c.max_end_silence_frames = 20;  // close the first segment before the second starts
    OwnedList segs;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vad_tailstage(&probs, &c, &segs.list), 0);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("最终段: 740-2230ms"), std::string::npos) << log;
    // The merged segment takes its start from the first and its end from the second: 358 + 14 + 10
    // = 382, or 3820 ms.
    EXPECT_NE(log.find("合并段: [740,2230] + [2330,3820] -> [740,3820] (间隔100ms)"), std::string::npos) << log;
    EXPECT_EQ(segments_of(segs.list), (std::vector<speech_segment_t>{{740, 3820}}));
    EXPECT_NE(log.find("最终语音段数: 1\n"), std::string::npos);
}

TEST(Tailstage, RefusesNullArguments) {
    const vad_postprocess_config_t c = default_config();
    // The struct itself is valid though empty, so in the next calls the null config or list is
    // what causes the refusal.
    vad_probs_t probs{nullptr, nullptr, 0};
    OwnedList segs;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vad_tailstage(nullptr, &c, &segs.list), -1);
    EXPECT_EQ(vad_tailstage(&probs, nullptr, &segs.list), -1);
    EXPECT_EQ(vad_tailstage(&probs, &c, nullptr), -1);
    EXPECT_EQ(process_state_machine(nullptr, 0, &c, &segs.list), -1);
    EXPECT_EQ(classify_frames(nullptr, &c, nullptr), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("❌ VAD后处理核心：无效参数"), std::string::npos);
}

TEST(StreamingState, InitAndFree) {
    vad_softpass_state_t st{};
    // Allocates a window of 20 entries and 100 decisions, both expected to start as silence.
    ASSERT_EQ(softpass_init(&st, 20, 100), 0);
    EXPECT_EQ(st.initialized, 1);
    EXPECT_EQ(st.window_pos, 0);
    EXPECT_EQ(st.speech_count, 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(st.window[i], 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(st.decisions[i], 0);
    // Also clears the flag and the window pointer, so the state no longer refers to released
    // memory.
    softpass_free(&st);
    EXPECT_EQ(st.initialized, 0);
    EXPECT_EQ(st.window, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(softpass_init(&st, 0, 100), -1);
    EXPECT_EQ(softpass_init(nullptr, 20, 100), -1);
    EXPECT_EQ(state_machine_init(nullptr), -1);
    ::testing::internal::GetCapturedStderr();

    // Starting from 7s shows that initialisation really writes each field checked below.
    vad_state_machine_t sm{7, 7, 7, 7, 7};
    EXPECT_EQ(state_machine_init(&sm), 0);
    EXPECT_EQ(sm.state, 0);
    EXPECT_EQ(sm.speech_frames, 0);
    // -1 marks that no segment has started, since frame 0 is a valid start.
    EXPECT_EQ(sm.start_frame, -1);
    EXPECT_EQ(sm.silence_frames, 0);
    EXPECT_EQ(sm.segment_count, 0);
}

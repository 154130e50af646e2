// Online frontend: configuration checks, frames per block, buffer bounds.
#include <gtest/gtest.h>

#include <vector>

#include "online_frontend.h"

namespace {

// Drives one Streamfeed state through create, init, process, reset and destroy, checking return
// codes, frame counts and printed text. Each test gets a fresh, uninitialised state in state_, so
// init() must succeed before Streamfeed_Process accepts data. Destroy frees the buffers but not
// the struct, which is why TearDown also calls free. Output is captured so that tests can compare
// it.
class OnlineFrontendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state_ = Streamfeed_Create();
        ASSERT_NE(state_, nullptr);
    }
    void TearDown() override
    {
        testing::internal::CaptureStdout();
        Streamfeed_Destroy(state_);
        testing::internal::GetCapturedStdout();
        free(state_);
    }
    int init(online_frontend_config_t c)
    {
        testing::internal::CaptureStdout();
        const int r = Streamfeed_Init(state_, &c);
        out_ = testing::internal::GetCapturedStdout();
        return r;
    }
    online_frontend_t *state_ = nullptr;
    std::string out_;
};

TEST_F(OnlineFrontendTest, FramesPerBlockAndFeatureRange)
{
    ASSERT_EQ(init({16000, 25, 10, 80, 5, 0, 0}), 0);
    EXPECT_NE(out_.find("在线前端处理器初始化成功\n  采样率: 16000 Hz\n  帧长: 25 ms\n  帧移: 10 ms\n  Mel滤波器数: 80\n"),
              std::string::npos);
    EXPECT_EQ(state_->capacity, 0x100000);
    std::vector<int16_t> samples(1000, -16384);
    struct Case {
        int count;
        int frames;
    };
    // 16000 Hz x 10 ms / 1000 = 160 samples per frame, rounded down: 1000 / 160 gives 6. Leftovers
    // do not carry over: 159 samples kept from earlier calls would turn the 319 case into 2
    // frames.
    for (const Case &c : {Case{159, 0}, Case{160, 1}, Case{319, 1}, Case{1000, 6}, Case{0, 0}}) {
        // Deliberately wrong start values prove that a call yielding 0 frames still writes both
        // outputs.
        float *features = reinterpret_cast<float *>(1);
        int frames = -1;
        ASSERT_EQ(Streamfeed_Process(state_, samples.data(), c.count, &features, &frames), 0);
        EXPECT_EQ(frames, c.frames) << c.count;
        if (c.frames == 0) {
            EXPECT_EQ(features, nullptr);
            continue;
        }
        ASSERT_EQ(features, state_->feature_buffer);
        // One row holds 80 x 5 = 400 values.
        for (int i = 0; i < c.frames * 400; ++i) {
            ASSERT_GE(features[i], -1.0f);
            ASSERT_LE(features[i], 1.0f);
        }
    }
    // -16384 / 32768 = -0.5. The last call had 0 samples, so an empty call leaves the earlier
    // samples in place.
    EXPECT_EQ(state_->sample_buffer[0], -0.5f);
}

TEST_F(OnlineFrontendTest, RefusesBadConfigurationsAndArguments)
{
    EXPECT_EQ(init({16000, 25, 0, 80, 5, 0, 0}), -1);   // frame of 0 samples
    EXPECT_EQ(init({50, 25, 10, 80, 5, 0, 0}), -1);     // 50 x 10 / 1000 = 0 samples
    EXPECT_EQ(init({16000, 25, -10, 80, 5, 0, 0}), -1);
    EXPECT_EQ(init({16000, 25, 10, 0, 5, 0, 0}), -1);
    EXPECT_EQ(init({16000, 25, 10, 0x100000, 2, 0, 0}), -1);  // a row wider than the buffer
    EXPECT_EQ(Streamfeed_Init(nullptr, nullptr), -1);
    EXPECT_EQ(state_->initialized, 0);
    int16_t s[4] = {};
    float *features = nullptr;
    int frames = 0;
    EXPECT_EQ(Streamfeed_Process(state_, s, 4, &features, &frames), -1);  // not initialised
    ASSERT_EQ(init({16000, 25, 10, 80, 5, 0, 0}), 0);
    EXPECT_EQ(Streamfeed_Process(state_, nullptr, 4, &features, &frames), -1);
    EXPECT_EQ(Streamfeed_Process(state_, s, -1, &features, &frames), -1);
    // One more than the capacity has its own code, -2. The array holds only 4 values, so the count
    // must be refused before any sample is read.
    EXPECT_EQ(Streamfeed_Process(state_, s, 0x100001, &features, &frames), -2);
}

TEST_F(OnlineFrontendTest, FramesPerCallAreBoundedByTheFeatureBuffer)
{
    // 1 sample per frame and 80 x 100 values per row: 131 rows fit in 2^20 values.
    ASSERT_EQ(init({1000, 1, 1, 80, 100, 0, 0}), 0);
    std::vector<int16_t> samples(0x100000, 1);
    float *features = nullptr;
    int frames = 0;
    ASSERT_EQ(Streamfeed_Process(state_, samples.data(), static_cast<int>(samples.size()), &features, &frames), 0);
    // 131 x 8000 = 1048000 values fit and a 132nd row would not. The surplus frames are dropped
    // and the call still returns 0.
    EXPECT_EQ(frames, 0x100000 / 8000);
}

TEST_F(OnlineFrontendTest, ResetZeroesAndDestroyReleases)
{
    ASSERT_EQ(init({16000, 25, 10, 80, 5, 0, 0}), 0);
    int16_t s[320];
    for (int16_t &v : s) v = 1000;
    float *features = nullptr;
    int frames = 0;
    ASSERT_EQ(Streamfeed_Process(state_, s, 320, &features, &frames), 0);
    testing::internal::CaptureStdout();
    Streamfeed_Reset(state_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "在线前端处理器状态已重置\n");
    EXPECT_EQ(state_->sample_buffer[0], 0.0f);
    EXPECT_EQ(state_->feature_buffer[0], 0.0f);
    // Init again on an initialised state takes the new configuration without leaking.
    ASSERT_EQ(init({8000, 25, 20, 40, 1, 0, 0}), 0);
    // 8000 x 20 / 1000 = 160 samples per frame, so 320 samples make 2.
    ASSERT_EQ(Streamfeed_Process(state_, s, 320, &features, &frames), 0);
    EXPECT_EQ(frames, 2);
    testing::internal::CaptureStdout();
    // TearDown destroys the same state again, so Destroy must accept one that is already released.
    Streamfeed_Destroy(state_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "在线前端处理器已销毁\n");
    EXPECT_EQ(state_->initialized, 0);
    EXPECT_EQ(state_->sample_buffer, nullptr);
}

}  // namespace

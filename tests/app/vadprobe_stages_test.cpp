// vadprobe's command-line parsing and printing aids, in process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vadprobe.h"

namespace {

// The argument strings outlive the parsed record, as argv does.
std::vector<std::string> g_args;

// The program name goes in first, so the caller's first argument lands at argv[1], as on a real
// command line. Each call replaces g_args, and the returned record may point into those strings,
// so check one record before calling parse again.
vadprobe_args_t parse(std::vector<std::string> args)
{
    g_args = std::move(args);
    std::vector<char*> argv = {const_cast<char*>("vadprobe")};
    for (std::string& a : g_args) {
        // These pointers refer to the strings held in g_args, which must stay unchanged while the
        // record is in use.
        argv.push_back(a.data());
    }
    vadprobe_args_t out;
    vadprobe_parse_args(static_cast<int>(argv.size()), argv.data(), &out);
    return out;
}

TEST(VadprobeArgs, PositionsAndFlags)
{
    vadprobe_args_t a = parse({});
    EXPECT_STREQ(a.audio_path, "testsrc/sa1.wav");
    EXPECT_STREQ(a.model_path, "models/vad_encoder_oru.oru");
    EXPECT_EQ(a.debug_frontend, 0);
    EXPECT_EQ(a.show_help, 0);
    EXPECT_EQ(parse({"-h", "x.wav"}).show_help, 1);
    // Help counts in first place only: the same "-h" in second place is taken as the model path
    // and is not refused as an unknown option.
    a = parse({"x.wav", "-h"});
    EXPECT_EQ(a.show_help, 0);
    EXPECT_STREQ(a.model_path, "-h");
    // In first place the flag uses up the audio position: the audio path keeps its default, and
    // "m.oru", standing second, is the model.
    a = parse({"--debug-frontend", "m.oru", "z"});
    EXPECT_EQ(a.debug_frontend, 1);
    EXPECT_STREQ(a.audio_path, "testsrc/sa1.wav");
    EXPECT_STREQ(a.model_path, "m.oru");
    // The flag is also found beyond the two path positions, here as the fourth argument.
    a = parse({"x.wav", "m.oru", "w", "--debug-frontend"});
    EXPECT_EQ(a.debug_frontend, 1);
    EXPECT_STREQ(a.audio_path, "x.wav");
    // Only the exact flag counts; another argument that reads as an option
    // is refused (the first one named), wherever it stands, while a lone "-"
    // stays a name.
    a = parse({"--debug-frontend=1"});
    EXPECT_EQ(a.debug_frontend, 0);
    EXPECT_STREQ(a.audio_path, "testsrc/sa1.wav");
    EXPECT_STREQ(a.unknown_option, "--debug-frontend=1");
    EXPECT_STREQ(parse({"x.wav", "m.oru", "-v", "--quiet"}).unknown_option, "-v");
    EXPECT_EQ(parse({"x.wav", "m.oru", "--debug-frontend"}).unknown_option, nullptr);
    EXPECT_EQ(parse({"x.wav", "--help"}).unknown_option, nullptr);
    a = parse({"-", "m.oru"});
    EXPECT_EQ(a.unknown_option, nullptr);
    EXPECT_STREQ(a.audio_path, "-");
}

TEST(VadprobePrinting, CompareMarksAndVerdicts)
{
    // The sum is 12 over 4 values, and all these figures are exact in binary, so a zero offset
    // below means a difference of exactly zero.
    const float v[] = {1.0f, 2.0f, 3.0f, 6.0f};  // min 1, max 6, mean 3
    struct Case {
        double dmin, dmax, dmean;
        const char* verdict;
    };
    const Case cases[] = {
        {0.0, 0.0, 0.0, "完全匹配 ✅"},
        {5e-4, 0.0, 0.0, "基本匹配 ⚠️"},
        {0.0, 0.0, 0.5, "存在差异 ❌"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        // Each offset is added to the reference, so it is itself the difference judged. One
        // statistic being off is enough: 5e-4 on the minimum alone lowers the verdict to the
        // middle one, and 0.5 on the mean alone to the worst.
        debug_compare_with_python_ref(v, 2, 2, "t", 1.0 + c.dmin, 6.0 + c.dmax, 3.0 + c.dmean);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("   📐 形状: [2, 2] (总计 4 个元素)\n"), std::string::npos);
        EXPECT_NE(out.find(std::string("   🎯 结果评估: ") + c.verdict), std::string::npos) << out;
    }
    // One capture covers the four calls below. The null array and the zero count must each end in
    // an error line, with no data read.
    testing::internal::CaptureStdout();
    debug_compare_with_python_ref(nullptr, 2, 2, "t", 0, 0, 0);
    debug_print_array_stats(v, 0, "e");
    debug_print_array_stats(v, 4, "s");
    print_separator("T");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("❌ t: 无效数据，无法比较\n"), std::string::npos);
    EXPECT_NE(out.find("❌ e: 无效数据\n"), std::string::npos);
    EXPECT_NE(out.find("📊 s 统计:\n   📏 大小: 4\n   📉 最小值: 1.0000000000\n   📈 最大值: 6.0000000000\n   📊 平均值: 3.0000000000\n"),
              std::string::npos);
    EXPECT_NE(out.find("\n" + std::string(60, '=') + "\n🔍 T\n" + std::string(60, '=') + "\n"), std::string::npos);
}

}  // namespace

#include <cmath>
#include <cstdio>

#include "frontend.h"
#include "frontend_fixtures.h"

namespace {

// The step-by-step debug hands extract_fbank the samples as read, so its
// features equal those of a plain extract_fbank call.
TEST(VadprobeDebug, StepByStepFeaturesEqualThePipelines)
{
    fe_test::ScratchDir dir;
    fe_test::write_identity_cmvn(dir);
    std::vector<float> samples(8000);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
    }
    ASSERT_TRUE(fe_test::write_wav(dir.file("a.wav"), samples, 16000, 1));
    audio_data_t audio = {nullptr, 0, 0};
    // Both extractions start from this file, so any rounding done when the samples were written
    // affects them alike.
    ASSERT_EQ(read_wav_file(dir.file("a.wav").c_str(), &audio), 0);
    frontend_config_t* channel = frontend_channel_init(nullptr);
    feature_matrix_t features = {};
    testing::internal::CaptureStdout();
    ASSERT_EQ(extract_fbank(channel, &audio, &features), 0);
    // This call gets only the path, so it reads the recording itself and shares no buffers with
    // the direct call above.
    ASSERT_EQ(debug_frontend_step_by_step(dir.file("a.wav").c_str()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    char expect[160];
    // The expected block is built from the direct call's results: rows times columns, then the
    // extremes to ten decimals, so even a tiny drift in either extreme changes the text.
    snprintf(expect, sizeof(expect), "📊 extract_fbank输出 统计:\n   📏 大小: %d\n   📉 最小值: %.10f\n   📈 最大值: %.10f\n",
             features.rows * features.cols, features.min, features.max);
    EXPECT_NE(out.find(expect), std::string::npos) << expect << "\n" << out;
    EXPECT_NE(out.find("✅ 前端组件逐步调试完成！"), std::string::npos);
    // The feature buffer belongs to the caller once extract_fbank succeeds, and is released
    // separately from the samples and the channel.
    free(features.data);
    free_audio_data(&audio);
    frontend_channel_free(channel);
}

}  // namespace

// vadprobe's command-line parsing and printing aids, in process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vadprobe.h"

namespace {

// The argument strings outlive the parsed record, as argv does.
std::vector<std::string> g_args;

vadprobe_args_t parse(std::vector<std::string> args)
{
    g_args = std::move(args);
    std::vector<char*> argv = {const_cast<char*>("vadprobe")};
    for (std::string& a : g_args) {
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
    a = parse({"x.wav", "-h"});
    EXPECT_EQ(a.show_help, 0);
    EXPECT_STREQ(a.model_path, "-h");
    a = parse({"--debug-frontend", "m.oru", "z"});
    EXPECT_EQ(a.debug_frontend, 1);
    EXPECT_STREQ(a.audio_path, "testsrc/sa1.wav");
    EXPECT_STREQ(a.model_path, "m.oru");
    a = parse({"x.wav", "m.oru", "w", "--debug-frontend"});
    EXPECT_EQ(a.debug_frontend, 1);
    EXPECT_STREQ(a.audio_path, "x.wav");
    // Only the exact flag counts.
    a = parse({"--debug-frontend=1"});
    EXPECT_EQ(a.debug_frontend, 0);
    EXPECT_STREQ(a.audio_path, "--debug-frontend=1");
}

TEST(VadprobePrinting, CompareMarksAndVerdicts)
{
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
        debug_compare_with_python_ref(v, 2, 2, "t", 1.0 + c.dmin, 6.0 + c.dmax, 3.0 + c.dmean);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("   📐 形状: [2, 2] (总计 4 个元素)\n"), std::string::npos);
        EXPECT_NE(out.find(std::string("   🎯 结果评估: ") + c.verdict), std::string::npos) << out;
    }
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

// CMVN statistics file, its search path and the normalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend.h"
#include "frontend_fixtures.h"

namespace {

using fe_test::ScratchDir;
using fe_test::cmvn_text;
using fe_test::write_text;

std::vector<float> ramp(int n, float a, float b)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = a + b * (float)i;
    return v;
}

std::string values_line(int n, float first, float step = 1.0f)
{
    std::string s = "<LearnRateCoef> 0 [";
    for (int i = 0; i < n; ++i) s += " " + std::to_string(first + step * (float)i);
    return s + " ]\n";
}

TEST(FrontendCmvnFile, TableOfFiles)
{
    // Shifts -35 to 14.875 in steps of 1/8 (exact in text and as floats),
    // within what real features give; scales 1000 to 1399.
    const std::string shift400 = values_line(400, -35.0f, 0.125f);
    const std::string scale400 = values_line(400, 1000.0f);
    struct Case {
        const char* name;
        std::string text;
        int rc;
        const char* message;  // expected in the output
        float last_shift, last_scale;
    };
    std::string brackets = "<AddShift> 400 400\n<LearnRateCoef> 0 [ ]";
    for (int i = 0; i < 400; ++i) brackets += " " + std::to_string(-35.0 + 0.125 * i) + (i % 100 == 0 ? " ]" : "");
    brackets += " ]\n<Rescale> 400 400\n" + scale400;
    std::string glued = "<AddShift> 400 400\n" + shift400.substr(0, shift400.size() - 3) +
                        "]\n<Rescale> 400 400\n" + scale400;
    const Case cases[] = {
        {"valid", "<Nnet>\n<AddShift> 400 400\n" + shift400 + "<Rescale> 400 400\n" + scale400 + "</Nnet>\n",
         0, "成功加载CMVN参数: means=400, vars=400", 14.875f, 1399.0f},
        {"399 shifts", "<AddShift> 400 400\n" + values_line(399, -35.0f, 0.125f) + "<Rescale> 400 400\n" + scale400,
         -1, "错误: CMVN参数数量不正确，期望400个，实际 means=399, vars=400", 0, 0},
        {"401 scales keep the first 400", "<AddShift> 400 400\n" + shift400 + "<Rescale> 400 400\n" +
                                               values_line(401, 1000.0f),
         0, "means=400, vars=400", 14.875f, 1399.0f},
        {"no scale section", "<AddShift> 400 400\n" + shift400, -1, "means=400, vars=0", 0, 0},
        {"values before their section are ignored", shift400 + "<Rescale> 400 400\n" + scale400, -1,
         "means=0, vars=400", 0, 0},
        {"lone ] tokens skipped", brackets, 0, "means=400, vars=400", 14.875f, 1399.0f},
        {"] glued to the last number", glued, 0, "means=400, vars=400", 14.875f, 1399.0f},
        {"a word among the numbers ends the line", "<AddShift> 400 400\n<LearnRateCoef> 0 [ 1 2 x " +
                                                       shift400.substr(20) + "<Rescale> 400 400\n" + scale400,
         -1, "means=2, vars=400", 0, 0},
        {"empty file", "", -1, "means=0, vars=0", 0, 0},
    };
    ScratchDir dir;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string path = dir.file("am.mvn");
        write_text(path, tc.text);
        float* shifts = nullptr;
        float* scales = nullptr;
        testing::internal::CaptureStdout();
        int rc = load_cmvn(path.c_str(), &shifts, &scales);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, tc.rc);
        EXPECT_NE(out.find(tc.message), std::string::npos) << out;
        if (rc == 0) {
            ASSERT_NE(shifts, nullptr);
            ASSERT_NE(scales, nullptr);
            EXPECT_EQ(shifts[0], -35.0f);
            EXPECT_EQ(shifts[399], tc.last_shift);
            EXPECT_EQ(scales[0], 1000.0f);
            EXPECT_EQ(scales[399], tc.last_scale);
            free(shifts);
            free(scales);
        } else {
            EXPECT_EQ(shifts, nullptr);
            EXPECT_EQ(scales, nullptr);
        }
    }
    // A file that does not open fails silently.
    float* shifts = nullptr;
    float* scales = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_cmvn(dir.file("missing.mvn").c_str(), &shifts, &scales), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(FrontendCmvn, NormalisesTheFirst400ColumnsWithTheFirstValidFile)
{
    ScratchDir dir;
    // "../models/am.mvn" is malformed, "models/am.mvn" is valid: the second is used.
    write_text(dir.parent() / "models" / "am.mvn", "<AddShift> 400 400\n" + values_line(12, 0.0f));
    std::vector<float> shifts = ramp(400, -0.5f, 0.0f), scales = ramp(400, 2.0f, 0.0f);
    shifts[3] = 1.0f;
    scales[3] = 0.25f;
    write_text(dir.work() / "models" / "am.mvn", cmvn_text(shifts, scales));

    const int rows = 2, cols = 403;
    std::vector<float> in((size_t)rows * cols);
    for (int i = 0; i < rows * cols; ++i) in[i] = (float)(i % 7);
    feature_matrix_t input = {in.data(), rows, cols, 0, 0, 0};
    feature_matrix_t out = {nullptr, 0, 0, 0, 0, 0};
    testing::internal::CaptureStdout();
    ASSERT_EQ(apply_cmvn(nullptr, &input, &out), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("错误: CMVN参数数量不正确"), std::string::npos) << log;
    EXPECT_NE(log.find("✅ 成功加载CMVN参数: models/am.mvn"), std::string::npos) << log;
    ASSERT_NE(out.data, in.data());
    ASSERT_EQ(out.rows, rows);
    ASSERT_EQ(out.cols, cols);
    double sum = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            float x = in[(size_t)r * cols + c];
            float want = c < 400 ? (x + shifts[c]) * scales[c] : x;  // exact here
            EXPECT_EQ(out.data[(size_t)r * cols + c], want) << r << "/" << c;
            sum += want;
        }
    }
    EXPECT_FLOAT_EQ(out.mean, (float)(sum / (rows * cols)));
    free(out.data);
}

// Without usable statistics the network's input would be wrong: the stage
// fails with one line that names the file (and, when none is found, the
// working folder it was looked for from), and the output stays untouched.
TEST(FrontendCmvn, WithoutUsableStatisticsTheStageFailsNamingTheFile)
{
    struct Case {
        const char* name;
        const char* file;      // relative to the working folder; NULL: no file
        std::string text;
        const char* line;      // expected line (prefix)
    };
    const Case cases[] = {
        {"missing", nullptr, "", "错误: 找不到CMVN统计文件 models/am.mvn (在工作目录 "},
        {"empty", "models/am.mvn", "", "错误: CMVN统计文件 models/am.mvn 无效"},
        {"399 shifts", "models/am.mvn",
         "<AddShift> 400 400\n" + values_line(399, 0.0f) + "<Rescale> 400 400\n" + values_line(400, 1.0f),
         "错误: CMVN统计文件 models/am.mvn 无效 (需要<AddShift>和<Rescale>各400个值，实际 means=399, vars=400)"},
        {"malformed in the parent", "../models/am.mvn", "garbage\n", "错误: CMVN统计文件 ../models/am.mvn 无效"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        if (c.file != nullptr) {
            write_text(dir.work() / c.file, c.text);
        }
        std::vector<float> in = ramp(800, -3.0f, 0.01f);
        feature_matrix_t input = {in.data(), 2, 400, 0, 0, 0};
        feature_matrix_t out = {nullptr, 7, 9, 1.0f, 2.0f, 3.0f};
        testing::internal::CaptureStdout();
        const int rc = apply_cmvn(nullptr, &input, &out);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(out.rows, 7);
        // Exactly one line says why the stage fails (a malformed file also
        // gets its count line, once, though two search paths name it).
        const size_t at = log.find(c.line);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find('\n', at) + 1, log.size()) << log;
        EXPECT_EQ(log.find("警告"), std::string::npos) << log;
        if (c.file == nullptr) {
            EXPECT_NE(log.find(dir.work().string()), std::string::npos) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        } else {
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
        }
        // extract_fbank fails the same way instead of passing raw rows.
        std::vector<float> s(8000, 0.0f);
        for (size_t i = 0; i < s.size(); ++i) s[i] = 0.2f * (float)std::sin(0.03 * (double)i);
        audio_data_t a = {s.data(), (int32_t)s.size(), 16000};
        frontend_config_t* ch = frontend_channel_init(nullptr);
        feature_matrix_t full = {nullptr, 0, 0, 0, 0, 0};
        testing::internal::CaptureStdout();
        EXPECT_EQ(extract_fbank(ch, &a, &full), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.line), std::string::npos);
        EXPECT_EQ(full.data, nullptr);
        frontend_channel_free(ch);
    }
    feature_matrix_t out = {nullptr, 0, 0, 0, 0, 0};
    EXPECT_EQ(apply_cmvn(nullptr, nullptr, &out), -1);
}

// Statistics whose values no features give (a scale of 0 or below, the two
// sections swapped, a shift outside minus the range of log-mel values, a
// deviation over half that range, the 1/σ of a column that never varied) are
// refused at load with a line that names the file, the column and the value;
// the frontend then fails naming the file, on standard error too. Values at
// the bounds still load. The bounds follow from the features' range, worked
// out here apart from the code: floor ln(2^-23), ceiling the log power of a
// full-scale 400-sample frame.
TEST(FrontendCmvn, ValuesNoFeaturesGiveAreRefused)
{
    // A base like real statistics: shifts of -14 to -7, scales of 0.15 to 0.5.
    const std::vector<float> shifts = ramp(400, -14.0f, 7.0f / 400.0f);
    const std::vector<float> scales = ramp(400, 0.15f, 0.35f / 400.0f);
    const float floor = (float)std::log(std::pow(2.0, -23.0));
    const float ceiling = (float)(2.0 * std::log(400.0 * 1.97 * 65536.0));
    const float span = ceiling - floor;
    auto with = [](std::vector<float> v, int column, float value) {
        v[(size_t)column] = value;
        return v;
    };
    // The sections swapped: the scales under <AddShift>, the shifts under <Rescale>.
    const std::string swapped = cmvn_text(scales, shifts);
    struct Case {
        const char* name;
        std::string text;
        int rc;
        const char* reason;  // after "第": the column and what is wrong
    };
    const Case cases[] = {
        {"real-like statistics", cmvn_text(shifts, scales), 0, nullptr},
        {"scales of 0", cmvn_text(shifts, std::vector<float>(400, 0.0f)), -1, "第1列缩放值不是正数"},
        {"one negative scale", cmvn_text(shifts, with(scales, 200, -0.25f)), -1, "第201列缩放值不是正数"},
        {"sections swapped", swapped, -1, "第1列缩放值不是正数"},
        {"a shift of 3e38", cmvn_text(with(shifts, 7, 3e38f), scales), -1, "第8列平移值超出任何特征的范围: 3e+38"},
        {"a shift of -1001", cmvn_text(with(shifts, 399, -1001.0f), scales), -1,
         "第400列平移值超出任何特征的范围: -1001"},
        {"a shift of -999 in every column", cmvn_text(std::vector<float>(400, -999.0f), scales), -1,
         "第1列平移值超出任何特征的范围: -999"},
        {"a shift past minus the ceiling", cmvn_text(with(shifts, 3, -36.0f), scales), -1,
         "第4列平移值超出任何特征的范围: -36"},
        {"a shift past minus the floor (a mean below every feature)", cmvn_text(with(shifts, 4, 16.0f), scales), -1,
         "第5列平移值超出任何特征的范围: 16"},
        {"a scale of 0.0011 in every column", cmvn_text(shifts, std::vector<float>(400, 0.0011f)), -1,
         "第1列缩放值过小"},
        {"a deviation over half the span", cmvn_text(shifts, with(scales, 9, 2.0f / span - 0.002f)), -1,
         "第10列缩放值过小"},
        {"1/sigma of silence", cmvn_text(shifts, std::vector<float>(400, 100000.0f)), -1,
         "第1列缩放值过大 (该列的标准差几乎为0：统计来自静音或恒定的信号): 100000"},
        {"a scale below 1e-3", cmvn_text(shifts, with(scales, 5, 1e-6f)), -1, "第6列缩放值过小"},
        {"bounds load",
         cmvn_text(with(with(shifts, 0, -ceiling), 1, -floor), with(with(scales, 0, 1e4f), 1, 2.0f / span)), 0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_text(dir.work() / "models" / "am.mvn", c.text);
        float* sh = nullptr;
        float* sc = nullptr;
        testing::internal::CaptureStdout();
        const int rc = load_cmvn("models/am.mvn", &sh, &sc);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc) << log;
        free(sh);
        free(sc);
        if (c.reason == nullptr) {
            EXPECT_NE(log.find("成功加载CMVN参数: means=400, vars=400"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(sh, nullptr);
        EXPECT_EQ(sc, nullptr);
        EXPECT_NE(log.find(std::string("错误: CMVN统计文件 models/am.mvn 中的值不可能来自真实特征: ") + c.reason),
                  std::string::npos)
            << log;
        // The frontend refuses the file: its line names it, on both streams.
        std::vector<float> s(8000);
        for (size_t i = 0; i < s.size(); ++i) s[i] = 0.2f * (float)std::sin(0.03 * (double)i);
        audio_data_t a = {s.data(), (int32_t)s.size(), 16000};
        frontend_config_t* ch = frontend_channel_init(nullptr);
        feature_matrix_t full = {nullptr, 0, 0, 0, 0, 0};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(extract_fbank(ch, &a, &full), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string line = std::string("错误: CMVN统计文件 models/am.mvn 无效 (") + c.reason;
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(full.data, nullptr);
        frontend_channel_free(ch);
    }
}

TEST(FrontendCmvn, ExtractFbankAppliesTheStatistics)
{
    // extract_fbank = the rows without CMVN, then the statistics file.
    ScratchDir dir;
    std::vector<float> shifts(400), scales(400);
    for (int c = 0; c < 400; ++c) {
        shifts[c] = -(float)(c % 80) * 0.1f;
        scales[c] = 0.5f + (float)(c % 3) * 0.25f;
    }
    write_text(dir.parent() / "models" / "am.mvn", cmvn_text(shifts, scales));
    std::vector<float> s(8000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * (float)std::sin(0.05 * (double)i * (1 + i / 4000.0));
    audio_data_t a = {s.data(), (int32_t)s.size(), 16000};
    frontend_config_t* ch = frontend_channel_init(nullptr);
    feature_matrix_t lfr = {nullptr, 0, 0, 0, 0, 0}, full = lfr;
    ASSERT_EQ(fe_test::extract_lfr(ch, &a, &lfr), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(extract_fbank(ch, &a, &full), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("✅ 成功加载CMVN参数: ../models/am.mvn"),
              std::string::npos);
    ASSERT_EQ(full.rows, lfr.rows);
    ASSERT_EQ(full.cols, 400);
    for (int i = 0; i < lfr.rows * 400; ++i) {
        int c = i % 400;
        float want = (float)(((double)lfr.data[i] + shifts[c]) * (double)scales[c]);
        ASSERT_EQ(full.data[i], want) << i;
    }
    free(lfr.data);
    free(full.data);
    frontend_channel_free(ch);
}

}  // namespace

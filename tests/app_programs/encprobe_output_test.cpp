// encprobe's two files written in process from results made in the test:
// exact texts for a hand-worked result, the frame sections, empty results and
// writes that fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encprobe.h"
#include "program_fixtures.h"

namespace {

using prog_test::ProjectLayout;
using prog_test::read_lines;
using prog_test::read_text;

// Two frames of three values: minimum -1.5, maximum 2, mean 2.5 / 6.
std::vector<float> kTwoFrames = {0.25f, 0.75f, -1.5f, 0.5f, 0.5f, 2.0f};

oru_encoder_result_t make_result(std::vector<float>& data, int frames, int dims)
{
    return oru_encoder_result_t{data.empty() ? nullptr : data.data(), frames, dims, 0, 1234};
}

TEST(EncprobeResultFile, HandWorkedResultGivesTheExactText)
{
    ProjectLayout layout;
    const std::string path = (layout.root() / "result.txt").string();
    oru_encoder_result_t result = make_result(kTwoFrames, 2, 3);
    testing::internal::CaptureStdout();
    ASSERT_EQ(save_inference_result(&result, path.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ 推理结果已保存到: " + path + "\n");
    EXPECT_EQ(read_text(path),
              "# oRU编码器推理测试结果\n"
              "# 时间步数: 2\n"
              "# 特征维度: 3\n"
              "# 推理耗时: 1234 微秒\n"
              "# 结果状态: 0\n"
              "# 格式: frame_index feature_0 feature_1 ... feature_N\n"
              "# 统计信息:\n"
              "# 最小值: -1.500000\n"
              "# 最大值: 2.000000\n"
              "# 平均值: 0.416667\n"
              "\n"
              "# 前10帧前5个特征值 (用于快速验证):\n"
              "# Frame 0: 0.250000 0.750000 -1.500000 \n"
              "# Frame 1: 0.500000 0.500000 2.000000 \n"
              "\n"
              "0 0.250000 0.750000 -1.500000\n"
              "1 0.500000 0.500000 2.000000\n");
    // The file is replaced, not appended to.
    testing::internal::CaptureStdout();
    ASSERT_EQ(save_inference_result(&result, path.c_str()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_lines(path).size(), 17u);
}

TEST(EncprobeDebugFile, HandWorkedResultGivesTheExactText)
{
    ProjectLayout layout;
    const std::string path = (layout.root() / "debug.txt").string();
    oru_encoder_result_t result = make_result(kTwoFrames, 2, 3);
    feature_matrix_t features = {nullptr, 2, 400, 0.0f, 0.0f, 0.0f};
    ASSERT_EQ(save_inference_debug_output(&features, &result, path.c_str()), 0);
    EXPECT_EQ(read_text(path),
              "=== oRU编码器推理调试输出 ===\n"
              "输入数据: 2帧 x 400维\n"
              "输出数据: 2帧 x 3维\n"
              "推理耗时: 1234 微秒\n"
              "数值范围: [-1.500000, 2.000000]\n"
              "\n"
              "前10帧前5个特征值:\n"
              "帧0: 0.250000 0.750000 -1.500000 \n"
              "帧1: 0.500000 0.500000 2.000000 \n"
              "\n"
              "最后10帧前5个特征值:\n"
              "帧0: 0.250000 0.750000 -1.500000 \n"
              "帧1: 0.500000 0.500000 2.000000 \n");
}

// Value i of frame t is t + i / 10: each section line names its frame.
TEST(EncprobeDebugFile, SectionsListTheFirstAndLastTenFrames)
{
    struct Case {
        int frames;
        int first_count;
        int last_from;
    };
    for (const Case c : {Case{12, 10, 2}, Case{10, 10, 0}, Case{9, 9, 0}, Case{1, 1, 0}}) {
        SCOPED_TRACE(c.frames);
        ProjectLayout layout;
        const int dims = 6;
        std::vector<float> data(static_cast<size_t>(c.frames) * dims);
        for (int t = 0; t < c.frames; ++t) {
            for (int i = 0; i < dims; ++i) {
                data[static_cast<size_t>(t) * dims + i] = static_cast<float>(t) + 0.1f * static_cast<float>(i);
            }
        }
        oru_encoder_result_t result = make_result(data, c.frames, dims);
        feature_matrix_t features = {nullptr, c.frames, 400, 0.0f, 0.0f, 0.0f};
        const auto path = layout.root() / "debug.txt";
        ASSERT_EQ(save_inference_debug_output(&features, &result, path.c_str()), 0);
        const std::vector<std::string> lines = read_lines(path);
        const size_t last_count = static_cast<size_t>(c.frames - c.last_from);
        ASSERT_EQ(lines.size(), 5u + 2u + static_cast<size_t>(c.first_count) + 2u + last_count);
        auto frame_line = [&](int t) {
            std::string line = "帧" + std::to_string(t) + ": ";
            for (int i = 0; i < 5; ++i) {
                char buf[32];
                snprintf(buf, sizeof(buf), "%.6f ", static_cast<double>(data[static_cast<size_t>(t) * dims + i]));
                line += buf;
            }
            return line;
        };
        for (int k = 0; k < c.first_count; ++k) {
            EXPECT_EQ(lines[7 + k], frame_line(k));
        }
        EXPECT_EQ(lines[8 + c.first_count], "最后10帧前5个特征值:");
        for (size_t k = 0; k < last_count; ++k) {
            EXPECT_EQ(lines[9 + c.first_count + k], frame_line(c.last_from + static_cast<int>(k)));
        }
    }
}

// A result without values has no first value: statistics 0, no frame lines.
TEST(EncprobeResultFile, EmptyResultIsWrittenWithoutReadingAValue)
{
    ProjectLayout layout;
    std::vector<float> none;
    for (const auto& shape : {std::pair<int, int>{0, 248}, std::pair<int, int>{3, 0}}) {
        oru_encoder_result_t result = make_result(none, shape.first, shape.second);
        const auto path = layout.root() / "empty.txt";
        testing::internal::CaptureStdout();
        ASSERT_EQ(save_inference_result(&result, path.c_str()), 0);
        testing::internal::GetCapturedStdout();
        const std::string text = read_text(path);
        EXPECT_TRUE(prog_test::contains(text, "# 最小值: 0.000000\n# 最大值: 0.000000\n# 平均值: 0.000000\n"));
        feature_matrix_t features = {nullptr, 0, 400, 0.0f, 0.0f, 0.0f};
        const auto debug = layout.root() / "empty_debug.txt";
        ASSERT_EQ(save_inference_debug_output(&features, &result, debug.c_str()), 0);
        EXPECT_TRUE(prog_test::contains(read_text(debug), "数值范围: [0.000000, 0.000000]\n"));
    }
}

TEST(EncprobeResultFile, FailedCreationWriteOrBadResultReturnsMinusOne)
{
    ProjectLayout layout;
    oru_encoder_result_t good = make_result(kTwoFrames, 2, 3);
    std::vector<float> none;
    oru_encoder_result_t no_data = make_result(none, 2, 3);
    oru_encoder_result_t negative = make_result(kTwoFrames, -1, 3);
    struct Case {
        const char* name;
        const oru_encoder_result_t* result;
        std::string path;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"folder missing", &good, (layout.root() / "none/result.txt").string(), "❌ 无法创建输出文件: "},
        {"device full", &good, "/dev/full", "❌ 写入输出文件失败: /dev/full"},
        {"no data", &no_data, (layout.root() / "a.txt").string(), "❌ 推理结果无效"},
        {"negative frames", &negative, (layout.root() / "b.txt").string(), "❌ 推理结果无效"},
        {"null result", nullptr, (layout.root() / "c.txt").string(), "❌ 推理结果无效"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(save_inference_result(c.result, c.path.c_str()), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(prog_test::contains(out, c.line)) << out;
        EXPECT_FALSE(prog_test::contains(out, "✅"));
        if (c.path != "/dev/full") {
            EXPECT_FALSE(std::filesystem::exists(c.path));
        }
    }
    // The debug file: not opened is 1 without a message; a failed write is -1.
    feature_matrix_t features = {nullptr, 2, 400, 0.0f, 0.0f, 0.0f};
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_inference_debug_output(&features, &good, (layout.root() / "none/d.txt").c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_inference_debug_output(&features, &good, "/dev/full"), -1);
    testing::internal::GetCapturedStdout();
}

}  // namespace

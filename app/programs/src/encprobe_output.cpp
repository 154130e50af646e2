// The two files encprobe writes: the result file with every output frame and
// the shorter debug file.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "encprobe.h"
#include "side_file.h"

namespace {

// Smallest, largest and mean of all values; all 0 for an empty result, whose
// first value does not exist.
struct ValueStats {
    float min = 0.0f;
    float max = 0.0f;
    double mean = 0.0;
};

// One pass gives all three figures: the values 2, -1 and 5 yield min -1, max 5 and mean 2. A NaN
// after the first value fails both comparisons, so it leaves min and max alone but turns the mean
// into NaN.
ValueStats value_stats(const float* data, size_t count)
{
    ValueStats s;
    // An empty result may carry null data, so this return must come before data[0] is read and
    // before the division by count.
    if (count == 0) {
        return s;
    }
    // Seeded from the first value, not from 0: otherwise data that is all negative would report a
    // maximum of 0.
    s.min = data[0];
    s.max = data[0];
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const float v = data[i];
        if (v < s.min) {
            s.min = v;
        }
        if (v > s.max) {
            s.max = v;
        }
        sum += v;
    }
    s.mean = sum / static_cast<double>(count);
    return s;
}

// A result whose shape and data can be read: counts not negative, data present
// whenever there are values.
bool result_usable(const oru_encoder_result_t* result)
{
    // Negative counts are refused before the casts to size_t, where -1 would become a huge number.
    if (result == nullptr || result->num_frames < 0 || result->dims < 0) {
        return false;
    }
    // Null data passes only when the product is 0, for example 0 frames of 248 values.
    return result->data != nullptr || static_cast<size_t>(result->num_frames) * result->dims == 0;
}

size_t value_count(const oru_encoder_result_t* result)
{
    // Both factors are widened first, so the product is not formed in int. The counts must have
    // passed result_usable.
    return static_cast<size_t>(result->num_frames) * static_cast<size_t>(result->dims);
}

// "<prefix><index>: " and the first five values of the frame, each "%.6f ".
// Returns false when a write fails.
bool write_frame_head(FILE* f, const char* prefix, const oru_encoder_result_t* result, int frame)
{
    bool ok = fprintf(f, "%s%d: ", prefix, frame) >= 0;
    // Frames lie back to back: with 248 values a frame, frame 2 starts at value 496. The index
    // must be below num_frames, which the callers' loops ensure.
    const float* row = result->data + static_cast<size_t>(frame) * result->dims;
    // A narrower frame shows all it has; with no values the line is just the prefix and index.
    const int shown = result->dims < 5 ? result->dims : 5;
    for (int i = 0; i < shown; ++i) {
        ok = ok && fprintf(f, "%.6f ", row[i]) >= 0;
    }
    return ok && fprintf(f, "\n") >= 0;
}

}  // namespace

int save_inference_result(const oru_encoder_result_t* result, const char* path)
{
    // Tested before the side file is begun, so an unusable result leaves whatever is at the path
    // untouched.
    if (path == nullptr || !result_usable(result)) {
        printf("❌ 推理结果无效，无法保存: %s\n", path != nullptr ? path : "(null)");
        return -1;
    }
    // Written whole or not at all: a failed write leaves the older file.
    side_file_t side = {};
    FILE* f = side_file_begin(&side, path) == 0 ? side_file_fopen(&side) : nullptr;
    if (f == nullptr) {
        printf("❌ 无法创建输出文件: %s\n", path);
        return -1;
    }
    const ValueStats s = value_stats(result->data, value_count(result));
    bool ok = true;
    // Once one write fails, ok stays false and && skips every later fprintf, so a single test
    // after the last row covers the whole file.
    ok = ok && fprintf(f, "# oRU编码器推理测试结果\n") >= 0;
    ok = ok && fprintf(f, "# 时间步数: %d\n", result->num_frames) >= 0;
    ok = ok && fprintf(f, "# 特征维度: %d\n", result->dims) >= 0;
    ok = ok && fprintf(f, "# 推理耗时: %llu 微秒\n", static_cast<unsigned long long>(result->elapsed_us)) >= 0;
    ok = ok && fprintf(f, "# 结果状态: %d\n", result->status) >= 0;
    ok = ok && fprintf(f, "# 格式: frame_index feature_0 feature_1 ... feature_N\n") >= 0;
    ok = ok && fprintf(f, "# 统计信息:\n") >= 0;
    ok = ok && fprintf(f, "# 最小值: %.6f\n", s.min) >= 0;
    ok = ok && fprintf(f, "# 最大值: %.6f\n", s.max) >= 0;
    ok = ok && fprintf(f, "# 平均值: %.6f\n", s.mean) >= 0;
    ok = ok && fprintf(f, "\n# 前10帧前5个特征值 (用于快速验证):\n") >= 0;
    // These preview lines start with '#' like the header; the same frames come again in full among
    // the data rows below.
    for (int t = 0; ok && t < result->num_frames && t < 10; ++t) {
        ok = write_frame_head(f, "# Frame ", result, t);
    }
    ok = ok && fprintf(f, "\n") >= 0;
    for (int t = 0; ok && t < result->num_frames; ++t) {
        const float* row = result->data + static_cast<size_t>(t) * result->dims;
        ok = fprintf(f, "%d", t) >= 0;
        for (int i = 0; ok && i < result->dims; ++i) {
            ok = fprintf(f, " %.6f", row[i]) >= 0;
        }
        ok = ok && fprintf(f, "\n") >= 0;
    }
    // Buffered data reaches the file at the close: its failure is a lost result too.
    if (!ok) {
        // On this path the stream is closed here before the side file is given up; the success
        // path leaves the close to side_file_fclose.
        fclose(f);
        side_file_abandon(&side, false);
        printf("❌ 写入输出文件失败: %s\n", path);
        return -1;
    }
    if (side_file_fclose(&side, f) != 0) {
        printf("❌ 写入输出文件失败: %s\n", path);
        return -1;
    }
    printf("✅ 推理结果已保存到: %s\n", path);
    return 0;
}

// Returns 0 when written, 1 without a message when the folder does not exist, and -1 after a
// message. Of the features only the row and column counts are used.
int save_inference_debug_output(const feature_matrix_t* features, const oru_encoder_result_t* result,
                                const char* path)
{
    if (features == nullptr || path == nullptr || !result_usable(result)) {
        printf("❌ 推理结果无效，无法保存调试输出\n");
        return -1;
    }
    // Only where its folder exists (build/ beside the working folder).
    const std::string p(path);
    const size_t slash = p.rfind('/');
    struct stat folder = {};
    // For "build/x.txt" the folder tested is "build"; for "/x.txt" the slash is at 0 and one
    // character is kept, giving "/". A path without a slash skips the test.
    if (slash != std::string::npos && (stat(p.substr(0, slash == 0 ? 1 : slash).c_str(), &folder) != 0 ||
                                       !S_ISDIR(folder.st_mode))) {
        return 1;
    }
    side_file_t side = {};
    FILE* f = side_file_begin(&side, path) == 0 ? side_file_fopen(&side) : nullptr;
    if (f == nullptr) {
        printf("❌ 调试输出写入失败: %s\n", path);
        return -1;
    }
    const ValueStats s = value_stats(result->data, value_count(result));
    bool ok = true;
    ok = ok && fprintf(f, "=== oRU编码器推理调试输出 ===\n") >= 0;
    ok = ok && fprintf(f, "输入数据: %d帧 x %d维\n", features->rows, features->cols) >= 0;
    ok = ok && fprintf(f, "输出数据: %d帧 x %d维\n", result->num_frames, result->dims) >= 0;
    ok = ok && fprintf(f, "推理耗时: %llu 微秒\n", static_cast<unsigned long long>(result->elapsed_us)) >= 0;
    ok = ok && fprintf(f, "数值范围: [%.6f, %.6f]\n", s.min, s.max) >= 0;
    ok = ok && fprintf(f, "\n前10帧前5个特征值:\n") >= 0;
    for (int t = 0; ok && t < result->num_frames && t < 10; ++t) {
        ok = write_frame_head(f, "帧", result, t);
    }
    ok = ok && fprintf(f, "\n最后10帧前5个特征值:\n") >= 0;
    // With 25 frames the tail starts at 15. With 12 it starts at 2, so frames 2 to 9 appear in
    // both lists, and with 10 or fewer both lists are the same.
    const int first_last = result->num_frames > 10 ? result->num_frames - 10 : 0;
    for (int t = first_last; ok && t < result->num_frames; ++t) {
        ok = write_frame_head(f, "帧", result, t);
    }
    if (!ok) {
        fclose(f);
        side_file_abandon(&side, false);
        printf("❌ 调试输出写入失败: %s\n", path);
        return -1;
    }
    if (side_file_fclose(&side, f) != 0) {
        printf("❌ 调试输出写入失败: %s\n", path);
        return -1;
    }
    return 0;
}

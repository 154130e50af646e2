// vadprobe's printing aids (the section separator the whole program uses,
// array figures and the comparison with the reference run's figures) and the
// step-by-step frontend debug, which shows each frontend stage's output with
// them.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "array_stats.h"
#include "fail_line.h"
#include "frontend.h"
#include "vadprobe.h"

namespace {

// Shows at most five values, and fewer when the array is shorter. A count of 0 prints empty
// brackets without reading values.
void print_first_five(const float* values, int count, const char* name)
{
    const int n = count < 5 ? count : 5;
    printf("🔢 %s 前%d个值: [", name, n);
    for (int i = 0; i < n; ++i) {
        printf(i == 0 ? "%.10f" : ", %.10f", values[i]);
    }
    printf("]\n");
}

// The limits are strict, so a difference of exactly 1e-5 already gets the warning mark. A NaN
// fails both comparisons and ends at the cross.
const char* mark_for(double diff)
{
    return diff < 1e-5 ? "✅" : (diff < 1e-3 ? "⚠️" : "❌");
}

}  // namespace

void print_separator(const char* title)
{
    static const char kLine[] = "============================================================";
    printf("\n%s\n", kLine);
    printf("🔍 %s\n", title);
    printf("%s\n", kLine);
}

void debug_print_array_stats(const float* values, int count, const char* name)
{
    // The count is checked before the mean is taken, so the division below never sees zero.
    if (values == nullptr || count <= 0) {
        printf("❌ %s: 无效数据\n", name);
        return;
    }
    const array_stats_t<float> s = array_stats(values, static_cast<size_t>(count));
    printf("📊 %s 统计:\n", name);
    printf("   📏 大小: %d\n", count);
    printf("   📉 最小值: %.10f\n", s.lo);
    printf("   📈 最大值: %.10f\n", s.hi);
    printf("   📊 平均值: %.10f\n", s.sum / count);
}

// Prints exactly count values with no upper limit, so the caller must not ask for more than the
// array holds.
void debug_print_first_n_values(const float* values, int count, const char* name)
{
    if (values == nullptr || count <= 0) {
        printf("❌ %s: 无效数据\n", name);
        return;
    }
    printf("🔢 %s 前%d个值: [", name, count);
    for (int i = 0; i < count; ++i) {
        printf(i == 0 ? "%.10f" : ", %.10f", values[i]);
    }
    printf("]\n");
}

// Computes its own minimum, maximum and mean and sets them against the reference figures. The
// result is only printed: nothing is returned, so a mismatch cannot stop the caller.
void debug_compare_with_python_ref(const float* values, int rows, int cols, const char* name, double ref_min,
                                   double ref_max, double ref_mean)
{
    // Widened before multiplying, since a shape such as 50000 by 50000 has 2.5 billion elements,
    // more than a 32-bit int holds.
    const long long total = static_cast<long long>(rows) * cols;
    if (values == nullptr || rows <= 0 || cols <= 0) {
        printf("❌ %s: 无效数据，无法比较\n", name);
        return;
    }
    // Starting from the first element is possible only because empty input was turned away above.
    float lo = values[0];
    float hi = values[0];
    double sum = 0.0;
    for (long long i = 0; i < total; ++i) {
        // A NaN after the first element loses both comparisons and leaves the limits alone, but it
        // turns the sum and so the mean into NaN, which ends in the verdict of a difference.
        lo = values[i] < lo ? values[i] : lo;
        hi = values[i] > hi ? values[i] : hi;
        sum += values[i];
    }
    const double mean = sum / static_cast<double>(total);
    const double d_min = fabs(lo - ref_min);
    const double d_max = fabs(hi - ref_max);
    const double d_mean = fabs(mean - ref_mean);
    printf("🔍 %s 与Python参考结果比较:\n", name);
    printf("   📐 形状: [%d, %d] (总计 %lld 个元素)\n", rows, cols, total);
    printf("   📉 最小值: C=%.10f, Python=%.10f, 差异=%.2e %s\n", static_cast<double>(lo), ref_min, d_min,
           mark_for(d_min));
    printf("   📈 最大值: C=%.10f, Python=%.10f, 差异=%.2e %s\n", static_cast<double>(hi), ref_max, d_max,
           mark_for(d_max));
    printf("   📊 平均值: C=%.10f, Python=%.10f, 差异=%.2e %s\n", mean, ref_mean, d_mean, mark_for(d_mean));
    // The worst of the three differences decides: 2e-6, 4e-4 and 0 give the middle verdict,
    // although two of them would pass as exact.
    if (d_min < 1e-5 && d_max < 1e-5 && d_mean < 1e-5) {
        printf("   🎯 结果评估: 完全匹配 ✅\n");
    } else if (d_min < 1e-3 && d_max < 1e-3 && d_mean < 1e-3) {
        printf("   🎯 结果评估: 基本匹配 ⚠️\n");
    } else {
        printf("   🎯 结果评估: 存在差异 ❌\n");
    }
}

// Takes one recording through reading, checking, scaling and extract_fbank, printing figures after
// the stages. Failures before extract_fbank release what is held so far and return -1; from that
// call on, success and failure share the cleanup at the end.
int debug_frontend_step_by_step(const char* audio_path)
{
    printf("🔍 开始前端组件逐步调试...\n");
    printf("📁 音频文件: %s\n", audio_path);

    print_separator("步骤1: 读取音频文件");
    audio_data_t audio = {nullptr, 0, 0};
    if (read_wav_file(audio_path, &audio) != 0) {
        app_fail_line("❌ 音频文件读取失败\n");
        return -1;
    }
    // The samples are already loaded here, so a recording refused by either check must be freed
    // before returning.
    if (wav_check_finite(audio_path, &audio) != 0 || fbank_check_recording(audio_path, &audio, nullptr) != 0) {
        free_audio_data(&audio);
        app_fail_line("❌ 音频文件读取失败\n");
        return -1;
    }
    printf("✅ 音频文件读取成功: %d 采样点\n", audio.num_samples);

    print_separator("步骤2: 音频预处理");
    feature_matrix_t raw = {};
    feature_matrix_t scaled = {};
    if (preprocess_audio(&audio, &raw, &scaled) != 0) {
        app_fail_line("❌ 音频预处理失败\n");
        free_audio_data(&audio);
        return -1;
    }
    printf("\n📊 步骤2.1: 输入波形分析\n");
    debug_print_array_stats(raw.data, raw.rows * raw.cols, "输入波形");
    print_first_five(raw.data, raw.rows * raw.cols, "输入波形");
    // The reference figures are constants of one reference run, so another recording shows
    // differences here without making the function fail.
    debug_compare_with_python_ref(raw.data, raw.rows, raw.cols, "输入波形", -0.04058837890625, 0.061614990234375,
                                  0.00022875524882692844);
    printf("\n📊 步骤2.2: 音量放大分析\n");
    debug_print_array_stats(scaled.data, scaled.rows * scaled.cols, "音量放大");
    print_first_five(scaled.data, scaled.rows * scaled.cols, "音量放大");
    // These figures are those of the input waveform times 32768: -0.04058837890625 * 32768 = -1330
    // and 0.061614990234375 * 32768 = 2019.
    debug_compare_with_python_ref(scaled.data, scaled.rows, scaled.cols, "音量放大", -1330.0, 2019.0,
                                  7.495851993560791);

    print_separator("步骤3: 初始化前端配置");
    frontend_config_t* config = frontend_config_init(nullptr);
    if (config == nullptr) {
        app_fail_line("❌ 前端配置初始化失败\n");
        free(scaled.data);
        free_audio_data(&audio);
        return -1;
    }
    // The channel is made from the config, and both are held until the end, where the channel is
    // released first.
    frontend_config_t* channel = frontend_channel_init(config);
    if (channel == nullptr) {
        app_fail_line("❌ 前端通道初始化失败\n");
        frontend_config_free(config);
        free(scaled.data);
        free_audio_data(&audio);
        return -1;
    }
    printf("✅ 前端配置和通道初始化成功\n");
    printf("📋 配置参数:\n");
    printf("   采样率: %d Hz\n", channel->sample_rate);
    printf("   Mel滤波器数: %d\n", channel->n_mels);
    // The factor 1000.0 forces floating-point division: 400 samples at 16000 Hz print as 25.0 ms.
    printf("   帧长: %d 采样点 (%.1f ms)\n", channel->frame_length, channel->frame_length * 1000.0 / channel->sample_rate);
    printf("   帧移: %d 采样点 (%.1f ms)\n", channel->frame_shift, channel->frame_shift * 1000.0 / channel->sample_rate);
    printf("   窗函数: %s\n", channel->window_type);
    printf("   FFT点数: %d\n", channel->n_fft);

    print_separator("步骤4: 调用extract_fbank组件");
    // extract_fbank scales the samples by 32768 itself: it takes the samples as read.
    feature_matrix_t features = {};
    // A failure does not return at once as in the earlier steps. It skips the reports and falls
    // through to the cleanup, with the code kept in ret.
    const int ret = extract_fbank(channel, &audio, &features);
    if (ret != 0) {
        app_fail_line("❌ extract_fbank组件调用失败\n");
    } else {
        printf("✅ extract_fbank组件调用成功\n");
        printf("📊 extract_fbank输出形状: [%d, %d]\n", features.rows, features.cols);
        debug_print_array_stats(features.data, features.rows * features.cols, "extract_fbank输出");
        print_first_five(features.data, features.rows * features.cols, "extract_fbank输出");
        debug_compare_with_python_ref(features.data, features.rows, features.cols, "extract_fbank输出",
                                      -1.0382468700408936, 1.0991052389144897, 0.009595663286745548);

        // Steps 5 and 6 call no further component; they print the figures of the same features
        // again under other headings.
        print_separator("步骤5: 调用apply_lfr组件");
        printf("📊 extract_fbank输出（作为后续组件的输入参考）:\n");
        printf("   形状: [%d, %d]\n", features.rows, features.cols);
        debug_print_array_stats(features.data, features.rows * features.cols, "extract_fbank输出");
        printf("\n📝 说明: extract_fbank组件已经包含了Fbank+LFR+CMVN的完整流程\n");
        printf("   如需单独测试LFR组件，需要先获取纯Fbank特征作为输入\n");

        print_separator("步骤6: 调用推理组件");
        printf("📊 前端输出（推理组件输入）:\n");
        printf("   形状: [%d, %d]\n", features.rows, features.cols);
        debug_print_array_stats(features.data, features.rows * features.cols, "前端输出");
        printf("\n📝 说明: 推理组件需要特定的数据格式，将在后续步骤中调用\n");

        print_separator("调试总结报告");
        // The step list is fixed text, reached only when extract_fbank returned 0; just the shapes
        // below it come from this run.
        printf("🎯 组件调用完成情况:\n");
        printf("   ✅ 步骤1: 音频文件读取 - 成功\n");
        printf("   ✅ 步骤2: 音频预处理 - 成功\n");
        printf("   ✅ 步骤3: 前端配置初始化 - 成功\n");
        printf("   ✅ 步骤4: extract_fbank组件 - 成功\n");
        printf("   ✅ 步骤5: apply_lfr组件 - 已集成在extract_fbank中\n");
        printf("   ✅ 步骤6: 推理组件 - 待后续调用\n");
        printf("\n📊 数据流转统计:\n");
        printf("   📥 输入音频: [%d, %d] -> %d 采样点\n", raw.rows, raw.cols, raw.rows * raw.cols);
        printf("   🔊 音量放大: [%d, %d] -> %d 采样点\n", scaled.rows, scaled.cols, scaled.rows * scaled.cols);
        printf("   🎵 前端输出: [%d, %d] -> %d 特征\n", features.rows, features.cols, features.rows * features.cols);
    }
    printf("\n🧹 清理资源...\n");
    // features started out zeroed, so if extract_fbank failed without setting data, this frees a
    // null pointer, which does nothing.
    free(features.data);
    frontend_channel_free(channel);
    frontend_config_free(config);
    free(scaled.data);
    free_audio_data(&audio);
    if (ret == 0) {
        printf("✅ 前端组件逐步调试完成！\n");
    }
    // Passes on the code of extract_fbank itself, so a failure there need not be the -1 of the
    // earlier exits.
    return ret;
}

// The encoder test body: frontend features of the test recording, the
// encoder-inference context over all frames in blocks, the two-class softmax
// of the logits, performance figures and the two output files.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "encprobe.h"
#include "frontend.h"

namespace {

// 0x39F9DA70: the quantisation scale of the encoder's input and output.
constexpr float kEncoderScale = 0.0004765573f;

// Counts the values that are not numbers or beyond the largest finite float,
// printing the first five with their flat index.
size_t count_invalid_features(const feature_matrix_t* features)
{
    // A matrix without rows, columns or data counts as having no invalid values, so the caller
    // goes on with it.
    if (features->rows <= 0 || features->cols <= 0 || features->data == nullptr) {
        return 0;
    }
    const size_t total = static_cast<size_t>(features->rows) * static_cast<size_t>(features->cols);
    size_t invalid = 0;
    for (size_t i = 0; i < total; ++i) {
        const float v = features->data[i];
        // NaN needs its own test because every comparison with it is false; the second test
        // catches infinity of either sign.
        if (std::isnan(v) || std::fabs(v) > FLT_MAX) {
            // The position is flat, row times columns plus column: with 400 columns, 805 is row 2,
            // column 5. Later hits are still counted, just not printed.
            if (invalid < 5) {
                printf("❌ 发现无效数据在位置 %zu: %f\n", i, v);
            }
            ++invalid;
        }
    }
    return invalid;
}

void print_perf_stats(const oru_encoder_ctx_t* ctx)
{
    // The figures are asked of the context, so this must run before the context is destroyed.
    const oru_encoder_perf_stats_t* stats = oru_encoder_get_perf_stats(ctx);
    if (stats == nullptr) {
        return;
    }
    printf("\n=== 性能统计 ===\n");
    printf("推理次数: %llu\n", static_cast<unsigned long long>(stats->total_inferences));
    printf("总耗时: %llu 微秒\n", static_cast<unsigned long long>(stats->total_time_us));
    printf("平均耗时: %.2f 毫秒\n", stats->avg_time_ms);
    printf("处理速度: %.2f 帧/秒\n", stats->fps);
}

}  // namespace

// Resources are gained in the order channel, audio, features, context, and each early failure
// frees by hand what exists so far. Returns 0, or -1 on any failure that counts.
int ladderrun_inference(void)
{
    printf("=== oRU编码器推理测试 ===\n");
    printf("🔄 初始化前端组件...\n");
    frontend_config_t* channel = frontend_channel_init(nullptr);
    if (channel == nullptr) {
        printf("❌ 前端组件初始化失败\n");
        return -1;
    }

    audio_data_t audio = {nullptr, 0, 0};
    printf("🔄 读取音频文件: %s\n", ENCPROBE_AUDIO_PATH);
    // The recording check runs only after a successful read. The same channel serves this check
    // and the extraction below, so both work with one configuration.
    if (read_wav_file(ENCPROBE_AUDIO_PATH, &audio) != 0 ||
        fbank_check_recording(ENCPROBE_AUDIO_PATH, &audio, channel) != 0) {
        printf("❌ 音频文件读取失败\n");
        free_audio_data(&audio);
        frontend_channel_free(channel);
        return -1;
    }
    printf("✅ 音频文件读取成功: %d 采样点\n", audio.num_samples);

    feature_matrix_t features = {nullptr, 0, 0, 0.0f, 0.0f, 0.0f};
    printf("🔄 提取Fbank特征...\n");
    if (extract_fbank(channel, &audio, &features) != 0) {
        printf("❌ 特征提取失败\n");
        free_audio_data(&audio);
        frontend_channel_free(channel);
        return -1;
    }
    printf("✅ 前端处理完成: [%d, %d]\n", features.rows, features.cols);

    printf("🔄 初始化oRU编码器推理...\n");
    const oru_encoder_config_t config = {ENCPROBE_MODEL_PATH, 1, ENCPROBE_MAX_BATCH_FRAMES, kEncoderScale,
                                         kEncoderScale, 1, 1};
    oru_encoder_ctx_t* ctx = oru_encoder_init(&config);
    if (ctx == nullptr) {
        printf("❌ oRU编码器初始化失败\n");
        free(features.data);
        free_audio_data(&audio);
        frontend_channel_free(channel);
        return -1;
    }
    printf("✅ oRU编码器初始化成功\n");
    oru_encoder_print_context_info(ctx);

    // Everything that fails from here on releases the same four things.
    auto release = [&]() {
        // Must run once on each path: the pointers are not cleared, so a second call would free
        // the features again.
        oru_encoder_destroy(ctx);
        free(features.data);
        free_audio_data(&audio);
        frontend_channel_free(channel);
    };

    printf("🔄 检查特征数据有效性...\n");
    // Checked ahead of the inference, so a single NaN or infinity ends the run before the encoder
    // sees the data.
    const size_t invalid = count_invalid_features(&features);
    if (invalid > 0) {
        printf("❌ 总共发现 %zu 个无效数据点\n", invalid);
        release();
        return -1;
    }
    printf("✅ 特征数据有效性检查通过\n");
    printf("特征数据统计: 形状[%d, %d], 范围[%.6f, %.6f], 平均值%.6f\n", features.rows, features.cols,
           features.min, features.max, features.mean);

    printf("🔄 执行oRU编码器推理...\n");
    printf("输入数据: %d帧，最大批处理: %d帧\n", features.rows, ENCPROBE_MAX_BATCH_FRAMES);
    oru_encoder_result_t result = {nullptr, 0, 0, 0, 0};
    // All rows are handed over in one call; the block limit went in with the configuration.
    const int ret = codeflow_batch(ctx, features.data, features.rows, &result);
    if (ret != 0) {
        printf("❌ 推理执行失败: %d\n", ret);
        // The error text comes from the context, so it is printed before release() destroys it.
        printf("错误信息: %s\n", oru_encoder_get_last_error(ctx));
        release();
        return -1;
    }
    printf("✅ 推理执行成功!\n");
    printf("输出形状: [%d, %d]\n", result.num_frames, result.dims);
    printf("推理耗时: %llu 微秒\n", static_cast<unsigned long long>(result.elapsed_us));

    printf("🔄 对VAD logits应用Softmax...\n");
    // Works on the buffer that both save calls read below, so it has to come before them for the
    // files to hold probabilities. The elapsed time was already set by the inference and does not
    // cover this step.
    apply_softmax_to_vad_logits(result.data, result.num_frames, result.dims);
    printf("✅ Softmax应用完成\n");

    print_perf_stats(ctx);

    // The result file is what this test produces: without it the run failed.
    printf("🔄 保存推理结果...\n");
    // A failed save is remembered instead of returned at once, so the debug output is still tried
    // and the resources are still released.
    int status = 0;
    if (save_inference_result(&result, ENCPROBE_RESULT_FILE) != 0) {
        printf("❌ 结果保存失败\n");
        status = -1;
    }

    printf("🔄 保存调试输出...\n");
    // The debug file is optional: 1 (no folder) and -1 (write failed) both leave status as it is,
    // and only 0 prints the success line.
    if (save_inference_debug_output(&features, &result, ENCPROBE_DEBUG_FILE) == 0) {
        printf("✅ 调试输出已保存到: %s\n", ENCPROBE_DEBUG_FILE);
    }

    printf("🔄 清理资源...\n");
    // Placed ahead of the status test so that a failed save and a full success both release
    // everything.
    release();
    if (status != 0) {
        return status;
    }

    printf("\n✅ oRU编码器推理测试完成!\n");
    printf("📊 结果文件: %s\n", ENCPROBE_RESULT_FILE);
    printf("🔗 对比基准: %s\n", ENCPROBE_REFERENCE_NAME);
    return 0;
}

// tailcheck: the post-processing over a stored encoder output with the fixed
// test configuration, its segments and their comparison with the one expected
// segment of the test recording. Run from the project root. The input is named
// as its .npz (whose raw twin, ".raw" in place of ".npz", is read) or as the
// .raw file itself. The exit status is
// the post-processing's result: a segment count or position off the expected
// one is reported, not failed. Arguments after the first are ignored; "--help"
// or "-h" prints the usage, another option is refused.
#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
#include "postprocess.h"
#include "postprocess_settings.h"
#include "program_options.h"
#include "side_file.h"

namespace {

const char* const kDefaultInput = "python/ref_result/sa1_oru_encoder_output.npz";
const char* const kOutputFile = "build/postprocess_test_output.txt";

void usage(FILE* out)
{
    fprintf(out,
            "usage: tailcheck [FILE]  (default %s; run from the project root)\n"
            "The post-processing over a stored encoder output: 644 frames of 248 little-endian float32 values,\n"
            "no header. FILE.npz is read as FILE.raw beside it (no archive is opened), a name ending in .raw as\n"
            "it is. Prints the segments and their comparison with the expected one and writes %s.\n"
            "Exit status 0, or 255 when the stored output cannot be used.\n",
            kDefaultInput, kOutputFile);
}

void print_config(const vad_postprocess_config_t& c)
{
    const int ms = c.frame_duration_ms;
    printf("配置参数:\n");
    printf("  speech_noise_thres: %.1f\n", c.speech_noise_thres);
    printf("  speech_2_noise_ratio: %.1f\n", c.speech_2_noise_ratio);
    printf("  frame_duration_ms: %d\n", c.frame_duration_ms);
    printf("  window_size: %d帧 (%dms)\n", c.window_size, c.window_size * ms);
    printf("  静音->语音阈值: %d帧 (%dms)\n", c.sil_to_speech_thres, c.sil_to_speech_thres * ms);
    printf("  语音->静音阈值: %d帧 (%dms)\n", c.speech_to_sil_thres, c.speech_to_sil_thres * ms);
    printf("  开始点延迟: %d帧 (%dms)\n", c.start_delay_frames, c.start_delay_frames * ms);
    printf("  结束点前瞻: %d帧 (%dms)\n", c.end_lookahead_frames, c.end_lookahead_frames * ms);
    printf("  最大结束静音: %d帧 (%dms)\n", c.max_end_silence_frames, c.max_end_silence_frames * ms);
    printf("  输出文件: %s\n\n", c.output_file);
}

void print_summary(const speech_segment_list_t& list)
{
    printf("\n[INFO] Post-processing test completed successfully!\n");
    printf("============================\n");
    printf("最终结果摘要:\n");
    printf("  检测到 %d 个语音段\n", list.count);
    for (int i = 0; i < list.count; ++i) {
        const speech_segment_t& s = list.items[i];
        printf("  段%d: %dms - %dms (时长: %dms)\n", i + 1, s.start_ms, s.end_ms, s.end_ms - s.start_ms);
    }
    printf("\n基准对比:\n");
    printf("  期望: 1个语音段 [780ms, 4470ms]\n");
    if (list.count != 1) {
        printf("[ERROR] Segment count mismatch (expected: 1, actual: %d)\n", list.count);
        return;
    }
    const speech_segment_t& s = list.items[0];
    printf("  实际: 1个语音段 [%dms, %dms]\n", s.start_ms, s.end_ms);
    printf("  差异: 开始%+dms, 结束%+dms\n", s.start_ms - VAD_EXPECTED_START_MS, s.end_ms - VAD_EXPECTED_END_MS);
    const bool start_ok = s.start_ms >= 770 && s.start_ms <= 790;
    const bool end_ok = s.end_ms >= 4450 && s.end_ms <= 4490;
    printf(start_ok && end_ok ? "[INFO] Accuracy verification passed!\n" : "  ⚠️  精度超出预期范围\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const int asked = program_scan_args(argc, argv, "tailcheck", nullptr);
    if (asked != PROGRAM_ARGS_RUN) {
        usage(asked == PROGRAM_ARGS_HELP ? stdout : stderr);
        return asked == PROGRAM_ARGS_HELP ? 0 : -1;
    }
    app_console_off_output(kOutputFile);  // a result file that is standard output gets the results alone
    side_file_handle_signals();
    const char* input = argc > 1 ? argv[1] : kDefaultInput;

    printf("[INFO] Starting VAD post-processing module test\n");
    printf("=====================================\n");
    printf("输入NPZ文件: %s\n\n", input);

    // The loader maps the name in a buffer of ENCODER_OUTPUT_NAME_MAX bytes.
    const size_t len = strlen(input);
    if (len >= ENCODER_OUTPUT_NAME_MAX) {
        fprintf(stderr, "[ERROR] Input file name too long: %zu characters (at most %zu)\n", len,
                ENCODER_OUTPUT_NAME_MAX - 1);
        return -1;
    }

    // The stored output may be named as the raw file itself: the loader maps
    // a name without ".npz" to its raw twin by appending ".raw", so such a
    // name goes to it without its ending (a name that also holds ".npz"
    // goes as given: the loader's mapping of it stands).
    std::string name = input;
    const std::string raw_ending = ".raw";
    if (name.size() > raw_ending.size() && name.ends_with(raw_ending) &&
        name.find(".npz") == std::string::npos) {
        name.resize(name.size() - raw_ending.size());
    }

    const vad_postprocess_config_t config = program_postprocess_config(kOutputFile);
    print_config(config);

    speech_segment_list_t list = {nullptr, 0, 0};
    if (speech_segment_list_init(&list, 10) != 0) {
        fprintf(stderr, "[ERROR] Failed to initialize speech segment list\n");
        return -1;
    }

    const int result = vad_postprocess_from_npz(name.c_str(), &config, &list);
    if (result != 0) {
        printf("\n💥 后处理测试失败！\n");
    } else {
        print_summary(list);
    }

    speech_segment_list_free(&list);
    printf("\n测试程序结束\n");
    return result;
}

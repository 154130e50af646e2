// encprobe: the encoder over the test recording once; writes
// "oru_encoder_test_output.txt" and, when build/ exists beside it,
// "build/oru_encoder_debug_output.txt". Run from the build folder. It takes
// no arguments: "--help" or "-h" prints the usage, another option is
// refused, any other argument is ignored.
#include <cstdio>

#include "console.h"
#include "encprobe.h"
#include "program_memory.h"
#include "program_options.h"
#include "side_file.h"

namespace {

void usage(FILE* out)
{
    fprintf(out,
            "usage: encprobe  (no arguments; run from the build folder)\n"
            "Runs the encoder once over ../testsrc/sa1.wav with ../models/vad_encoder_oru.oru and writes\n"
            "oru_encoder_test_output.txt and, when build/ exists in the working folder,\n"
            "build/oru_encoder_debug_output.txt. Exit status 0, or 255 on a failure.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const int asked = program_scan_args(argc, argv, "encprobe", nullptr);
    if (asked != PROGRAM_ARGS_RUN) {
        usage(asked == PROGRAM_ARGS_HELP ? stdout : stderr);
        return asked == PROGRAM_ARGS_HELP ? 0 : -1;
    }
    // A result file that is standard output gets the results alone.
    app_console_off_output(ENCPROBE_RESULT_FILE);
    app_console_off_output(ENCPROBE_DEBUG_FILE);
    program_memory_setup(PROGRAM_MEMORY_RESERVE);
    side_file_handle_signals();
    printf("=== oRU编码器推理测试程序 ===\n");
    printf("版本: 1.0.0\n");
    printf("日期: 2025.7.2\n\n");
    const int ret = ladderrun_inference();
    printf(ret == 0 ? "\n🎉 所有测试通过!\n" : "\n❌ 测试失败!\n");
    return ret;
}

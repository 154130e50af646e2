// encprobe: the encoder over the test recording once; writes
// "oru_encoder_test_output.txt" and, when build/ exists beside it,
// "build/oru_encoder_debug_output.txt". Run from the build folder.
#include <cstdio>

#include "encprobe.h"
#include "program_memory.h"
#include "side_file.h"

int main(int argc, char** argv)
{
    program_memory_setup(PROGRAM_MEMORY_RESERVE);
    side_file_handle_signals();
    (void)argc;
    (void)argv;
    printf("=== oRU编码器推理测试程序 ===\n");
    printf("版本: 1.0.0\n");
    printf("日期: 2025.7.2\n\n");
    const int ret = ladderrun_inference();
    printf(ret == 0 ? "\n🎉 所有测试通过!\n" : "\n❌ 测试失败!\n");
    return ret;
}

// allround: the frontend test on one WAV file (default "../testsrc/sa1.wav",
// so it runs from the build folder). Writes "c_frontend_validation.txt" and
// "c_frontend_output.txt"; exit status 0 or -1. Arguments after the first are
// ignored; "--help" or "-h" prints the usage, another option is refused.
#include <cstdio>

#include "console.h"
#include "frontend_test.h"
#include "program_memory.h"
#include "program_options.h"
#include "side_file.h"

namespace {

void usage(FILE* out)
{
    fprintf(out,
            "usage: allround [WAV]  (default ../testsrc/sa1.wav; run from the build folder)\n"
            "The frontend test on WAV (16 kHz mono): writes c_frontend_validation.txt and c_frontend_output.txt\n"
            "in the working folder. Exit status 0, or 255 on a failure.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const int asked = program_scan_args(argc, argv, "allround", nullptr);
    if (asked != PROGRAM_ARGS_RUN) {
        usage(asked == PROGRAM_ARGS_HELP ? stdout : stderr);
        return asked == PROGRAM_ARGS_HELP ? 0 : -1;
    }
    frontend_test_console_off_files();
    program_memory_setup(PROGRAM_MEMORY_RESERVE);
    side_file_handle_signals();
    const char* audio_path = argc > 1 ? argv[1] : "../testsrc/sa1.wav";
    return test_frontend(audio_path);
}

// vadprobe: frontend test (or step-by-step frontend debug), then the encoder
// inference and post-processing into speech segments.
#include "vadprobe.h"
#include "console.h"
#include "program_memory.h"
#include "side_file.h"

int main(int argc, char** argv)
{
    // An output file that is standard output (a link to /dev/stdout) gets
    // its own text alone; the usage stays where it was asked for.
    vadprobe_args_t args;
    vadprobe_parse_args(argc, argv, &args);
    if (!args.show_help) {
        app_console_off_output(VADPROBE_SEGMENTS_FILE);
        if (!args.debug_frontend) {
            frontend_test_console_off_files();
        }
    }
    program_memory_setup(PROGRAM_MEMORY_RESERVE);
    side_file_handle_signals();
    return vadprobe_main(argc, argv);
}

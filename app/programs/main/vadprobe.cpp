// vadprobe: frontend test (or step-by-step frontend debug), then the encoder
// inference and post-processing into speech segments.
#include "vadprobe.h"
#include "program_memory.h"
#include "side_file.h"

int main(int argc, char** argv)
{
    program_memory_setup(PROGRAM_MEMORY_RESERVE);
    side_file_handle_signals();
    return vadprobe_main(argc, argv);
}

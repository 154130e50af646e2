// allround: the frontend test on one WAV file (default "../testsrc/sa1.wav",
// so it runs from the build folder). Writes "c_frontend_validation.txt" and
// "c_frontend_output.txt"; exit status 0 or -1.
#include "frontend_test.h"
#include "program_memory.h"
#include "side_file.h"

int main(int argc, char** argv)
{
    program_memory_setup(PROGRAM_MEMORY_RESERVE);
    side_file_handle_signals();
    const char* audio_path = argc > 1 ? argv[1] : "../testsrc/sa1.wav";
    return test_frontend(audio_path);
}

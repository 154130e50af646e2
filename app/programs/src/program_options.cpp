// Command-line options shared by the programs and tools.
#include "program_options.h"

#include <cstdio>
#include <cstring>

// A lone "-" counts as a file name, while "-x" and "--" count as options.
bool program_arg_is_option(const char* arg)
{
    return arg != nullptr && arg[0] == '-' && arg[1] != '\0';
}

bool program_arg_is_help(const char* arg)
{
    return arg != nullptr && (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0);
}

void program_refuse_option(const char* program, const char* arg)
{
    // What the program printed before comes first where both reach one file.
    fflush(stdout);
    fprintf(stderr, "%s: unknown option '%s' (a file whose name begins with '-' is named ./%s)\n", program, arg, arg);
}

// Help wins wherever it stands: "--bogus --help" returns PROGRAM_ARGS_HELP, because the refusing
// pass starts only after the whole line was searched.
int program_scan_args(int argc, char** argv, const char* program, const char* const* known)
{
    for (int i = 1; i < argc; ++i) {
        if (program_arg_is_help(argv[i])) {
            return PROGRAM_ARGS_HELP;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (!program_arg_is_option(argv[i])) {
            continue;
        }
        bool is_known = false;
        // The list ends at a null entry, and a null list knows no option. Only whole words match,
        // so a known "--out" does not cover "--out=x".
        for (const char* const* k = known; k != nullptr && *k != nullptr && !is_known; ++k) {
            is_known = strcmp(argv[i], *k) == 0;
        }
        if (!is_known) {
            program_refuse_option(program, argv[i]);
            return PROGRAM_ARGS_REFUSED;
        }
    }
    return PROGRAM_ARGS_RUN;
}

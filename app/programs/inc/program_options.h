// Command-line options of the programs and tools. An argument of two or more
// characters that begins with '-' is an option; every other argument (a lone
// "-" among them) is a name. An option a program does not know is refused
// before anything is read or written: a name that reads as an option is a
// mistyped option far more often than a file to make. A file whose name
// begins with '-' is named with its folder, as "./-name".
#pragma once

// Whether `arg` reads as an option.
bool program_arg_is_option(const char* arg);

// Whether `arg` asks for the usage: "--help" or "-h".
bool program_arg_is_help(const char* arg);

// The line that refuses the option `arg` of `program`, on standard error: it
// names the option and how to name a file that begins with '-'. The caller
// prints its usage on standard error after it.
void program_refuse_option(const char* program, const char* arg);

// What the command line asks for, as program_scan_args sees it.
#define PROGRAM_ARGS_RUN 0       // no help, no option it does not know
#define PROGRAM_ARGS_HELP 1      // "--help" or "-h" among the arguments
#define PROGRAM_ARGS_REFUSED (-1)  // an option it does not know (the line is printed)

// Scans argv[1..argc-1]: PROGRAM_ARGS_HELP when one asks for the usage;
// otherwise PROGRAM_ARGS_REFUSED after program_refuse_option's line for the
// first option that is none of `known` (a NULL-terminated list, or NULL for
// none); otherwise PROGRAM_ARGS_RUN. The caller prints its usage (on
// standard output for the help, on standard error after a refusal).
int program_scan_args(int argc, char** argv, const char* program, const char* const* known);

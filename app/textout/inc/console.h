// The console of the speech-activity programs and tools: their progress and
// result lines, printed on standard output, and where they go when standard
// output is where a program writes its data.
#pragma once

// Moves the run's console lines off standard output, onto standard error,
// when `output` (a file the run writes its data to) is standard output's
// file: /dev/stdout, /dev/fd/1 or /proc/self/fd/1, a link to one of them, or
// another name of the very file or pipe standard output writes to. The data
// then stays whole, with no console line among it, as `tar -cf - . > F`
// keeps its listing out of F. A device named directly (`/dev/null` beside
// `> /dev/null`) takes no data to keep whole: the console stays. For a
// program's main, once per data output before anything is printed; once
// moved, the console stays on standard error for the rest of the run, and
// side files (side_file.h) named through standard output's link are written
// to the file standard output had. Where standard error cannot take the
// lines (closed, `2>&-`, or open only for reading), they go nowhere instead:
// the data stays whole all the same. A closed standard error is held on
// /dev/null from the first call, so that no file the run opens takes its
// descriptor. Nothing else happens for NULL or for a name that leads nowhere.
void app_console_off_output(const char* output);

// The descriptor that holds what standard output was before the console
// moved off it (app_console_off_output), or -1 while it has not moved.
int app_console_data_fd(void);

// The routes a side file takes (side_file.h), one file each, and what they
// share. Private to the text-output library.
//
//   side_file_names.cpp       what a path leads to: its links, and which of
//                             them stands for one of the run's descriptors
//   side_file_descriptor.cpp  a descriptor the run was given (/dev/stdout,
//                             /dev/fd/N on a regular file): written through
//   side_file_pipe.cpp        a pipe, a named pipe or a device: written
//                             straight, a pipe held open until written
//   side_file_replace.cpp     a regular file (or none yet): a temporary file
//                             beside it, renamed over it once whole
//   side_file_copy.cpp        another owner's file: the temporary file copied
//                             into it at the end, the stop signals held
//   side_file_signals.cpp     the signals held during that copy, and the
//                             removal of temporary files on a stop
//   side_file.cpp             the public calls, which choose the route
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstddef>

#include "side_file.h"

namespace side_route {

// --- Lines (side_file.cpp) ---

// The line of a side file the run does not write: why, and what is left.
void not_written_line(const char* path, const char* why);
// The same with `what` and the reason of `err`.
void not_written_errno(const char* path, const char* what, int err);

// --- Names (side_file_names.cpp) ---

// The folder part of `path` into `dir` ("." when it has none). False when it
// does not fit.
bool folder_of(const char* path, char* dir, size_t size);

// Follows the links from `path` to the file they lead to (which need not
// exist yet) into `target`. The first link met that stands for one of this
// process's descriptors gives its number in `own_fd` (else -1). 0, or an
// errno value.
int follow_links(const char* path, char* target, size_t size, int* own_fd);

// The name `path` is looked up by: `path` itself, or, once the console has
// moved off standard output (console.h) and `path` leads through the link of
// descriptor 1, the link of the descriptor that now holds what standard
// output was (into `buf`).
const char* lookup_name(const char* path, char* buf, size_t size);

// --- A descriptor the run was given (side_file_descriptor.cpp) ---

// Whether the run's descriptor `own_fd` (-1: none) is open for writing on
// the regular file `end`: the file is then written through it.
bool is_given_descriptor(int own_fd, const struct stat& end);
// Whether the run's descriptor `own_fd` (-1: none) is open only for reading
// on the regular file `end` (`3< F`, `< F` named as /dev/fd/3, /dev/stdin):
// no output goes there, and F is not replaced through the descriptor's link.
bool is_read_only_descriptor(int own_fd, const struct stat& end);
// Begins `f` as written through the run's descriptor `own_fd`.
int begin_descriptor(side_file_t* f, const char* name, int own_fd);
// Lets go of the duplicate `f` holds; once the text is whole (`finished`), a
// descriptor that writes where it stands on a regular file first cuts the
// file at the end of what was written. 0, or the errno value of a cut that
// failed.
int release_descriptor(side_file_t* f, bool finished);

// --- Pipes and devices (side_file_pipe.cpp) ---

// How long a named pipe is waited on for its reader.
const int kReaderWaitMs = 5000;

// Begins `f` as a device written straight at `name`.
int begin_device(side_file_t* f, const char* name);
// Begins `f` as the pipe or named pipe `st` at `name`, held open.
int begin_pipe(side_file_t* f, const char* name, const struct stat& st);
// Lets go of the pipe `f` holds.
void release_pipe(side_file_t* f);

// --- Replaced by rename (side_file_replace.cpp) ---

// Begins `f` at the file `f->target` that the name `name` leads to through
// its links (`end`: what it leads to, NULL when nothing): a temporary file
// beside it, or the older copy in its place.
int begin_replace(side_file_t* f, const char* name, const struct stat* end);
// Puts the whole file `temp` at `target` in one step: 0, or -1 with errno.
int put_in_place(const char* temp, const char* target);

// --- Copied into another owner's file (side_file_copy.cpp) ---

// What a copy into an older copy did: `err` 0 when the older copy holds the
// whole new text; else the errno value, the step that failed, and whether
// any byte of the older copy was overwritten before (`touched`: it may hold
// part of the new text) or the file system could not reserve the room for
// the new text first (`unreserved`).
struct CopyResult {
    enum Stage { kOpen, kRead, kReserve, kCopy };
    int err = 0;
    Stage stage = kOpen;
    bool touched = false;
    bool unreserved = false;
};

// Copies the whole temporary file of `f` into the older copy at its target,
// in place (its inode, owner and mode stay), cut to the length copied, and
// removes the temporary file, the signals that would end the run held
// meanwhile. The room for the new length is reserved before the first byte
// is overwritten: a full disk leaves the older copy as it was.
CopyResult commit_by_copy(side_file_t* f);

// --- Signals (side_file_signals.cpp) ---

// Records the temporary file `name` for removal on a stop: its entry, or -1
// when all are taken.
int register_temp(const char* name);
void unregister_temp(int slot);

// Holds the signals whose default ends the process from its making to its
// end (see side_file_signals.cpp).
class StopsHeld {
public:
    StopsHeld();
    ~StopsHeld();
    StopsHeld(const StopsHeld&) = delete;
    StopsHeld& operator=(const StopsHeld&) = delete;

private:
    sigset_t old_;
};

// --- Shared by the routes (side_file.cpp) ---

// Removes the temporary file of `f`, if it has one, and lets go of what it
// holds: nothing is left to write.
void drop_temp(side_file_t* f);

}  // namespace side_route

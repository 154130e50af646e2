// Files the programs write beside their work (the frontend test's feature and
// validation files, the tools' outputs), written so that a run never removes
// or spoils what it did not create.
//
// A side file is written under a temporary name in the folder of its path and
// put in place with one rename once it is whole: a run that fails on the way
// leaves what was at the path as it was, and the temporary file (the only
// thing it made) goes again. The new file takes the mode (and, where the
// process may give it, the owner) of the one it replaces. A path that is a
// link is followed: the file it leads to is replaced, the link stays. A
// device or a pipe at the path (/dev/null, /dev/full) is written directly.
//
// Where that cannot be done (a folder in the file's place, a file the run may
// not write, a folder it may not add a file to) the file is not begun, and a
// line names the path and says that what is there is not from this run.
#pragma once

#include <climits>

typedef struct side_file_t {
    const char* path;        // the path as the caller named it (in the lines)
    const char* write_path;  // where to write: `temp`, or `target` itself for a device or a pipe
    char target[PATH_MAX];   // the file the path leads to, through its links
    char temp[PATH_MAX];     // the temporary file ("" when written directly)
} side_file_t;

// Begins the side file at `path`: 0 with `write_path` ready to be opened for
// writing (the temporary file exists, empty), or -1 after one line naming
// `path` and why; nothing at the path is touched.
int side_file_begin(side_file_t* file, const char* path);

// Puts the whole file in place of what was at its path. 0, or -1 after a line
// (the temporary file is removed, what was at the path stays).
int side_file_commit(side_file_t* file);

// The file could not be written whole: the temporary file is removed and,
// unless `quiet`, a line says that the path is not written by this run and
// that what is there (if anything) is not from it.
void side_file_abandon(side_file_t* file, bool quiet);

// 1 when `output` names the same file as `input` (through another path, a
// hard link or a symbolic link): both exist with the same device and inode.
// 0 otherwise, also when either does not exist.
int side_file_same(const char* output, const char* input);

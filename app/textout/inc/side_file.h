// Files the programs and tools write (the frontend test's feature and
// validation files, the segment list, the encoder test's files, the tools'
// outputs), written so that a run never removes or spoils what it did not
// create.
//
// The route a path takes, by what it leads to (through its links), is
// chosen when the file is begun:
//   a folder, a socket, a file the run may not write  refused with a line
//   a character or block device                       written straight
//   a pipe or a named pipe                            written straight, held
//                                                     open until written
//   a descriptor the run was given, open for writing  written through it
//     on a regular file (/dev/stdout, /dev/fd/N)
//   ... open only for reading (`3< F`, `< F`)          refused with a line
//   a regular file, or nothing yet                    a temporary file,
//                                                     renamed over it
//   ... another owner's file (no new file can keep    the temporary file
//     its owner, or none may be renamed over it)      copied into it at the end
//   ... a file in a folder that takes no new file,    written in its place
//     or one reached only through a descriptor's
//     link (removed, or named where the run cannot see)
// Standard output's link (/dev/stdout, /dev/fd/1) leads to the file standard
// output had when the console moved off it (console.h).
//
// A side file is written under a temporary name in the folder of its path and
// put in place with one rename once it is whole: a run that fails on the way
// leaves what was at the path as it was, and the temporary file (the only
// thing it made) goes again. The temporary name is ".NAME.PID.N.tmp", with
// NAME shortened where needed so that it stays within the folder's limit on
// names. The new file takes the mode, the owner and group, the ACL and the
// extended attributes of the one it replaces. A path that is a link is
// followed: the file it leads to is replaced, the link stays (another name of
// the same file, a hard link, keeps the older text: it is another name of the
// file that is replaced, not of the new one).
//
// A path that names a descriptor the run was given (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N), open for writing on a regular file (`>> run.log`), is
// written through that descriptor, where it stands and in its append mode:
// the file stays the one the shell and the run's own lines write. Written
// where it stands (`>`, `<>`), the file ends where the new text ends: a
// longer older text leaves no tail after it.
//
// Where there is no file to replace, the path is written straight: a
// character or block device (/dev/null), a pipe (/dev/stdout into a pipe, a
// shell's >(...)) or a named pipe. A named pipe that nothing reads yet is
// waited on for its reader, as any writer waits, but for five seconds at
// most (a reader started beside the run, `cat fifo &`, may come a moment
// later); then it is refused with a line. A stop signal during the wait ends
// the run as anywhere else. A checked or begun named pipe is held open by the
// run until it is written, so that its reader sees one stream.
//
// Where the older copy may be written but not replaced, it is written in its
// place instead: in a folder the run may not add a file to, the file itself is
// written (a run that fails on the way then leaves it incomplete); where a new
// file cannot be given the older copy's owner, group or attributes (another
// user's file, as a run that is not root sees it) or may not be renamed over
// it (another user's copy in a shared sticky folder, mode 1777), the whole
// temporary file is copied into it at the end. The room for the new text is
// reserved in the older copy before its first byte is overwritten, so that a
// full disk fails the run with the older text whole (a file system that
// cannot reserve is named in the line when the copy then fails). Every
// signal whose default ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR, SIGSTKFLT, the real-time signals, and SIGABRT, SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP and SIGSYS when sent from outside) waits
// for that copy to end, and then stops the run as it would have: the older
// copy holds either its old text or the whole new one. A real fault of the
// run ends it at once, during the copy too; so does a fault signal sent from
// outside to a run with more than one thread whose program left that signal
// to its default (no side_file_handle_signals, or a handler of its own):
// the thread that takes it does not hold it.
// A SIGKILL or a power cut during the copy can leave it part new, part old;
// the whole new text is then still in the temporary file beside it until a
// later run of the user removes it.
//
// Where none of that can be done (a folder in the file's place, a file the
// run may not write, a missing file in a folder it may not add a file to, a
// named pipe no reader opened in time, a socket) the file is not begun, and a
// line names the path and says that what is there is not from this run.
//
// The run holds a lock on its temporary file while it writes it. Beginning a
// side file also removes temporary files of the same name that runs of this
// user left behind (a run killed outright): only those no run holds a lock on
// and whose process id is not that of a live process here. A run in another
// container or on another machine sharing the folder keeps its files.
//
// The helper leaves the process's signal dispositions alone. A program that
// wants its temporary files removed when a signal ends it (those above but
// SIGXFSZ, the fault signals only when sent from outside), and a write past
// the file-size limit to fail with a line instead of ending the process
// (SIGXFSZ), calls side_file_handle_signals once in its main. A stop that
// comes while a temporary file is being made waits until it is recorded for
// removal.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>

typedef struct side_file_t {
    const char* path;        // the path as the caller named it (in the lines)
    const char* write_path;  // where to write: `temp`, or `target` itself (a device, or in place)
    char target[PATH_MAX];   // the file the path leads to, through its links
    char temp[PATH_MAX];     // the temporary file ("" when written directly)
    bool in_place;           // the older copy itself is written (its folder takes no new file)
    bool copy_at_end;        // the temporary file is copied into the older copy at the end
    bool held;               // a descriptor is held open (`held_fd`) until the file is written
    bool own_fd;             // ... a duplicate of the run's own descriptor (else a pipe's)
    int held_fd;             // the held descriptor (valid while `held`)
    int temp_fd;             // the temporary file, open and locked while it exists
    int slot;                // the temporary file's entry among those removed on a signal (-1: none)
} side_file_t;

// Sets the process's handling of every signal whose default ends it and
// that comes from outside (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
// SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
// SIGSTKFLT, the real-time signals, and SIGABRT, SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP and SIGSYS when sent by kill or raise) to remove the
// temporary files of side files being written and then end the process as
// the signal would (once a copy into an older copy under way, on any thread,
// is finished), and SIGXFSZ to ignored (a write past the file-size limit
// then fails with EFBIG and a line). A real fault keeps its default action.
// Each signal is set only while it is at its default disposition. For a
// program's main; idempotent.
void side_file_handle_signals(void);

// Opens `path` for writing with open(2) `flags` (O_WRONLY is added) and
// `mode`, without waiting on a named pipe: one nothing reads fails at once
// with ENXIO. The descriptor is blocking as usual once open. -1 with errno.
int side_file_open_path(const char* path, int flags, unsigned mode);

// Begins the side file at `path`: 0 with `write_path` ready to be opened for
// writing (the temporary file exists, empty), or -1 after one line naming
// `path` and why; nothing at the path is touched.
int side_file_begin(side_file_t* file, const char* path);

// Whether the side file at `path` can be written: side_file_begin followed by
// a quiet side_file_abandon. For a run that checks its outputs before its
// long work. 0, or -1 after the line of side_file_begin.
int side_file_check(const char* path);

// Puts the whole file in place of what was at its path. 0, or -1 after a line
// (the temporary file is removed, what was at the path stays).
int side_file_commit(side_file_t* file);

// The file could not be written whole: the temporary file is removed and,
// unless `quiet`, a line says that the path is not written by this run and
// that what is there (if anything) is not from it.
void side_file_abandon(side_file_t* file, bool quiet);

// A descriptor of its own to write a begun side file through (the caller
// closes it), or -1 with errno. The temporary file and a held descriptor are
// written through a duplicate of the descriptor the run holds, from where
// the last writing stopped (a temporary file the umask made read-only is
// written all the same); `flags` (O_TRUNC or O_APPEND) apply only where the
// path itself is opened (a device, an older copy written in its place).
int side_file_open_fd(const side_file_t* file, int flags);

// Opens a begun side file with stdio ("w", through side_file_open_fd). NULL
// after a line (the file is abandoned).
FILE* side_file_fopen(side_file_t* file);

// Closes a stream from side_file_fopen and commits the file when every byte
// was written; otherwise a line says why and the file is abandoned. 0 or -1.
int side_file_fclose(side_file_t* file, FILE* stream);

// Writes `size` bytes at `data` to `path` as a side file. 0, or -1 after its
// lines (what was at the path stays).
int side_file_write(const char* path, const void* data, size_t size);

// 1 when `output` names the same file as `input` (through another path, a
// hard link or a symbolic link): both exist with the same device and inode.
// 0 otherwise, also when either does not exist.
int side_file_same(const char* output, const char* input);

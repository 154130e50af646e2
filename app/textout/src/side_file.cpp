// Side files: the public calls, which choose the route a path takes
// (side_file_routes.h) and finish what it began.
#include "side_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "fail_line.h"
#include "side_file_routes.h"

namespace side_route {

// The line of a side file the run does not write: why, and what is left.
void not_written_line(const char* path, const char* why)
{
    struct stat st;
    const bool something_there = lstat(path, &st) == 0;
    app_fail_line("Error: %s is not written by this run%s%s; %s\n", path, why != nullptr ? ": " : "",
                  why != nullptr ? why : "",
                  something_there ? "what is there is not from this run and is left as it is"
                                  : "no file of that name is left");
}

void not_written_errno(const char* path, const char* what, int err)
{
    char why[256];
    snprintf(why, sizeof why, "%s (%s)", what, strerror(err));
    not_written_line(path, why);
}

namespace {

// Lets go of the descriptor `f` holds: a pipe's leaves the run's hold, a
// duplicate of the run's own descriptor is closed (`finished`: the text
// written through it is whole, and ends the file). 0, or an errno value.
int release_held(side_file_t* f, bool finished)
{
    if (!f->held) {
        return 0;
    }
    if (f->own_fd) {
        return release_descriptor(f, finished);
    }
    release_pipe(f);
    return 0;
}

}  // namespace

void drop_temp(side_file_t* f)
{
    if (f->temp[0] != '\0') {
        unlink(f->temp);
        f->temp[0] = '\0';
        close(f->temp_fd);  // its lock goes with it, after the name
        f->temp_fd = -1;
    }
    release_held(f, false);
    unregister_temp(f->slot);
    f->slot = -1;
    f->write_path = nullptr;
}

}  // namespace side_route

using namespace side_route;

int side_file_open_path(const char* path, int flags, unsigned mode)
{
    const int fd = open(path, flags | O_WRONLY | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0 && (flags & O_NONBLOCK) == 0) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) {
            (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        }
    }
    return fd;
}

int side_file_begin(side_file_t* f, const char* path)
{
    f->path = path;
    f->write_path = nullptr;
    f->target[0] = '\0';
    f->temp[0] = '\0';
    f->in_place = false;
    f->copy_at_end = false;
    f->held = false;
    f->own_fd = false;
    f->held_fd = -1;
    f->temp_fd = -1;
    f->slot = -1;
    if (path == nullptr || path[0] == '\0') {
        app_fail_line("Error: no path given for a file to write\n");
        return -1;
    }
    // Standard output's link leads to the file standard output had, also
    // once the console has moved off it.
    char looked_up[PATH_MAX];
    const char* name = lookup_name(path, looked_up, sizeof looked_up);
    // What the path leads to in the end, through every link (also the
    // process's own descriptor links: /dev/stdout, /dev/fd/N).
    struct stat end;
    const bool leads_somewhere = stat(name, &end) == 0;
    if (leads_somewhere && S_ISDIR(end.st_mode)) {
        not_written_line(path, "a folder of that name is in its place");
        return -1;
    }
    if (leads_somewhere && (S_ISCHR(end.st_mode) || S_ISBLK(end.st_mode))) {
        return begin_device(f, name);
    }
    if (leads_somewhere && S_ISFIFO(end.st_mode)) {
        return begin_pipe(f, name, end);
    }
    if (leads_somewhere && !S_ISREG(end.st_mode)) {
        // A socket does not open: it holds no file.
        not_written_line(path, "something other than a file is in its place");
        return -1;
    }
    int own_fd = -1;
    const int err = follow_links(name, f->target, sizeof f->target, &own_fd);
    if (err != 0) {
        not_written_errno(path, "the file its name leads to cannot be found", err);
        return -1;
    }
    if (leads_somewhere && is_given_descriptor(own_fd, end)) {
        return begin_descriptor(f, name, own_fd);
    }
    if (leads_somewhere && is_read_only_descriptor(own_fd, end)) {
        not_written_line(path, "the descriptor it names is open only for reading");
        return -1;
    }
    return begin_replace(f, name, leads_somewhere ? &end : nullptr);
}

int side_file_check(const char* path)
{
    side_file_t f;
    if (side_file_begin(&f, path) != 0) {
        return -1;
    }
    // A pipe stays held for the write that follows; a duplicate of the
    // run's own descriptor goes (the write takes another).
    if (!f.own_fd) {
        f.held = false;
    }
    side_file_abandon(&f, true);
    return 0;
}

int side_file_commit(side_file_t* f)
{
    const int cut = release_held(f, true);
    if (cut != 0) {
        f->write_path = nullptr;
        app_fail_line("Error: %s is not written whole by this run: its text went through the descriptor the run was "
                      "given, but the file could not be ended there (%s) and still holds older text after it\n",
                      f->path, strerror(cut));
        return -1;
    }
    if (f->temp[0] == '\0') {
        const int ok = f->write_path != nullptr ? 0 : -1;
        f->write_path = nullptr;
        return ok;
    }
    bool copy = f->copy_at_end;
    if (!copy && put_in_place(f->temp, f->target) != 0) {
        const int err = errno;
        struct stat st;
        if (!((err == EPERM || err == EACCES) && lstat(f->target, &st) == 0 && S_ISREG(st.st_mode))) {
            drop_temp(f);
            not_written_errno(f->path, "the written file could not be put in its place", err);
            return -1;
        }
        // Another user's copy in a shared (sticky) folder: it may be
        // written but not renamed over. The whole file is copied into it.
        copy = true;
    }
    if (!copy) {
        // In place: the name is the new file's now, and its lock may go.
        f->temp[0] = '\0';
        close(f->temp_fd);
        f->temp_fd = -1;
        unregister_temp(f->slot);
        f->slot = -1;
        f->write_path = nullptr;
        return 0;
    }
    // A stop signal during the copy waits for its end (and for the
    // temporary file to go): the older copy then holds the whole new text.
    const CopyResult r = commit_by_copy(f);
    if (r.err == 0) {
        return 0;
    }
    if (r.touched) {
        app_fail_line("Error: %s is not written whole by this run: the copy of the new text into the older copy "
                      "failed part way (%s)%s, so the file may hold part of this run's text\n",
                      f->path, strerror(r.err),
                      r.unreserved ? " and its file system could not reserve the room for it first" : "");
        return -1;
    }
    const char* what = r.stage == CopyResult::kOpen      ? "the older copy does not open for writing"
                       : r.stage == CopyResult::kRead    ? "the written file could not be read back"
                       : r.stage == CopyResult::kReserve ? "there is no room for the new text in the older copy"
                       : r.unreserved ? "the new text could not be copied into the older copy, whose file system "
                                        "could not reserve the room for it first"
                                      : "the new text could not be copied into the older copy";
    not_written_errno(f->path, what, r.err);
    return -1;
}

void side_file_abandon(side_file_t* f, bool quiet)
{
    const bool own = f->held && f->own_fd;
    drop_temp(f);
    if (quiet || f->path == nullptr) {
        return;
    }
    if (f->in_place || own) {
        app_fail_line("Error: %s is not written whole by this run: it was written %s and may hold part of this "
                      "run's text\n",
                      f->path,
                      own ? "through the descriptor the run was given"
                          : "in its place (its folder takes no new file, or it has no name to put a new file at)");
        return;
    }
    not_written_line(f->path, nullptr);
}

int side_file_open_fd(const side_file_t* f, int flags)
{
    if (f->write_path == nullptr) {
        errno = EBADF;
        return -1;
    }
    const int from = f->temp[0] != '\0' ? f->temp_fd : f->held ? f->held_fd : -1;
    if (from < 0) {
        return side_file_open_path(f->write_path, O_CREAT | flags, 0666);
    }
    if (f->own_fd) {
        fflush(nullptr);  // what the run printed to it before comes first
    }
    return fcntl(from, F_DUPFD_CLOEXEC, 0);
}

FILE* side_file_fopen(side_file_t* f)
{
    const int fd = side_file_open_fd(f, O_TRUNC);
    FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        const int err = errno;
        if (fd >= 0) {
            close(fd);
        }
        drop_temp(f);
        not_written_errno(f->path, "it does not open for writing", err);
    }
    return out;
}

int side_file_fclose(side_file_t* f, FILE* stream)
{
    const bool bad = ferror(stream) != 0;
    const int saved = errno;
    const bool close_failed = fclose(stream) != 0;
    if (bad || close_failed) {
        const int err = bad && !close_failed ? saved : errno;
        char why[256];
        snprintf(why, sizeof why, "not every byte reached the file (%s)", strerror(err));
        if (f->in_place || (f->held && f->own_fd)) {
            side_file_abandon(f, false);
        } else {
            drop_temp(f);
            not_written_line(f->path, why);
        }
        return -1;
    }
    return side_file_commit(f);
}

int side_file_write(const char* path, const void* data, size_t size)
{
    side_file_t f;
    if (side_file_begin(&f, path) != 0) {
        return -1;
    }
    FILE* out = side_file_fopen(&f);
    if (out == nullptr) {
        return -1;
    }
    if (size > 0) {
        (void)fwrite(data, 1, size, out);
    }
    return side_file_fclose(&f, out);
}

int side_file_same(const char* output, const char* input)
{
    struct stat out;
    struct stat in;
    char out_name[PATH_MAX];
    char in_name[PATH_MAX];
    if (output == nullptr || input == nullptr || stat(lookup_name(output, out_name, sizeof out_name), &out) != 0 ||
        stat(lookup_name(input, in_name, sizeof in_name), &in) != 0) {
        return 0;
    }
    return out.st_dev == in.st_dev && out.st_ino == in.st_ino ? 1 : 0;
}

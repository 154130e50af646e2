// Side files written under a temporary name and renamed into place once whole.
#include "side_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "fail_line.h"

namespace {

// Links followed at most from a side file's path to its file.
const int kMaxLinks = 40;
// Temporary names tried before giving up (another file of the same name).
const int kMaxTempTries = 100;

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

// The folder part of `path` into `dir` ("." when it has none). False when it
// does not fit.
bool folder_of(const char* path, char* dir, size_t size)
{
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        return snprintf(dir, size, ".") < static_cast<int>(size);
    }
    const size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= size) {
        return false;
    }
    memcpy(dir, path, len);
    dir[len] = '\0';
    return true;
}

// Follows the links from `path` to the file they lead to (which need not
// exist yet) into `target`. 0, or an errno value.
int follow_links(const char* path, char* target, size_t size)
{
    if (snprintf(target, size, "%s", path) >= static_cast<int>(size)) {
        return ENAMETOOLONG;
    }
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st;
        if (lstat(target, &st) != 0) {
            return errno == ENOENT ? 0 : errno;
        }
        if (!S_ISLNK(st.st_mode)) {
            return 0;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(target, link, sizeof link - 1);
        if (n < 0) {
            return errno;
        }
        link[n] = '\0';
        if (link[0] == '/') {
            if (snprintf(target, size, "%s", link) >= static_cast<int>(size)) {
                return ENAMETOOLONG;
            }
            continue;
        }
        char dir[PATH_MAX];
        if (!folder_of(target, dir, sizeof dir) ||
            snprintf(target, size, "%s/%s", dir, link) >= static_cast<int>(size)) {
            return ENAMETOOLONG;
        }
    }
    return ELOOP;
}

// Makes the temporary file beside `target`, with the mode `mode` would get
// from open (the process's umask applied). Its name into `temp`. An open
// descriptor, or -1 with errno set.
int make_temp(const char* target, mode_t mode, char* temp, size_t size)
{
    static std::atomic<unsigned> counter{0};
    char dir[PATH_MAX];
    if (!folder_of(target, dir, sizeof dir)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const char* slash = strrchr(target, '/');
    const char* base = slash != nullptr ? slash + 1 : target;
    for (int i = 0; i < kMaxTempTries; ++i) {
        if (snprintf(temp, size, "%s/.%s.%ld.%u.tmp", dir, base, static_cast<long>(getpid()), counter.fetch_add(1)) >=
            static_cast<int>(size)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Removes the temporary file of `f`, if it has one: nothing is left to write.
void drop_temp(side_file_t* f)
{
    if (f->temp[0] != '\0') {
        unlink(f->temp);
        f->temp[0] = '\0';
    }
    f->write_path = nullptr;
}

}  // namespace

int side_file_begin(side_file_t* f, const char* path)
{
    f->path = path;
    f->write_path = nullptr;
    f->target[0] = '\0';
    f->temp[0] = '\0';
    if (path == nullptr || path[0] == '\0') {
        app_fail_line("Error: no path given for a file to write\n");
        return -1;
    }
    const int err = follow_links(path, f->target, sizeof f->target);
    if (err != 0) {
        not_written_errno(path, "the file its name leads to cannot be found", err);
        return -1;
    }
    struct stat st;
    const bool exists = lstat(f->target, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        not_written_line(path, "a folder of that name is in its place");
        return -1;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe takes the bytes as they come: nothing to replace.
        f->write_path = f->target;
        return 0;
    }
    if (exists && faccessat(AT_FDCWD, f->target, W_OK, AT_EACCESS) != 0) {
        // A file this run may not write stays as it is: replacing it through
        // its folder would undo its owner's protection.
        not_written_errno(path, "the file there may not be written", errno);
        return -1;
    }
    const int fd = make_temp(f->target, exists ? (st.st_mode & 0777) : 0666, f->temp, sizeof f->temp);
    if (fd < 0) {
        not_written_errno(path, "no file can be made beside it", errno);
        f->temp[0] = '\0';
        return -1;
    }
    if (exists) {
        // The replacement keeps the mode and, where the process may give it,
        // the owner of the file it replaces.
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            (void)!fchown(fd, st.st_uid, st.st_gid);
        }
        (void)!fchmod(fd, st.st_mode & 07777);
    }
    if (close(fd) != 0) {
        const int close_err = errno;
        drop_temp(f);
        not_written_errno(path, "no file can be made beside it", close_err);
        return -1;
    }
    f->write_path = f->temp;
    return 0;
}

int side_file_commit(side_file_t* f)
{
    if (f->temp[0] == '\0') {
        return f->write_path != nullptr ? 0 : -1;
    }
    if (rename(f->temp, f->target) != 0) {
        const int err = errno;
        drop_temp(f);
        not_written_errno(f->path, "the written file could not be put in its place", err);
        return -1;
    }
    f->temp[0] = '\0';
    f->write_path = nullptr;
    return 0;
}

void side_file_abandon(side_file_t* f, bool quiet)
{
    drop_temp(f);
    if (!quiet && f->path != nullptr) {
        not_written_line(f->path, nullptr);
    }
}

int side_file_same(const char* output, const char* input)
{
    struct stat out;
    struct stat in;
    if (output == nullptr || input == nullptr || stat(output, &out) != 0 || stat(input, &in) != 0) {
        return 0;
    }
    return out.st_dev == in.st_dev && out.st_ino == in.st_ino ? 1 : 0;
}

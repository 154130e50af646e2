// Side files written under a temporary name and renamed into place once whole.
#include "side_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fail_line.h"

namespace {

// Links followed at most from a side file's path to its file.
const int kMaxLinks = 40;
// Temporary names tried before giving up (another file of the same name).
const int kMaxTempTries = 100;

// Temporary files in the making, removed by the signal handler: an entry is
// in use (1) while its name is written, live (2) once the file exists.
const int kSlots = 16;
struct TempSlot {
    std::atomic<int> state{0};
    char name[PATH_MAX];
};
TempSlot g_slots[kSlots];

// Removes every live temporary file, then ends the process with the signal
// as it would have ended without the handler (which is reset on entry).
void on_stop_signal(int sig)
{
    const int saved = errno;
    for (TempSlot& s : g_slots) {
        if (s.state.load() == 2) {
            unlink(s.name);
        }
    }
    errno = saved;
    raise(sig);
}

// Once per process: SIGINT, SIGTERM and SIGHUP remove the temporary files
// before they end the run, where the program left them at their default;
// a write past the file-size limit fails with EFBIG (a line, the temporary
// file removed) instead of ending the process with SIGXFSZ.
void install_handlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old = {};
            if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction sa = {};
            sa.sa_handler = on_stop_signal;
            sigfillset(&sa.sa_mask);
            sa.sa_flags = SA_RESETHAND | SA_NODEFER;
            sigaction(sig, &sa, nullptr);
        }
        struct sigaction old = {};
        if (sigaction(SIGXFSZ, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) {
            signal(SIGXFSZ, SIG_IGN);
        }
    });
}

// Records `name` for the handler: the entry, or -1 when all are taken (the
// file is then only removed by the run itself or a later one).
int register_temp(const char* name)
{
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (g_slots[i].state.compare_exchange_strong(expected, 1)) {
            snprintf(g_slots[i].name, sizeof g_slots[i].name, "%s", name);
            g_slots[i].state.store(2);
            return i;
        }
    }
    return -1;
}

void unregister_temp(int slot)
{
    if (slot >= 0 && slot < kSlots) {
        g_slots[slot].state.store(0);
    }
}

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

// Removes temporary files of `base` in `dir` (".BASE.PID.N.tmp") that a
// run of this user left behind: their process no longer lives (a run stopped
// by a signal no handler saw, a power cut). Others' files and those of live
// processes are left alone.
void remove_stale_temps(const char* dir, const char* base)
{
    DIR* d = opendir(dir);
    if (d == nullptr) {
        return;
    }
    const size_t base_len = strlen(base);
    const pid_t self = getpid();
    while (const struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (name[0] != '.' || strncmp(name + 1, base, base_len) != 0 || name[1 + base_len] != '.') {
            continue;
        }
        // PID.N.tmp, digits only.
        const char* p = name + 2 + base_len;
        char* end = nullptr;
        errno = 0;
        const long pid = strtol(p, &end, 10);
        if (end == p || *end != '.' || errno != 0 || pid <= 0 || pid == self) {
            continue;
        }
        p = end + 1;
        (void)strtoul(p, &end, 10);
        if (end == p || strcmp(end, ".tmp") != 0) {
            continue;
        }
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;  // that run may still be writing it
        }
        struct stat st;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid()) {
            unlinkat(dirfd(d), name, 0);
        }
    }
    closedir(d);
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
    remove_stale_temps(dir, base);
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
    unregister_temp(f->slot);
    f->slot = -1;
    f->write_path = nullptr;
}

// Copies the whole file `from` into the existing file `to`, in place (its
// inode, owner and mode stay), cut to the length copied. 0, or an errno value.
int copy_into(const char* from, const char* to)
{
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return errno;
    }
    const int out = open(to, O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        const int err = errno;
        close(in);
        return err;
    }
    int err = 0;
    off_t length = 0;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < n && err == 0;) {
            const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                err = w < 0 ? errno : EIO;
            } else {
                done += w;
            }
        }
        if (err != 0) {
            break;
        }
        length += n;
    }
    if (err == 0 && ftruncate(out, length) != 0) {
        err = errno;
    }
    if (close(out) != 0 && err == 0) {
        err = errno;
    }
    close(in);
    return err;
}

// Puts the whole file `temp` at `target` in one step: 0, or -1 with errno.
// An older copy (a regular file) is exchanged with the new file and then
// removed: a plain rename over it makes the file system allocate and start
// writing out the whole new file within the call (ext4 does so when a rename
// replaces a file), a cost the run did not have when it rewrote the older
// copy in place. Where the exchange is not supported, or no file is at
// `target`, it is a rename.
int put_in_place(const char* temp, const char* target)
{
    struct stat st;
    if (lstat(target, &st) == 0 && S_ISREG(st.st_mode)) {
        if (renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_EXCHANGE) == 0) {
            unlink(temp);  // the older copy, now under the temporary name
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return -1;
        }
    }
    return rename(temp, target);
}

}  // namespace

int side_file_begin(side_file_t* f, const char* path)
{
    f->path = path;
    f->write_path = nullptr;
    f->target[0] = '\0';
    f->temp[0] = '\0';
    f->in_place = false;
    f->slot = -1;
    if (path == nullptr || path[0] == '\0') {
        app_fail_line("Error: no path given for a file to write\n");
        return -1;
    }
    install_handlers();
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
    if (exists && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        // A device takes the bytes as they come: nothing to replace. One the
        // run may not open for writing is refused now, not after its work.
        const int fd = open(f->target, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            not_written_errno(path, "the device there may not be written", errno);
            return -1;
        }
        close(fd);
        f->write_path = f->target;
        return 0;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A named pipe blocks the run until something reads it (forever when
        // nothing does), a socket does not open: neither holds a file.
        not_written_line(path, S_ISFIFO(st.st_mode) ? "a named pipe is in its place, not a file"
                                                    : "something other than a file is in its place");
        return -1;
    }
    if (exists && faccessat(AT_FDCWD, f->target, W_OK, AT_EACCESS) != 0) {
        // A file this run may not write stays as it is: replacing it through
        // its folder would undo its owner's protection.
        not_written_errno(path, "the file there may not be written", errno);
        return -1;
    }
    const int fd = make_temp(f->target, exists ? (st.st_mode & 0777) : 0666, f->temp, sizeof f->temp);
    if (fd < 0) {
        const int make_err = errno;
        f->temp[0] = '\0';
        if (exists && (make_err == EACCES || make_err == EPERM)) {
            // The folder takes no new file, but the older copy may be
            // written: it is written in its place, as the run always could.
            f->in_place = true;
            f->write_path = f->target;
            return 0;
        }
        not_written_errno(path, "no file can be made beside it", make_err);
        return -1;
    }
    f->slot = register_temp(f->temp);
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

int side_file_check(const char* path)
{
    side_file_t f;
    if (side_file_begin(&f, path) != 0) {
        return -1;
    }
    side_file_abandon(&f, true);
    return 0;
}

int side_file_commit(side_file_t* f)
{
    if (f->temp[0] == '\0') {
        const int ok = f->write_path != nullptr ? 0 : -1;
        f->write_path = nullptr;
        return ok;
    }
    if (put_in_place(f->temp, f->target) != 0) {
        int err = errno;
        struct stat st;
        if ((err == EPERM || err == EACCES) && lstat(f->target, &st) == 0 && S_ISREG(st.st_mode)) {
            // Another user's copy in a shared (sticky) folder: it may be
            // written but not renamed over. The whole file is copied into it.
            err = copy_into(f->temp, f->target);
            if (err == 0) {
                drop_temp(f);
                return 0;
            }
            drop_temp(f);
            not_written_errno(f->path, "the written file could not be copied into the older copy, which may now be "
                                       "incomplete", err);
            return -1;
        }
        drop_temp(f);
        not_written_errno(f->path, "the written file could not be put in its place", err);
        return -1;
    }
    f->temp[0] = '\0';
    unregister_temp(f->slot);
    f->slot = -1;
    f->write_path = nullptr;
    return 0;
}

void side_file_abandon(side_file_t* f, bool quiet)
{
    drop_temp(f);
    if (quiet || f->path == nullptr) {
        return;
    }
    if (f->in_place) {
        app_fail_line("Error: %s is not written whole by this run: its folder takes no new file, so it was written "
                      "in its place and may hold part of this run's text\n",
                      f->path);
        return;
    }
    not_written_line(f->path, nullptr);
}

FILE* side_file_fopen(side_file_t* f)
{
    FILE* out = f->write_path != nullptr ? fopen(f->write_path, "w") : nullptr;
    if (out == nullptr) {
        const int err = errno;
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
        if (f->in_place) {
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
    if (output == nullptr || input == nullptr || stat(output, &out) != 0 || stat(input, &in) != 0) {
        return 0;
    }
    return out.st_dev == in.st_dev && out.st_ino == in.st_ino ? 1 : 0;
}

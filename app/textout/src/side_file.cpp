// Side files written under a temporary name and renamed into place once whole.
#include "side_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fail_line.h"

namespace {

// Links followed at most from a side file's path to its file.
const int kMaxLinks = 40;
// Temporary names tried before giving up (another file of the same name).
const int kMaxTempTries = 100;
// How long a named pipe is waited on for its reader, and how often it is
// tried meanwhile.
const int kReaderWaitMs = 5000;
const int kReaderPollMs = 10;

// Temporary files in the making, removed by the signal handler: an entry is
// in use (1) while its name is written, live (2) once the file exists.
const int kSlots = 16;
struct TempSlot {
    std::atomic<int> state{0};
    char name[PATH_MAX];
};
TempSlot g_slots[kSlots];

// Copies into an older copy under way (copy_into), and a stop signal that
// came meanwhile. Such a copy is finished before the run stops: a file half
// new and half old is worse than either.
std::atomic<int> g_copies{0};
std::atomic<int> g_deferred_signal{0};

void on_stop_signal(int sig);

void install_stop_handler(int sig)
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
}

// Removes every live temporary file, then ends the process with the signal
// as it would have ended without the handler (which is reset on entry). A
// signal during a copy into an older copy is kept for the copy's end.
void on_stop_signal(int sig)
{
    const int saved = errno;
    if (g_copies.load() > 0) {
        g_deferred_signal.store(sig);
        if (g_copies.load() > 0) {
            install_stop_handler(sig);  // a second one waits as well
            errno = saved;
            return;
        }
    }
    for (TempSlot& s : g_slots) {
        if (s.state.load() == 2) {
            unlink(s.name);
        }
    }
    errno = saved;
    raise(sig);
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

// The number of this process's descriptor that the link `name` stands for
// (/proc/self/fd/N, /dev/fd/N and /dev/stdout lead through such a link), or
// -1 for any other name.
int own_descriptor_link(const char* name)
{
    const char* slash = strrchr(name, '/');
    const char* digits = slash != nullptr ? slash + 1 : name;
    char* end = nullptr;
    errno = 0;
    const long number = strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || digits[0] < '0' || digits[0] > '9' || errno != 0 || number > INT_MAX) {
        return -1;
    }
    char dir[PATH_MAX];
    char real[PATH_MAX];
    if (!folder_of(name, dir, sizeof dir) || realpath(dir, real) == nullptr) {
        return -1;
    }
    const long self = static_cast<long>(getpid());
    long pid = 0;
    long task = 0;
    int used = 0;
    const bool fd_folder =
        (sscanf(real, "/proc/%ld/fd%n", &pid, &used) == 1 && real[used] == '\0') ||
        (sscanf(real, "/proc/%ld/task/%ld/fd%n", &pid, &task, &used) == 2 && real[used] == '\0');
    return fd_folder && pid == self ? static_cast<int>(number) : -1;
}

// Follows the links from `path` to the file they lead to (which need not
// exist yet) into `target`. The first link met that stands for one of this
// process's descriptors gives its number in `own_fd` (else -1). 0, or an
// errno value.
int follow_links(const char* path, char* target, size_t size, int* own_fd)
{
    *own_fd = -1;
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
        if (*own_fd < 0) {
            *own_fd = own_descriptor_link(target);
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

// Bytes a temporary name adds to its prefix: ".", ".PID" and ".N" of up to
// ten digits each, ".tmp".
const size_t kTempNameExtra = 1 + 11 + 11 + 4;

// The part of `base` that starts the temporary names of files at `base` in
// `dir` (".PREFIX.PID.N.tmp"): `base` itself, or its start cut (between
// characters of UTF-8) so that the name stays within the folder's limit on
// names whatever the length of `base`.
std::string temp_prefix(const char* dir, const char* base)
{
    long name_max = pathconf(dir, _PC_NAME_MAX);
    if (name_max <= 0) {
        name_max = NAME_MAX;
    }
    size_t keep = strlen(base);
    const size_t room = static_cast<size_t>(name_max) > kTempNameExtra + 1 ? static_cast<size_t>(name_max) - kTempNameExtra : 1;
    if (keep > room) {
        keep = room;
        while (keep > 1 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) {
            --keep;  // not inside a character
        }
    }
    return std::string(base, keep);
}

// Whether the temporary file `name` in the folder `dirfd` is provably left by
// a run that ended: no run holds its lock (a run holds it from the moment the
// file has its name until it is gone) and the process id in its name is not
// that of a live process here (a run of an earlier build took no lock). A
// file whose lock cannot be tried counts as live. When dead, it is removed
// while the lock is held, and only when the name still holds the locked file.
void remove_if_dead(int dirfd, const char* name, long pid)
{
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
        return;  // that process may still be writing it
    }
    int fd = openat(dirfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        return;
    }
    struct stat held;
    struct stat named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_uid == geteuid() && fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        unlinkat(dirfd, name, 0);
    }
    close(fd);
}

// Removes temporary files of `prefix` in `dir` (".PREFIX.PID.N.tmp") that a
// run of this user left behind (a run stopped by a signal no handler saw, a
// power cut). Others' files and those of live runs, wherever they run, are
// left alone.
void remove_stale_temps(const char* dir, const std::string& prefix)
{
    DIR* d = opendir(dir);
    if (d == nullptr) {
        return;
    }
    const size_t len = prefix.size();
    const pid_t self = getpid();
    while (const struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (name[0] != '.' || strncmp(name + 1, prefix.c_str(), len) != 0 || name[1 + len] != '.') {
            continue;
        }
        // PID.N.tmp, digits only.
        const char* p = name + 2 + len;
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
        remove_if_dead(dirfd(d), name, pid);
    }
    closedir(d);
}

// Makes the temporary file beside `target`, with the mode `mode` would get
// from open (the process's umask applied), and takes its lock: the lock is
// taken before anything can find the file dead, and a file a clean-up locked
// first is left to it for the next name. Its name into `temp`. The open,
// locked descriptor, or -1 with errno set.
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
    const std::string prefix = temp_prefix(dir, base);
    remove_stale_temps(dir, prefix);
    for (int i = 0; i < kMaxTempTries; ++i) {
        if (snprintf(temp, size, "%s/.%s.%ld.%u.tmp", dir, prefix.c_str(), static_cast<long>(getpid()),
                     counter.fetch_add(1)) >= static_cast<int>(size)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        // Where the file system takes no locks, the clean-up cannot take one
        // either and leaves the file alone.
        const bool taken_first = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat held;
        struct stat named;
        if (taken_first || fstat(fd, &held) != 0 || lstat(temp, &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino) {
            close(fd);  // a clean-up found it first: it removes it
            continue;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// Reads a value whose size is asked first (`read` with no buffer answers the
// size), into `out`; asks again when the value grew between the two calls.
// False with errno when it cannot be read.
template <typename Read>
bool read_sized(Read read, std::vector<char>* out)
{
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t need = read(nullptr, 0);
        if (need < 0) {
            return false;
        }
        out->assign(static_cast<size_t>(need) + 1, '\0');
        const ssize_t got = read(out->data(), static_cast<size_t>(need));
        if (got >= 0) {
            out->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
    errno = ERANGE;
    return false;
}

// The names of the extended attributes of `path` (fd < 0) or of `fd`, into
// `names` (NUL-separated). False with errno when they cannot be listed; none
// where the file system has none.
bool list_attributes(const char* path, int fd, std::vector<char>* names)
{
    const bool ok = read_sized(
        [&](char* buf, size_t n) { return fd >= 0 ? flistxattr(fd, buf, n) : listxattr(path, buf, n); }, names);
    if (!ok && errno == ENOTSUP) {
        names->clear();
        return true;
    }
    return ok;
}

// The value of attribute `name` of `path` (fd < 0) or of `fd`. False with
// errno when it cannot be read.
bool get_attribute(const char* path, int fd, const char* name, std::vector<char>* value)
{
    return read_sized(
        [&](char* buf, size_t n) { return fd >= 0 ? fgetxattr(fd, name, buf, n) : getxattr(path, name, buf, n); },
        value);
}

bool has_name(const std::vector<char>& names, const char* name)
{
    for (size_t i = 0; i < names.size(); i += strlen(names.data() + i) + 1) {
        if (strcmp(names.data() + i, name) == 0) {
            return true;
        }
    }
    return false;
}

// Gives the new file `fd` the extended attributes of `target` that the
// process can read (user attributes, the ACL in system.posix_acl_access,
// security labels) and removes those it got that `target` lacks (an ACL
// inherited from the folder's default ACL). True when the two now hold the
// same attributes.
bool copy_attributes(const char* target, int fd)
{
    std::vector<char> theirs;
    std::vector<char> ours;
    if (!list_attributes(target, -1, &theirs) || !list_attributes(nullptr, fd, &ours)) {
        return false;
    }
    std::vector<char> value;
    std::vector<char> present;
    for (size_t i = 0; i < ours.size(); i += strlen(ours.data() + i) + 1) {
        const char* name = ours.data() + i;
        if (!has_name(theirs, name) && fremovexattr(fd, name) != 0 && errno != ENODATA) {
            return false;
        }
    }
    for (size_t i = 0; i < theirs.size(); i += strlen(theirs.data() + i) + 1) {
        const char* name = theirs.data() + i;
        if (!get_attribute(target, -1, name, &value)) {
            if (errno == ENODATA) {
                continue;  // gone meanwhile
            }
            return false;
        }
        if (get_attribute(nullptr, fd, name, &present) && present == value) {
            continue;  // already so (a security label given at creation)
        }
        if (fsetxattr(fd, name, value.data(), value.size(), 0) != 0) {
            return false;
        }
    }
    return true;
}

// Named pipes (and pipes) a run checked or began, held open until they are
// written: a reader sees the end of its stream only when the run closes the
// last of its descriptors, not between a check and the write, nor between
// two opens of the same file.
struct HeldPipe {
    dev_t dev;
    ino_t ino;
    int fd;
};
std::mutex g_pipes_mu;
std::vector<HeldPipe>& held_pipes()
{
    static std::vector<HeldPipe>* pipes = new std::vector<HeldPipe>();  // lives to the end of the process
    return *pipes;
}

// The held descriptor of the pipe `st` at `path` (blocking once open),
// opened now when it is not yet held. A named pipe nothing reads yet is
// waited on, as any writer's open waits for its reader, but for
// kReaderWaitMs at most: a reader started beside the run (`cat fifo &`) may
// open it a moment after the run gets there, one that never comes must not
// hold the run. ENXIO after that. A stop signal during the wait ends the run
// as anywhere else. -1 with errno.
int hold_pipe(const char* path, const struct stat& st)
{
    const auto held_already = [&]() {
        for (const HeldPipe& p : held_pipes()) {
            if (p.dev == st.st_dev && p.ino == st.st_ino) {
                return p.fd;
            }
        }
        return -1;
    };
    {
        std::lock_guard<std::mutex> lock(g_pipes_mu);
        const int fd = held_already();
        if (fd >= 0) {
            return fd;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReaderWaitMs);
    int fd = -1;
    for (;;) {
        fd = side_file_open_path(path, 0, 0);
        if (fd >= 0 || errno != ENXIO || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kReaderPollMs));
    }
    if (fd < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_pipes_mu);
    const int other = held_already();  // another thread got there meanwhile
    if (other >= 0) {
        close(fd);
        return other;
    }
    held_pipes().push_back({st.st_dev, st.st_ino, fd});
    return fd;
}

void release_pipe(int fd);

// Lets go of the held descriptor of `f`: a pipe's leaves the run's hold, a
// duplicate of the run's own descriptor is closed.
void release_held(side_file_t* f)
{
    if (!f->held) {
        return;
    }
    if (f->own_fd) {
        close(f->held_fd);
    } else {
        release_pipe(f->held_fd);
    }
    f->held = false;
    f->own_fd = false;
    f->held_fd = -1;
}

void release_pipe(int fd)
{
    std::lock_guard<std::mutex> lock(g_pipes_mu);
    std::vector<HeldPipe>& pipes = held_pipes();
    for (size_t i = 0; i < pipes.size(); ++i) {
        if (pipes[i].fd == fd) {
            close(fd);
            pipes.erase(pipes.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// Removes the temporary file of `f`, if it has one: nothing is left to write.
void drop_temp(side_file_t* f)
{
    if (f->temp[0] != '\0') {
        unlink(f->temp);
        f->temp[0] = '\0';
        close(f->temp_fd);  // its lock goes with it, after the name
        f->temp_fd = -1;
    }
    release_held(f);
    unregister_temp(f->slot);
    f->slot = -1;
    f->write_path = nullptr;
}

// Holds the stop signals (SIGINT, SIGTERM, SIGHUP) from its making to its
// end: blocked in this thread, and kept by the handler when another thread
// takes one. The first that came is raised again at the end, so the run then
// stops as it would have.
class StopsHeld {
public:
    StopsHeld()
    {
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&stops, sig);
        }
        pthread_sigmask(SIG_BLOCK, &stops, &old_);
        g_copies.fetch_add(1);
    }
    ~StopsHeld()
    {
        const int sig = g_copies.fetch_sub(1) == 1 ? g_deferred_signal.exchange(0) : 0;
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);  // one sent to this thread comes now
        if (sig != 0) {
            raise(sig);
        }
    }
    StopsHeld(const StopsHeld&) = delete;
    StopsHeld& operator=(const StopsHeld&) = delete;

private:
    sigset_t old_;
};

// Copies the whole file open at `in` (from its start, whatever its offset)
// into the existing file `to`, in place (its inode, owner and mode stay),
// cut to the length copied. 0, or an errno value.
int copy_into(int in, const char* to)
{
    const int out = open(to, O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        return errno;
    }
    int err = 0;
    off_t length = 0;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = pread(in, buf, sizeof buf, length);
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

void side_file_handle_signals(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old = {};
            if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) {
                continue;
            }
            install_stop_handler(sig);
        }
        struct sigaction old = {};
        if (sigaction(SIGXFSZ, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) {
            signal(SIGXFSZ, SIG_IGN);
        }
    });
}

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
    // What the path leads to in the end, through every link (also the
    // process's own descriptor links: /dev/stdout, /dev/fd/N).
    struct stat end;
    const bool leads_somewhere = stat(path, &end) == 0;
    if (leads_somewhere && S_ISDIR(end.st_mode)) {
        not_written_line(path, "a folder of that name is in its place");
        return -1;
    }
    if (leads_somewhere && (S_ISCHR(end.st_mode) || S_ISBLK(end.st_mode))) {
        // A device takes the bytes as they come: nothing to replace. One the
        // run may not open for writing is refused now, not after its work.
        const int fd = side_file_open_path(path, 0, 0);
        if (fd < 0) {
            not_written_errno(path, "the device there may not be written", errno);
            return -1;
        }
        close(fd);
        snprintf(f->target, sizeof f->target, "%s", path);
        f->write_path = path;
        return 0;
    }
    if (leads_somewhere && S_ISFIFO(end.st_mode)) {
        // A pipe or a named pipe takes the bytes as they come, once something
        // reads it; a reader is waited for a few seconds at most.
        const int fd = hold_pipe(path, end);
        if (fd < 0) {
            const int err = errno;
            if (err == ENXIO) {
                char why[128];
                snprintf(why, sizeof why, "a named pipe that nothing reads is in its place (no reader opened it "
                         "within %d seconds)", kReaderWaitMs / 1000);
                not_written_line(path, why);
            } else {
                not_written_errno(path, "the pipe there may not be written", err);
            }
            return -1;
        }
        snprintf(f->target, sizeof f->target, "%s", path);
        f->held = true;
        f->held_fd = fd;
        f->write_path = path;
        return 0;
    }
    if (leads_somewhere && !S_ISREG(end.st_mode)) {
        // A socket does not open: it holds no file.
        not_written_line(path, "something other than a file is in its place");
        return -1;
    }
    int own_fd = -1;
    const int err = follow_links(path, f->target, sizeof f->target, &own_fd);
    if (err != 0) {
        not_written_errno(path, "the file its name leads to cannot be found", err);
        return -1;
    }
    struct stat given;
    const int given_flags = own_fd >= 0 ? fcntl(own_fd, F_GETFL) : -1;
    if (leads_somewhere && given_flags >= 0 && (given_flags & O_ACCMODE) != O_RDONLY && fstat(own_fd, &given) == 0 &&
        given.st_dev == end.st_dev && given.st_ino == end.st_ino) {
        // A descriptor the run was given open for writing (`>> run.log`
        // named as /dev/stdout or /dev/fd/N): the file is written through
        // it, where it stands and in its append mode, as the shell's own
        // writes are. Another name put in its place would take the file
        // from under whoever else writes it (the run's own console lines).
        const int fd = fcntl(own_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            not_written_errno(path, "the descriptor it names cannot be used", errno);
            return -1;
        }
        snprintf(f->target, sizeof f->target, "%s", path);
        f->held = true;
        f->own_fd = true;
        f->held_fd = fd;
        f->write_path = path;
        return 0;
    }
    struct stat st;
    const bool exists = lstat(f->target, &st) == 0;
    if (leads_somewhere && (!exists || st.st_dev != end.st_dev || st.st_ino != end.st_ino)) {
        // The file is reached only through a descriptor's link (a removed
        // file still open, one under a name this process does not see): it
        // has no name to put a new file at, so it is written in its place.
        snprintf(f->target, sizeof f->target, "%s", path);
        f->in_place = true;
        f->write_path = path;
        return 0;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        not_written_line(path, "a folder of that name is in its place");
        return -1;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        not_written_line(path, "something other than a file is in its place");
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
    f->temp_fd = fd;
    f->slot = register_temp(f->temp);
    if (exists) {
        // The replacement keeps the owner and group, the attributes (the ACL
        // among them) and the mode of the file it replaces. Where the process
        // cannot give it those (another user's file, as a run that is not
        // root sees it), the whole file is copied into the older copy at the
        // end instead, which keeps them all.
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            (void)!fchown(fd, st.st_uid, st.st_gid);
        }
        struct stat made;
        f->copy_at_end = fstat(fd, &made) != 0 || made.st_uid != st.st_uid || made.st_gid != st.st_gid ||
                         !copy_attributes(f->target, fd) || fchmod(fd, st.st_mode & 07777) != 0 ||
                         fstat(fd, &made) != 0 || (made.st_mode & 07777) != (st.st_mode & 07777);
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
    release_held(f);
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
    int err = 0;
    {
        StopsHeld hold;
        err = copy_into(f->temp_fd, f->target);
        drop_temp(f);
    }
    if (err != 0) {
        not_written_errno(f->path, "the written file could not be copied into the older copy, which may now be "
                                   "incomplete", err);
        return -1;
    }
    return 0;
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
    if (output == nullptr || input == nullptr || stat(output, &out) != 0 || stat(input, &in) != 0) {
        return 0;
    }
    return out.st_dev == in.st_dev && out.st_ino == in.st_ino ? 1 : 0;
}

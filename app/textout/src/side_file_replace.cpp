// Side files at a regular file, or where none is yet: written under a
// temporary name beside it and renamed over the older copy once whole. The
// new file takes the older copy's mode, owner, group and attributes; where it
// cannot, the older copy is written at the end by a copy (side_file_copy.cpp)
// or, in a folder that takes no new file, in its place from the start.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "side_file_routes.h"

namespace side_route {

namespace {

// Temporary names tried before giving up (another file of the same name).
const int kMaxTempTries = 100;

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
// first is left to it for the next name. Its name into `temp`, its entry
// among the files a stop removes into `slot`. The signals that would end the
// run wait from before the file is made until it is recorded, so that a stop
// finds it either not there or known to the handler. The open, locked
// descriptor, or -1 with errno set.
int make_temp(const char* target, mode_t mode, char* temp, size_t size, int* slot)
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
        StopsHeld hold;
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
        *slot = register_temp(temp);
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

}  // namespace

int begin_replace(side_file_t* f, const char* name, const struct stat* end)
{
    struct stat st;
    const bool exists = lstat(f->target, &st) == 0;
    if (end != nullptr && (!exists || st.st_dev != end->st_dev || st.st_ino != end->st_ino)) {
        // The file is reached only through a descriptor's link (a removed
        // file still open, one under a name this process does not see): it
        // has no name to put a new file at, so it is written in its place.
        snprintf(f->target, sizeof f->target, "%s", name);
        f->in_place = true;
        f->write_path = f->target;
        return 0;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        not_written_line(f->path, "a folder of that name is in its place");
        return -1;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        not_written_line(f->path, "something other than a file is in its place");
        return -1;
    }
    if (exists && faccessat(AT_FDCWD, f->target, W_OK, AT_EACCESS) != 0) {
        // A file this run may not write stays as it is: replacing it through
        // its folder would undo its owner's protection.
        not_written_errno(f->path, "the file there may not be written", errno);
        return -1;
    }
    const int fd = make_temp(f->target, exists ? (st.st_mode & 0777) : 0666, f->temp, sizeof f->temp, &f->slot);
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
        not_written_errno(f->path, "no file can be made beside it", make_err);
        return -1;
    }
    f->temp_fd = fd;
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

}  // namespace side_route

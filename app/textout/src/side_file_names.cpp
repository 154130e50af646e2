// What a side file's path leads to: the links followed from it, and which of
// them stands for one of the run's own descriptors.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "side_file_routes.h"

namespace side_route {

namespace {

// Links followed at most from a side file's path to its file.
const int kMaxLinks = 40;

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

}  // namespace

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
const char* lookup_name(const char* path, char* buf, size_t size)
{
    const int data_fd = app_console_data_fd();
    if (data_fd < 0) {
        return path;
    }
    char target[PATH_MAX];
    int own_fd = -1;
    if (follow_links(path, target, sizeof target, &own_fd) != 0 || own_fd != STDOUT_FILENO ||
        snprintf(buf, size, "/proc/self/fd/%d", data_fd) >= static_cast<int>(size)) {
        return path;
    }
    return buf;
}

}  // namespace side_route

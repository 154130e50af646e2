// Side files named as a descriptor the run was given (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N), open for writing on a regular file (`>> run.log`): the
// file is written through that descriptor, where it stands and in its mode,
// as the shell's own writes are. Another name put in its place would take
// the file from under whoever else writes it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "side_file_routes.h"

namespace side_route {

bool is_given_descriptor(int own_fd, const struct stat& end)
{
    if (own_fd < 0) {
        return false;
    }
    const int flags = fcntl(own_fd, F_GETFL);
    struct stat given;
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(own_fd, &given) == 0 &&
           given.st_dev == end.st_dev && given.st_ino == end.st_ino;
}

bool is_read_only_descriptor(int own_fd, const struct stat& end)
{
    if (own_fd < 0) {
        return false;
    }
    const int flags = fcntl(own_fd, F_GETFL);
    struct stat given;
    return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY && fstat(own_fd, &given) == 0 &&
           given.st_dev == end.st_dev && given.st_ino == end.st_ino;
}

int begin_descriptor(side_file_t* f, const char* name, int own_fd)
{
    const int fd = fcntl(own_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        not_written_errno(f->path, "the descriptor it names cannot be used", errno);
        return -1;
    }
    snprintf(f->target, sizeof f->target, "%s", name);
    f->held = true;
    f->own_fd = true;
    f->held_fd = fd;
    f->write_path = f->target;
    return 0;
}

// A descriptor that writes where it stands (`>`, `<>`) on a regular file
// ends the file where the text ends: what the file held past it is the older
// text's tail (`exec 5<>F` over a longer F), not part of the new file. One in
// append mode adds at the end and leaves everything before; a pipe or a
// device has no tail.
int release_descriptor(side_file_t* f, bool finished)
{
    int err = 0;
    const int flags = fcntl(f->held_fd, F_GETFL);
    struct stat st;
    if (finished && flags >= 0 && (flags & O_APPEND) == 0 && fstat(f->held_fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t end = lseek(f->held_fd, 0, SEEK_CUR);
        if (end < 0 || (end < st.st_size && ftruncate(f->held_fd, end) != 0)) {
            err = errno;
        }
    }
    close(f->held_fd);
    f->held = false;
    f->own_fd = false;
    f->held_fd = -1;
    return err;
}

}  // namespace side_route

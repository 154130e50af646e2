// Side files over another owner's file: the whole temporary file is copied
// into the older copy at the end, which keeps its owner, group, mode,
// attributes and hard links. The signals that would end the run wait for the
// copy: the older copy holds either its old text or the whole new one.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "side_file_routes.h"

namespace side_route {

namespace {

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

}  // namespace

int commit_by_copy(side_file_t* f)
{
    StopsHeld hold;
    const int err = copy_into(f->temp_fd, f->target);
    drop_temp(f);
    return err;
}

}  // namespace side_route

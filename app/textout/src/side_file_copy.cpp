// Side files over another owner's file: the whole temporary file is copied
// into the older copy at the end, which keeps its owner, group, mode,
// attributes and hard links. The room for the new text is reserved before
// the first byte of the older copy is overwritten, and the signals that
// would end the run wait for the copy: the older copy holds either its old
// text or the whole new one.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "side_file_routes.h"

namespace side_route {

namespace {

// Reserves the blocks of the first `length` bytes of `out` without changing
// its size or its text, so that writing them cannot meet a full disk. 0, an
// errno value (ENOSPC: no room; the older copy is as it was), or -1 where
// the file system cannot reserve.
int reserve(int out, off_t length)
{
    struct stat st;
    if (fstat(out, &st) != 0) {
        return errno;
    }
    if (length <= 0) {
        return 0;
    }
    if (fallocate(out, FALLOC_FL_KEEP_SIZE, 0, length) == 0) {
        return 0;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        return -1;
    }
    const int err = errno;
    // Blocks a partial reservation took past the end go again.
    (void)!ftruncate(out, st.st_size);
    return err;
}

// Copies the whole file open at `in` (from its start, whatever its offset)
// into the existing file `to`, in place (its inode, owner and mode stay),
// cut to the length copied.
CopyResult copy_into(int in, const char* to)
{
    CopyResult r;
    const int out = open(to, O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        r.err = errno;
        r.stage = CopyResult::kOpen;
        return r;
    }
    struct stat from;
    if (fstat(in, &from) != 0) {
        r.err = errno;
        r.stage = CopyResult::kRead;
        close(out);
        return r;
    }
    const int reserved = reserve(out, from.st_size);
    if (reserved > 0) {
        r.err = reserved;
        r.stage = CopyResult::kReserve;
        close(out);
        return r;
    }
    r.unreserved = reserved < 0;
    r.stage = CopyResult::kCopy;
    off_t length = 0;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = pread(in, buf, sizeof buf, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            r.err = n < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < n && r.err == 0;) {
            const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                r.err = w < 0 ? errno : EIO;
            } else {
                done += w;
                r.touched = true;
            }
        }
        if (r.err != 0) {
            break;
        }
        length += n;
    }
    if (r.err == 0 && ftruncate(out, length) != 0) {
        r.err = errno;
        r.touched = true;
    }
    if (close(out) != 0 && r.err == 0) {
        r.err = errno;
        r.touched = true;
    }
    return r;
}

}  // namespace

CopyResult commit_by_copy(side_file_t* f)
{
    StopsHeld hold;
    const CopyResult r = copy_into(f->temp_fd, f->target);
    drop_temp(f);
    return r;
}

}  // namespace side_route

// The console's move off standard output when standard output takes data.
#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>

#include "side_file_routes.h"

namespace {

std::atomic<int> g_data_fd{-1};

// Whether `output` reaches standard output through the link of descriptor 1
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1, or a link to one of them).
bool through_stdout_link(const char* output)
{
    char target[PATH_MAX];
    int own_fd = -1;
    return side_route::follow_links(output, target, sizeof target, &own_fd) == 0 && own_fd == STDOUT_FILENO;
}

// Whether standard error takes lines: open, and for writing.
bool stderr_writable()
{
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// A closed standard error (`2>&-`) is held on /dev/null, so that no file the
// run opens later takes descriptor 2 and gets the lines meant for it.
void fill_closed_stderr()
{
    if (fcntl(STDERR_FILENO, F_GETFD) >= 0 || errno != EBADF) {
        return;
    }
    const int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0 && fd != STDERR_FILENO) {
        (void)dup2(fd, STDERR_FILENO);
        close(fd);
    }
}

}  // namespace

void app_console_off_output(const char* output)
{
    if (output == nullptr || g_data_fd.load() >= 0) {
        return;
    }
    const bool console_to_stderr = stderr_writable();
    fill_closed_stderr();
    struct stat out;
    struct stat at;
    if (fstat(STDOUT_FILENO, &out) != 0 || stat(output, &at) != 0 || out.st_dev != at.st_dev ||
        out.st_ino != at.st_ino) {
        return;
    }
    if ((S_ISCHR(at.st_mode) || S_ISBLK(at.st_mode)) && !through_stdout_link(output)) {
        return;
    }
    // What was printed before reaches the file first; from now on the data
    // alone goes there, through a descriptor of its own.
    fflush(stdout);
    const int data_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (data_fd < 0) {
        return;
    }
    // Where standard error cannot take the lines (closed, or open only for
    // reading), they go nowhere: never among the data.
    const int console_fd = console_to_stderr ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (console_fd < 0 || dup2(console_fd, STDOUT_FILENO) < 0) {
        if (console_fd > STDERR_FILENO) {
            close(console_fd);
        }
        close(data_fd);
        return;
    }
    if (console_fd > STDERR_FILENO) {
        close(console_fd);
    }
    g_data_fd.store(data_fd);
}

int app_console_data_fd(void)
{
    return g_data_fd.load();
}

// The console's move off standard output when standard output takes data.
#include "console.h"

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

}  // namespace

void app_console_off_output(const char* output)
{
    if (output == nullptr || g_data_fd.load() >= 0) {
        return;
    }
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
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(data_fd);
        return;
    }
    g_data_fd.store(data_fd);
}

int app_console_data_fd(void)
{
    return g_data_fd.load();
}

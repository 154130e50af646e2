// Side files where there is no file to replace: a character or block device,
// a pipe or a named pipe, written straight. A pipe is held open from its
// check until it is written.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "side_file_routes.h"

namespace side_route {

namespace {

// How often a named pipe is tried while its reader is waited for.
const int kReaderPollMs = 10;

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

}  // namespace

// A device takes the bytes as they come: nothing to replace. One the run may
// not open for writing is refused now, not after its work.
int begin_device(side_file_t* f, const char* name)
{
    const int fd = side_file_open_path(name, 0, 0);
    if (fd < 0) {
        not_written_errno(f->path, "the device there may not be written", errno);
        return -1;
    }
    close(fd);
    snprintf(f->target, sizeof f->target, "%s", name);
    f->write_path = f->target;
    return 0;
}

// A pipe or a named pipe takes the bytes as they come, once something reads
// it; a reader is waited for a few seconds at most.
int begin_pipe(side_file_t* f, const char* name, const struct stat& st)
{
    const int fd = hold_pipe(name, st);
    if (fd < 0) {
        const int err = errno;
        if (err == ENXIO) {
            char why[128];
            snprintf(why, sizeof why, "a named pipe that nothing reads is in its place (no reader opened it "
                     "within %d seconds)", kReaderWaitMs / 1000);
            not_written_line(f->path, why);
        } else {
            not_written_errno(f->path, "the pipe there may not be written", err);
        }
        return -1;
    }
    snprintf(f->target, sizeof f->target, "%s", name);
    f->held = true;
    f->held_fd = fd;
    f->write_path = f->target;
    return 0;
}

void release_pipe(side_file_t* f)
{
    std::lock_guard<std::mutex> lock(g_pipes_mu);
    std::vector<HeldPipe>& pipes = held_pipes();
    for (size_t i = 0; i < pipes.size(); ++i) {
        if (pipes[i].fd == f->held_fd) {
            close(f->held_fd);
            pipes.erase(pipes.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    f->held = false;
    f->held_fd = -1;
}

}  // namespace side_route

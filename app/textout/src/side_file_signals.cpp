// The signals around side files: temporary files removed when a signal ends
// the run, and every signal that would end it held while a copy into an
// older copy is under way.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>

#include "side_file_routes.h"

namespace side_route {

namespace {

// Temporary files in the making, removed by the signal handler: an entry is
// in use (1) while its name is written, live (2) once the file exists.
const int kSlots = 16;
struct TempSlot {
    std::atomic<int> state{0};
    char name[PATH_MAX];
};
TempSlot g_slots[kSlots];

// Copies into an older copy under way (commit_by_copy), and a stop signal
// that came meanwhile. Such a copy is finished before the run stops: a file
// half new and half old is worse than either.
std::atomic<int> g_copies{0};
std::atomic<int> g_deferred_signal{0};

// Signals whose default action ends the process and that come from outside
// it or from the system (Ctrl-C, Ctrl-\ , kill, a closed terminal, a reader
// gone from a pipe, timers, limits): the handler of side_file_handle_signals
// takes them, and StopsHeld holds them. The real-time signals join them.
const int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
                              SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
// Signals whose default also ends the process but that mostly report a fault
// of the process itself. Sent from outside (`kill -SEGV`, si_code <= 0) they
// are taken like the others; a real fault (si_code > 0) ends the run at once
// as it would have, whatever the mask, during a copy too: a handler that
// returned from it would only run into it again.
const int kFaultSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

bool is_fault_signal(int sig)
{
    for (const int f : kFaultSignals) {
        if (f == sig) {
            return true;
        }
    }
    return false;
}

// Calls `use` on every signal of kEndingSignals and the real-time ones.
template <typename Use>
void for_each_ending_signal(Use use)
{
    for (const int sig : kEndingSignals) {
        use(sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        use(sig);
    }
}

void on_stop_signal(int sig, siginfo_t* info, void* context);

void install_stop_handler(int sig)
{
    struct sigaction sa = {};
    sa.sa_sigaction = on_stop_signal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
}

// Removes every live temporary file, then ends the process with the signal
// as it would have ended without the handler (which is reset on entry). A
// signal during a copy into an older copy is kept for the copy's end. A real
// fault is left to its default at once: the faulting instruction runs again
// (a trap or a refused system call does not, so it is raised again).
void on_stop_signal(int sig, siginfo_t* info, void* /*context*/)
{
    const int saved = errno;
    if (is_fault_signal(sig) && info != nullptr && info->si_code > 0) {
        if (sig == SIGTRAP || sig == SIGSYS) {
            raise(sig);
        }
        errno = saved;
        return;
    }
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

}  // namespace

// The file is then only removed by the run itself or a later one when all
// entries are taken.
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

// Every signal whose default ends the process (all but SIGKILL, which
// nothing holds): blocked in this thread, and kept by the handler when
// another thread takes one. The last that came is raised again at the end,
// so the run then stops as it would have; one sent to this thread, or one
// the program handles itself, comes when the mask is restored.
StopsHeld::StopsHeld()
{
    sigset_t stops;
    sigemptyset(&stops);
    for_each_ending_signal([&](int sig) { sigaddset(&stops, sig); });
    for (const int sig : kFaultSignals) {
        sigaddset(&stops, sig);
    }
    sigaddset(&stops, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &stops, &old_);
    g_copies.fetch_add(1);
}

StopsHeld::~StopsHeld()
{
    const int sig = g_copies.fetch_sub(1) == 1 ? g_deferred_signal.exchange(0) : 0;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);  // one sent to this thread comes now
    if (sig != 0) {
        raise(sig);
    }
}

}  // namespace side_route

void side_file_handle_signals(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        const auto take = [](int sig) {
            struct sigaction old = {};
            if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) {
                return;
            }
            side_route::install_stop_handler(sig);
        };
        side_route::for_each_ending_signal(take);
        for (const int sig : side_route::kFaultSignals) {
            take(sig);
        }
        struct sigaction old = {};
        if (sigaction(SIGXFSZ, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) {
            signal(SIGXFSZ, SIG_IGN);
        }
    });
}

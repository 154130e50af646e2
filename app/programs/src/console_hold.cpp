// Console text of other threads held back while the caller prints.
//
// stdout and stderr are replaced, for the time of the hold, by two unbuffered
// streams whose writes land here. An unbuffered stream hands each printf's
// text to its write function on the thread that printed it, under the
// stream's lock, so the writing thread decides where the text goes: the
// caller's straight to the real stream (whose own buffering is unchanged),
// any other thread's into one buffer, in the order written, as runs of
// text for one stream. At the end each run goes to its real stream in one
// write, in that order: the real streams then get the bytes of a run in
// order at the same places (a buffered stream fills and flushes by bytes,
// not by calls), and a file that both streams share gets the same bytes.
#include "console_hold.h"

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A run of held text written to one stream: consecutive writes to the same
// stream share one run.
struct Run {
    int err;  // written to stderr (else stdout)
    size_t len;
};

struct Hold {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    bool open = false;
    bool drop_all = false;
    pthread_t caller;
    FILE* real[2] = {nullptr, nullptr};     // stdout, stderr before the hold
    FILE* streams[2] = {nullptr, nullptr};  // the hold's replacements
    // The held text, back to back, and its runs in the order written.
    char* text = nullptr;
    size_t len = 0;
    size_t cap = 0;
    Run* runs = nullptr;
    size_t nruns = 0;
    size_t runs_cap = 0;
};

Hold g_hold;

template <typename T>
bool grow(T** buf, size_t* cap, size_t need)
{
    if (need <= *cap) {
        return true;
    }
    size_t n = *cap < 64 ? 64 : *cap;
    while (n < need) {
        n *= 2;
    }
    T* p = static_cast<T*>(realloc(*buf, n * sizeof(T)));
    if (p == nullptr) {
        return false;
    }
    *buf = p;
    *cap = n;
    return true;
}

// Keeps `size` bytes written to stream `err`; false when there is no memory.
// Called with the lock held.
bool keep_text(Hold* h, int err, const char* buf, size_t size)
{
    const bool same_run = h->nruns > 0 && h->runs[h->nruns - 1].err == err;
    if (!grow(&h->text, &h->cap, h->len + size) || (!same_run && !grow(&h->runs, &h->runs_cap, h->nruns + 1))) {
        return false;
    }
    memcpy(h->text + h->len, buf, size);
    h->len += size;
    if (same_run) {
        h->runs[h->nruns - 1].len += size;
    } else {
        h->runs[h->nruns++] = {err, size};
    }
    return true;
}

ssize_t hold_write(void* cookie, const char* buf, size_t size)
{
    const int err = cookie != nullptr ? 1 : 0;
    Hold* h = &g_hold;
    pthread_mutex_lock(&h->mu);
    const bool drop = h->drop_all;
    const bool direct = !drop && pthread_equal(pthread_self(), h->caller);
    FILE* real = h->real[err];
    const bool kept = !drop && !direct && keep_text(h, err, buf, size);
    pthread_mutex_unlock(&h->mu);
    if (!drop && !kept) {
        // The caller's text (or text that could not be kept: better early
        // than lost) goes to the real stream, with that stream's buffering.
        if (fwrite(buf, 1, size, real) != size) {
            return -1;
        }
    }
    return static_cast<ssize_t>(size);
}

FILE* open_stream(bool err)
{
    cookie_io_functions_t io = {};
    io.write = hold_write;
    // The cookie only tells the two streams apart.
    FILE* f = fopencookie(err ? static_cast<void*>(&g_hold) : nullptr, "w", io);
    if (f != nullptr && setvbuf(f, nullptr, _IONBF, 0) != 0) {
        fclose(f);
        return nullptr;
    }
    return f;
}

}  // namespace

int console_hold_begin(void)
{
    Hold* h = &g_hold;
    if (h->open) {
        return -1;
    }
    FILE* out = open_stream(false);
    FILE* err = open_stream(true);
    if (out == nullptr || err == nullptr) {
        if (out != nullptr) {
            fclose(out);
        }
        if (err != nullptr) {
            fclose(err);
        }
        return -1;
    }
    h->caller = pthread_self();
    h->drop_all = false;
    h->real[0] = stdout;
    h->real[1] = stderr;
    h->streams[0] = out;
    h->streams[1] = err;
    h->open = true;
    stdout = out;
    stderr = err;
    return 0;
}

void console_hold_drop_all(void)
{
    Hold* h = &g_hold;
    pthread_mutex_lock(&h->mu);
    h->drop_all = true;
    pthread_mutex_unlock(&h->mu);
}

void console_hold_end(int keep)
{
    Hold* h = &g_hold;
    if (!h->open) {
        return;
    }
    stdout = h->real[0];
    stderr = h->real[1];
    fclose(h->streams[0]);
    fclose(h->streams[1]);
    h->streams[0] = nullptr;
    h->streams[1] = nullptr;
    pthread_mutex_lock(&h->mu);
    h->open = false;
    h->drop_all = false;
    pthread_mutex_unlock(&h->mu);
    // Each run in one write: the real stream sees the same bytes in the same
    // order (its buffer fills and flushes at the same places), in far fewer
    // calls than the writes that made the run.
    size_t at = 0;
    for (size_t i = 0; keep && i < h->nruns; ++i) {
        fwrite(h->text + at, 1, h->runs[i].len, h->runs[i].err ? stderr : stdout);
        at += h->runs[i].len;
    }
    free(h->text);
    free(h->runs);
    h->text = nullptr;
    h->runs = nullptr;
    h->len = h->cap = h->nruns = h->runs_cap = 0;
}

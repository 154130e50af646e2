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
#include <new>

namespace {

// A run of held text written to one stream: consecutive writes to the same
// stream share one run.
struct Run {
    int err;  // written to stderr (else stdout)
    size_t len;
};

// Threads' buffers open at once, at most.
const int kMaxCaptures = 8;

// Text back to back and its runs in the order written.
struct Held {
    char* text = nullptr;
    size_t len = 0;
    size_t cap = 0;
    Run* runs = nullptr;
    size_t nruns = 0;
    size_t runs_cap = 0;
};

struct Hold {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    bool open = false;
    bool drop_all = false;
    pthread_t caller;
    FILE* real[2] = {nullptr, nullptr};     // stdout, stderr before the hold
    FILE* streams[2] = {nullptr, nullptr};  // the hold's replacements
    Held held;
    // Text of one thread kept aside (console_hold_aside).
    Held aside;
    // Threads whose text goes to a buffer of its own for now, latest last
    // (console_hold_capture; the aside is one of them).
    struct Capture {
        pthread_t thread;
        Held* into;
    } captures[kMaxCaptures];
    int ncaptures = 0;
};

Hold g_hold;

void held_free(Held* h)
{
    free(h->text);
    free(h->runs);
    *h = Held();
}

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
bool keep_text(Held* h, int err, const char* buf, size_t size)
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

// Writes the runs of `h` from run `i` on, whose text starts at byte `at`,
// each in one write to its stream (out[0] stdout's, out[1] stderr's).
void held_write(const Held* h, size_t i, size_t at, FILE* const out[2])
{
    for (; i < h->nruns; ++i) {
        fwrite(h->text + at, 1, h->runs[i].len, out[h->runs[i].err]);
        at += h->runs[i].len;
    }
}

// Where the thread's text goes: its latest capture, else the held text.
// Under the lock.
Held* captured_into(Hold* h, pthread_t thread)
{
    for (int i = h->ncaptures - 1; i >= 0; --i) {
        if (pthread_equal(h->captures[i].thread, thread)) {
            return h->captures[i].into;
        }
    }
    return &h->held;
}

// Removes capture i, the later ones moving down. Under the lock.
void capture_remove(Hold* h, int i)
{
    for (int j = i; j + 1 < h->ncaptures; ++j) {
        h->captures[j] = h->captures[j + 1];
    }
    h->ncaptures--;
}

// Starts (`into` set) or ends the calling thread's latest capture. False when
// no more can be open. Under the lock.
bool capture_push_pop(Hold* h, Held* into)
{
    const pthread_t self = pthread_self();
    if (into != nullptr) {
        if (h->ncaptures == kMaxCaptures) {
            return false;
        }
        h->captures[h->ncaptures++] = {self, into};
        return true;
    }
    for (int i = h->ncaptures - 1; i >= 0; --i) {
        if (pthread_equal(h->captures[i].thread, self)) {
            capture_remove(h, i);
            return true;
        }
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
    Held* into = captured_into(h, pthread_self());
    const bool kept = !drop && !direct && keep_text(into, err, buf, size);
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

struct console_text_t {
    Held text;
};

console_text_t* console_text_new(void)
{
    return new (std::nothrow) console_text_t();
}

void console_text_free(console_text_t* t)
{
    if (t != nullptr) {
        held_free(&t->text);
        delete t;
    }
}

int console_hold_capture(console_text_t* into)
{
    Hold* h = &g_hold;
    pthread_mutex_lock(&h->mu);
    const bool ok = capture_push_pop(h, into != nullptr ? &into->text : nullptr);
    pthread_mutex_unlock(&h->mu);
    return ok ? 0 : -1;
}

void console_hold_put(const console_text_t* t)
{
    // Written through the streams as the calling thread writes: its text
    // lands where the thread's own would now.
    if (t != nullptr) {
        FILE* const out[2] = {stdout, stderr};
        held_write(&t->text, 0, 0, out);
    }
}

void console_hold_aside(int on)
{
    Hold* h = &g_hold;
    pthread_mutex_lock(&h->mu);
    capture_push_pop(h, on ? &h->aside : nullptr);
    pthread_mutex_unlock(&h->mu);
}

void console_hold_aside_release(int keep)
{
    Hold* h = &g_hold;
    pthread_mutex_lock(&h->mu);
    for (int i = h->ncaptures - 1; i >= 0; --i) {
        if (h->captures[i].into == &h->aside) {
            capture_remove(h, i);
        }
    }
    Held aside = h->aside;
    h->aside = Held();
    // Runs that cannot be held for want of memory go out now: better early
    // than lost (as in hold_write).
    size_t at = 0;
    size_t i = 0;
    for (; keep && !h->drop_all && i < aside.nruns; ++i) {
        if (!keep_text(&h->held, aside.runs[i].err, aside.text + at, aside.runs[i].len)) {
            break;
        }
        at += aside.runs[i].len;
    }
    const bool unkept = keep && !h->drop_all && i < aside.nruns;
    FILE* real[2] = {h->real[0], h->real[1]};
    pthread_mutex_unlock(&h->mu);
    if (unkept) {
        held_write(&aside, i, at, real);
    }
    held_free(&aside);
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
    h->ncaptures = 0;
    held_free(&h->aside);  // never released: not shown
    pthread_mutex_unlock(&h->mu);
    // Each run in one write: the real stream sees the same bytes in the same
    // order (its buffer fills and flushes at the same places), in far fewer
    // calls than the writes that made the run.
    if (keep) {
        FILE* const out[2] = {stdout, stderr};
        held_write(&h->held, 0, 0, out);
    }
    held_free(&h->held);
}

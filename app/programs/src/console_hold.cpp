// Console text of other threads held back while the caller prints.
//
// stdout and stderr are replaced, for the time of the hold, by two unbuffered
// streams whose writes land here. An unbuffered stream hands each printf's
// text to its write function on the thread that printed it, under the
// stream's lock, so the writing thread decides where the text goes: the
// caller's straight to the real stream (whose own buffering is unchanged),
// any other thread's into one list of pieces in the order written. At the
// end the pieces are written to the real streams in that order: the real
// streams then see the same sequence of writes as a run in order, and a
// file that both streams share gets the same bytes.
#include "console_hold.h"

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Piece {
    int err;  // written to stderr (else stdout)
    size_t len;
    Piece* next;
    char bytes[1];  // len bytes
};

struct Hold {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    bool open = false;
    bool drop_all = false;
    pthread_t caller;
    FILE* real[2] = {nullptr, nullptr};     // stdout, stderr before the hold
    FILE* streams[2] = {nullptr, nullptr};  // the hold's replacements
    Piece* first = nullptr;
    Piece* last = nullptr;
    bool lost = false;  // a piece could not be kept (no memory): it is written at once
};

Hold g_hold;

ssize_t hold_write(void* cookie, const char* buf, size_t size)
{
    const int err = cookie != nullptr ? 1 : 0;
    Hold* h = &g_hold;
    pthread_mutex_lock(&h->mu);
    const bool drop = h->drop_all;
    const bool direct = !drop && pthread_equal(pthread_self(), h->caller);
    FILE* real = h->real[err];
    if (!drop && !direct) {
        Piece* p = static_cast<Piece*>(malloc(offsetof(Piece, bytes) + size));
        if (p != nullptr) {
            p->err = err;
            p->len = size;
            p->next = nullptr;
            memcpy(p->bytes, buf, size);
            if (h->last != nullptr) {
                h->last->next = p;
            } else {
                h->first = p;
            }
            h->last = p;
            pthread_mutex_unlock(&h->mu);
            return static_cast<ssize_t>(size);
        }
        h->lost = true;
    }
    pthread_mutex_unlock(&h->mu);
    if (!drop) {
        // The caller's text (or a piece that could not be kept: better early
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
    h->lost = false;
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
    Piece* p = h->first;
    h->first = nullptr;
    h->last = nullptr;
    h->open = false;
    h->drop_all = false;
    pthread_mutex_unlock(&h->mu);
    while (p != nullptr) {
        Piece* next = p->next;
        if (keep) {
            fwrite(p->bytes, 1, p->len, p->err ? stderr : stdout);
        }
        free(p);
        p = next;
    }
}

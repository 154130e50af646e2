// Rows of floats to a text file, formatted and written off the caller's
// thread.
//
// The caller fills blocks of rows in sequence (block s holds the rows after
// those of block s - 1). Workers take the next block not yet formatted and
// turn it into text; the first worker also opens the file and writes the
// formatted blocks strictly in sequence, so the file holds the rows in the
// order they came, exactly as one thread would have written them. Blocks go
// back to a free list once written and are filled again; only the blocks in
// flight at once are ever allocated.
//
// An existing regular file is rewritten in place and then cut to the length
// written, instead of being emptied when it is opened: the file ends up with
// the bytes an emptied and rewritten one would hold, but its cached pages are
// overwritten instead of freed and allocated again (emptying a large file
// first costs several times as long as writing it).
#include "row_text_file.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "side_file.h"
#include "text_out.h"

namespace {

// Values per block: a block is handed over once it holds this many (a row is
// never split, so a block may hold more).
const size_t kBlockValues = 16384;
// Blocks handed over but not yet written, at most: past this the caller waits.
// While the writer falls behind (opening the file, a slow disk) the rows wait
// here as values; on hosts where every fresh page costs
// a fault of its own, a few blocks of waiting room cost less than holding
// every row.
const size_t kMaxInFlight = 32;
const int kMaxWorkers = 4;
// Text buffers: a block is formatted only into a free one, so text waiting
// for the writer stays within these. Each starts with room for a block of
// ordinary values and grows when a block's rows need more.
const int kTextBuffers = 2 * kMaxWorkers;
const size_t kTextStartBytes = 256 * 1024;

struct Block {
    const float* lent = nullptr;  // the caller's rows, in place of `values`
    float* values = nullptr;
    size_t nvalues = 0;
    size_t values_cap = 0;
    size_t* rows = nullptr;  // values per row
    size_t nrows = 0;
    size_t rows_cap = 0;
    int text = -1;  // the text buffer it was formatted into
    bool formatted = false;
    Block* next = nullptr;  // in the free list
};

struct TextBuffer {
    char* bytes = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;  // no memory for a row's text: the file is incomplete
    bool busy = false;
};

void block_free(Block* b)
{
    free(b->values);
    free(b->rows);
    delete b;
}

template <typename T>
bool grow(T** buf, size_t* cap, size_t need)
{
    if (need <= *cap) {
        return true;
    }
    size_t n = *cap * 2 > need ? *cap * 2 : need;
    T* p = static_cast<T*>(realloc(*buf, n * sizeof(T)));
    if (p == nullptr) {
        return false;
    }
    *buf = p;
    *cap = n;
    return true;
}

}  // namespace

struct row_text_file_t {
    char* path = nullptr;  // NULL: written through `given_fd`
    int given_fd = -1;     // a descriptor handed in (row_text_file_open_fd)
    int precision = 6;
    char sep = ' ';

    pthread_mutex_t mu;
    pthread_cond_t cv;
    // Blocks by sequence number, in a ring of kMaxInFlight slots: block s is
    // ring[s % kMaxInFlight] while written <= s < handed.
    Block* ring[kMaxInFlight] = {};
    TextBuffer texts[kTextBuffers];
    int ntexts = 0;  // text buffers in use: two per worker, one without
    size_t handed = 0;       // blocks handed over by the caller
    size_t next_format = 0;  // next block a worker formats
    size_t written = 0;      // blocks written (and back in the free list)
    bool closing = false;    // the caller hands over no more blocks
    Block* free_list = nullptr;

    Block* current = nullptr;  // the block the caller fills
    bool lost_row = false;     // a row could not be stored: the file is incomplete

    pthread_t threads[kMaxWorkers];
    int nthreads = 0;

    // Owned by the writing thread (worker 0, or the caller without workers).
    int fd = -1;
    bool regular = false;  // a regular file: cut to `length` when closed
    off_t length = 0;      // bytes written
    bool open_failed = false;
    bool write_failed = false;
};

namespace {

// Formats one block into a text buffer, growing it where a row could need
// more than the room left. Runs without the lock: block and buffer belong to
// the thread that took them.
void format_block(const row_text_file_t* f, const Block* b, TextBuffer* t)
{
    const size_t per_value = TEXT_FIXED_FLOAT_MAX_CHARS(f->precision) + 1;
    t->len = 0;
    t->failed = false;
    const float* v = b->lent != nullptr ? b->lent : b->values;
    for (size_t r = 0; r < b->nrows; ++r) {
        const size_t count = b->rows[r];
        if (!grow(&t->bytes, &t->cap, t->len + count * per_value + 1)) {
            t->failed = true;
            return;
        }
        char* p = t->bytes + t->len;
        p += fixed_format_float_row(p, v, count, f->precision, f->sep);
        *p++ = '\n';
        t->len = static_cast<size_t>(p - t->bytes);
        v += count;
    }
}

// A free text buffer, or -1. Under the lock.
int take_text(row_text_file_t* f)
{
    for (int i = 0; i < f->ntexts; ++i) {
        if (!f->texts[i].busy) {
            f->texts[i].busy = true;
            return i;
        }
    }
    return -1;
}

// Opens the file for writing as fopen "w" does (created with the same
// permissions when missing), but a regular file keeps its bytes until they
// are overwritten; close_file cuts it to what was written. Anything else (a
// pipe, a device) is written as it comes; a named pipe that nothing reads
// fails to open instead of holding the run.
void open_file(row_text_file_t* f)
{
    if (f->path == nullptr) {
        // A descriptor handed in is written from where it stands, as it
        // comes: it may be shared with other writers, and is never cut.
        f->fd = f->given_fd;
        f->open_failed = f->fd < 0;
        f->regular = false;
        f->length = 0;
        return;
    }
    f->fd = side_file_open_path(f->path, O_CREAT, 0666);
    f->open_failed = f->fd < 0;
    struct stat st = {};
    f->regular = f->fd >= 0 && fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode);
    f->length = 0;
}

void write_text(row_text_file_t* f, const TextBuffer* t)
{
    if (f->fd < 0 || f->write_failed) {
        return;
    }
    if (t->failed) {
        f->write_failed = true;
        return;
    }
    const char* p = t->bytes;
    size_t left = t->len;
    while (left > 0) {
        const ssize_t n = write(f->fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            f->write_failed = true;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
        f->length += n;
    }
}

// Cuts a regular file to the bytes written (after a failed write too: the
// file then holds what an emptied one would, the bytes written up to the
// failure) and closes it.
void close_file(row_text_file_t* f)
{
    if (f->fd < 0) {
        return;
    }
    if (f->regular && ftruncate(f->fd, f->length) != 0) {
        f->write_failed = true;
    }
    if (close(f->fd) != 0) {
        f->write_failed = true;
    }
    f->fd = -1;
}

// A block back to the free list, emptied. Under the lock.
void recycle(row_text_file_t* f, Block* b)
{
    if (b->text >= 0) {
        f->texts[b->text].busy = false;
    }
    b->text = -1;
    b->lent = nullptr;
    b->nvalues = 0;
    b->nrows = 0;
    b->formatted = false;
    b->next = f->free_list;
    f->free_list = b;
}

// Formats the next block not yet formatted, when there is one and a free
// text buffer: true, with the lock held again after. Under the lock.
bool format_next(row_text_file_t* f)
{
    const int text = f->next_format < f->handed ? take_text(f) : -1;
    if (text < 0) {
        return false;
    }
    Block* b = f->ring[f->next_format % kMaxInFlight];
    b->text = text;
    f->next_format++;
    pthread_mutex_unlock(&f->mu);
    format_block(f, b, &f->texts[text]);
    pthread_mutex_lock(&f->mu);
    b->formatted = true;
    pthread_cond_broadcast(&f->cv);
    return true;
}

struct WorkerArg {
    row_text_file_t* file;
    bool writer;
};

// A worker: formats blocks as they come; the writer also opens the file first
// and writes every formatted block in sequence, and closes the file at the end.
void* worker_main(void* arg)
{
    row_text_file_t* f = static_cast<WorkerArg*>(arg)->file;
    const bool writer = static_cast<WorkerArg*>(arg)->writer;
    delete static_cast<WorkerArg*>(arg);
    if (writer) {
        open_file(f);
    }
    pthread_mutex_lock(&f->mu);
    for (;;) {
        if (writer && f->written < f->handed && f->ring[f->written % kMaxInFlight]->formatted) {
            Block* b = f->ring[f->written % kMaxInFlight];
            pthread_mutex_unlock(&f->mu);
            write_text(f, &f->texts[b->text]);
            pthread_mutex_lock(&f->mu);
            f->ring[f->written % kMaxInFlight] = nullptr;
            f->written++;
            recycle(f, b);
            pthread_cond_broadcast(&f->cv);
            continue;
        }
        if (format_next(f)) {
            continue;
        }
        if (f->closing && (!writer || f->written == f->handed)) {
            break;
        }
        pthread_cond_wait(&f->cv, &f->mu);
    }
    pthread_mutex_unlock(&f->mu);
    if (writer) {
        close_file(f);
    }
    return nullptr;
}

// Hands the current block over (to the workers, or formats and writes it here
// when there are none). Under the lock when there are workers.
void hand_over(row_text_file_t* f)
{
    Block* b = f->current;
    f->current = nullptr;
    if (b == nullptr) {
        return;
    }
    if (f->nthreads == 0) {
        format_block(f, b, &f->texts[0]);
        write_text(f, &f->texts[0]);
        recycle(f, b);
        return;
    }
    f->ring[f->handed % kMaxInFlight] = b;
    f->handed++;
    pthread_cond_broadcast(&f->cv);
}

// A block for the caller to fill: from the free list, or new. While
// kMaxInFlight blocks are handed over and not yet written, the caller formats
// blocks itself, or waits. Under the lock when there are workers.
Block* take_block(row_text_file_t* f)
{
    while (f->nthreads > 0 && f->handed - f->written >= kMaxInFlight) {
        if (!format_next(f)) {
            pthread_cond_wait(&f->cv, &f->mu);
        }
    }
    Block* b = f->free_list;
    if (b != nullptr) {
        f->free_list = b->next;
        b->next = nullptr;
        return b;
    }
    return new (std::nothrow) Block();
}

int worker_count(int asked)
{
    if (asked > 0) {
        return asked < kMaxWorkers ? asked : kMaxWorkers;
    }
    // One worker unless more are asked for: formatting a row costs less than
    // making it, so one worker keeps pace with a caller that makes rows, and
    // more would only take turns at the lock and the ring with the caller
    // (the feature file's extraction ran half as fast beside three).
    return 1;
}

// The record over `path`, or over the descriptor `fd` when `path` is NULL,
// with its workers started.
row_text_file_t* start_file(const char* path, int fd, int precision, char sep, int workers)
{
    if (precision < 0 || precision > TEXT_FIXED_MAX_PRECISION) {
        return nullptr;
    }
    row_text_file_t* f = new (std::nothrow) row_text_file_t();
    if (f == nullptr) {
        return nullptr;
    }
    f->given_fd = fd;
    if (path != nullptr) {
        f->path = strdup(path);
        if (f->path == nullptr) {
            delete f;
            return nullptr;
        }
    }
    f->precision = precision;
    f->sep = sep;
    pthread_mutex_init(&f->mu, nullptr);
    pthread_cond_init(&f->cv, nullptr);
    const int n = worker_count(workers);
    for (int i = 0; i < n; ++i) {
        WorkerArg* arg = new (std::nothrow) WorkerArg{f, i == 0};
        if (arg == nullptr || pthread_create(&f->threads[i], nullptr, worker_main, arg) != 0) {
            delete arg;
            break;
        }
        f->nthreads++;
    }
    // The text buffers come from the caller's thread: memory the workers
    // would take comes from allocator arenas of their own, fresh pages each
    // run, where the caller's heap reuses what it has. (One that cannot be
    // had here grows when first used.) No worker formats before the first
    // block is handed over, after this.
    f->ntexts = f->nthreads > 0 ? 2 * f->nthreads : 1;
    for (int i = 0; i < f->ntexts; ++i) {
        f->texts[i].bytes = static_cast<char*>(malloc(kTextStartBytes));
        f->texts[i].cap = f->texts[i].bytes != nullptr ? kTextStartBytes : 0;
    }
    if (f->nthreads == 0) {
        open_file(f);  // everything on the caller's thread
    }
    return f;
}

}  // namespace

row_text_file_t* row_text_file_open(const char* path, int precision, char sep, int workers)
{
    return path != nullptr ? start_file(path, -1, precision, sep, workers) : nullptr;
}

row_text_file_t* row_text_file_open_fd(int fd, int precision, char sep, int workers)
{
    row_text_file_t* f = start_file(nullptr, fd, precision, sep, workers);
    if (f == nullptr && fd >= 0) {
        close(fd);
    }
    return f;
}

void row_text_file_row(row_text_file_t* f, const float* values, size_t count)
{
    if (f == nullptr) {
        return;
    }
    if (values == nullptr && count > 0) {
        f->lost_row = true;
        return;
    }
    // The current block is the caller's alone: the lock is taken only to get
    // a new one and to hand a full one over, not for every row.
    Block* b = f->current;
    if (b == nullptr) {
        if (f->nthreads > 0) {
            pthread_mutex_lock(&f->mu);
        }
        b = f->current = take_block(f);
        if (f->nthreads > 0) {
            pthread_mutex_unlock(&f->mu);
        }
    }
    if (b == nullptr || !grow(&b->values, &b->values_cap, b->nvalues + count) ||
        !grow(&b->rows, &b->rows_cap, b->nrows + 1)) {
        f->lost_row = true;
        return;
    }
    if (count > 0) {
        memcpy(b->values + b->nvalues, values, count * sizeof(float));
    }
    b->nvalues += count;
    b->rows[b->nrows++] = count;
    if (b->nvalues >= kBlockValues) {
        if (f->nthreads > 0) {
            pthread_mutex_lock(&f->mu);
        }
        hand_over(f);
        if (f->nthreads > 0) {
            pthread_mutex_unlock(&f->mu);
        }
    }
}

void row_text_file_rows(row_text_file_t* f, const float* values, size_t nrows, size_t cols)
{
    if (f == nullptr || nrows == 0) {
        return;
    }
    if (values == nullptr && cols > 0) {
        f->lost_row = true;
        return;
    }
    const bool locked = f->nthreads > 0;
    if (locked) {
        pthread_mutex_lock(&f->mu);
    }
    // Rows added one at a time before go first.
    if (f->current != nullptr && f->current->nrows > 0) {
        hand_over(f);
    }
    const size_t per_block = cols > 0 && cols < kBlockValues ? kBlockValues / cols : 1;
    for (size_t r = 0; r < nrows; r += per_block) {
        const size_t n = nrows - r < per_block ? nrows - r : per_block;
        if (f->current == nullptr) {
            f->current = take_block(f);
        }
        Block* b = f->current;
        if (b == nullptr || !grow(&b->rows, &b->rows_cap, n)) {
            f->lost_row = true;
            break;
        }
        b->lent = values + r * cols;
        for (size_t i = 0; i < n; ++i) {
            b->rows[i] = cols;
        }
        b->nrows = n;
        hand_over(f);
    }
    if (locked) {
        pthread_mutex_unlock(&f->mu);
    }
}

int row_text_file_close(row_text_file_t* f)
{
    if (f == nullptr) {
        return ROW_TEXT_FILE_OPEN_FAILED;
    }
    if (f->nthreads > 0) {
        pthread_mutex_lock(&f->mu);
        if (f->current != nullptr && f->current->nrows > 0) {
            hand_over(f);
        }
        f->closing = true;
        pthread_cond_broadcast(&f->cv);
        // The caller formats with the workers until every block is taken.
        while (format_next(f)) {
        }
        pthread_mutex_unlock(&f->mu);
        for (int i = 0; i < f->nthreads; ++i) {
            pthread_join(f->threads[i], nullptr);
        }
    } else {
        if (f->current != nullptr && f->current->nrows > 0) {
            hand_over(f);
        }
        close_file(f);
    }
    int rc = ROW_TEXT_FILE_OK;
    if (f->open_failed) {
        rc = ROW_TEXT_FILE_OPEN_FAILED;
    } else if (f->write_failed || f->lost_row) {
        rc = ROW_TEXT_FILE_WRITE_FAILED;
    }
    if (f->current != nullptr) {
        block_free(f->current);
    }
    while (f->free_list != nullptr) {
        Block* b = f->free_list;
        f->free_list = b->next;
        block_free(b);
    }
    for (TextBuffer& t : f->texts) {
        free(t.bytes);
    }
    pthread_cond_destroy(&f->cv);
    pthread_mutex_destroy(&f->mu);
    free(f->path);
    delete f;
    return rc;
}

/*
 * Serves the transfers of simulated cores either from a private array or from host memory,
 * splitting each one at the edges of the open window. A job start installs the host-memory
 * functions and forgets what closed clients left, then admission retries a refused configuration,
 * and only then do reads and writes follow. The outer class checks the buffer id and keeps the
 * refusals and closed-client masks; the inner class holds the window, the array and the byte
 * counts. Only the masks and the configuring client are atomic, so other calls on one buffer must
 * not overlap.
 */
#include "KesuUbuf.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr uint64_t kLineBytes = 64;
// Signed, because the requested size is converted to a signed number before it is compared with
// this limit.
constexpr int32_t kMaxSbSize = 0x800000; // 8 MB

// "ZUDE: ERROR: <function>:<line> <text>" on standard output.
void zudeError(const char *func, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The text is cut at 255 characters and no newline is added, so each caller's format ends with its
// own.
void zudeError(const char *func, int line, const char *fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    std::printf("ZUDE: ERROR: %s:%d %s", func, line, text);
    std::fflush(stdout);
}

uint64_t roundDown64(uint64_t a) { return a & ~(kLineBytes - 1); }

// Rounds up to a multiple of 64, saturating at the highest such multiple.
uint64_t roundUp64(uint64_t a) {
    // Adding 63 to an address above 2^64 - 64 would wrap to a tiny value, so such an address is
    // rounded down instead. Elsewhere 65 becomes 128 and 64 stays 64.
    if (a > std::numeric_limits<uint64_t>::max() - (kLineBytes - 1)) {
        return roundDown64(a);
    }
    return roundDown64(a + kLineBytes - 1);
}

// a + b, saturating at the top of the 64-bit address space.
uint64_t addSat(uint64_t a, uint64_t b) {
    return (a > std::numeric_limits<uint64_t>::max() - b) ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint8_t *hostPtr(uint64_t paddr) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(paddr)); }

// Whether client `id` is in the set `clients` (bit i: client id i).
bool inClients(uint64_t clients, uint8_t id) { return ((clients >> (id & 63u)) & 1u) != 0; }

} // namespace

// ---------------------------------------------------------------------------
// Host-memory helpers

bool kesu_copy_ranges_valid(const void *src, const void *dst, uint32_t size) {
    // Null is refused even for a size of 0, so an empty copy with a null pointer counts as a
    // failure.
    if (src == nullptr || dst == nullptr) {
        return false;
    }
    // Compared as integers, since the two pointers need not belong to one object. Touching ranges
    // pass: with 0x10 bytes at 0x100, a destination of 0x110 is accepted and 0x10F is refused. The
    // wrap tests come first so that the sums after them cannot overflow.
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    // Ranges that wrap the address space or overlap are refused.
    return s <= UINTPTR_MAX - size && d <= UINTPTR_MAX - size && (s + size <= d || d + size <= s);
}

bool copy_bytes(uint8_t *src, uint8_t *dst, uint32_t size) {
    if (!kesu_copy_ranges_valid(src, dst, size)) {
        zudeError(__func__, __LINE__, "ERROR: invalid parameters!\n");
        return false;
    }
    if (size != 0) {
        std::memcpy(dst, src, size);
    }
    return true;
}

bool memWrite_int(uint64_t paddr, uint32_t sz, void *src, void * /*client_ptr*/) {
    return copy_bytes(static_cast<uint8_t *>(src), hostPtr(paddr), sz);
}

bool memRead_int(uint64_t paddr, uint32_t sz, void *dst, void * /*client_ptr*/) {
    return copy_bytes(hostPtr(paddr), static_cast<uint8_t *>(dst), sz);
}

// ---------------------------------------------------------------------------
// ubuf_tag

uint64_t ubuf_tag::toWord() const {
    // Fields are widened before the shift, as a 32-bit value cannot be shifted by 34, and masked
    // so that an oversized one cannot spill into its neighbour. Client 3, end 0x41, start 0x40 and
    // valid 1 give 0x4000010000001043.
    return (static_cast<uint64_t>(client_id) & 0x3F) |
           ((static_cast<uint64_t>(end_addr_bit33_6) & 0x0FFFFFFF) << 6) |
           ((static_cast<uint64_t>(start_addr_bit33_6) & 0x0FFFFFFF) << 34) |
           ((static_cast<uint64_t>(valid) & 1) << 62) | ((static_cast<uint64_t>(reserved) & 1) << 63);
}

ubuf_tag ubuf_tag::fromWord(uint64_t word) {
    ubuf_tag tag{};
    tag.client_id = static_cast<uint32_t>(word & 0x3F);
    tag.end_addr_bit33_6 = static_cast<uint32_t>((word >> 6) & 0x0FFFFFFF);
    tag.start_addr_bit33_6 = static_cast<uint32_t>((word >> 34) & 0x0FFFFFFF);
    tag.valid = static_cast<uint32_t>((word >> 62) & 1);
    tag.reserved = static_cast<uint32_t>((word >> 63) & 1);
    return tag;
}

// ---------------------------------------------------------------------------
// ScratchBuf

ScratchBuf::ScratchBuf() = default;

ScratchBuf::~ScratchBuf() {
    if (m_enable && m_valid) {
        zudeError(__func__, __LINE__, "UBUF ERROR Deleting SB instance but its not cleared\n");
    }
}

// The functions are stored unchecked; a null one shows up as a failed transfer when host memory is
// first needed.
ubuf_result_t ScratchBuf::setIOHelper(memReadFunc read_fn, memWriteFunc write_fn, void *client_ptr) {
    m_read_fn = read_fn;
    m_write_fn = write_fn;
    m_client_ptr = client_ptr;
    return UBUF_SUCCESS;
}

// Clears one contiguous span, which may include gaps between separate writes. The range is emptied
// afterwards, which marks the array as holding nobody's data.
void ScratchBuf::scrubWritten() {
    if (m_dirty_hi > m_dirty_lo && m_dirty_hi <= m_sb_buf.size()) {
        std::memset(m_sb_buf.data() + m_dirty_lo, 0, m_dirty_hi - m_dirty_lo);
    }
    m_dirty_lo = 0;
    m_dirty_hi = 0;
}

bool ScratchBuf::dropWindowOf(uint64_t clients) {
    // Tested apart from the window, because clear closes a window but leaves its bytes in the
    // array. A client that cleared and then closed still has data here to zero.
    if (m_dirty_hi > m_dirty_lo && inClients(clients, m_dirty_client)) {
        scrubWritten();
    }
    if (!m_valid || !inClients(clients, m_client_id)) {
        return false;
    }
    m_valid = false;
    m_start_addr = 0;
    m_end_addr = 0;
    m_mem_stats = sb_mem_stats_t{};
    return true;
}

ubuf_result_t ScratchBuf::setConfig(const sb_config_t &cfg) {
    if (cfg.enable == 0) {
        // A scratch buffer is not disabled this way: nothing changes.
        return UBUF_SUCCESS;
    }
    // An open window must be cleared first, since reconfiguring would drop data that exists only
    // in the array.
    if (m_valid) {
        zudeError(__func__, __LINE__, "Warning UBUF is being configured without clearing\n");
        return UBUF_FAIL;
    }
    // Sizes of 0x80000000 and above turn negative here and fail the first test. A size of 100
    // fails the last one, as it is no multiple of 64.
    int32_t size = static_cast<int32_t>(cfg.sb_size);
    if (size <= 0 || size > kMaxSbSize || (size % static_cast<int32_t>(kLineBytes)) != 0) {
        zudeError(__func__, __LINE__, "UBUF size [%u] is not valid\n", cfg.sb_size);
        return UBUF_FAIL;
    }
    if (cfg.sb_size != m_buf_size) {
        // Bytes never written read as zeros.
        m_sb_buf.assign(cfg.sb_size, 0);
        // The refilled array holds no client's bytes. When the size is unchanged, both the bytes
        // and this range are kept, so the next window opened by another client still scrubs them.
        m_dirty_lo = 0;
        m_dirty_hi = 0;
    }
    // The configured start is only checked: the window starts where the first
    // scratch write lands.
    m_enable = true;
    m_start_addr = 0;
    m_end_addr = 0;
    m_client_id = 0;
    m_valid = false;
    m_buf_size = cfg.sb_size;
    m_mem_stats = sb_mem_stats_t{};
    return UBUF_SUCCESS;
}

uint64_t ScratchBuf::windowLimit() const { return addSat(m_start_addr, m_buf_size); }

bool ScratchBuf::hostWrite(uint64_t paddr, uint8_t *src, uint32_t sz) {
    // Counted before the copy is tried, so the total includes bytes whose copy failed.
    m_mem_stats.total_ddr_write_bytes += sz;
    if (m_write_fn == nullptr) {
        zudeError("memWrite", __LINE__, "no host-memory write function\n");
        return false;
    }
    return m_write_fn(paddr, sz, src, m_client_ptr);
}

bool ScratchBuf::hostRead(uint64_t paddr, uint8_t *dst, uint32_t sz) {
    m_mem_stats.total_ddr_read_bytes += sz;
    if (m_read_fn == nullptr) {
        zudeError("memRead", __LINE__, "no host-memory read function\n");
        return false;
    }
    return m_read_fn(paddr, sz, dst, m_client_ptr);
}

ubuf_result_t ScratchBuf::memWrite(uint64_t paddr, uint8_t *vaddr, uint32_t sz, uint8_t client_id,
                                   bool sb_wr_en) {
    // Ids are compared by their low 6 bits, so 65 and 1 are the same client here.
    const uint8_t cid = client_id & 0x3F;
    // While one client's window is open, scratch writes by another go straight to host memory
    // instead of failing or taking the window over.
    if (!m_enable || !sb_wr_en || (m_valid && cid != m_client_id)) {
        return hostWrite(paddr, vaddr, sz) ? UBUF_SUCCESS : UBUF_FAIL;
    }
    if (!m_valid) {
        if (m_dirty_hi > m_dirty_lo && m_dirty_client != cid) {
            // What another client left in the array is not this client's to read.
            scrubWritten();
        }
        // Rounding down keeps the start on a 64-byte line. With a 0x80-byte buffer, a first write
        // of 0x100 bytes at 0x1010 opens the window at 0x1000 with its limit at 0x1080: 0x70 bytes
        // go to array offset 0x10 and the other 0x90 to host memory from 0x1080.
        m_start_addr = roundDown64(paddr);
        m_client_id = cid;
        m_valid = true;
    }

    bool ok = true;
    uint64_t addr = paddr;
    uint32_t remaining = sz;
    uint8_t *src = vaddr;
    auto advance = [&](uint32_t len) {
        addr += len;
        remaining -= len;
        // A null pointer stays null, so the null check of the copy still catches it in the later
        // parts of a split transfer.
        if (src != nullptr) {
            src += len;
        }
    };

    // Below the window: host memory.
    if (remaining != 0 && addr < m_start_addr) {
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(remaining, m_start_addr - addr));
        // The copy stands before the flag so that it runs even after an earlier part failed; one
        // failed part still fails the whole transfer.
        ok = hostWrite(addr, src, len) && ok;
        advance(len);
    }
    // Inside the window: the array.
    const uint64_t limit = windowLimit();
    if (remaining != 0 && addr < limit) {
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(remaining, limit - addr));
        // Fits 32 bits because the address lies inside the window, which is at most 8 MB long.
        const uint32_t off = static_cast<uint32_t>(addr - m_start_addr);
        if (copy_bytes(src, m_sb_buf.data() + off, len)) {
            m_mem_stats.total_sb_write_bytes += len;
            // An empty range takes this write's bounds and owner; otherwise it grows to cover
            // both. Writes at offsets 0 to 0x40 and 0x100 to 0x140 leave the range 0 to 0x140. The
            // owner needs no update then, as opening a window for another client has emptied the
            // range.
            if (m_dirty_hi <= m_dirty_lo) {
                m_dirty_client = cid;
                m_dirty_lo = off;
                m_dirty_hi = off + len;
            } else {
                m_dirty_lo = std::min(m_dirty_lo, off);
                m_dirty_hi = std::max(m_dirty_hi, off + len);
            }
        } else {
            ok = false;
        }
        uint64_t writtenEnd = addr + len;
        // The end only moves up, so a later write lower in the window does not shorten the
        // readable part. A write ending at 0x1020 makes it 0x1040.
        if (writtenEnd > m_end_addr) {
            m_end_addr = roundUp64(writtenEnd);
            if (m_end_addr - m_start_addr > m_buf_size) {
                zudeError(__func__, __LINE__, "Invalid ubuf size\n");
            }
        }
        advance(len);
    }
    // Beyond the window: host memory.
    if (remaining != 0) {
        ok = hostWrite(addr, src, remaining) && ok;
    }
    return ok ? UBUF_SUCCESS : UBUF_FAIL;
}

ubuf_result_t ScratchBuf::memRead(uint64_t paddr, uint8_t *vaddr, uint32_t sz, uint8_t client_id,
                                  bool sb_rd_en) {
    const uint8_t cid = client_id & 0x3F;
    // A read never opens a window: until the client's first scratch write, its scratch reads come
    // from host memory.
    if (!(m_enable && sb_rd_en && m_valid && cid == m_client_id)) {
        return hostRead(paddr, vaddr, sz) ? UBUF_SUCCESS : UBUF_FAIL;
    }

    bool ok = true;
    uint64_t addr = paddr;
    uint32_t remaining = sz;
    uint8_t *dst = vaddr;
    auto advance = [&](uint32_t len) {
        addr += len;
        remaining -= len;
        if (dst != nullptr) {
            dst += len;
        }
    };

    if (remaining != 0 && addr < m_start_addr) {
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(remaining, m_start_addr - addr));
        ok = hostRead(addr, dst, len) && ok;
        advance(len);
    }
    // Only the written part of the window comes from the array.
    if (remaining != 0 && addr < m_end_addr) {
        // Reads stop at the written end, not at the buffer's limit as writes do. With a window
        // from 0x1000 written to 0x1020, a read of 0x60 bytes takes 0x40 from the array and 0x20
        // from host memory.
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(remaining, m_end_addr - addr));
        if (copy_bytes(m_sb_buf.data() + (addr - m_start_addr), dst, len)) {
            m_mem_stats.total_sb_read_bytes += len;
        } else {
            ok = false;
        }
        advance(len);
    }
    if (remaining != 0) {
        ok = hostRead(addr, dst, remaining) && ok;
    }
    return ok ? UBUF_SUCCESS : UBUF_FAIL;
}

ubuf_result_t ScratchBuf::clear(uint8_t client_id) {
    // A mismatch is only reported; the window is closed all the same. Configuring resets the
    // stored id to 0, so a clear by client 5 before its first scratch write also prints this line.
    if ((client_id & 0x3F) != m_client_id) {
        zudeError(__func__, __LINE__, "Clear is issues by different client id %d configured client id %d\n",
                  client_id, m_client_id);
    }
    // The array's contents, the client id and the configuration stay.
    m_valid = false;
    // The dirty range is deliberately untouched: it is what lets the next window of another
    // client, or this client's close, zero the bytes left behind.
    m_start_addr = 0;
    m_end_addr = 0;
    m_mem_stats = sb_mem_stats_t{};
    return UBUF_SUCCESS;
}

ubuf_result_t ScratchBuf::get_tag(ubuf_tag_t *p_tag) const {
    if (p_tag == nullptr) {
        zudeError(__func__, __LINE__, "null tag\n");
        return UBUF_FAIL;
    }
    p_tag->client_id = m_client_id;
    // Address bits 34 and up are dropped, so addresses 16 GB apart give equal fields. An end of
    // 0x1040 is stored as 0x41.
    p_tag->end_addr_bit33_6 = static_cast<uint32_t>((m_end_addr >> 6) & 0x0FFFFFFF);
    p_tag->start_addr_bit33_6 = static_cast<uint32_t>((m_start_addr >> 6) & 0x0FFFFFFF);
    p_tag->valid = m_valid ? 1 : 0;
    p_tag->reserved = 0;
    return UBUF_SUCCESS;
}

// ---------------------------------------------------------------------------
// KesuUbuf

KesuUbuf *KesuUbuf::m_pInstance = nullptr;
std::mutex KesuUbuf::m_mutex_;

// The lock covers only the creation of the instance, not the work done through the returned
// pointer.
KesuUbuf *KesuUbuf::get_instance() {
    std::lock_guard<std::mutex> lock(m_mutex_);
    if (m_pInstance == nullptr) {
        // Lives until the process ends.
        m_pInstance = new KesuUbuf();
    }
    return m_pInstance;
}

// Callers pass their own name so that the error line shows the operation that was refused. The
// check also keeps ids such as ANY_SB from indexing past the two-element arrays.
ScratchBuf *KesuUbuf::scratchBuf(ScratchBufId_t sb_id, const char *func) {
    if (sb_id != SB_0 && sb_id != SB_1) {
        zudeError(func, __LINE__, "Invalid SB id %u\n", static_cast<unsigned>(sb_id));
        return nullptr;
    }
    return &m_sb_array[sb_id];
}

ubuf_result_t KesuUbuf::setIOHelper(ScratchBufId_t sb_id, memReadFunc read_fn, memWriteFunc write_fn,
                                    void *client_ptr) {
    ScratchBuf *sb = scratchBuf(sb_id, __func__);
    if (sb == nullptr) {
        return UBUF_FAIL;
    }
    sb->setIOHelper(read_fn, write_fn, client_ptr);
    // Reading and emptying the mask is one atomic step, so a close that arrives just afterwards is
    // kept for the next job start rather than lost.
    const uint64_t closed = m_closed_clients[sb_id].exchange(0);
    sb->dropWindowOf(closed);
    if (m_cfg_refused[sb_id] && inClients(closed, m_refused_client[sb_id])) {
        // Its client is gone: nobody waits for that configuration any more.
        m_cfg_refused[sb_id] = false;
    }
    return UBUF_SUCCESS;
}

ubuf_result_t KesuUbuf::admitJob(ScratchBufId_t sb_id, uint8_t client_id) {
    if (scratchBuf(sb_id, __func__) == nullptr) {
        return UBUF_FAIL;
    }
    if (!m_cfg_refused[sb_id]) {
        return UBUF_SUCCESS;
    }
    // Taken as copies, because the retry below rewrites the very slots they come from.
    const ubuf_config_t cfg = m_refused_cfg[sb_id];
    const uint8_t owner = m_refused_client[sb_id];
    // Any client's job triggers the retry, for example once the window that blocked it has been
    // cleared. Success resets the refusal mark, so later jobs skip this step.
    const ubuf_result_t r = configure(sb_id, &cfg, owner);
    if (r != UBUF_SUCCESS && (client_id & 0x3F) == owner) {
        zudeError(__func__, __LINE__, "SB %u keeps the configuration client %u asked for refused: job not run\n",
                  static_cast<unsigned>(sb_id), static_cast<unsigned>(owner));
        return UBUF_FAIL;
    }
    return UBUF_SUCCESS;
}

// Every negative id becomes the no-client value, and others keep their low 6 bits: 70 is stored as
// 6.
void KesuUbuf::setConfigClient(int client_id) { m_cfg_client.store(client_id < 0 ? kNoClient : (client_id & 0x3F)); }

void KesuUbuf::clientClosed(uint8_t client_id) {
    const uint64_t bit = uint64_t{1} << (client_id & 63u);
    // The bit goes into both masks because each buffer empties its own at its own job start. The
    // buffers themselves are not touched here, as a job may be using them on another thread.
    for (std::atomic<uint64_t> &closed : m_closed_clients) {
        closed.fetch_or(bit);
    }
}

ubuf_result_t KesuUbuf::setConfig(ScratchBufId_t sb_id, const ubuf_config_t *config) {
    return configure(sb_id, config, m_cfg_client.load());
}

ubuf_result_t KesuUbuf::configure(ScratchBufId_t sb_id, const ubuf_config_t *config, int asker) {
    ScratchBuf *sb = scratchBuf(sb_id, "setConfig");
    if (sb == nullptr) {
        return UBUF_FAIL;
    }
    if (config == nullptr) {
        zudeError("setConfig", __LINE__, "Invalid SB config for SB %u\n", static_cast<unsigned>(sb_id));
        return UBUF_FAIL;
    }
    const sb_config_t &sbc = config->sb_config;
    // Returns before the refusal slot is written, so a request without enable leaves a pending
    // refusal as it was.
    if (sbc.enable == 0) {
        return UBUF_SUCCESS;
    }
    // A refusal asked for by a client is remembered: that client's next jobs do
    // not run on the state the refused configuration was meant to replace.
    const ubuf_config_t asked = *config;
    // Marked as refused in advance, so each failing return below leaves the mark set and only full
    // success removes it. There is one slot per buffer: a new request replaces an older client's
    // refusal.
    m_cfg_refused[sb_id] = asker != kNoClient;
    m_refused_cfg[sb_id] = asked;
    m_refused_client[sb_id] = static_cast<uint8_t>(asker & 0x3F);
    // The scratch window must lie inside the unified buffer; the end test is made
    // relative to the unified buffer's start so that no sum can wrap.
    const bool startsInside = sbc.sb_start_addr >= config->ubuf_start_addr;
    // With the unified buffer at 0x1000 and 0x8000 bytes long, a scratch start of 0x3000 is offset
    // 0x2000: a size of 0x4000 ends at 0x6000 and passes, while 0x7000 ends at 0x9000 and is
    // refused. The start is tested first, or the subtraction would wrap.
    if (!startsInside ||
        addSat(sbc.sb_start_addr - config->ubuf_start_addr, sbc.sb_size) > config->ubuf_size) {
        zudeError("setConfig", __LINE__, "Invalid SB config for SB %u\n", static_cast<unsigned>(sb_id));
        return UBUF_FAIL;
    }
    if (sb->setConfig(sbc) != UBUF_SUCCESS) {
        zudeError("setConfig", __LINE__, "Failed to configure SB %u\n", static_cast<unsigned>(sb_id));
        return UBUF_FAIL;
    }
    m_cfg_refused[sb_id] = false;
    return UBUF_SUCCESS;
}

ubuf_result_t KesuUbuf::memWrite(ScratchBufId_t sb_id, uint64_t paddr, uint8_t *vaddr, uint32_t sz,
                                 uint8_t client_id, bool sb_wr_en) {
    ScratchBuf *sb = scratchBuf(sb_id, __func__);
    return sb != nullptr ? sb->memWrite(paddr, vaddr, sz, client_id, sb_wr_en) : UBUF_FAIL;
}

ubuf_result_t KesuUbuf::memRead(ScratchBufId_t sb_id, uint64_t paddr, uint8_t *vaddr, uint32_t sz,
                                uint8_t client_id, bool sb_rd_en) {
    ScratchBuf *sb = scratchBuf(sb_id, __func__);
    return sb != nullptr ? sb->memRead(paddr, vaddr, sz, client_id, sb_rd_en) : UBUF_FAIL;
}

ubuf_result_t KesuUbuf::clear(ScratchBufId_t sb_id, uint8_t client_id) {
    ScratchBuf *sb = scratchBuf(sb_id, __func__);
    return sb != nullptr ? sb->clear(client_id) : UBUF_FAIL;
}

ubuf_result_t KesuUbuf::get_tag(ScratchBufId_t sb_id, ubuf_tag_t *p_tag) {
    ScratchBuf *sb = scratchBuf(sb_id, __func__);
    return sb != nullptr ? sb->get_tag(p_tag) : UBUF_FAIL;
}

ubuf_result_t KesuUbuf::get_mem_stats(ScratchBufId_t sb_id, sb_mem_stats_t *p_stats) {
    ScratchBuf *sb = scratchBuf(sb_id, __func__);
    // The output is left unwritten on failure, so the result must be checked before the counts are
    // used.
    if (sb == nullptr || p_stats == nullptr) {
        return UBUF_FAIL;
    }
    *p_stats = sb->get_mem_stats();
    return UBUF_SUCCESS;
}

// Unified buffer of the simulated accelerator and its per-core scratch buffers.
//
// One process-wide KesuUbuf holds one ScratchBuf per core (id = core number). A
// scratch buffer stands in front of host memory for one client at a time: a
// transfer with the scratch flag by the owning client is served from the
// buffer's private array where its addresses fall inside the window; every other
// transfer, and every part outside the window, goes to host memory through the
// buffer's two host-memory functions. The window opens at the first scratch
// write after a configuration or clear and closes with clear; data written into
// the window is never copied to host memory.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

typedef enum ubuf_result {
    UBUF_SUCCESS = 0,
    UBUF_NOT_ENABLED = 1,
    UBUF_FAIL = 2,
} ubuf_result_t;

typedef enum ScratchBufId {
    SB_0 = 0,
    SB_1 = 1,
    MAX_NUM_SB = 2,
    ANY_SB = 3,
} ScratchBufId_t;

typedef struct sb_config {
    uint32_t sb_size;       // bytes
    uint32_t enable;        // non-zero: enable
    uint64_t sb_start_addr;
} sb_config_t;

typedef struct ubuf_config {
    uint64_t ubuf_start_addr;
    uint32_t ubuf_size;
    sb_config_t sb_config;
} ubuf_config_t;

// The scratch buffer's tag, as the node walker copies it into registers. As one
// 64-bit word (toWord/fromWord), lowest bits first: client_id bits 0-5,
// end_addr_bit33_6 bits 6-33, start_addr_bit33_6 bits 34-61, valid bit 62,
// reserved bit 63.
typedef struct ubuf_tag {
    uint32_t client_id;          // 6 bits: client that owns the window
    uint32_t end_addr_bit33_6;   // 28 bits: window end (rounded up to 64), address bits 6-33
    uint32_t start_addr_bit33_6; // 28 bits: window start, address bits 6-33
    uint32_t valid;              // 1 bit: a window is open
    uint32_t reserved;           // 0

    uint64_t toWord() const;
    static ubuf_tag fromWord(uint64_t word);
} ubuf_tag_t;

typedef struct sb_mem_stats {
    uint32_t total_ddr_read_bytes;
    uint32_t total_sb_read_bytes;
    uint32_t total_ddr_write_bytes;
    uint32_t total_sb_write_bytes;
    uint32_t unused_bytes;
} sb_mem_stats_t;

// Host-memory functions of a scratch buffer: copy sz bytes between host address
// paddr and buffer. They return true when the whole copy succeeded, so that a
// failed host copy reaches the caller of the transfer.
typedef bool (*memReadFunc)(uint64_t paddr, uint32_t sz, void *buffer, void *client_ptr);
typedef bool (*memWriteFunc)(uint64_t paddr, uint32_t sz, void *buffer, void *client_ptr);

// True when both pointers are non-null and the two ranges of `size` bytes
// neither wrap the address space nor overlap: the condition of every host copy
// of the simulator.
bool kesu_copy_ranges_valid(const void *src, const void *dst, uint32_t size);
// Copies size bytes when both pointers are non-null and the ranges do not
// overlap; otherwise prints an error and copies nothing. Returns whether it copied.
bool copy_bytes(uint8_t *src, uint8_t *dst, uint32_t size);
// Default host-memory functions: the address is a host address.
bool memWrite_int(uint64_t paddr, uint32_t sz, void *src, void *client_ptr);
bool memRead_int(uint64_t paddr, uint32_t sz, void *dst, void *client_ptr);

class ScratchBuf {
public:
    ScratchBuf();
    ~ScratchBuf();
    ScratchBuf(const ScratchBuf &) = delete;
    ScratchBuf &operator=(const ScratchBuf &) = delete;

    ubuf_result_t setIOHelper(memReadFunc read_fn, memWriteFunc write_fn, void *client_ptr);
    ubuf_result_t setConfig(const sb_config_t &cfg);
    ubuf_result_t memWrite(uint64_t paddr, uint8_t *vaddr, uint32_t sz, uint8_t client_id, bool sb_wr_en);
    ubuf_result_t memRead(uint64_t paddr, uint8_t *vaddr, uint32_t sz, uint8_t client_id, bool sb_rd_en);
    ubuf_result_t clear(uint8_t client_id);
    ubuf_result_t get_tag(ubuf_tag_t *p_tag) const;
    // Forgets what the clients in `clients` (bit i: client id i) left: an open
    // window of theirs is closed (without the clear statistics line) and the
    // array bytes they wrote are zeroed. True when a window was closed.
    bool dropWindowOf(uint64_t clients);
    // Bytes moved since the last configuration or clear.
    const sb_mem_stats_t &get_mem_stats() const { return m_mem_stats; }

private:
    bool hostWrite(uint64_t paddr, uint8_t *src, uint32_t sz);
    bool hostRead(uint64_t paddr, uint8_t *dst, uint32_t sz);
    uint64_t windowLimit() const; // first address past the buffer's size

    // Zeroes the array bytes written since the last scrub (their writer gone).
    void scrubWritten();

    std::vector<uint8_t> m_sb_buf; // zero-filled when (re)allocated
    // The array bytes [m_dirty_lo, m_dirty_hi) were written by m_dirty_client
    // (only that client's writes since the last scrub): a window opened by
    // another client, or that client's close, zeroes them first, so that no
    // client reads what another one left in the array.
    uint32_t m_dirty_lo = 0;
    uint32_t m_dirty_hi = 0;
    uint8_t m_dirty_client = 0;
    uint64_t m_start_addr = 0;     // window start, 64-byte aligned
    bool m_enable = false;
    uint64_t m_end_addr = 0;       // end of the written part, rounded up to 64
    uint32_t m_buf_size = 0;
    uint8_t m_client_id = 0;       // 6 bits
    bool m_valid = false;
    sb_mem_stats_t m_mem_stats{};
    memReadFunc m_read_fn = memRead_int;
    memWriteFunc m_write_fn = memWrite_int;
    void *m_client_ptr = nullptr;
};

class KesuUbuf {
public:
    // The process-wide instance, created on the first call and never destroyed.
    static KesuUbuf *get_instance();

    // A separate instance (tools and tests); the system uses get_instance.
    KesuUbuf() = default;
    KesuUbuf(const KesuUbuf &) = delete;
    KesuUbuf &operator=(const KesuUbuf &) = delete;

    // Each operation serves the scratch buffer of sb_id (SB_0 or SB_1); any
    // other id is refused with UBUF_FAIL.
    // Called at the start of every job of the core. Before the job runs,
    // whatever a client that has closed since left in the buffer is forgotten:
    // its window is dropped and its bytes zeroed (its client id may already
    // belong to another client); a refused configuration it asked for is
    // abandoned.
    ubuf_result_t setIOHelper(ScratchBufId_t sb_id, memReadFunc read_fn, memWriteFunc write_fn,
                              void *client_ptr);
    // Called once the job's client id is known (after setIOHelper). A
    // configuration refused for a client is tried again; while it stays
    // refused, that client's jobs fail with a line (they must not run on the
    // state the configuration was meant to replace); other clients' jobs run.
    ubuf_result_t admitJob(ScratchBufId_t sb_id, uint8_t client_id);
    // The client whose request the next configurations carry (kNoClient: none,
    // as at the driver's start). Any thread.
    static constexpr int kNoClient = -1;
    void setConfigClient(int client_id);
    // A configuration refused for a client is kept and tried again at that
    // client's next jobs until accepted or the client closes; a refusal for no
    // client only leaves the previous configuration in place.
    ubuf_result_t setConfig(ScratchBufId_t sb_id, const ubuf_config_t *config);
    // The driver's client `client_id` has closed: nothing it left in a scratch
    // buffer may be read by a later client under the same id. Any thread.
    void clientClosed(uint8_t client_id);
    ubuf_result_t memWrite(ScratchBufId_t sb_id, uint64_t paddr, uint8_t *vaddr, uint32_t sz,
                           uint8_t client_id, bool sb_wr_en);
    ubuf_result_t memRead(ScratchBufId_t sb_id, uint64_t paddr, uint8_t *vaddr, uint32_t sz,
                          uint8_t client_id, bool sb_rd_en);
    ubuf_result_t clear(ScratchBufId_t sb_id, uint8_t client_id);
    ubuf_result_t get_tag(ScratchBufId_t sb_id, ubuf_tag_t *p_tag);
    ubuf_result_t get_mem_stats(ScratchBufId_t sb_id, sb_mem_stats_t *p_stats);

private:
    ScratchBuf *scratchBuf(ScratchBufId_t sb_id, const char *func);
    // setConfig for the client `asker` (kNoClient: none).
    ubuf_result_t configure(ScratchBufId_t sb_id, const ubuf_config_t *config, int asker);

    std::array<ScratchBuf, MAX_NUM_SB> m_sb_array;
    // Clients closed since each buffer's last job start (bit i: client id i).
    std::array<std::atomic<uint64_t>, MAX_NUM_SB> m_closed_clients{};
    // The last configuration each buffer refused and the client that asked for
    // it, until one is accepted or that client closes.
    std::array<bool, MAX_NUM_SB> m_cfg_refused{};
    std::array<ubuf_config_t, MAX_NUM_SB> m_refused_cfg{};
    std::array<uint8_t, MAX_NUM_SB> m_refused_client{};
    std::atomic<int> m_cfg_client{kNoClient};

    static KesuUbuf *m_pInstance;
    static std::mutex m_mutex_;
};

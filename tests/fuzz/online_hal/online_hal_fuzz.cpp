// libFuzzer target: layers built through the online-configured HAL from
// fuzzed set-up records and run on the simulated cores. The input's first
// byte picks the family (a multiple of 4: the convolution family, below;
// otherwise element-wise), the rest is the set-up.
//
// Element-wise layers (addition, subtraction, multiplication, minimum,
// maximum): one layer or a chain of two (linked on one handle with a HAL
// context, or run one after the other). The input picks each layer's type,
// the shape, each operand's element type, the second operand's form (the full
// matrix, a broadcast row, one value per row, a scalar), whether the two
// operands are exchanged, a region of interest (input, weight and output row
// strides, front and back skips), each tensor's recorded data size (0, exact,
// larger, smaller), the compression of the middle tensor of a chain and of
// the last output, and the place of one buffer: its bytes ending at the top
// of the 4 GB the cores address where the host can map them (the address
// sanitizer's shadow takes those pages in the fuzzing build, so there the
// place is a low-memory one).
//
// Convolution family (one layer of the convolution configurator): a
// convolution, a max pool, a flip or a rotation, with the shape, kernel,
// stride, dilation and padding, plain or channel-sliced input and output,
// row and slice strides, front skips, recorded sizes, a compressed output and
// the place of one buffer at the top of 4 GB drawn the same way.
//
// Every buffer is exactly its size, 16-byte aligned, between no-access pages
// (the up to 15 bytes to the page behind it poisoned). The oracle: a layer
// is refused while it is sized, initialised, completed, linked or registered,
// with a line; or it runs, and then every output element equals the integer
// reference below (written from the layers' definitions, apart from the
// HAL and the cores), every output byte that is no element (skips, padding
// between rows) still holds the fill, and no input byte changed. A layer
// accepted at init that fails when it runs is a finding too.
//
// Known gaps: transposed convolution, average and global average pooling,
// scaling, per-channel post-processing, post-processing (bias, scale,
// activation) and samples wider than 8 bits in the convolution family; the
// matrix, softmax, layer-norm and recurrent families; compressed model
// inputs (streams a caller writes). The accelerator fuzz target reaches them
// through the adaptor.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../kesu/core/v6_sim/core_space_top.h"
#include "../../support/stream_encoders.h"
#include "accmem.h"
#include "kesu_client_interface.h"
#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_conv.h"
#include "kesu_hw_rows.h"

namespace hal_legacy::v6_sim {
namespace {

constexpr size_t kPage = 4096;
constexpr uint8_t kOutFill = 0x5A, kTailFill = 0xC7;

// `size` bytes in low memory, 16-byte aligned, between two no-access pages;
// the bytes from the end to the page behind are poisoned, but for an input:
// the cores fetch whole 16-byte units of what they read, so an input's last
// unit is readable. Or, given a
// CoreSpaceTop, the bytes ending exactly at the top of 4 GB. The HAL's own
// memory (an op's static memory and scratch) starts on a page instead.
struct PageStart {};
class Guarded {
public:
    Guarded(size_t size, PageStart) : Guarded(size)
    {
        if (map_ == nullptr) return;
        const size_t span = (std::max<size_t>(size, 1) + 15) / 16 * 16;
        ASAN_UNPOISON_MEMORY_REGION(p_ + size_, span - size_);
        p_ = map_ + kPage;
        ASAN_POISON_MEMORY_REGION(p_ + size_, pages_ - size_);
    }
    explicit Guarded(size_t size, const CoreSpaceTop *top = nullptr, bool poison_tail = true) : size_(size)
    {
        const size_t span = (std::max<size_t>(size, 1) + 15) / 16 * 16;
        if (top != nullptr && top->mapped()) {
            p_ = static_cast<uint8_t *>(top->ending(std::max<size_t>(size, 1)));
            return;
        }
        pages_ = (span + kPage - 1) / kPage * kPage;
        map_ = static_cast<uint8_t *>(accmem_alloc(pages_ + 2 * kPage, kPage));
        if (map_ == nullptr) return;
        p_ = map_ + kPage + pages_ - span;
        mprotect(map_, kPage, PROT_NONE);
        mprotect(map_ + kPage + pages_, kPage, PROT_NONE);
        if (poison_tail) ASAN_POISON_MEMORY_REGION(p_ + size_, span - size_);
    }
    ~Guarded()
    {
        if (map_ == nullptr) return;
        mprotect(map_, kPage, PROT_READ | PROT_WRITE);
        mprotect(map_ + kPage + pages_, kPage, PROT_READ | PROT_WRITE);
        ASAN_UNPOISON_MEMORY_REGION(map_, pages_ + 2 * kPage);
        accmem_free(map_);
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    uint8_t *data() const { return p_; }
    size_t size() const { return size_; }
    // The bytes from the end to the next 16-byte unit: the cores move whole
    // units, so they may read these and write them back, but never change
    // them (they are not the caller's).
    size_t tail() const { return map_ == nullptr ? 0 : (std::max<size_t>(size_, 1) + 15) / 16 * 16 - size_; }

private:
    uint8_t *map_ = nullptr, *p_ = nullptr;
    size_t size_ = 0, pages_ = 0;
};

struct Type {
    uint8_t code;
    uint32_t bytes;
    bool is_signed;
};
const Type kTypes[] = {{NPU_HAL_DATATYPE_INT8, 1, true},   {NPU_HAL_DATATYPE_UINT8, 1, false},
                       {NPU_HAL_DATATYPE_INT16, 2, true},  {NPU_HAL_DATATYPE_UINT16, 2, false},
                       {NPU_HAL_DATATYPE_INT32, 4, true},  {NPU_HAL_DATATYPE_UINT32, 4, false}};

int64_t load(const uint8_t *p, const Type &t)
{
    uint32_t u = 0;
    std::memcpy(&u, p, t.bytes);
    if (!t.is_signed) return u;
    if (t.bytes == 1) return int8_t(u);
    if (t.bytes == 2) return int16_t(u);
    return int32_t(u);
}

int64_t saturate(int64_t v, const Type &t)
{
    const uint32_t bits = 8 * t.bytes;
    const int64_t lo = t.is_signed ? -(int64_t(1) << (bits - 1)) : 0;
    const int64_t hi = t.is_signed ? (int64_t(1) << (bits - 1)) - 1 : (int64_t(1) << bits) - 1;
    return std::clamp(v, lo, hi);
}

const KESU_HAL_LAYER_TYPE kLayerTypes[] = {KESU_HAL_ADD_SUPER, KESU_HAL_SUB_SUPER, KESU_HAL_MUL_SUPER,
                                           KESU_HAL_MIN_SUPER, KESU_HAL_MAX_SUPER};

int64_t apply_op(KESU_HAL_LAYER_TYPE type, int64_t a, int64_t b, uint32_t shift)
{
    switch (type) {
    case KESU_HAL_ADD_SUPER: return a + b;
    case KESU_HAL_SUB_SUPER: return a - b;
    case KESU_HAL_MIN_SUPER: return std::min(a, b);
    case KESU_HAL_MAX_SUPER: return std::max(a, b);
    default: {
        const int64_t p = a * b;
        return shift ? (p + (int64_t(1) << (shift - 1))) >> shift : p;
    }
    }
}

enum Form { kFull, kRow, kPerRow, kScalar };

// Where a tensor's elements lie: `rows` rows of `cols` elements, row r's
// element k at r * stride + front + k * bytes.
struct Layout {
    uint32_t rows = 0, cols = 0, stride = 0, front = 0, back = 0;
    Type type{};
    uint64_t extent() const
    {
        if (rows == 0 || cols == 0) return 0;
        return uint64_t(rows - 1) * stride + front + uint64_t(cols) * type.bytes + back;
    }
    uint64_t at(uint32_t r, uint32_t k) const { return uint64_t(r) * stride + front + uint64_t(k) * type.bytes; }
};

// One tensor: its layout, the HAL record, its buffer and its recorded size.
struct Operand {
    Layout lay;
    kesu_hal_tensor_t t{};
    std::unique_ptr<Guarded> buf;
    int32_t scalar = 0;  // a scalar second operand's value (its data points here)
};

// One element-wise layer and its HAL state.
struct Op {
    KESU_HAL_LAYER_TYPE type = KESU_HAL_ADD_SUPER;
    Form form = kFull;
    bool exchanged = false;
    uint32_t shift = 0;
    Operand *a = nullptr, *b = nullptr, *out = nullptr;  // a, b: the operands in the op's order
    kesu_hal_super_op layer{};
    kesu_hal_op_req req{};
    std::unique_ptr<Guarded> mem, scratch;
    kesu_hal_t h = nullptr;
};

kesu_ptr driver()
{
    static kesu_ptr drv = [] {
        kesu_ptr d = nullptr;
        if (kesu_open(nullptr, &d) != kesu_sts_success) std::abort();
        kesu_hal_legacy_set_wait_timeout_ms(300000);
        return d;
    }();
    return drv;
}

// Standard output into a file while the object lives: what a refusal printed.
class Capture {
public:
    Capture()
    {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(1);
        if (file_ != nullptr) dup2(fileno(file_), 1);
    }
    std::string finish()
    {
        std::fflush(stdout);
        std::string s;
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
        }
        if (file_ != nullptr) {
            std::rewind(file_);
            char chunk[512];
            size_t n = 0;
            while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) s.append(chunk, n);
            std::fclose(file_);
            file_ = nullptr;
        }
        return s;
    }
    ~Capture() { finish(); }

private:
    std::FILE *file_ = nullptr;
    int saved_ = -1;
};

// A finding ends the run (libFuzzer keeps the input); with
// ONLINE_HAL_KEEP_GOING set the input is left at its first finding and the
// run goes on (for surveying a corpus).
struct Finding {};
void finding(const std::string &what)
{
    std::fprintf(stderr, "online HAL finding: %s\n", what.c_str());
    static const bool keep_going = std::getenv("ONLINE_HAL_KEEP_GOING") != nullptr;
    if (keep_going) throw Finding{};
    std::abort();
}

// Sizing, init and completion of one layer; the call that refused, or "".
std::string configure(Op &op, kesu_hal_ctx_t ctx)
{
    op.layer.layer.in_tensor = &op.a->t;
    op.layer.layer.weight_tensor = &op.b->t;
    op.layer.layer.out_tensor = &op.out->t;
    op.layer.layer.cu_shift = op.shift;
    if (kesu_hal_get_req(&op.layer, op.type, &op.req, driver(), nullptr) != HAL_SUCCESS) return "get_req";
    op.mem = std::make_unique<Guarded>(op.req.static_mem_size, PageStart{});
    if (op.mem->data() == nullptr) return "memory";
    if (kesu_hal_op_init_legacy(&op.h, &op.layer, op.type, op.mem->data(), &op.req, nullptr, driver()) != HAL_SUCCESS)
        return "init";
    op.scratch = std::make_unique<Guarded>(op.req.process_scratch_size, PageStart{});
    if (kesu_hal_op_init_complete(op.h, &op.layer, op.type, &op.req, op.scratch->data(), 0) != HAL_SUCCESS)
        return "init_complete";
    if (ctx != nullptr && kesu_hal_set_hal_ctx(op.h, ctx) != HAL_SUCCESS) return "set_hal_ctx";
    return "";
}

// The region-of-interest stride of one operand: its row's bytes, those
// rounded up to 16, 16 or a random multiple of 16 more, or any value.
uint32_t pick_stride(FuzzedDataProvider &fdp, uint64_t row, bool may_overlap)
{
    const uint64_t r16 = (row + 15) / 16 * 16;
    switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return uint32_t(row);
    case 1: return uint32_t(r16);
    case 2: return uint32_t(r16 + 16);
    case 3: return uint32_t(r16 + 16 * fdp.ConsumeIntegralInRange<uint32_t>(0, 8));
    case 4: return uint32_t(kesu_hw_bfmc_bound_unrounded(row) + 15) / 16 * 16;  // a compressed row's room
    default: {
        // A given stride of 0 is no stride: the HAL then lays the rows out
        // 16-byte aligned itself, which is not the layout drawn here.
        const uint32_t s = fdp.ConsumeIntegralInRange<uint32_t>(1, uint32_t(r16 + 64));
        return may_overlap || s >= row ? s : uint32_t(row);
    }
    }
}

// The recorded data size: 0, the layout's extent, or more.
uint32_t pick_data_size(FuzzedDataProvider &fdp, uint64_t extent)
{
    // ONLINE_HAL_NO_SIZE0 set: never 0 (a fault known and open, left out so
    // that a run looks for others).
    static const bool no_zero = std::getenv("ONLINE_HAL_NO_SIZE0") != nullptr;
    switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        if (!no_zero) return 0;
        [[fallthrough]];
    case 1:
    case 2: return uint32_t(extent);
    default: return uint32_t(extent + fdp.ConsumeIntegralInRange<uint32_t>(1, 64));
    }
}

// The bytes a caller holds for a tensor: its recorded size, or, when it
// records none, its layout's extent and at least its elements' bytes (what
// the runtime takes a tensor of no recorded size to hold: rows that overlap,
// a stride under the row, span fewer bytes than that, and a buffer of their
// span alone would be smaller than the record says).
uint64_t held_bytes(const Operand &o)
{
    if (o.t.data_size != 0) return o.t.data_size;
    return std::max<uint64_t>(o.lay.extent(), uint64_t(o.t.num_elems) * o.lay.type.bytes);
}

// A buffer for a tensor: the bytes the caller holds for it.
void give_buffer(Operand &o, const CoreSpaceTop *top, FuzzedDataProvider &fdp, bool fill_random, uint8_t fill)
{
    const uint64_t bytes = held_bytes(o);
    o.buf = std::make_unique<Guarded>(size_t(bytes), top, false);
    if (o.buf->data() == nullptr) return;
    for (size_t i = 0; i < bytes; ++i) o.buf->data()[i] = fill_random ? fdp.ConsumeIntegral<uint8_t>() : fill;
    std::memset(o.buf->data() + bytes, kTailFill, o.buf->tail());
    o.t.data = o.buf->data();
}

kesu_hal_tensor_t hal_tensor(const Type &type, std::vector<uint32_t> dims)
{
    kesu_hal_tensor_t t{};
    t.ndim = uint8_t(dims.size());
    t.data_type = type.code;
    uint64_t n = 1;
    for (size_t i = 0; i < dims.size(); ++i) {
        t.dims[i] = dims[i];
        n *= dims[i];
    }
    t.num_elems = uint32_t(n);
    return t;
}

// The value of operand `o` (of form `form` for a second operand) at row r,
// column k of the N x K result, read from the bytes `bytes` hold in its
// layout.
int64_t value_at(const Operand &o, Form form, const uint8_t *bytes, uint32_t r, uint32_t k)
{
    switch (form) {
    case kFull: return load(bytes + o.lay.at(r, k), o.lay.type);
    case kRow: return load(bytes + o.lay.at(0, k), o.lay.type);
    case kPerRow: return load(bytes + o.lay.at(r, 0), o.lay.type);
    default: return o.scalar;
    }
}

int run_input(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const bool chain = fdp.ConsumeBool();
    const bool linked = chain && fdp.ConsumeBool();
    const uint32_t N = fdp.ConsumeIntegralInRange<uint32_t>(1, 48), K = fdp.ConsumeIntegralInRange<uint32_t>(1, 96);
    bool roi = fdp.ConsumeBool();
    const Type &t_out = kTypes[fdp.ConsumeIntegralInRange<size_t>(0, 5)];
    // Mixed element types in one in eight inputs; one type for all otherwise.
    // Operands of mixed widths or signedness are faults known and open
    // (accepted, then read past or wrong), drawn only with
    // ONLINE_HAL_MIXED_TYPES set so that a run looks for others.
    static const bool mixed_known = std::getenv("ONLINE_HAL_MIXED_TYPES") != nullptr;
    const bool mixed = fdp.ConsumeIntegralInRange<int>(0, 7) == 0 && mixed_known;

    // Operands: [0] the first input, [1] the first layer's second operand,
    // [2] its output (the chain's middle), [3] the second layer's second
    // operand, [4] the second layer's output.
    Operand o[5];
    Op ops[2];
    const int n_ops = chain ? 2 : 1;
    for (int i = 0; i < n_ops; ++i) {
        Op &op = ops[i];
        op.type = kLayerTypes[fdp.ConsumeIntegralInRange<size_t>(0, 4)];
        op.form = Form(fdp.ConsumeIntegralInRange<int>(0, 3));
        op.exchanged = fdp.ConsumeIntegralInRange<int>(0, 3) == 0;
        op.shift = op.type == KESU_HAL_MUL_SUPER ? fdp.ConsumeIntegralInRange<uint32_t>(0, 31) : 0;
        o[2 * i + 1].lay.type = mixed ? kTypes[fdp.ConsumeIntegralInRange<size_t>(0, 5)] : t_out;
        if (i == 0) o[0].lay.type = mixed ? kTypes[fdp.ConsumeIntegralInRange<size_t>(0, 5)] : t_out;
        o[2 * i + 2].lay.type = t_out;
        // Without a region of interest the HAL lays rows out by its own
        // rule (rows of K elements 16 bytes apart, rounded up; one packed row
        // when the second operand is the full matrix or a scalar): judged
        // here only where that gives dense rows, a region of interest
        // otherwise.
        for (int k = 2 * i; k <= 2 * i + 2; ++k)
            if ((op.form == kRow || op.form == kPerRow) && (K * o[k].lay.type.bytes) % 16 != 0) roi = true;
        // A second operand of one element other than a scalar: the HAL takes
        // every one-element operand as a scalar (its own form, drawn apart).
        if (N * K == 1 || (op.form != kScalar && (op.form == kFull ? N * K : op.form == kRow ? K : N) == 1)) return 0;
    }
    for (int i = 0; i < n_ops; ++i) {
        Op &op = ops[i];
        Operand &in = o[2 * i], &w = o[2 * i + 1], &out = o[2 * i + 2];
        in.lay.rows = out.lay.rows = N;
        in.lay.cols = out.lay.cols = K;
        w.lay.rows = op.form == kFull || op.form == kPerRow ? N : 1;
        w.lay.cols = op.form == kFull || op.form == kRow ? K : 1;
        // Front and back skips (with a region of interest): whole elements
        // mostly, any byte count sometimes.
        auto skip = [&](const Type &t) {
            return fdp.ConsumeBool() ? 0u
                                     : (fdp.ConsumeIntegralInRange<int>(0, 3) == 0 ? fdp.ConsumeIntegral<uint8_t>()
                                                                                   : t.bytes * fdp.ConsumeIntegralInRange<uint32_t>(1, 8));
        };
        for (Operand *p : {i == 0 ? &in : nullptr, &w, &out}) {
            if (p == nullptr) continue;
            // A per-row second operand is one packed column: value r at r
            // times its width, no skips (the nodes step it by whole rows'
            // values and take no row stride or skip for it).
            if (p == &w && op.form == kPerRow) {
                p->lay.stride = p->lay.type.bytes;
                continue;
            }
            if (roi && !(p == &w && op.form == kScalar)) {
                p->lay.front = std::min<uint32_t>(skip(p->lay.type), 255);
                p->lay.back = std::min<uint32_t>(skip(p->lay.type), 255);
                const uint64_t row = p->lay.front + uint64_t(p->lay.cols) * p->lay.type.bytes + p->lay.back;
                p->lay.stride = pick_stride(fdp, row, p != &out);
            }
        }
    }
    if (!roi) {
        // The HAL's own layout without a region of interest: rows of K
        // elements 16 bytes apart, rounded up; one packed row of all the
        // elements when the second operand is the full matrix or a scalar
        // and the rows are not whole 16-byte units (or there is one).
        uint32_t middle_stride = 0;
        for (int i = 0; i < n_ops; ++i) {
            const Op &op = ops[i];
            Operand &in = o[2 * i], &w = o[2 * i + 1], &out = o[2 * i + 2];
            if (i == 1) middle_stride = in.lay.stride;
            const bool packed = (op.form == kFull || op.form == kScalar) && ((K * in.lay.type.bytes) % 16 != 0 || N < 2);
            in.lay.stride = packed ? K * in.lay.type.bytes : (K * in.lay.type.bytes + 15) / 16 * 16;
            out.lay.stride = packed ? K * out.lay.type.bytes : (K * out.lay.type.bytes + 15) / 16 * 16;
            w.lay.stride = op.form == kFull     ? (packed ? K * w.lay.type.bytes : (K * w.lay.type.bytes + 15) / 16 * 16)
                           : op.form == kPerRow ? w.lay.type.bytes
                                                : (w.lay.cols * w.lay.type.bytes + 15) / 16 * 16;
        }
        // A middle tensor the two layers would lay out differently has no
        // one layout for a caller to give: nothing to judge.
        if (chain && o[2].lay.stride != middle_stride) return 0;
    }

    // HAL records: dims, recorded sizes, compression.
    const bool cmpr_mid = chain && fdp.ConsumeIntegralInRange<int>(0, 3) == 0;
    const bool cmpr_out = fdp.ConsumeIntegralInRange<int>(0, 5) == 0;
    const int top_at = fdp.ConsumeIntegralInRange<int>(0, 7);  // which operand ends at 4 GB (5 to 7: none)
    for (int k = 0; k < 2 * n_ops + 1; ++k) {
        Operand &p = o[k];
        const Form form = (k % 2 == 1) ? ops[k / 2].form : kFull;
        if (form == kScalar) {
            p.t = hal_tensor(p.lay.type, {1});
            p.scalar = int32_t(saturate(fdp.ConsumeIntegral<int32_t>(), p.lay.type));
            p.t.data = &p.scalar;
            p.t.data_size = p.lay.type.bytes;
            continue;
        }
        p.t = hal_tensor(p.lay.type, {p.lay.rows, p.lay.cols});
        if (form == kRow) p.t = hal_tensor(p.lay.type, {1, p.lay.cols});
        p.t.data_size = pick_data_size(fdp, p.lay.extent());
        if ((k == 2 && cmpr_mid) || (k == 2 * n_ops && cmpr_out)) p.t.flags.compression_en = 1;
    }
    for (int i = 0; i < n_ops; ++i) {
        Op &op = ops[i];
        op.a = op.exchanged ? &o[2 * i + 1] : &o[2 * i];
        op.b = op.exchanged ? &o[2 * i] : &o[2 * i + 1];
        op.out = &o[2 * i + 2];
        if (roi) {
            op.layer.roi.row_stride_in = op.a->lay.stride;
            // A per-row operand's stride is none of the record's (0: the
            // HAL's own, which it does not use for that form).
            op.layer.roi.row_stride_wgt = op.b == &o[2 * i + 1] && op.form == kPerRow ? 0 : op.b->lay.stride;
            op.layer.roi.row_stride_out = op.out->lay.stride;
            op.layer.roi.front_skip_in_bytes = uint8_t(op.a->lay.front);
            op.layer.roi.back_skip_in_bytes = uint8_t(op.a->lay.back);
            op.layer.roi.front_skip_wgt_bytes = uint8_t(op.b->lay.front);
            op.layer.roi.back_skip_wgt_bytes = uint8_t(op.b->lay.back);
            op.layer.roi.front_skip_out_bytes = uint8_t(op.out->lay.front);
            op.layer.roi.back_skip_out_bytes = uint8_t(op.out->lay.back);
        }
    }
    // Buffers: inputs from the fuzz input, outputs all the fill.
    std::unique_ptr<CoreSpaceTop> top;
    for (int k = 0; k < 2 * n_ops + 1; ++k) {
        Operand &p = o[k];
        if (k % 2 == 1 && ops[k / 2].form == kScalar) continue;
        const uint64_t bytes = held_bytes(p);
        if (bytes > (1u << 20)) return 0;
        const bool at_top = k == top_at;
        if (at_top) top = std::make_unique<CoreSpaceTop>(bytes);
        const bool is_out = k % 2 == 0 && k > 0;
        give_buffer(p, at_top ? top.get() : nullptr, fdp, !is_out, kOutFill);
        if (p.buf->data() == nullptr) return 0;
    }
    std::vector<std::vector<uint8_t>> before(5);
    for (int k = 0; k < 2 * n_ops + 1; ++k)
        if (o[k].buf) before[k].assign(o[k].buf->data(), o[k].buf->data() + o[k].buf->size());

    // Configure; a refusal needs a line.
    std::unique_ptr<Guarded> ctx_mem;
    kesu_hal_ctx_t ctx = nullptr;
    if (linked) {
        ctx_mem = std::make_unique<Guarded>(kesu_hal_get_ctx_mem_size(0), PageStart{});
        std::memset(ctx_mem->data(), 0, ctx_mem->size());
        ctx = reinterpret_cast<kesu_hal_ctx_t>(ctx_mem->data());
        if (kesu_hal_ctx_init(0, ctx) != HAL_SUCCESS) std::abort();
    }
    struct CtxEnd {
        kesu_hal_ctx_t c;
        ~CtxEnd()
        {
            if (c != nullptr) kesu_hal_ctx_deinit(c);
        }
    } ctx_end{ctx};
    std::string refused;
    Capture cap;
    for (int i = 0; i < n_ops && refused.empty(); ++i) refused = configure(ops[i], ctx);
    if (refused.empty() && linked) {
        kesu_hal_link_info info{};
        if (kesu_hal_link_legacy(ops[0].h, ops[1].h, kesu_hal_link_flags{}, &info) != HAL_SUCCESS) refused = "link";
    }
    for (int i = 0; i < (linked ? 1 : n_ops) && refused.empty(); ++i)
        if (kesu_hal_op_register(ops[i].h) != HAL_SUCCESS) refused = "register";
    const std::string printed = cap.finish();
    static const bool trace = std::getenv("ONLINE_HAL_TRACE") != nullptr;  // one line per input on stderr
    if (trace)
        std::fprintf(stderr, "%s %ux%u roi %d chain %d linked %d compressed %d/%d types %d/%d forms %d/%d sizes %u/%u/%u/%u/%u bytes %u elem types %u/%u/%u/%u/%u: %s\n",
                     refused.empty() ? "runs" : "refused", N, K, roi, chain, linked, int(cmpr_mid), int(cmpr_out), ops[0].type, ops[1].type,
                     ops[0].form, ops[1].form, o[0].t.data_size, o[1].t.data_size, o[2].t.data_size, o[3].t.data_size, o[4].t.data_size, t_out.bytes,
                     o[0].lay.type.code, o[1].lay.type.code, o[2].lay.type.code, o[3].lay.type.code, o[4].lay.type.code, refused.empty() ? "" : (refused + " " + printed).c_str());
    if (!refused.empty()) {
        if (refused != "memory" && printed.find_first_not_of(" \n") == std::string::npos)
            finding("refused at " + refused + " without a line");
        return 0;
    }
    for (int i = 0; i < (linked ? 1 : n_ops); ++i) {
        Capture quiet;
        const HAL_RESULT r = kesu_hal_process_legacy(ops[i].h, nullptr);
        const std::string line = quiet.finish();
        if (r != HAL_SUCCESS) finding("accepted at init, failed when run (" + std::to_string(r) + "): " + line);
    }

    // Inputs unchanged (the middle of a chain is an output).
    for (int k = 0; k < 2 * n_ops + 1; ++k) {
        const bool is_out = k % 2 == 0 && k > 0;
        if (is_out || !o[k].buf) continue;
        if (std::memcmp(before[k].data(), o[k].buf->data(), before[k].size()) != 0)
            finding("input operand " + std::to_string(k) + " changed");
    }
    // Bytes past each buffer's end (to its 16-byte unit) as they were.
    for (int k = 0; k < 2 * n_ops + 1; ++k) {
        if (!o[k].buf) continue;
        const uint8_t *t = o[k].buf->data() + o[k].buf->size();
        for (size_t b = 0; b < o[k].buf->tail(); ++b)
            if (t[b] != kTailFill)
                finding("operand " + std::to_string(k) + ": byte " + std::to_string(b) +
                        " past its end (in its last 16-byte unit) changed");
    }
    // An input recorded smaller than its rows gives no reference (its
    // missing bytes are no one's); the layer's reads stay inside the
    // buffer, which the pages around it show.
    for (int k = 0; k < 2 * n_ops + 1; k += (k == 0 ? 1 : 2))
        if (o[k].buf && o[k].t.data_size != 0 && o[k].t.data_size < o[k].lay.extent()) return 0;
    // The reference, layer by layer, over plain values.
    std::vector<std::vector<int64_t>> value(5);
    auto plain = [&](int k) -> std::vector<int64_t> & { return value[k]; };
    for (int i = 0; i < n_ops; ++i) {
        const Op &op = ops[i];
        Operand &in = o[2 * i], &w = o[2 * i + 1], &out = o[2 * i + 2];
        std::vector<int64_t> &res = plain(2 * i + 2);
        res.assign(size_t(N) * K, 0);
        for (uint32_t r = 0; r < N; ++r)
            for (uint32_t k = 0; k < K; ++k) {
                const int64_t x = i == 0 ? value_at(in, kFull, before[0].data(), r, k) : plain(2 * i)[size_t(r) * K + k];
                const int64_t y = value_at(w, op.form, w.buf ? before[2 * i + 1].data() : nullptr, r, k);
                res[size_t(r) * K + k] =
                    saturate(op.exchanged ? apply_op(op.type, y, x, op.shift) : apply_op(op.type, x, y, op.shift), out.lay.type);
            }
    }
    // The outputs against it: the last output always, the middle of an
    // unlinked chain when plain (a compressed middle shows in the last
    // output; a linked chain may keep its middle in the cores).
    for (int k = 2; k <= 2 * n_ops; k += 2) {
        const Operand &out = o[k];
        if (k != 2 * n_ops && linked) continue;
        const std::vector<int64_t> &want = plain(k);
        const uint8_t *got = out.buf->data();
        if (out.t.flags.compression_en) {
            // An element-wise row's stream starts at the row's start, not at
            // its first element: it encodes the row from there up to its
            // last element, the front skip's bytes as zeros, so that a reader
            // decoding whole rows from their starts finds each element in
            // its place (the HAL sizes each row's room for that stream). One
            // stream per row, or one for all rows (packed rows: whole rows,
            // skips included, back to back from the tensor's start).
            const uint32_t row = K * out.lay.type.bytes;
            const uint32_t front = out.lay.front, pitch = front + row + out.lay.back;
            auto row_ok = [&](const uint8_t *at, size_t avail, uint32_t r0, uint32_t rows) {
                const size_t need = size_t(rows - 1) * pitch + front + row;
                std::vector<uint8_t> dec;
                for (size_t len = 1; len <= avail; ++len)
                    if (streamenc::bfmc_decode_all(at, len, dec) && dec.size() >= need) break;
                if (dec.size() < need) return false;
                for (uint32_t r = 0; r < rows; ++r) {
                    const uint8_t *plain = dec.data() + size_t(r) * pitch;
                    if (std::any_of(plain, plain + front, [](uint8_t b) { return b != 0; })) return false;
                    for (uint32_t c = 0; c < K; ++c)
                        if (load(plain + front + size_t(c) * out.lay.type.bytes, out.lay.type) != want[size_t(r0 + r) * K + c])
                            return false;
                }
                return true;
            };
            bool rows_ok = true;
            for (uint32_t r = 0; r < N && rows_ok; ++r) {
                const uint64_t at = uint64_t(r) * out.lay.stride;
                rows_ok = at < out.buf->size() && row_ok(got + at, out.buf->size() - at, r, 1);
            }
            if (!rows_ok && !row_ok(got, out.buf->size(), 0, N))
                finding("compressed output " + std::to_string(k / 2) +
                        " decodes to other values than the reference");
            continue;
        }
        std::vector<bool> element(out.buf->size(), false);
        for (uint32_t r = 0; r < N; ++r)
            for (uint32_t c = 0; c < K; ++c) {
                const uint64_t at = out.lay.at(r, c);
                if (at + out.lay.type.bytes > out.buf->size())
                    finding("output element " + std::to_string(r) + "," + std::to_string(c) +
                            " lies past the output's bytes, which the layer accepted");
                const int64_t v = load(got + at, out.lay.type);
                if (v != want[size_t(r) * K + c])
                    finding("output " + std::to_string(k / 2) + " element " + std::to_string(r) + "," +
                            std::to_string(c) + ": " + std::to_string(v) + ", the reference " +
                            std::to_string(want[size_t(r) * K + c]));
                for (uint32_t b = 0; b < out.lay.type.bytes; ++b) element[at + b] = true;
            }
        for (size_t i = 0; i < out.buf->size(); ++i)
            if (!element[i] && got[i] != kOutFill)
                finding("output " + std::to_string(k / 2) + " byte " + std::to_string(i) +
                        ", no element, changed");
    }
    return 0;
}


// ---- Convolution family ------------------------------------------------------------
//
// One layer of the convolution configurator: a convolution (8-channel groups
// of input), a max pool, a flip or a rotation, signed 8-bit samples, no
// post-processing (the accumulator saturated to 8 bits). Samples of pixel
// (y, x), channel c lie at front + y * row_stride + x * C + c, or in channel
// slices of 8 at front + y * row_stride + (c / 8) * slice_stride + x * 8 +
// c % 8; a stride of 0 is the HAL's own (rows and slices back to back).

struct ConvLayout {
    uint32_t C = 0, X = 0, Y = 0;
    bool sliced = false;
    uint32_t row_stride = 0, slice_stride = 0, front = 0;  // strides: the ones in effect
    uint64_t at(uint32_t y, uint32_t x, uint32_t c) const
    {
        if (!sliced) return front + uint64_t(y) * row_stride + uint64_t(x) * C + c;
        return front + uint64_t(y) * row_stride + uint64_t(c / 8) * slice_stride + uint64_t(x) * 8 + c % 8;
    }
    uint64_t extent() const
    {
        uint64_t end = 0;
        for (uint32_t c : {0u, C - 1})
            for (uint32_t x : {0u, X - 1}) end = std::max(end, at(Y - 1, x, c) + 1);
        if (sliced) end = std::max(end, at(Y - 1, X - 1, (C - 1) / 8 * 8 + std::min(7u, C - 1)) + 1);
        return end;
    }
};

// The given row (and slice) strides of one tensor: 0 (the HAL's), the
// packed row, rounded to 8 or 16, larger by a multiple of 8, or any multiple
// of 8 (possibly too small, which the HAL must refuse).
void pick_conv_strides(FuzzedDataProvider &fdp, ConvLayout &l, uint32_t &given_row, uint32_t &given_slice)
{
    const uint32_t packed_row = l.C * l.X, slice = l.X * 8, slices = (l.C + 7) / 8;
    given_slice = 0;
    l.slice_stride = slice;
    if (l.sliced && slices > 1) {
        switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: break;
        case 1: given_slice = slice + 8 * fdp.ConsumeIntegralInRange<uint32_t>(0, 4); break;
        case 2: given_slice = 8 * fdp.ConsumeIntegralInRange<uint32_t>(1, slice / 8 + 4); break;
        default: {
            // Slice first: each slice a plane of rows of X * 8 bytes.
            given_row = slice + 8 * fdp.ConsumeIntegralInRange<uint32_t>(0, 2);
            given_slice = given_row * l.Y + 8 * fdp.ConsumeIntegralInRange<uint32_t>(0, 2);
            l.slice_stride = given_slice;
            l.row_stride = given_row;
            return;
        }
        }
        if (given_slice != 0) l.slice_stride = given_slice;
    }
    const uint32_t row = l.sliced ? (slices - 1) * l.slice_stride + slice : packed_row;
    switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
    case 1: given_row = 0; break;
    case 2: given_row = (row + 7) / 8 * 8; break;
    case 3: given_row = (row + 15) / 16 * 16; break;
    case 4: given_row = (row + 7) / 8 * 8 + 8 * fdp.ConsumeIntegralInRange<uint32_t>(1, 8); break;
    default: given_row = 8 * fdp.ConsumeIntegralInRange<uint32_t>(0, (row + 64) / 8); break;
    }
    l.row_stride = given_row != 0 ? given_row : packed_row;
}

int64_t sample(const uint8_t *bytes, const ConvLayout &l, uint32_t y, uint32_t x, uint32_t c)
{
    return int8_t(bytes[l.at(y, x, c)]);
}

int run_conv(FuzzedDataProvider &fdp)
{
    static const KESU_HAL_LAYER_TYPE kConvTypes[] = {KESU_HAL_CONVOLUTION_SUPER, KESU_HAL_MAX_POOL_SUPER, KESU_HAL_CV_FLIP,
                                                     KESU_HAL_CV_ROTATE};
    const KESU_HAL_LAYER_TYPE type = kConvTypes[fdp.ConsumeIntegralInRange<size_t>(0, 3)];
    const bool conv = type == KESU_HAL_CONVOLUTION_SUPER, pool = type == KESU_HAL_MAX_POOL_SUPER;
    const bool vision = !conv && !pool;
    static const uint32_t kVisionC[] = {1, 2, 3, 4, 8}, kPoolC[] = {1, 2, 3, 4, 8, 16, 24, 32};
    ConvLayout in, out;
    in.C = conv ? 8 * fdp.ConsumeIntegralInRange<uint32_t>(1, 4)
                : pool ? kPoolC[fdp.ConsumeIntegralInRange<size_t>(0, 7)] : kVisionC[fdp.ConsumeIntegralInRange<size_t>(0, 4)];
    in.X = fdp.ConsumeIntegralInRange<uint32_t>(1, 40);
    in.Y = fdp.ConsumeIntegralInRange<uint32_t>(1, 24);
    static const uint32_t kCo[] = {1, 2, 3, 4, 8, 16, 24, 32};
    uint32_t Co = conv ? kCo[fdp.ConsumeIntegralInRange<size_t>(0, 7)] : in.C;
    uint32_t Kx = 1, Ky = 1, sx = 1, sy = 1, dx = 1, dy = 1, px0 = 0, px1 = 0, py0 = 0, py1 = 0;
    uint8_t mode = 0;
    int16_t pad_value = 0;
    if (!vision) {
        Kx = fdp.ConsumeIntegralInRange<uint32_t>(1, 5);
        Ky = fdp.ConsumeIntegralInRange<uint32_t>(1, 5);
        sx = fdp.ConsumeIntegralInRange<uint32_t>(1, 3);
        sy = fdp.ConsumeIntegralInRange<uint32_t>(1, 3);
        if (conv && fdp.ConsumeIntegralInRange<int>(0, 3) == 0) {
            dx = fdp.ConsumeIntegralInRange<uint32_t>(1, 2);
            dy = fdp.ConsumeIntegralInRange<uint32_t>(1, 2);
        }
        if (fdp.ConsumeBool()) {
            px0 = fdp.ConsumeIntegralInRange<uint32_t>(0, 2), px1 = fdp.ConsumeIntegralInRange<uint32_t>(0, 2);
            py0 = fdp.ConsumeIntegralInRange<uint32_t>(0, 2), py1 = fdp.ConsumeIntegralInRange<uint32_t>(0, 2);
        }
        if (pool) pad_value = int16_t(fdp.ConsumeBool() ? -128 : fdp.ConsumeIntegralInRange<int>(-128, 127));
    } else {
        mode = fdp.ConsumeIntegralInRange<uint8_t>(0, 3);
    }
    const bool quarter = type == KESU_HAL_CV_ROTATE && mode != 2;
    const int64_t span_x = int64_t(in.X) + px0 + px1 - int64_t(dx) * (Kx - 1) - 1;
    const int64_t span_y = int64_t(in.Y) + py0 + py1 - int64_t(dy) * (Ky - 1) - 1;
    if (span_x < 0 || span_y < 0) return 0;  // no output: refused, nothing to judge
    out.C = Co;
    out.X = vision ? (quarter ? in.Y : in.X) : uint32_t(span_x / sx + 1);
    out.Y = vision ? (quarter ? in.X : in.Y) : uint32_t(span_y / sy + 1);
    in.sliced = !vision && (in.C == 8 || fdp.ConsumeBool());
    out.sliced = !vision && fdp.ConsumeBool();
    if (in.C < 8) in.sliced = false;
    if (out.C < 8) out.sliced = false;
    uint32_t rs_in = 0, ss_in = 0, rs_out = 0, ss_out = 0;
    pick_conv_strides(fdp, in, rs_in, ss_in);
    pick_conv_strides(fdp, out, rs_out, ss_out);
    // Front skips: 0, 8 (what a node skips) or any byte count; the HAL
    // carries out the skips it can and refuses the others at init.
    auto front = [&]() {
        if (fdp.ConsumeBool()) return 0u;
        if (fdp.ConsumeBool()) return 8u;
        return fdp.ConsumeIntegralInRange<uint32_t>(0, 3) == 0 ? uint32_t(fdp.ConsumeIntegral<uint8_t>())
                                                               : 8 * fdp.ConsumeIntegralInRange<uint32_t>(1, 8);
    };
    in.front = front();
    out.front = front();
    const bool cmpr_out = fdp.ConsumeIntegralInRange<int>(0, 7) == 0;
    const int top_at = fdp.ConsumeIntegralInRange<int>(0, 5);  // 0 input, 1 weights, 2 output at 4 GB's top

    // Weights: per output channel a row of the window's taps (8-channel
    // groups, each over the window), 16-byte padded rows.
    const uint32_t wrow = (Kx * Ky * in.C + 15) / 16 * 16;
    kesu_hal_tensor_t tin = hal_tensor(kTypes[0], {1, in.C, in.X, in.Y});
    kesu_hal_tensor_t tout = hal_tensor(kTypes[0], {1, out.C, out.X, out.Y});
    kesu_hal_tensor_t twgt{};
    tin.flags.format = in.sliced ? 1 : 0;
    tout.flags.format = out.sliced ? 1 : 0;
    tout.flags.compression_en = cmpr_out ? 1 : 0;
    tin.data_size = pick_data_size(fdp, in.extent());
    tout.data_size = pick_data_size(fdp, out.extent());

    kesu_hal_super_op_cv layer{};
    kesu_hal_super_op &so = layer.super_op;
    so.layer.in_tensor = &tin;
    so.layer.out_tensor = &tout;
    kesu_hal_conv_pool_param &prm = layer.param;
    prm.stride[1] = int32_t(sx), prm.stride[2] = int32_t(sy);
    prm.dilation[1] = int32_t(dx), prm.dilation[2] = int32_t(dy);
    prm.padding_start[1] = int32_t(px0), prm.padding_end[1] = int32_t(px1);
    prm.padding_start[2] = int32_t(py0), prm.padding_end[2] = int32_t(py1);
    prm.pool_pad_value = pad_value;
    prm.front_skip_bytes_in = uint8_t(in.front);
    prm.front_skip_bytes_out = uint8_t(out.front);
    prm.row_stride_in = rs_in, prm.slice_stride_in = ss_in;
    prm.row_stride_out = rs_out, prm.slice_stride_out = ss_out;
    size_t wbytes = 64;
    if (conv) {
        twgt = hal_tensor(kTypes[0], {Co, in.C, Kx, Ky});
        twgt.flags.hw_reformat = 2;
        wbytes = size_t(Co) * wrow;
        twgt.data_size = uint32_t(wbytes);
        so.layer.weight_tensor = &twgt;
    } else if (pool) {
        prm.kernel[0] = 1, prm.kernel[1] = int32_t(Kx), prm.kernel[2] = int32_t(Ky);
    } else {
        twgt = hal_tensor(kTypes[0], {in.C, 1, 1, 1});
        twgt.data_size = uint32_t(wbytes);
        so.layer.weight_tensor = &twgt;
        prm.kernel[0] = int32_t(in.C), prm.kernel[1] = prm.kernel[2] = 1;
        if (type == KESU_HAL_CV_FLIP) layer.cv_param.flip_param.flip_mode = mode;
        else layer.cv_param.rotate_param.rotate_mode = mode;
    }

    // Buffers: input and weights from the fuzz input, the output the fill.
    const uint64_t in_bytes = tin.data_size ? tin.data_size : in.extent();
    const uint64_t out_bytes = tout.data_size ? tout.data_size : out.extent();
    if (in_bytes > (1u << 20) || out_bytes > (1u << 20)) return 0;
    std::unique_ptr<CoreSpaceTop> top;
    auto make = [&](uint64_t n, int which) {
        if (which == top_at) top = std::make_unique<CoreSpaceTop>(n);
        return std::make_unique<Guarded>(size_t(n), which == top_at ? top.get() : nullptr, false);
    };
    std::unique_ptr<Guarded> bin = make(in_bytes, 0), bwgt = make(wbytes, 1), bout = make(out_bytes, 2);
    if (!bin->data() || !bwgt->data() || !bout->data()) return 0;
    const std::vector<uint8_t> in_fill = fdp.ConsumeBytes<uint8_t>(size_t(in_bytes));
    for (size_t i = 0; i < in_bytes; ++i) bin->data()[i] = i < in_fill.size() ? in_fill[i] : uint8_t(i * 37 + 11);
    for (size_t i = 0; i < wbytes; ++i) bwgt->data()[i] = conv && (i % wrow) < Kx * Ky * in.C ? uint8_t(int(fdp.ConsumeIntegralInRange<int>(-2, 2))) : 0;
    std::memset(bout->data(), kOutFill, out_bytes);
    for (Guarded *g : {bin.get(), bwgt.get(), bout.get()}) std::memset(g->data() + g->size(), kTailFill, g->tail());
    tin.data = bin->data(), tout.data = bout->data(), twgt.data = bwgt->data();
    const std::vector<uint8_t> in_before(bin->data(), bin->data() + in_bytes), wgt_before(bwgt->data(), bwgt->data() + wbytes);

    Op op;
    op.type = type;
    Capture cap;
    std::string refused;
    if (kesu_hal_get_req(&layer, type, &op.req, driver(), nullptr) != HAL_SUCCESS) refused = "get_req";
    if (refused.empty()) {
        op.mem = std::make_unique<Guarded>(op.req.static_mem_size, PageStart{});
        if (op.mem->data() == nullptr) refused = "memory";
    }
    if (refused.empty() && kesu_hal_op_init_legacy(&op.h, &layer, type, op.mem->data(), &op.req, nullptr, driver()) != HAL_SUCCESS)
        refused = "init";
    if (refused.empty()) {
        op.scratch = std::make_unique<Guarded>(op.req.process_scratch_size, PageStart{});
        if (kesu_hal_op_init_complete(op.h, &layer, type, &op.req, op.scratch->data(), 0) != HAL_SUCCESS) refused = "init_complete";
    }
    if (refused.empty() && kesu_hal_op_register(op.h) != HAL_SUCCESS) refused = "register";
    const std::string printed = cap.finish();
    static const bool trace = std::getenv("ONLINE_HAL_TRACE") != nullptr;
    if (trace)
        std::fprintf(stderr,
                     "%s conv type %d C %u->%u %ux%u -> %ux%u K %ux%u s %u/%u d %u/%u pad %u,%u/%u,%u sliced %d/%d rows %u/%u "
                     "slices %u/%u front %u/%u sizes %u/%u compressed %d top %d: %s\n",
                     refused.empty() ? "runs" : "refused", type, in.C, out.C, in.X, in.Y, out.X, out.Y, Kx, Ky, sx, sy, dx, dy, px0, px1,
                     py0, py1, in.sliced, out.sliced, rs_in, rs_out, ss_in, ss_out, in.front, out.front, tin.data_size, tout.data_size,
                     int(cmpr_out), top_at, refused.empty() ? "" : (refused + " " + printed).c_str());
    if (!refused.empty()) {
        if (refused != "memory" && printed.find_first_not_of(" \n") == std::string::npos)
            finding("convolution family: refused at " + refused + " without a line");
        return 0;
    }
    {
        Capture quiet;
        const HAL_RESULT r = kesu_hal_process_legacy(op.h, nullptr);
        const std::string line = quiet.finish();
        if (r != HAL_SUCCESS) finding("convolution family: accepted at init, failed when run (" + std::to_string(r) + "): " + line);
    }
    if (std::memcmp(in_before.data(), bin->data(), in_bytes) != 0) finding("convolution family: the input changed");
    if (std::memcmp(wgt_before.data(), bwgt->data(), wbytes) != 0) finding("convolution family: the weights changed");
    for (Guarded *g : {bin.get(), bwgt.get(), bout.get()})
        for (size_t b = 0; b < g->tail(); ++b)
            if (g->data()[g->size() + b] != kTailFill) finding("convolution family: a byte past a buffer's end changed");
    if (in_bytes < in.extent()) return 0;  // no reference for bytes the caller does not have

    // The reference, from the layer's definition.
    std::vector<int64_t> want(size_t(out.Y) * out.X * out.C);
    const uint8_t *src = in_before.data();
    for (uint32_t y = 0; y < out.Y; ++y)
        for (uint32_t x = 0; x < out.X; ++x)
            for (uint32_t k = 0; k < out.C; ++k) {
                int64_t v = 0;
                if (vision) {
                    // Flip: mode bit 0 mirrors left-right, bit 1 up-down; a
                    // rotation by a quarter turn transposes, 1 reading rows
                    // from the last, 3 writing them from the last; 2 a half turn.
                    uint32_t sy_ = y, sx_ = x;
                    const uint8_t m = type == KESU_HAL_CV_ROTATE && mode == 2 ? 3 : mode;
                    if (!quarter) {
                        if (m & 1) sx_ = in.X - 1 - x;
                        if (m & 2) sy_ = in.Y - 1 - y;
                    } else {
                        const uint32_t r = mode == 3 ? out.Y - 1 - y : y;  // the result row before the write order
                        sy_ = x, sx_ = r;
                        if (mode == 1) sy_ = in.Y - 1 - sy_;
                    }
                    v = sample(src, in, sy_, sx_, k);
                } else {
                    v = pool ? -128 : 0;
                    for (uint32_t ky = 0; ky < Ky; ++ky)
                        for (uint32_t kx = 0; kx < Kx; ++kx) {
                            const int64_t iy = int64_t(y) * sy + int64_t(ky) * dy - py0;
                            const int64_t ix = int64_t(x) * sx + int64_t(kx) * dx - px0;
                            const bool padded = iy < 0 || ix < 0 || iy >= in.Y || ix >= in.X;
                            if (pool) {
                                v = std::max<int64_t>(v, padded ? pad_value : sample(src, in, uint32_t(iy), uint32_t(ix), k));
                                continue;
                            }
                            if (padded) continue;
                            for (uint32_t c = 0; c < in.C; ++c)
                                v += int64_t(int8_t(wgt_before[size_t(k) * wrow + ((c / 8) * Kx * Ky + ky * Kx + kx) * 8 + c % 8])) *
                                     sample(src, in, uint32_t(iy), uint32_t(ix), c);
                        }
                    v = std::clamp<int64_t>(v, -128, 127);
                }
                want[(size_t(y) * out.X + x) * out.C + k] = v;
            }
    const uint8_t *got = bout->data();
    if (cmpr_out) {
        // One stream per output row from its place, or one for all rows.
        if (out.sliced && out.C > 8) return 0;  // slices of a compressed row: judged where they are not split
        const uint32_t row = out.C * out.X;
        auto rows_ok = [&](uint64_t at, uint32_t r0, uint32_t rows) {
            if (at >= out_bytes) return false;
            std::vector<uint8_t> dec;
            for (size_t len = 1; len <= out_bytes - at; ++len)
                if (streamenc::bfmc_decode_all(got + at, len, dec) && dec.size() >= size_t(rows) * row) break;
            if (dec.size() < size_t(rows) * row) return false;
            for (size_t i = 0; i < size_t(rows) * row; ++i)
                if (int8_t(dec[i]) != want[size_t(r0) * row + i]) return false;
            return true;
        };
        bool ok = true;
        for (uint32_t y = 0; y < out.Y && ok; ++y) ok = rows_ok(out.at(y, 0, 0), y, 1);
        if (!ok && !rows_ok(out.front, 0, out.Y)) finding("convolution family: the compressed output decodes to other values than the reference");
        return 0;
    }
    // Output strides under which two samples share a byte give no one
    // answer for that byte: judged where samples are apart.
    std::vector<bool> element(std::max<uint64_t>(out_bytes, out.extent()), false);
    for (uint32_t y = 0; y < out.Y; ++y)
        for (uint32_t x = 0; x < out.X; ++x)
            for (uint32_t k = 0; k < out.C; ++k) {
                if (element[out.at(y, x, k)]) return 0;
                element[out.at(y, x, k)] = true;
            }
    element.assign(out_bytes, false);
    for (uint32_t y = 0; y < out.Y; ++y)
        for (uint32_t x = 0; x < out.X; ++x)
            for (uint32_t k = 0; k < out.C; ++k) {
                const uint64_t at = out.at(y, x, k);
                if (at >= out_bytes) finding("convolution family: an output element lies past the output's bytes, which the layer accepted");
                const int64_t v = int8_t(got[at]);
                if (v != want[(size_t(y) * out.X + x) * out.C + k])
                    finding("convolution family: output y " + std::to_string(y) + " x " + std::to_string(x) + " channel " +
                            std::to_string(k) + ": " + std::to_string(v) + ", the reference " +
                            std::to_string(want[(size_t(y) * out.X + x) * out.C + k]));
                element[at] = true;
            }
    for (size_t i = 0; i < out_bytes; ++i)
        if (!element[i] && got[i] != kOutFill) finding("convolution family: output byte " + std::to_string(i) + ", no sample, changed");
    return 0;
}

}  // namespace
}  // namespace hal_legacy::v6_sim

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the family: element-wise layers and chains, or
    // one layer of the convolution configurator.
    if (size == 0) return 0;
    try {
        if (data[0] % 4 == 0) {
            FuzzedDataProvider fdp(data + 1, size - 1);
            return hal_legacy::v6_sim::run_conv(fdp);
        }
        return hal_legacy::v6_sim::run_input(data + 1, size - 1);
    } catch (const hal_legacy::v6_sim::Finding &) {
        return 0;
    }
}

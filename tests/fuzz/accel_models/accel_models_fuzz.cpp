// libFuzzer target: accelerator models through the whole stack that runs them,
// the public API, the real offload adaptor, both HAL paths, the driver and the
// two simulated cores. Each input runs in two instances that live at the same
// time on one model buffer (the first owns the model, the second runs its
// private copy of the node configurations): each is initialised with its own
// init flags, gets exactly-sized low-memory scratch and persistent buffers
// filled with a pattern, and is applied; then both run twice, turn by
// turn, oru_reset and execute over their own exactly-sized port buffers, whose
// outputs start filled with a byte (below); then both are deinitialised.
// After every call the model buffer's bytes must be as before, except the
// runtime block and the node configurations the host writes, and the
// relocation words the model asks for: no job may write into the model's
// constants or the runtime's records.
//
// The two instances differ only in what the output may not depend on: the
// init flags (low-power client, no linking, forced write-back, no asynchronous
// execution, no cache optimisation, a coprocessor), the bytes the output
// ports hold before a run, the bytes of the scratch buffer before a run
// (each run starts from a scratch pattern of its own: a layer may read only
// scratch bytes an earlier layer of the same run wrote) and the bytes of the
// persistent buffer before apply (each instance's pattern of its own: a
// layer may read only persistent bytes a layer writes, or that the runtime
// sets). So when both run, their outputs must be the same bytes; and when
// only one is refused at apply, an instance of its flags alone on a model
// buffer of its own must be refused too. Output ports start filled with one
// of two bytes, each instance's two runs with different ones and the two
// instances' runs of one turn with different ones: an element byte of an output (not the padding between its
// rows) that holds the fill in two runs that returned 0 with different fills
// was never written, and the case fails, whatever the model's layer records
// ask for. A model whose relocation entries write addresses into its own
// constant data cannot serve two live instances (each would write its own
// addresses there): its second instance gets a copy of the model buffer.
//
// Then a lone chain: on a model buffer of its own, instances of the pair's
// two flag sets and of init flags 0 and 0x8 (linked and unlinked), each the
// next owner of the buffer after the previous one's deinit, each with its
// own uniform scratch and persistent bytes (scratch refilled with another
// byte before each run), each resetting and running, then running again
// without a reset. And the host twin: the same file with every layer's
// offload flag cleared and no accelerator named in the header, two owners
// one after the other, run the same way. Every run after a reset that
// returned 0, of the pair and the chain, gives the twin's first run's
// element bytes; the chain's second runs, the twin's second run's; an
// applied offloaded instance whose run fails where the twin runs refuses
// only at execute. Without a twin (a model with a precompiled layer has no
// host form; one with no layer flagged is its own) or where the twin is no
// reference (refused, a run that fails, two owners that disagree: a host
// layer whose output follows the scratch or persistent bytes), the runs
// are held to each other instead. An instance of the pair that applies
// beside the other while the chain's instance of its flags is refused is a
// finding as well. (Persistent bytes carry state from run to run: they are
// filled before apply only, never between runs.)
//
// The mutator knows the model's records (model_mutator.h): most of its
// mutations pick a node configuration of HW_CFGS, a record of an op's HAL_META
// chain, a layer record, a tensor descriptor or PLATFORM_INFO and give one of
// its fields a new value (an edge of its range or a random one), so that
// fuzzed models get past the parser and reach the HAL and the cores; the rest
// are libFuzzer's own byte mutations.
// Built with -DORU_FUZZ=ON (clang only); scripts/fuzz-accel-models.sh runs it.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "accmem.h"
#include "model_mutator.h"
#include "oru_api.h"
#include "oru_model_format.h"
#include "oru_property.h"
#include "oru_tensor.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

constexpr uint32_t kMaxCallerBuffer = 16u << 20;
constexpr uint32_t kMaxPorts = 16;

// A low-memory block of exactly `size` usable bytes; the tail of its mapping
// is poisoned until the block is released.
class LowBlock {
public:
    LowBlock(uint32_t size, uint32_t align) : size_(size)
    {
        const size_t mapped = (static_cast<size_t>(size) + 4095u) & ~static_cast<size_t>(4095u);
        ptr_ = static_cast<uint8_t *>(accmem_alloc(mapped == 0 ? 4096 : mapped, align));
        tail_ = (mapped == 0 ? 4096 : mapped) - size;
        if (ptr_ != nullptr) ASAN_POISON_MEMORY_REGION(ptr_ + size, tail_);
    }
    ~LowBlock()
    {
        if (ptr_ != nullptr) {
            ASAN_UNPOISON_MEMORY_REGION(ptr_ + size_, tail_);
            accmem_free(ptr_);
        }
    }
    LowBlock(const LowBlock &) = delete;
    LowBlock &operator=(const LowBlock &) = delete;
    uint8_t *data() const { return ptr_; }
    uint32_t size() const { return size_; }

private:
    uint8_t *ptr_ = nullptr;
    uint32_t size_ = 0;
    size_t tail_ = 0;
};

// A byte pattern for a caller buffer; patterns of different `variant`s (0 to
// 4) differ in every byte.
void fill_pattern(uint8_t *p, uint32_t n, uint32_t variant)
{
    for (uint32_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(k * 29u + 11u + variant * 51u);
}

// Scratch and persistent buffers, filled with the instance's own pattern
// (`variant`, 0 or 1) or, with `byte` 0 to 255, all that byte: the instances'
// persistent buffers hold different bytes before apply, as their scratch
// buffers do before each run. The scratch block goes to `*scratch` (null
// without one).
bool give_buffers(oruh_t h, std::vector<std::unique_ptr<LowBlock>> &owned, LowBlock **scratch, uint32_t variant,
                  int byte)
{
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        if (oru_get_property(h, id, &m) != ORU_SUCCESS || m.memory_size > kMaxCallerBuffer) return false;
        if (m.memory_size == 0) continue;
        owned.push_back(std::make_unique<LowBlock>(m.memory_size, 64));
        if (owned.back()->data() == nullptr) return false;
        if (byte >= 0)
            std::memset(owned.back()->data(), byte, m.memory_size);
        else
            fill_pattern(owned.back()->data(), m.memory_size, variant);
        if (id == ORU_PROP_SCRATCH_MEM) *scratch = owned.back().get();
        m = {owned.back()->data(), m.memory_size, ORU_MEM_TYPE_DDR};
        if (oru_set_property(h, id, &m) != ORU_SUCCESS) return false;
    }
    return true;
}

// The ports of both sides, their input bytes taken from the fuzz input.
struct Batch {
    std::vector<std::unique_ptr<LowBlock>> blocks;
    std::vector<oru_buffer_info_t> entries[2];
    std::vector<std::vector<uint8_t>> input_bytes;  // what each input port holds before a run
    std::vector<uint32_t> output_sizes;             // each output tensor's bytes (within its port)
    std::vector<std::vector<bool>> output_elements; // per output byte: it holds (part of) an element
};

uint32_t element_bits(uint32_t element_type)
{
    switch (element_type) {
    case ORU_DATA_TYPE_FLOAT32:
    case ORU_DATA_TYPE_S32:
    case ORU_DATA_TYPE_U32: return 32;
    case ORU_DATA_TYPE_U8:
    case ORU_DATA_TYPE_S8: return 8;
    case ORU_DATA_TYPE_U16:
    case ORU_DATA_TYPE_S16: return 16;
    case ORU_DATA_TYPE_64_A:
    case ORU_DATA_TYPE_64_B: return 64;
    default: return 0;  // 4-bit elements share bytes; unknown types
    }
}

// Which of an output tensor's first `size` bytes hold its elements, by the
// dims and byte strides the tensor information gives: the bytes between
// rows that a row stride leaves are not elements. Where the layout cannot be
// walked (sub-byte or unknown elements, no dims, strides that lay elements
// over each other, too many elements) every byte counts as an element byte.
std::vector<bool> element_bytes(const oru_tensor_info_t &t, uint32_t size)
{
    std::vector<bool> all(size, true), mask(size, false);
    const uint32_t bytes = element_bits(t.element_type) / 8;
    if (bytes == 0 || t.num_dims == 0 || t.num_dims > 5) return all;
    uint64_t count = 1;
    for (uint32_t d = 0; d < t.num_dims; ++d) count *= t.dims[d];
    if (count == 0 || count > (uint64_t{1} << 22) || count * bytes > uint64_t{size} * 4) return all;
    uint32_t idx[5] = {0, 0, 0, 0, 0};
    uint64_t marked = 0;
    for (uint64_t e = 0; e < count; ++e) {
        uint64_t at = 0;
        for (uint32_t d = 0; d < t.num_dims; ++d) at += uint64_t{idx[d]} * t.stride[d];
        for (uint32_t b = 0; b < bytes; ++b) {
            if (at + b >= size) continue;
            if (mask[at + b]) return all;  // two elements on one byte
            mask[at + b] = true;
            ++marked;
        }
        for (uint32_t d = t.num_dims; d-- > 0;) {  // the next index, last dim fastest
            if (++idx[d] < t.dims[d]) break;
            idx[d] = 0;
        }
    }
    return marked == 0 ? all : mask;
}

bool make_batch(oruh_t h, const uint8_t *fill, size_t fill_size, Batch *b)
{
    const uint32_t directions[2] = {ORU_TENSOR_MODEL_INPUT, ORU_TENSOR_MODEL_OUTPUT};
    for (int side = 0; side < 2; ++side) {
        oru_ports_info_t ports{directions[side], 0};
        if (oru_get_property(h, ORU_PROP_PORTS_NUM, &ports) != ORU_SUCCESS || ports.size > kMaxPorts) return false;
        for (uint32_t i = 0; i < ports.size; ++i) {
            oru_tensor_info_t t{};
            t.index = i;
            t.input_or_output = directions[side];
            if (oru_get_property(h, ORU_PROP_TENSOR_INFO, &t) != ORU_SUCCESS || t.aligned_size > kMaxCallerBuffer)
                return false;
            b->blocks.push_back(std::make_unique<LowBlock>(t.aligned_size, 64));
            LowBlock &blk = *b->blocks.back();
            if (blk.data() == nullptr) return false;
            if (side == 0) {
                std::vector<uint8_t> bytes(blk.size());
                for (uint32_t k = 0; k < blk.size() && fill_size > 0; ++k) bytes[k] = fill[(k * 7) % fill_size];
                b->input_bytes.push_back(std::move(bytes));
            }
            b->entries[side].push_back({i, blk.data(), blk.size(), t.element_type, ORU_MEM_TYPE_DDR});
            if (side == 1) {
                b->output_sizes.push_back(std::min(t.tensor_size, blk.size()));
                b->output_elements.push_back(element_bytes(t, b->output_sizes.back()));
            }
        }
    }
    return true;
}

// The byte an instance's output ports hold before one of its runs: the two
// runs of an instance, and the two instances' runs of one turn, start from
// different bytes.
constexpr uint8_t kOutputFills[2] = {0x5A, 0xA5};
uint8_t output_fill(uint32_t instance, uint32_t run) { return kOutputFills[(instance ^ run) & 1u]; }

// Input ports as the batch gives them, output ports all `fill`.
void load_ports(Batch &b, uint8_t fill)
{
    for (size_t i = 0; i < b.entries[0].size(); ++i)
        if (!b.input_bytes[i].empty())
            std::memcpy(b.entries[0][i].addr, b.input_bytes[i].data(), b.input_bytes[i].size());
    for (const oru_buffer_info_t &e : b.entries[1])
        if (e.buffer_size != 0) std::memset(e.addr, fill, e.buffer_size);
}

// What one instance did: each call's result, and per run whether execute
// returned 0, the fill its output ports started from and each output's bytes.
struct Outcome {
    std::vector<int> results;
    std::vector<bool> ran;
    std::vector<int> exec;        // per run: what execute returned
    std::vector<bool> after_reset;  // per run: a reset of every layer came just before
    std::vector<uint8_t> fills;
    std::vector<std::vector<std::vector<uint8_t>>> outputs;  // [run][output port]
};

// The model buffer's bytes that the host may change: the runtime block and
// the node configurations (the runtime and the HAL write them), and the words
// the model's relocation entries write into its constant data.
struct HostWritten {
    std::vector<std::pair<size_t, size_t>> spans;  // [begin, end) in the input
    bool relocates_constants = false;              // relocation entries write into the constant data
    bool covers(size_t at) const
    {
        for (const auto &s : spans)
            if (at >= s.first && at < s.second) return true;
        return false;
    }
};

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

HostWritten host_written(const uint8_t *data, size_t size)
{
    HostWritten w;
    size_t h = 0;
    while (h + sizeof(oru_model_header) <= size && le32(data + h) != ORU_MODEL_START_CODE) h += 4;
    if (h + sizeof(oru_model_header) > size) return w;
    const uint32_t sections = le32(data + h + offsetof(oru_model_header, section_num));
    std::vector<std::pair<size_t, size_t>> tensor_data, relocation;
    for (uint64_t s = 0; s < sections && s < 256; ++s) {
        const uint64_t at = h + sizeof(oru_model_header) + s * sizeof(oru_section_header);
        if (at + sizeof(oru_section_header) > size) break;
        const uint32_t type = le32(data + at + offsetof(oru_section_header, type));
        const uint64_t off = h + uint64_t(le32(data + at + offsetof(oru_section_header, data_offset)));
        const uint64_t len = le32(data + at + offsetof(oru_section_header, data_size));
        if (off >= size) continue;
        const std::pair<size_t, size_t> span{size_t(off), size_t(std::min<uint64_t>(off + len, size))};
        if (type == ORU_SECTION_TYPE_RUNTIME_INFO || type == ORU_SECTION_TYPE_HW_CFGS) w.spans.push_back(span);
        if (type == ORU_SECTION_TYPE_TENSOR_DATA) tensor_data.push_back(span);
        if (type == ORU_SECTION_TYPE_RELOCATION) relocation.push_back(span);
    }
    constexpr size_t kTableAt = 12, kEntry = sizeof(oru_relocation_entry);
    for (const auto &r : relocation) {
        if (r.first + kTableAt + 4 > r.second) continue;
        const uint32_t count = le32(data + r.first + kTableAt);
        for (uint64_t e = 0; e < count; ++e) {
            const uint64_t at = r.first + kTableAt + 4 + e * kEntry;
            if (at + kEntry > r.second) break;
            if (le32(data + at + offsetof(oru_relocation_entry, rel_loc)) != 4) continue;  // the constant data
            const uint32_t word = le32(data + at + offsetof(oru_relocation_entry, rel_loc) + 4);
            w.relocates_constants = true;
            for (const auto &t : tensor_data) w.spans.push_back({t.first + word, t.first + word + 4});
        }
    }
    return w;
}

// A byte of the model outside what the host writes changed: a job wrote into
// the model's constants or records. Stops the run as a finding.
void check_model(const uint8_t *model, const uint8_t *data, size_t size, const HostWritten &w, const char *when)
{
    for (size_t i = 0; i < size; ++i) {
        if (model[i] != data[i] && !w.covers(i)) {
            std::fprintf(stderr, "model byte %zu changed from 0x%02x to 0x%02x %s\n", i, data[i], model[i], when);
            std::abort();
        }
    }
}

// One instance on a model buffer, taken through its calls step by step.
struct Instance {
    uint32_t id = 0;
    uint8_t *model = nullptr;
    oruh_t h = nullptr;
    bool live = false;     // initialised and not yet deinitialised
    bool applied = false;  // apply succeeded and the ports are made
    std::vector<std::unique_ptr<LowBlock>> owned;
    LowBlock *scratch = nullptr;
    uint32_t flags = 0;  // its init flags
    int fill_byte = -1;  // 0 to 255: scratch and persistent bytes are this byte (one more each run), not a pattern
    Batch b;
    Outcome o;
};

// `data` is the model's bytes as the instance's buffer held them before
// init; `inputs` (the fuzz input) gives every instance the same input bytes.
void init_and_apply(Instance &in, const uint8_t *data, size_t size, uint32_t flags, const HostWritten &w,
                    const uint8_t *inputs = nullptr)
{
    oru_memory_info_t info{in.model, static_cast<uint32_t>(size), ORU_MEM_TYPE_DDR};
    in.flags = flags;
    in.o.results.push_back(oru_init(&in.h, &info, flags));
    if (in.o.results.back() != ORU_SUCCESS) return;
    in.live = true;
    if (!give_buffers(in.h, in.owned, &in.scratch, in.id, in.fill_byte)) return;
    in.o.results.push_back(oru_apply(in.h));
    check_model(in.model, data, size, w, "by apply");
    in.applied = in.o.results.back() == ORU_SUCCESS && make_batch(in.h, inputs ? inputs : data, size, &in.b);
}

// Execute once (run `run` of the instance), after a reset of every layer
// unless `reset` is false.
void run_once(Instance &in, uint32_t run, const uint8_t *data, size_t size, const HostWritten &w, bool reset = true)
{
    if (!in.applied) return;
    oru_batch_info_t batch{in.b.entries[0].data(), static_cast<uint32_t>(in.b.entries[0].size()),
                           in.b.entries[1].data(), static_cast<uint32_t>(in.b.entries[1].size())};
    const uint8_t fill = output_fill(in.id, run);
    load_ports(in.b, fill);
    // Scratch bytes carry nothing from one execution to the next, nor from
    // apply to the first: each run starts from a pattern of its own, so that
    // a layer that reads scratch bytes no earlier layer of the run wrote
    // makes the instances' outputs differ.
    if (in.scratch != nullptr && in.fill_byte >= 0)
        std::memset(in.scratch->data(), (in.fill_byte + 1 + run) & 0xFF, in.scratch->size());
    else if (in.scratch != nullptr)
        fill_pattern(in.scratch->data(), in.scratch->size(), 1 + in.id * 2 + run);
    oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
    if (reset) in.o.results.push_back(oru_reset(in.h, &all));
    in.o.results.push_back(oru_execute(in.h, &batch, 1));
    check_model(in.model, data, size, w, "by a run");
    // Only a run that returned 0 has run every layer: another result
    // (ORU_NEED_MORE included) leaves the output as it was.
    const bool ran = in.o.results.back() == ORU_SUCCESS;
    in.o.ran.push_back(ran);
    in.o.exec.push_back(in.o.results.back());
    in.o.after_reset.push_back(reset && in.o.results[in.o.results.size() - 2] == ORU_SUCCESS);
    in.o.fills.push_back(fill);
    std::vector<std::vector<uint8_t>> outputs;
    for (size_t i = 0; i < in.b.entries[1].size(); ++i) {
        const auto *p = static_cast<const uint8_t *>(in.b.entries[1][i].addr);
        outputs.emplace_back();
        if (ran) outputs.back().assign(p, p + in.b.output_sizes[i]);
    }
    in.o.outputs.push_back(std::move(outputs));
}

// One run that returned 0: its fill and output bytes.
struct RunView {
    uint8_t fill;
    const std::vector<std::vector<uint8_t>> *outputs;
    size_t kind;  // 0 after a reset, 1 a run without one
};

// An element byte of an output that holds the fill in two runs that returned
// 0 from different fills was never written: a return of 0 promised the whole
// output. Reports the first such output and stops the run as a finding.
void check_outputs_written(const std::vector<const Instance *> &in)
{
    std::vector<RunView> runs;
    const Batch *applied = nullptr;
    for (const Instance *i : in) {
        if (i->applied && applied == nullptr) applied = &i->b;
        for (size_t r = 0; r < i->o.ran.size(); ++r)
            if (i->o.ran[r]) runs.push_back({i->o.fills[r], &i->o.outputs[r], i->o.after_reset[r] ? 0u : 1u});
    }
    if (applied == nullptr) return;
    const Batch &b = *applied;
    for (size_t port = 0; port < b.output_sizes.size(); ++port) {
        const std::vector<bool> &elements = b.output_elements[port];
        size_t unwritten = 0, first = 0, total = 0;
        for (size_t k = 0; k < elements.size(); ++k) {
            if (!elements[k]) continue;
            ++total;
            // Seen per kind of run: a stateful layer's output moves from a run
            // after a reset to one without, and may meet one fill in each.
            bool seen[2][2] = {{false, false}, {false, false}};
            for (const RunView &r : runs) {
                if (port >= r.outputs->size() || k >= (*r.outputs)[port].size() ||
                    (*r.outputs)[port].size() != elements.size())
                    continue;
                if ((*r.outputs)[port][k] == r.fill) seen[r.kind][r.fill == kOutputFills[1]] = true;
            }
            if (((seen[0][0] && seen[0][1]) || (seen[1][0] && seen[1][1])) && unwritten++ == 0) first = k;
        }
        if (unwritten != 0) {
            std::fprintf(stderr,
                         "output %zu: %zu of its %zu element bytes never written (first at byte %zu) by runs "
                         "that returned 0\n",
                         port, unwritten, total, first);
            std::abort();
        }
    }
}

// Two runs' outputs are the same bytes, but where both left the byte they
// filled in outside the output's elements (the padding between rows); runs
// whose ports differ in number or size are not the same.
bool same_outputs(const std::vector<std::vector<bool>> &elements, const std::vector<std::vector<uint8_t>> &x,
                  uint8_t fx, const std::vector<std::vector<uint8_t>> &y, uint8_t fy)
{
    if (x.size() != y.size() || x.size() != elements.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].size() != y[i].size() || x[i].size() > elements[i].size()) return false;
        for (size_t k = 0; k < x[i].size(); ++k)
            if (x[i][k] != y[i][k] && (elements[i][k] || x[i][k] != fx || y[i][k] != fy)) return false;
    }
    return true;
}

// The two instances' outputs, run by run, are the same bytes.
bool outputs_agree(const Instance (&in)[2])
{
    const Outcome &a = in[0].o, &b = in[1].o;
    if (a.outputs.size() != b.outputs.size()) return false;
    for (size_t r = 0; r < a.outputs.size(); ++r)
        if (!same_outputs(in[0].b.output_elements, a.outputs[r], a.fills[r], b.outputs[r], b.fills[r])) return false;
    return true;
}

void deinit(Instance &in, const uint8_t *data, size_t size, const HostWritten &w)
{
    if (!in.live) return;
    oru_deinit(in.h);
    in.live = false;
    check_model(in.model, data, size, w, "by deinit");
}

bool refused_at_apply(const Instance &in)
{
    return in.o.results.size() >= 2 && in.o.results[0] == ORU_SUCCESS && in.o.results[1] != ORU_SUCCESS;
}

// An instance refused at apply whose flags alone, on a model buffer of its
// own, apply: the other instance on its model buffer decided the refusal
// (the second works on a copy of the node configurations the first works
// on). Stops the run as a finding.
void check_refusal_alone(const Instance &in, const uint8_t *data, size_t size, uint32_t flags, const HostWritten &w)
{
    LowBlock model(static_cast<uint32_t>(size), 256);
    if (model.data() == nullptr) return;
    std::memcpy(model.data(), data, size);
    Instance alone;
    alone.id = in.id;
    alone.model = model.data();
    init_and_apply(alone, data, size, flags, w);
    const bool applied = alone.o.results.size() >= 2 && alone.o.results[1] == ORU_SUCCESS;
    deinit(alone, data, size, w);
    if (applied) {
        std::fprintf(stderr,
                     "instance %u (init flags 0x%x) refused at apply beside the other instance, while an instance "
                     "of its flags alone applies\n",
                     in.id, flags);
        std::abort();
    }
}

// Init flags from the input: low-power client (bit 0), no layer linking (3),
// forced output write-back (4), no asynchronous execution (5), no cache
// optimisation (6), a coprocessor (8), each set by one bit of a hash of the
// input, so that a model meets each combination as it is mutated.
uint32_t init_flags_for(const uint8_t *data, size_t size)
{
    static constexpr uint32_t kBits[] = {1u << 0, 1u << 3, 1u << 4, 1u << 5, 1u << 6, 1u << 8};
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    uint32_t flags = 0;
    for (size_t k = 0; k < sizeof(kBits) / sizeof(kBits[0]); ++k)
        if ((hash >> (k + 7)) & 1u) flags |= kBits[k];
    return flags;
}

// ---- The lone chain and the host twin -------------------------------------------

// A finding: prints the line and stops the run.
[[noreturn]] void finding(const char *what, uint32_t a, uint32_t b)
{
    std::fprintf(stderr, what, a, b);
    std::fputc('\n', stderr);
    std::abort();
}

// Instances taken one after another on one model buffer of their own, each
// initialised after the previous one's deinit (the next owner of the
// buffer), each resetting and running, then running again without a reset;
// scratch and persistent bytes are uniform bytes of the instance's own,
// scratch refilled with another byte before its second run.
struct Chain {
    std::unique_ptr<LowBlock> model;
    std::vector<std::unique_ptr<Instance>> in;
};

void run_chain(Chain &c, const uint8_t *bytes, const uint8_t *inputs, size_t size, const HostWritten &w,
               const std::vector<uint32_t> &flags, uint32_t first_id, uint8_t first_byte)
{
    c.model = std::make_unique<LowBlock>(static_cast<uint32_t>(size), 256);
    if (c.model->data() == nullptr) return;
    std::memcpy(c.model->data(), bytes, size);
    for (size_t k = 0; k < flags.size(); ++k) {
        c.in.push_back(std::make_unique<Instance>());
        Instance &i = *c.in.back();
        i.id = first_id + uint32_t(k);
        i.model = c.model->data();
        i.fill_byte = (first_byte + 0x35 * int(k)) & 0xFF;
        init_and_apply(i, bytes, size, flags[k], w, inputs);
        run_once(i, 0, bytes, size, w, true);
        run_once(i, 1, bytes, size, w, false);
        deinit(i, bytes, size, w);
    }
}

// The host twin is a reference when both its owners applied, every run of
// both returned 0, and the two agree run by run (their scratch and
// persistent bytes differ: a host layer whose output follows them, or that
// runs differently with them, gives no reference).
bool twin_is_reference(const Chain &twin)
{
    if (twin.in.size() != 2) return false;
    const Instance &a = *twin.in[0], &b = *twin.in[1];
    if (!a.applied || !b.applied || a.o.ran.size() != 2 || b.o.ran.size() != 2) return false;
    if (a.b.output_sizes != b.b.output_sizes) return false;
    for (size_t r = 0; r < 2; ++r) {
        if (!a.o.ran[r] || !b.o.ran[r] || !a.o.after_reset[r] != !b.o.after_reset[r]) return false;
        if (!same_outputs(a.b.output_elements, a.o.outputs[r], a.o.fills[r], b.o.outputs[r], b.o.fills[r]))
            return false;
    }
    return a.o.after_reset[0];
}

// The runs of offloaded instances against the reference runs: the host twin
// (when it is one), else the first offloaded run of the same kind that
// returned 0. A run after a reset meets the reference's first run; the
// chain's second run, without a reset, the reference's second. A run that
// returned 0 with other element bytes is a finding; so is one that the
// host twin runs and an applied offloaded instance fails.
void check_against_reference(const std::vector<const Instance *> &offloaded, const Chain &twin)
{
    const bool have_twin = twin_is_reference(twin);
    static const bool trace = std::getenv("ACCEL_FUZZ_TRACE") != nullptr;  // one line per input on stderr
    if (trace) {
        size_t ran = 0;
        for (const Instance *i : offloaded)
            for (bool r : i->o.ran) ran += r;
        std::fprintf(stderr, "twin: %s; offloaded runs that returned 0: %zu\n",
                     twin.in.empty() ? "none" : (have_twin ? "reference" : "no reference"), ran);
        for (const auto &t : twin.in) {
            std::fprintf(stderr, "  twin owner results:");
            for (int r : t->o.results) std::fprintf(stderr, " %d", r);
            std::fprintf(stderr, "\n");
        }
    }
    struct Ref {
        bool set = false;
        const Instance *in = nullptr;
        size_t run = 0;
    } ref[2];  // [0] after a reset, [1] the chain's second run without one
    if (have_twin) {
        ref[0] = {true, twin.in[0].get(), 0};
        ref[1] = {true, twin.in[0].get(), 1};
    }
    for (const Instance *i : offloaded) {
        if (!i->applied) continue;
        for (size_t r = 0; r < i->o.exec.size(); ++r) {
            const size_t kind = i->o.after_reset[r] ? 0 : 1;
            if (kind == 1 && r != 1) continue;
            if (!i->o.ran[r]) {
                // Apply accepted the model; a run that fails where the host form runs
                // refuses only at execute. (A reset that failed is a failure too.)
                if (have_twin)
                    finding("the offloaded form (init flags 0x%x) fails at execute (result %u) what its host twin "
                            "runs",
                            i->flags, uint32_t(i->o.exec[r]));
                continue;
            }
            Ref &f = ref[kind];
            if (!f.set) {
                f = {true, i, r};
                continue;
            }
            if (f.in->b.output_sizes != i->b.output_sizes ||
                !same_outputs(i->b.output_elements, f.in->o.outputs[f.run], f.in->o.fills[f.run], i->o.outputs[r],
                              i->o.fills[r])) {
                if (have_twin)
                    finding("init flags 0x%x, run %u: returned 0 with other output bytes than the host twin",
                            i->flags, uint32_t(r));
                finding("init flags 0x%x, run %u: returned 0 with other output bytes than another instance's "
                        "same run",
                        i->flags, uint32_t(r));
            }
        }
    }
}

}  // namespace

// Structured mutations in ten of twenty calls (node configurations twice as
// often as the other records), a tensor's recorded size set to 0 in one, one
// more model output naming a tensor a layer writes in one, a tensor moved to
// another space or port in one, an intermediate's element type changed in
// one, two HW_JOB layers on one op in one, a layout a descriptor allows for a
// tensor a layer names in two (strides, dims form, offset, element type and
// width, recorded size, skips, compression), a two-input layer's second
// operand reshaped or the operands exchanged in one, a layer option flipped
// in one; libFuzzer's byte mutations otherwise and whenever the model lacks
// the record picked.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    using accel_fuzz::RecordKind;
    static constexpr RecordKind kKinds[8] = {RecordKind::kNodeConfig, RecordKind::kNodeConfig, RecordKind::kHalMeta,
                                             RecordKind::kLayer,      RecordKind::kTensor,     RecordKind::kHalMeta,
                                             RecordKind::kLayer,      RecordKind::kPlatform};
    const uint32_t pick = seed % 20;
    if (pick < 10) {
        const RecordKind kind = kKinds[pick % 8];
        if (accel_fuzz::mutate_record(data, size, kind, seed / 20)) return size;
    } else if (pick == 10) {
        if (accel_fuzz::mutate_record(data, size, RecordKind::kTensorSize, seed / 20)) return size;
    } else if (pick == 11) {
        const size_t grown = accel_fuzz::add_model_output(data, size, max_size, seed / 20);
        if (grown != 0) return grown;
    } else if (pick <= 18) {
        static constexpr RecordKind kMoves[7] = {RecordKind::kTensorPlace, RecordKind::kElementType,
                                                 RecordKind::kSharedOp,    RecordKind::kLayout,
                                                 RecordKind::kLayout,      RecordKind::kOperands,
                                                 RecordKind::kLayerOption};
        if (accel_fuzz::mutate_record(data, size, kMoves[pick - 12], seed / 20)) return size;
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    const HostWritten w = host_written(data, size);
    const uint32_t flags = init_flags_for(data, size);
    // The second instance's flags: every one of the six flipped, so each
    // combination meets its complement.
    const uint32_t other_flags = flags ^ ((1u << 0) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 8));
    LowBlock model(static_cast<uint32_t>(size), 256);
    if (model.data() == nullptr) return 0;
    std::memcpy(model.data(), data, size);
    std::unique_ptr<LowBlock> own_copy;
    Instance in[2];
    in[0].id = 0;
    in[1].id = 1;
    in[0].model = in[1].model = model.data();
    if (w.relocates_constants) {
        own_copy = std::make_unique<LowBlock>(static_cast<uint32_t>(size), 256);
        if (own_copy->data() == nullptr) return 0;
        std::memcpy(own_copy->data(), data, size);
        in[1].model = own_copy->data();
    }
    init_and_apply(in[0], data, size, flags, w);
    init_and_apply(in[1], data, size, other_flags, w);
    // Refused at apply under one flag set only: the flags decide that, never
    // the other instance.
    for (uint32_t k = 0; k < 2 && refused_at_apply(in[0]) != refused_at_apply(in[1]); ++k)
        if (refused_at_apply(in[k])) check_refusal_alone(in[k], data, size, k == 0 ? flags : other_flags, w);
    for (uint32_t run = 0; run < 2; ++run)
        for (Instance &i : in) run_once(i, run, data, size, w);
    const bool same_results = in[0].o.results == in[1].o.results;
    if (same_results && !outputs_agree(in)) {
        std::fprintf(stderr, "two live instances of the same model and inputs (init flags 0x%x and 0x%x) differ\n",
                     flags, other_flags);
        std::abort();
    }
    deinit(in[1], data, size, w);
    deinit(in[0], data, size, w);

    // A model no instance initialises goes no further.
    if (in[0].o.results[0] != ORU_SUCCESS && in[1].o.results[0] != ORU_SUCCESS) return 0;

    // The lone chain: the pair's two flag sets, then init flags 0 and 0x8
    // (linked and unlinked), each instance the next owner of the previous
    // one's model buffer. An instance beside another that applies where the
    // lone one or the next owner (same flags) is refused: a finding.
    Chain lone;
    run_chain(lone, data, data, size, w, {flags, other_flags, 0u, 0x8u}, 2, 0x00);
    for (uint32_t k = 0; k < 2 && lone.in.size() == 4; ++k)
        if (in[k].applied && !lone.in[k]->applied)
            finding("init flags 0x%x: applied beside another instance, refused alone or as the next owner (%u)",
                    k == 0 ? flags : other_flags, k);

    // The host twin: the same file with every offload flag cleared, on a
    // buffer of its own, two owners one after the other. It says nothing
    // about a model with a precompiled layer (no host form), one with no
    // layer flagged, or where the twin is refused, fails a run or is not
    // reproducible (twin_is_reference).
    std::vector<uint8_t> twin_bytes(data, data + size);
    Chain twin;
    const bool has_twin = accel_fuzz::host_twin(twin_bytes.data(), size) > 0;
    // ACCEL_FUZZ_TWIN_OUT=FILE: the host twin is written there (to run it
    // apart, or to keep it beside a finding).
    if (has_twin && std::getenv("ACCEL_FUZZ_TWIN_OUT") != nullptr)
        if (std::FILE *f = std::fopen(std::getenv("ACCEL_FUZZ_TWIN_OUT"), "wb")) {
            std::fwrite(twin_bytes.data(), 1, size, f);
            std::fclose(f);
        }
    // ACCEL_FUZZ_TWIN=0 turns the twin off (to see what the other oracles
    // say of an input alone).
    static const bool twin_on = [] {
        const char *v = std::getenv("ACCEL_FUZZ_TWIN");
        return v == nullptr || std::strcmp(v, "0") != 0;
    }();
    if (has_twin && twin_on)
        run_chain(twin, twin_bytes.data(), data, size, w, {0u, 0x8u}, 6, 0x81);

    std::vector<const Instance *> offloaded{&in[0], &in[1]};
    for (const auto &i : lone.in) offloaded.push_back(i.get());
    check_outputs_written(offloaded);
    check_against_reference(offloaded, twin);
    return 0;
}

// The two runs of a dense network's twins, and seeded random networks.
#include "e2e_harness.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "../support/elem_range.h"
#include "accmem.h"
#include "frontend.h"
#include "kesu_client_interface.h"
#include "kesu_hal_process.h"
#include "oru_api.h"
#include "oru_property.h"

namespace e2e {

using namespace vadmodel;

// When the allocation gives null, the clear is skipped and size still holds n, so p is the only
// sign of failure.
LowMem::LowMem(size_t n, size_t align) : p(accmem_alloc(n, align)), size(n)
{
    if (p != nullptr) std::memset(p, 0, n);
}

LowMem::~LowMem() { accmem_free(p); }

// Drops the result of oru_deinit; call deinit directly when that result matters.
RuntimeRunner::~RuntimeRunner() { deinit(); }

// A second init without a deinit in between returns ORU_FAIL and leaves the running instance as it
// was.
int RuntimeRunner::init(const std::vector<uint8_t> &model, uint32_t init_flags,
                        const std::function<int(oruh_t)> &before_apply)
{
    failed_call_ = "";
    if (h_ != nullptr) return ORU_FAIL;
    // Held as a member because oru_init gets pointers into it: it has to stay until deinit has
    // closed the handle.
    buffer_ = std::make_unique<mw::ModelBuffer>(model, 0, 256);
    oru_memory_info_t info{buffer_->data(), buffer_->size(), ORU_MEM_TYPE_DDR};
    ORU_RESULT r = oru_init(&h_, &info, init_flags);
    if (r != ORU_SUCCESS) {
        h_ = nullptr;
        failed_call_ = "oru_init";
        return r;
    }
    // Takes the code by value and returns it after deinit, so the caller sees the first failure
    // and not the result of the release.
    auto fail = [&](const char *call, ORU_RESULT code) {
        deinit();
        failed_call_ = call;
        return static_cast<int>(code);
    };
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        if ((r = oru_get_property(h_, id, &m)) != ORU_SUCCESS) return fail("oru_get_property", r);
        // A model that needs no memory of this kind gets no block and no oru_set_property call.
        if (m.memory_size == 0) continue;
        owned_.push_back(std::make_unique<LowMem>(m.memory_size));
        m = {owned_.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        if ((r = oru_set_property(h_, id, &m)) != ORU_SUCCESS) return fail("oru_set_property", r);
    }
    // An empty function tests false and is skipped. By now the scratch and persistent memory are
    // set, so the hook sees a handle ready for oru_apply.
    if (before_apply && (r = static_cast<ORU_RESULT>(before_apply(h_))) != ORU_SUCCESS) return fail("before_apply", r);
    if ((r = oru_apply(h_)) != ORU_SUCCESS) return fail("oru_apply", r);
    // The direction constants double as indexes into ports_: run takes ports_[0] as the input and
    // ports_[1] as the output.
    for (uint32_t dir : {uint32_t(ORU_TENSOR_MODEL_INPUT), uint32_t(ORU_TENSOR_MODEL_OUTPUT)}) {
        oru_tensor_info_t t{};
        t.index = 0;
        t.input_or_output = dir;
        if ((r = oru_get_property(h_, ORU_PROP_TENSOR_INFO, &t)) != ORU_SUCCESS) return fail("oru_get_property", r);
        owned_.push_back(std::make_unique<LowMem>(t.aligned_size));
        // The port spans aligned_size, which may exceed tensor_size; run copies out only
        // tensor_size bytes, so padding stays out of the result.
        ports_[dir] = {0, owned_.back()->p, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR};
        (dir == ORU_TENSOR_MODEL_INPUT ? in_size_ : out_size_) = t.tensor_size;
    }
    // The summary is optional: if the query fails the count is 0 and init still succeeds.
    oru_mla_offload_summary_t summary{};
    offloaded_ = oru_get_property(h_, ORU_PROP_LEGACY_MLA_OFFLOAD_SUMMARY, &summary) == ORU_SUCCESS
                     ? summary.offload_cnt
                     : 0;
    return ORU_SUCCESS;
}

int RuntimeRunner::run(const std::vector<uint8_t> &input, std::vector<uint8_t> *output)
{
    // An input shorter than the port buffer is accepted, and the port's bytes after it keep what
    // they held before.
    if (h_ == nullptr || input.size() > ports_[0].buffer_size) return ORU_FAIL;
    std::memcpy(ports_[0].addr, input.data(), input.size());
    oru_batch_info_t batch{&ports_[0], 1, &ports_[1], 1};
    const ORU_RESULT r = oru_execute(h_, &batch, 1);
    if (r != ORU_SUCCESS) return r;
    const uint8_t *out = static_cast<const uint8_t *>(ports_[1].addr);
    // Reached only after a successful execution, so on failure the caller's vector is left
    // unchanged.
    output->assign(out, out + out_size_);
    return ORU_SUCCESS;
}

void RuntimeRunner::fill_output(uint8_t byte)
{
    // Covers the padding as well as the tensor, and does nothing when there is no instance.
    if (h_ != nullptr && ports_[1].addr != nullptr) std::memset(ports_[1].addr, byte, ports_[1].buffer_size);
}

// The handle is closed before owned_ and buffer_ go, since the instance holds pointers into both.
// Calling it again is harmless: with h_ null it returns ORU_SUCCESS.
int RuntimeRunner::deinit()
{
    int r = ORU_SUCCESS;
    if (h_ != nullptr) r = oru_deinit(h_);
    h_ = nullptr;
    owned_.clear();
    buffer_.reset();
    return r;
}

int run_runtime(const std::vector<uint8_t> &model, const std::vector<uint8_t> &input, std::vector<uint8_t> *output)
{
    RuntimeRunner r;
    int rc = r.init(model);
    if (rc == ORU_SUCCESS) rc = r.run(input, output);
    // Runs after a failed init or run too, but its result counts only when both succeeded.
    const int d = r.deinit();
    return rc != ORU_SUCCESS ? rc : d;
}

namespace {

// The data of tensor `t` of the model in `buffer` (a constant of TENSOR_DATA).
uint8_t *constant_data(const mw::ModelImage &image, uint8_t *model, uint32_t t)
{
    // at() throws for a tensor without an entry. The descriptor's 4-byte offset counts from the
    // start of the tensor data section, so an offset of 64 means byte 64 of that section.
    const uint32_t desc = image.descriptor_of_tensor.at(t);
    uint32_t off = 0;
    std::memcpy(&off, model + desc + mw::tensor_offset::kMemOffset, 4);
    return model + image.section_offset(mw::kTensorData) + off;
}

}  // namespace

// The client goes before the driver it was set up with. The members are destroyed after this body,
// so client_mem_ and the activations still exist while the client shuts down.
HalRunner::~HalRunner()
{
    if (client_ != nullptr) kesu_hal_client_deinit(client_);
    if (driver_ != nullptr) kesu_close(driver_);
}

// Failures return at once without undoing earlier steps; the destructor releases whatever client_
// and driver_ hold by then.
int HalRunner::init(const DenseNet &net, const mw::ModelImage &image)
{
    // Each op's output feeds the next: no FRAMER of a layer over past rows.
    for (const DenseLayer &l : net.layers)
        if (l.past_rows > 1) return HAL_FAIL;
    buffer_ = std::make_unique<mw::ModelBuffer>(image.bytes, 0, 256);
    uint8_t *model = buffer_->model();
    const mw::SectionPlace *meta = image.find(mw::kHalMeta), *cfgs = image.find(mw::kHwCfgs);
    if (meta == nullptr || cfgs == nullptr) return HAL_FAIL;
    const kesu_hal_section_t meta_sec{model + meta->data_offset, model + meta->data_offset + meta->data_size};
    const kesu_hal_section_t cfg_sec{model + cfgs->data_offset, model + cfgs->data_offset + cfgs->data_size};
    const size_t ops = net.layers.size();
    std::vector<kesu_hal_op_src_t> src(ops);
    for (size_t i = 0; i < ops; ++i) {
        const mw::HalOpPlace &p = image.hal_ops.at(i);
        if (kesu_hal_op_src_locate(&meta_sec, p.meta_offset, &cfg_sec, p.cfg_offset, p.num_hw_cfgs, &src[i]) !=
            HAL_SUCCESS)
            return HAL_FAIL;
    }
    if (kesu_open(nullptr, &driver_) != kesu_sts_success) return HAL_FAIL;
    hal_client_config cfg{};
    cfg.flags = HAL_CLIENT_CFG_FULL_OFFLOAD_IN_OP | HAL_CLIENT_CFG_ENABLE_ASYNC | HAL_CLIENT_CFG_ENABLE_LINKING;
    pre_mem_.assign(kesu_hal_preinit_get_mem() + 8, 0);
    // Rounds up to a multiple of 8, for which the 8 extra bytes leave room: an address ending in 3
    // becomes one ending in 8, skipping 5 bytes.
    void *pre_at = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(pre_mem_.data()) + 7) & ~uintptr_t(7));
    hal_client_preinit_t *pre = nullptr;
    if (kesu_hal_preinit_init(&cfg, driver_, pre_at, &pre) != HAL_SUCCESS) return HAL_FAIL;
    // Sizing pass: every op is registered before the finalize, so that the total covers them all
    // and the client fits in one block.
    for (size_t i = 0; i < ops; ++i)
        if (kesu_hal_op_preinit(pre, &src[i]) != HAL_SUCCESS) return HAL_FAIL;
    uint32_t size = 0, align = 0;
    if (kesu_hal_preinit_finalize(pre) != HAL_SUCCESS || kesu_hal_preinit_get_total_mem(pre, &size, &align) != HAL_SUCCESS)
        return HAL_FAIL;
    client_mem_ = std::make_unique<LowMem>(size, std::max<uint32_t>(align, 64));
    if (kesu_hal_client_init(&cfg, client_mem_->p, pre, &client_) != HAL_SUCCESS) return HAL_FAIL;
    // Activations: the input, then each layer's output, each with 64 bytes
    // past its end that no node may write.
    act_bytes_ = {size_t(net.rows) * net.K * elem_bytes(net.in_type)};
    for (const DenseLayer &l : net.layers) act_bytes_.push_back(size_t(net.rows) * l.M * elem_bytes(l.out_type));
    // There is one buffer more than there are ops: op i reads acts_[i] and writes acts_[i + 1].
    // act_bytes_ leaves out the 64 guard bytes.
    for (size_t b : act_bytes_) acts_.push_back(std::make_unique<LowMem>(b + 64));
    // As the adaptor does: op init with the first binding, then commit.
    ops_.assign(ops, nullptr);
    for (size_t i = 0; i < ops; ++i) {
        // Tensor numbers go up by three per layer, so the two constants of layer 0 are tensors 1
        // and 2, and those of layer 1 are 4 and 5.
        const uint32_t first = 1 + 3 * uint32_t(i);
        io_buff ib[3] = {{acts_[i]->p, MEMORY_TYPE_DDR},
                         {constant_data(image, model, first), MEMORY_TYPE_DDR},
                         {constant_data(image, model, first + 1), MEMORY_TYPE_DDR}};
        io_buff ob[1] = {{acts_[i + 1]->p, MEMORY_TYPE_DDR}};
        io_buffs ins{3, ib}, outs{1, ob};
        if (kesu_hal_op_init(client_, &src[i], uint16_t(i), &ops_[i]) != HAL_SUCCESS ||
            kesu_hal_op_set_io(ops_[i], &ins, &outs) != HAL_SUCCESS)
            return HAL_FAIL;
    }
    // A separate loop, so that every op is initialised and bound before the first commit.
    for (size_t i = 0; i < ops; ++i)
        if (kesu_hal_op_commit(ops_[i]) != HAL_SUCCESS) return HAL_FAIL;
    return HAL_SUCCESS;
}

int HalRunner::run(const std::vector<uint8_t> &input, std::vector<uint8_t> *output)
{
    // The size must match exactly, unlike in RuntimeRunner::run.
    if (ops_.empty() || input.size() != act_bytes_[0]) return HAL_FAIL;
    // Refilled on every run, guards included, so results of an earlier run cannot pass for those
    // of this one.
    for (size_t i = 0; i < acts_.size(); ++i) std::memset(acts_[i]->p, 0xA5, act_bytes_[i] + 64);
    std::memcpy(acts_[0]->p, input.data(), input.size());
    for (kesu_hal_client_op_list *op : ops_)
        if (kesu_hal_process(op, nullptr) != HAL_SUCCESS) return HAL_FAIL;
    // Starts at 1 because acts_[0] is the input, which is no op's output.
    for (size_t i = 1; i < acts_.size(); ++i)
        for (size_t b = act_bytes_[i]; b < act_bytes_[i] + 64; ++b)
            if (acts_[i]->bytes()[b] != 0xA5) return HAL_FAIL;
    output->assign(acts_.back()->bytes(), acts_.back()->bytes() + act_bytes_.back());
    return HAL_SUCCESS;
}

int run_hal(const DenseNet &net, const mw::ModelImage &image, const std::vector<uint8_t> &input,
            std::vector<uint8_t> *output)
{
    HalRunner r;
    const int rc = r.init(net, image);
    return rc != HAL_SUCCESS ? rc : r.run(input, output);
}

const Sa1Features &sa1_features(const std::string &project_root)
{
    // The static is initialised by the first call only: a later call with another project_root
    // gets the same features, and a failed first attempt is kept as well.
    static const Sa1Features f = [&] {
        Sa1Features r;
        // The frontend finds models/am.mvn from the working directory.
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr || chdir(project_root.c_str()) != 0) return r;
        audio_data_t audio = {};
        frontend_config_t *config = nullptr, *channel = nullptr;
        feature_matrix_t m = {};
        // The chain stops at the first failure, leaving later pointers null and the matrix empty;
        // the release calls below run either way.
        r.ok = read_wav_file("testsrc/sa1.wav", &audio) == 0 && (config = frontend_config_init(nullptr)) != nullptr &&
               (channel = frontend_channel_init(config)) != nullptr && extract_fbank(channel, &audio, &m) == 0 &&
               m.cols == int(kInputDim) && audio.sample_rate > 0;
        if (r.ok) {
            r.rows.assign(m.data, m.data + static_cast<size_t>(m.rows) * m.cols);
            r.count = m.rows;
            // The cast keeps the fraction: 24000 samples at 16000 per second give 1.5.
            r.audio_seconds = double(audio.num_samples) / audio.sample_rate;
        }
        free(m.data);
        frontend_channel_free(channel);
        frontend_config_free(config);
        free_audio_data(&audio);
        // chdir stands first so that the working directory is restored even when the extraction
        // failed; failing to get back also clears ok.
        r.ok = chdir(cwd) == 0 && r.ok;
        return r;
    }();
    return f;
}

std::vector<std::vector<uint8_t>> quantised_blocks(const std::vector<float> &rows, int count, int dims, float scale,
                                                   int block)
{
    std::vector<std::vector<uint8_t>> blocks;
    // With 300 rows and blocks of 128 this makes three blocks, the last with 44 rows of data and
    // 84 of zeros. block must be positive or the loop would not advance.
    for (int first = 0; first < count; first += block) {
        std::vector<uint8_t> b(size_t(block) * dims * 2, 0);
        for (int r = first; r < std::min(count, first + block); ++r)
            for (int k = 0; k < dims; ++k) {
                // The cast keeps the two's complement bits, stored low byte first: -2 becomes FE
                // FF.
                const uint16_t x = uint16_t(quantise_input(rows[size_t(r) * dims + k], scale));
                const size_t at = (size_t(r - first) * dims + k) * 2;
                b[at] = uint8_t(x);
                b[at + 1] = uint8_t(x >> 8);
            }
        blocks.push_back(std::move(b));
    }
    return blocks;
}

namespace {

using elem_range::Range;
using elem_range::range_of;

void put_le(std::vector<uint8_t> &b, int64_t v, uint32_t bytes)
{
    // Going through uint64_t makes the shift of a negative value well defined; bytes may be at
    // most 8.
    for (uint32_t i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(uint64_t(v) >> (8 * i)));
}

// Both ends are included, so r.hi must not be below r.lo: -128 to 127 is a span of 256 values.
int64_t draw(std::mt19937_64 &g, Range r) { return r.lo + int64_t(g() % uint64_t(r.hi - r.lo + 1)); }

// Overwrites in place, low byte first; b must already reach off + n.
void put(std::vector<uint8_t> &b, size_t off, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// wgt_type and out_type need an entry for each entry of M. All values come from g in a fixed
// order, so adding or moving a draw changes everything after it for the same seed.
DenseNet random_net(const NetShape &s, std::mt19937_64 &g)
{
    DenseNet net;
    net.name = "e2e_dense";
    net.rows = s.N;
    net.K = s.K;
    net.in_type = s.in_type;
    net.in_scale = make_qscale(0.01);
    uint32_t K = s.K;
    Range in = range_of(s.in_type);
    for (size_t i = 0; i < s.M.size(); ++i) {
        DenseLayer l;
        l.M = s.M[i];
        l.wgt_type = s.wgt_type[i];
        l.out_type = s.out_type[i];
        const Range out = range_of(l.out_type);
        // Weights small enough that no sum plus bias leaves 32 bits (the
        // planner refuses other products: the core does not saturate its
        // 40-bit sums as the host does); 8-bit weights keep their range.
        Range w = range_of(l.wgt_type);
        // For K = 400 and inputs of magnitude up to 32768, fit is 147. The factor 0.9 leaves the
        // rest of the 32-bit range to the bias.
        const int64_t fit = int64_t(0.9 * double(INT32_MAX) / (double(K) * double(std::max(-in.lo, in.hi))));
        w = {std::max(w.lo, -fit), std::min(w.hi, fit)};
        for (uint64_t j = 0; j < uint64_t(l.M) * K; ++j) put_le(l.weights, draw(g, w), elem_bytes(l.wgt_type));
        // A typical accumulator: sqrt(K) products of typical operands.
        const double typical = std::sqrt(double(K)) * double(std::max(-in.lo, in.hi)) * double(std::max(-w.lo, w.hi)) / 3.0;
        // Continuing with weights up to 147, typical is 20 * 32768 * 147 / 3 = 32112640, and the
        // bias lies within that on either side.
        for (uint32_t m = 0; m < l.M; ++m) l.bias.push_back(int32_t(draw(g, {-int64_t(typical), int64_t(typical)})));
        l.wgt_scale = make_qscale(0.02);
        l.acc_scale = make_qscale(0.0002);
        l.out_scale = make_qscale(0.05);
        // Quantisation: a 16-bit scale and a shift that map a typical
        // accumulator onto the output's range; a non-zero output zero point.
        const double span = double(out.hi - out.lo) / 2.0;
        // Rounding up puts the unvaried scale between 16384 and 32768 unless the shift is clamped.
        // For a 16-bit output, span is 32767.5, typical / span about 980, and the shift 24.
        const int shift = std::clamp(int(std::ceil(std::log2(typical / span * 16384.0))), 0, 31);
        // The random factor runs from 0.75 to just under 1.25; in the same example the scale falls
        // between about 12839 and 21390.
        const double want = span * std::ldexp(1.0, shift) / typical * (0.75 + double(g() % 1000) / 2000.0);
        // The factor can push the scale past 16 bits, hence the upper clamp; the lower one keeps
        // it from becoming 0.
        const int16_t scale = int16_t(std::clamp<double>(std::lround(want), 1.0, 32767.0));
        // An output type reaching past 100 on both sides gives a range of -25 to 26; one that
        // starts at 0 gives 0 to 26.
        const int16_t zero = int16_t(draw(g, {std::max<int64_t>(out.lo, -100) / 4, std::min<int64_t>(out.hi, 100) / 4 + 1}));
        // The zero point is kept both here and in the props below, and the two must agree.
        l.out_zero = zero;
        l.props.assign(40, 0);
        const bool pl = i == 0 && s.relu_first;
        const uint16_t act = pl ? 0 : 15;
        // Bit 2 is set and act starts at bit 3: 15 gives 124, the piecewise-linear 0 gives 4.
        put(l.props, 32, uint16_t((1u << 2) | (act << 3)), 2);
        put(l.props, 28, uint16_t(scale), 2);
        put(l.props, 30, uint16_t(zero), 2);
        put(l.props, 35, uint8_t(shift), 1);
        if (pl) {
            // Below a threshold near 0 a shallow slope, above it the scale;
            // the offsets carry the zero point.
            const int32_t th = int32_t(draw(g, {-int64_t(typical) / 8, int64_t(typical) / 8}));
            put(l.props, 0, uint32_t(th), 4);
            // The largest 32-bit value, so no accumulator lies above this second threshold.
            put(l.props, 4, uint32_t(INT32_MAX), 4);
            put(l.props, 8, uint32_t(int32_t(zero)), 4);
            put(l.props, 12, uint32_t(int32_t(zero)), 4);
            put(l.props, 16, uint32_t(int32_t(zero)), 4);
            // Integer division: a scale of 17119 gives a slope of 1069, and one below 16 gives 0.
            put(l.props, 20, uint16_t(scale / 16), 2);
            put(l.props, 22, uint16_t(scale), 2);
            put(l.props, 24, uint16_t(scale), 2);
        }
        net.layers.push_back(std::move(l));
        // Read from the shape because l has just been moved from. This layer's width and output
        // range become the next layer's input, which its weight limit depends on.
        K = s.M[i];
        in = out;
    }
    return net;
}

std::vector<uint8_t> random_input(const DenseNet &net, std::mt19937_64 &g)
{
    std::vector<uint8_t> b;
    const Range r = range_of(net.in_type);
    // Widened before multiplying so the product cannot wrap at 32 bits. The result has exactly the
    // byte count that HalRunner::run demands.
    for (uint64_t j = 0; j < uint64_t(net.rows) * net.K; ++j) put_le(b, draw(g, r), elem_bytes(net.in_type));
    return b;
}

}  // namespace e2e

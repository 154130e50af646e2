// Seeded random dense networks in the three forms the dense-model library
// writes (the host twin, the precompiled accelerator model, the legacy model),
// each run through the runtime over several executions with new input rows
// every time, against a plain integer reference written here: every layer a
// window of zero points then its input rows (the last rows of the execution
// before carried over), the sum of input times weight, the bias, then the
// quantisation or the three-segment piecewise-linear activation. Either every
// form gives the reference's bytes on every row of every execution, or the
// library refuses to write the network with a line that says why.
//
// DENSE_DIFF_NETS (networks, default 150; fewer in the sanitizer builds) and DENSE_DIFF_SEED (default
// 20261216) run a longer or another draw; the counts go to standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../support/elem_range.h"
#include "accmem.h"
#include "dense_model.h"
#include "oru_api.h"
#include "oru_model_writer.h"
#include "oru_property.h"

namespace {

using namespace vadmodel;
namespace mw = oru_model_writer;

// ---- The reference ---------------------------------------------------------

using elem_range::Range;
using elem_range::range_of;

uint32_t bytes_of(uint32_t type) { return type == kElemS8 || type == kElemU8 ? 1 : type == kElemS32 ? 4 : 2; }

int64_t load(const uint8_t *p, uint32_t type)
{
    switch (type) {
    case kElemS8: return int8_t(p[0]);
    case kElemU8: return p[0];
    case kElemS16: return int16_t(uint16_t(p[0] | p[1] << 8));
    case kElemU16: return uint16_t(p[0] | p[1] << 8);
    default: return int32_t(uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24));
    }
}

void store(uint8_t *p, uint32_t type, int64_t v)
{
    for (uint32_t i = 0; i < bytes_of(type); ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
}

int64_t sat32(int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

int64_t field(const std::vector<uint8_t> &b, size_t off, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(b[off + i]) << (8 * i);
    const int bits = 8 * bytes;
    return bits == 64 ? int64_t(v) : int64_t(v << (64 - bits)) >> (64 - bits);   // sign-extended
}

// x times a 16-bit scale, rounded right shift (half up; a shift of 0 or less
// shifts left).
int64_t scale_shift(int64_t x, int64_t scale, int shift)
{
    const int64_t p = x * scale;
    return shift > 0 ? (p + (int64_t(1) << (shift - 1))) >> shift : p * (int64_t(1) << -shift);
}

// One layer's post-processing of a 32-bit accumulator value into the output.
int64_t post_process(const DenseLayer &l, int64_t acc)
{
    const std::vector<uint8_t> &p = l.props;
    const unsigned bits = unsigned(field(p, 32, 2)) & 0xFFFF;
    const unsigned act = (bits >> 3) & 0xF;
    const int shift = int(field(p, 35, 1));
    int64_t y;
    if (act == 0) {
        const int64_t min_th = field(p, 0, 4), max_th = field(p, 4, 4);
        const int seg = acc < min_th ? 0 : acc > max_th ? 2 : 1;
        y = scale_shift(acc, field(p, 20 + 2 * seg, 2), shift) + field(p, 8 + 4 * seg, 4);
    } else {
        y = scale_shift(acc, field(p, 28, 2), shift) + field(p, 30, 2);
    }
    const Range r = range_of(l.out_type);
    return std::clamp(y, r.lo, r.hi);
}

// The network as a plain loop, its windows carried from call to call.
class Reference {
public:
    explicit Reference(const DenseNet &net) : net_(net)
    {
        uint32_t K = net.K, type = net.in_type;
        int64_t zero = net.in_zero;
        for (const DenseLayer &l : net.layers) {
            // P - 1 rows of the input's zero point before the first call.
            std::vector<int64_t> h(size_t(l.past_rows - 1) * K, zero);
            past_.push_back(std::move(h));
            widths_.push_back(K);
            (void)type;
            std::vector<int32_t> w(l.weights.size() / bytes_of(l.wgt_type));
            for (size_t i = 0; i < w.size(); ++i) w[i] = int32_t(load(&l.weights[i * bytes_of(l.wgt_type)], l.wgt_type));
            weights_.push_back(std::move(w));
            K = l.M, type = l.out_type, zero = l.out_zero;
        }
    }

    std::vector<uint8_t> run(const std::vector<uint8_t> &input)
    {
        const uint32_t N = net_.rows;
        std::vector<int64_t> x(size_t(N) * net_.K);
        for (size_t i = 0; i < x.size(); ++i) x[i] = load(&input[i * bytes_of(net_.in_type)], net_.in_type);
        for (size_t li = 0; li < net_.layers.size(); ++li) {
            const DenseLayer &l = net_.layers[li];
            const uint32_t K = widths_[li], P = l.past_rows, KP = K * P;
            // The window: the carried rows, then this call's rows.
            std::vector<int64_t> win = past_[li];
            win.insert(win.end(), x.begin(), x.end());
            std::vector<int64_t> y(size_t(N) * l.M);
            for (uint32_t n = 0; n < N; ++n) {
                const int64_t *row = &win[size_t(n) * K];   // window rows n .. n + P - 1
                for (uint32_t m = 0; m < l.M; ++m) {
                    const int32_t *w = &weights_[li][size_t(m) * KP];
                    int64_t s = 0;
                    for (uint32_t k = 0; k < KP; ++k) s += row[k] * w[k];
                    const int64_t acc = sat32(sat32(s) + l.bias[m]);
                    y[size_t(n) * l.M + m] = post_process(l, acc);
                }
            }
            past_[li].assign(win.end() - ptrdiff_t(size_t(P - 1) * K), win.end());
            x = std::move(y);
        }
        const DenseLayer &last = net_.layers.back();
        std::vector<uint8_t> out(x.size() * bytes_of(last.out_type));
        for (size_t i = 0; i < x.size(); ++i) store(&out[i * bytes_of(last.out_type)], last.out_type, x[i]);
        return out;
    }

private:
    const DenseNet &net_;
    std::vector<std::vector<int64_t>> past_;
    std::vector<uint32_t> widths_;
    std::vector<std::vector<int32_t>> weights_;   // per layer, M rows of K x P
};

// ---- Random networks ---------------------------------------------------------

int64_t draw(std::mt19937_64 &g, int64_t lo, int64_t hi) { return lo + int64_t(g() % uint64_t(hi - lo + 1)); }

void put(std::vector<uint8_t> &b, size_t off, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

// A network of 1 to 4 layers; windows on any layer; every activation, weight
// and output type the library offers; rows from 1 up; a cost cap keeps the
// simulated cores' work small.
DenseNet random_net(std::mt19937_64 &g)
{
    const uint32_t acts[] = {kElemS8, kElemS16}, outs[] = {kElemS8, kElemU8, kElemS16, kElemU16};
    DenseNet net;
    net.name = "dense_diff";
    const int shape = int(g() % 10);
    net.rows = shape < 3 ? uint32_t(draw(g, 1, 16)) : shape < 6 ? 8 * uint32_t(draw(g, 1, 16)) : uint32_t(draw(g, 1, 140));
    const uint32_t layers = uint32_t(draw(g, 1, 4));
    // Mostly widths the accelerator's 16-byte row strides take, at times any.
    const int kind = int(g() % 8);
    net.K = kind == 0 ? uint32_t(draw(g, 1, 24)) : kind == 1 ? 2 * uint32_t(draw(g, 4, 200))
                                                   : (kind < 5 ? 8 : 16) * uint32_t(draw(g, 1, 40));
    net.in_type = acts[g() % 2];
    net.in_scale = make_qscale(0.01);
    net.in_zero = int16_t(g() % 3 == 0 ? draw(g, -20, 20) : 0);
    uint32_t K = net.K, in_type = net.in_type;
    for (uint32_t i = 0; i < layers; ++i) {
        DenseLayer l;
        const bool last = i + 1 == layers;
        const int mk = int(g() % 6);
        l.M = mk == 0 ? uint32_t(draw(g, 1, 9)) : mk == 1 ? uint32_t(draw(g, 8, 160)) : (mk < 4 ? 8 : 16) * uint32_t(draw(g, 1, 12));
        if (g() % 3 == 0) l.past_rows = uint32_t(g() % 4 == 0 ? draw(g, 9, 20) : draw(g, 2, 8));
        // Keep each product within some 100,000 multiply-accumulates.
        const auto macs = [&] { return uint64_t(net.rows) * K * l.past_rows * l.M; };
        while (macs() > 400000 && l.M > 16) l.M = std::max(16u, l.M / 32 * 16);
        while (macs() > 400000 && l.past_rows > 2) --l.past_rows;
        while (macs() > 400000 && l.M > 1) l.M /= 2;
        l.wgt_type = acts[g() % 2];
        l.out_type = last ? outs[g() % 4] : acts[g() % 2];
        const uint32_t KP = K * l.past_rows;
        // Weights of the whole range or of a part of it: sums that can leave
        // 32 bits are refused, small weights let more products through.
        const Range in = range_of(in_type), out = range_of(l.out_type);
        const Range wt = range_of(l.wgt_type);
        const int narrow = int(g() % (l.wgt_type == kElemS16 ? 14 : 6));
        const Range w = {wt.lo >> narrow, wt.hi >> narrow};
        for (uint64_t j = 0; j < uint64_t(l.M) * KP; ++j) {
            std::vector<uint8_t> b(bytes_of(l.wgt_type));
            store(b.data(), l.wgt_type, draw(g, w.lo, w.hi));
            l.weights.insert(l.weights.end(), b.begin(), b.end());
        }
        const double typical = std::sqrt(double(KP)) * double(std::max(-in.lo, in.hi)) * double(std::max(-w.lo, w.hi)) / 3.0;
        for (uint32_t m = 0; m < l.M; ++m) l.bias.push_back(int32_t(draw(g, -int64_t(typical), int64_t(typical))));
        l.wgt_scale = make_qscale(0.02);
        l.acc_scale = make_qscale(0.0002);
        l.out_scale = make_qscale(0.05);
        const double span = double(out.hi - out.lo) / 2.0;
        const int shift = std::clamp(int(std::ceil(std::log2(typical / span * 16384.0))), 0, 31);
        const double want = span * std::ldexp(1.0, shift) / typical * (0.6 + double(g() % 1000) / 1500.0);
        const int16_t scale = int16_t(std::clamp<double>(double(std::lround(want)), 1.0, 32767.0));
        l.out_zero = int16_t(g() % 2 == 0 ? 0 : draw(g, std::max<int64_t>(out.lo, -100) / 4, std::min<int64_t>(out.hi, 100) / 4));
        if (out.lo == 0) l.out_zero = int16_t(std::abs(l.out_zero));
        l.props.assign(40, 0);
        const bool pl = g() % 2 == 0;
        put(l.props, 32, uint16_t((1u << 2) | ((pl ? 0u : 15u) << 3)), 2);
        put(l.props, 28, uint16_t(scale), 2);
        put(l.props, 30, uint16_t(l.out_zero), 2);
        put(l.props, 35, uint8_t(shift), 1);
        if (pl) {
            const int64_t t = int64_t(typical) / 8;
            const int32_t lo = int32_t(draw(g, -t, t)), hi = g() % 2 ? INT32_MAX : int32_t(draw(g, lo, lo + 4 * t + 1));
            put(l.props, 0, uint32_t(lo), 4);
            put(l.props, 4, uint32_t(hi), 4);
            for (int s = 0; s < 3; ++s) put(l.props, 8 + 4 * s, uint32_t(int32_t(l.out_zero + draw(g, -3, 3))), 4);
            put(l.props, 20, uint16_t(int16_t(draw(g, -scale / 8, scale / 8))), 2);
            put(l.props, 22, uint16_t(scale), 2);
            put(l.props, 24, uint16_t(scale / 2), 2);
        }
        net.layers.push_back(std::move(l));
        K = net.layers.back().M;
        in_type = net.layers.back().out_type;
    }
    return net;
}

std::vector<uint8_t> random_input(const DenseNet &net, std::mt19937_64 &g)
{
    const Range r = range_of(net.in_type);
    std::vector<uint8_t> b(size_t(net.rows) * net.K * bytes_of(net.in_type));
    for (size_t i = 0; i < b.size(); i += bytes_of(net.in_type)) store(&b[i], net.in_type, draw(g, r.lo, r.hi));
    return b;
}

// ---- One model through the runtime -------------------------------------------

struct LowMem {
    void *p;
    explicit LowMem(size_t n) : p(accmem_alloc(n == 0 ? 1 : n, 256)) { std::memset(p, 0, n == 0 ? 1 : n); }
    ~LowMem() { accmem_free(p); }
    LowMem(const LowMem &) = delete;
    LowMem &operator=(const LowMem &) = delete;
};

constexpr size_t kCanaryBytes = 64;
constexpr uint8_t kCanary = 0xA5;

struct Run {
    bool ok = false;
    std::string failed;                        // the call that failed and what the runtime printed
    std::vector<std::vector<uint8_t>> outputs; // per execution, output port 0
    std::vector<std::vector<uint8_t>> second;  // per execution, output port 1 (with two ports)
};

// Runs `model` once per input (one execution each, on one instance); the
// port buffers are exactly the size the tensor information asks for, with a
// canary behind them that no write may reach, and are pre-filled before each
// execution. What the runtime prints goes into the failure text. With
// `output_ports` 2 the second model output is bound and kept too.
Run run_model(const std::vector<uint8_t> &model, const std::vector<std::vector<uint8_t>> &inputs,
              uint32_t output_ports = 1)
{
    Run run;
    std::FILE *sink = std::tmpfile();
    std::fflush(stdout);
    const int saved = sink != nullptr ? dup(1) : -1;
    if (saved >= 0) dup2(fileno(sink), 1);
    mw::ModelBuffer buffer(model, 0, 256);
    std::vector<std::unique_ptr<LowMem>> owned;
    oruh_t h = nullptr;
    oru_memory_info_t info{buffer.data(), buffer.size(), ORU_MEM_TYPE_DDR};
    const char *call = "oru_init";
    int r = oru_init(&h, &info, 0);
    if (r != ORU_SUCCESS) h = nullptr;
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        if (r != ORU_SUCCESS) break;
        oru_memory_info_t m{};
        call = "oru_get_property";
        if ((r = oru_get_property(h, id, &m)) != ORU_SUCCESS || m.memory_size == 0) continue;
        owned.push_back(std::make_unique<LowMem>(m.memory_size));
        m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        call = "oru_set_property";
        r = oru_set_property(h, id, &m);
    }
    if (r == ORU_SUCCESS) {
        call = "oru_apply";
        r = oru_apply(h);
    }
    // ports[0] the input, ports[1] and ports[2] the outputs.
    oru_buffer_info_t ports[3] = {};
    uint32_t sizes[3] = {};
    const uint32_t bound = output_ports == 2 ? 3 : 2;
    for (uint32_t p = 0; p < bound; ++p) {
        if (r != ORU_SUCCESS) break;
        oru_tensor_info_t t{};
        t.input_or_output = p == 0 ? uint32_t(ORU_TENSOR_MODEL_INPUT) : uint32_t(ORU_TENSOR_MODEL_OUTPUT);
        t.index = p == 0 ? 0 : p - 1;
        call = "oru_get_property";
        if ((r = oru_get_property(h, ORU_PROP_TENSOR_INFO, &t)) != ORU_SUCCESS) break;
        owned.push_back(std::make_unique<LowMem>(size_t{t.aligned_size} + kCanaryBytes));
        std::memset(static_cast<uint8_t *>(owned.back()->p) + t.aligned_size, kCanary, kCanaryBytes);
        ports[p] = {p == 0 ? 0 : p - 1, owned.back()->p, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR};
        sizes[p] = t.tensor_size;
    }
    for (size_t e = 0; e < inputs.size() && r == ORU_SUCCESS; ++e) {
        call = "oru_execute";
        if (inputs[e].size() != sizes[0]) {
            r = ORU_FAIL;
            break;
        }
        std::memset(ports[0].addr, 0x5A, ports[0].buffer_size);
        std::memcpy(ports[0].addr, inputs[e].data(), inputs[e].size());
        for (uint32_t p = 1; p < bound; ++p) std::memset(ports[p].addr, 0x5A, ports[p].buffer_size);
        oru_batch_info_t batch{&ports[0], 1, &ports[1], bound - 1};
        r = oru_execute(h, &batch, 1);
        for (uint32_t p = 0; p < bound; ++p) {
            const uint8_t *c = static_cast<const uint8_t *>(ports[p].addr) + ports[p].buffer_size;
            for (size_t k = 0; k < kCanaryBytes && r == ORU_SUCCESS; ++k)
                if (c[k] != kCanary) r = ORU_FAIL, call = "a write past a port buffer";
        }
        const uint8_t *o = static_cast<const uint8_t *>(ports[1].addr);
        if (r == ORU_SUCCESS) run.outputs.emplace_back(o, o + sizes[1]);
        const uint8_t *o2 = static_cast<const uint8_t *>(ports[2].addr);
        if (r == ORU_SUCCESS && bound == 3) run.second.emplace_back(o2, o2 + sizes[2]);
    }
    if (h != nullptr && oru_deinit(h) != ORU_SUCCESS && r == ORU_SUCCESS) r = ORU_FAIL, call = "oru_deinit";
    std::fflush(stdout);
    std::string console;
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
        std::rewind(sink);
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, sink)) > 0;) console.append(chunk, n);
    }
    if (sink != nullptr) std::fclose(sink);
    run.ok = r == ORU_SUCCESS;
    if (!run.ok) run.failed = std::string(call) + " " + std::to_string(r) + ": " + console;
    return run;
}

// ---- The differential ------------------------------------------------------------

struct Counts {
    int networks = 0, compiled = 0, with_legacy = 0, identical = 0, windowed = 0;
    std::map<std::string, int> refused_by_library;   // by reason
    std::map<std::string, int> refused_by_runtime;   // by form and message
    std::vector<std::string> wrong;                  // a form whose bytes differ from the reference
};

std::string describe(const DenseNet &net)
{
    std::string s = "N" + std::to_string(net.rows) + " K" + std::to_string(net.K) + " t" + std::to_string(net.in_type);
    for (const DenseLayer &l : net.layers) {
        s += " -> " + std::to_string(l.M) + " (w" + std::to_string(l.wgt_type) + " o" + std::to_string(l.out_type);
        if (l.past_rows > 1) s += " P" + std::to_string(l.past_rows);
        s += " a" + std::to_string((l.props[32] >> 3) & 15) + " sh" + std::to_string(l.props[35]);
        s += ")";
    }
    return s;
}

// The first wrong output row of a form, or -1.
long first_wrong_row(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, size_t row_bytes)
{
    if (got.size() != want.size()) return 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) return long(i / row_bytes);
    return -1;
}

// With DENSE_DIFF_WRITE_DIR set, every model file the random networks give
// is also written there (NNNNN_<form>.oru, in the order written), for runs
// of the files outside the test (two builds side by side).
void save_model(const std::vector<uint8_t> &bytes, const char *form)
{
    static unsigned count = 0;
    const char *dir = std::getenv("DENSE_DIFF_WRITE_DIR");
    if (dir == nullptr || *dir == '\0') return;
    char name[64];
    std::snprintf(name, sizeof(name), "/%05u_%c.oru", count++, form[0]);
    std::ofstream out(std::string(dir) + name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

void check_network(const DenseNet &net, std::mt19937_64 &g, int executions, Counts *c)
{
    ++c->networks;
    const bool windowed = std::any_of(net.layers.begin(), net.layers.end(), [](const DenseLayer &l) { return l.past_rows > 1; });
    c->windowed += windowed;
    std::vector<std::vector<uint8_t>> inputs;
    for (int e = 0; e < executions; ++e) inputs.push_back(random_input(net, g));
    Reference ref(net);
    std::vector<std::vector<uint8_t>> want;
    for (const auto &in : inputs) want.push_back(ref.run(in));

    // Each form is written by the library's checked writer, which refuses a
    // network it cannot write right with one line and the reason.
    std::string why;
    auto written = [&](const char *form, int planned, const std::string &line) {
        if (planned == 0) return true;
        EXPECT_FALSE(line.empty()) << form << ", " << describe(net) << ": refused without a line";
        ++c->refused_by_library[std::string(form) + ": " + why];
        return false;
    };
    mw::ModelDesc host, accel, legacy;
    testing::internal::CaptureStderr();
    int planned = host_model_desc(net, &host, &why);
    std::string line = testing::internal::GetCapturedStderr();
    const bool host_ok = written("host twin", planned, line);
    bool accel_ok = false, legacy_ok = false;
    if (host_ok) {
        testing::internal::CaptureStderr();
        planned = accel_model_desc(net, &accel, &why);
        line = testing::internal::GetCapturedStderr();
        accel_ok = written("accelerator model", planned, line);
    }
    if (accel_ok) {
        testing::internal::CaptureStderr();
        planned = legacy_model_desc(net, &legacy, &why);
        line = testing::internal::GetCapturedStderr();
        legacy_ok = written("legacy model", planned, line);
    }
    c->compiled += accel_ok;
    c->with_legacy += legacy_ok;
    const size_t row_bytes = size_t(net.layers.back().M) * bytes_of(net.layers.back().out_type);
    struct Form {
        const char *name;
        bool written;
        mw::ModelDesc desc;
    } forms[] = {{"host twin", host_ok, host}, {"accelerator model", accel_ok, accel}, {"legacy model", legacy_ok, legacy}};
    bool all = accel_ok;
    for (const Form &f : forms) {
        if (!f.written) continue;
        const mw::ModelImage image = mw::write_model(f.desc);
        save_model(image.bytes, f.name);
        const Run run = run_model(image.bytes, inputs);
        if (!run.ok) {
            all = false;
            // The call and the last line the runtime printed.
            std::string text = run.failed;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            const size_t colon = text.find(": ");
            const size_t nl = text.rfind('\n');
            std::string msg = text.substr(0, colon) + ":" +
                              (nl != std::string::npos && nl > colon ? text.substr(nl) : text.substr(colon + 1));
            ++c->refused_by_runtime[std::string(f.name) + ": " + msg];
            if (std::getenv("DENSE_DIFF_VERBOSE") != nullptr)
                std::printf("    %s refused, %s: %s\n", f.name, describe(net).c_str(), run.failed.c_str());
            continue;
        }
        for (int e = 0; e < executions; ++e) {
            const long row = first_wrong_row(run.outputs[size_t(e)], want[size_t(e)], row_bytes);
            if (row >= 0) {
                all = false;
                if (std::getenv("DENSE_DIFF_VERBOSE") != nullptr) {
                    const std::vector<uint8_t> &got = run.outputs[size_t(e)], &exp = want[size_t(e)];
                    const uint32_t ot = net.layers.back().out_type, eb = bytes_of(ot);
                    int shown = 0;
                    for (size_t i = 0; i < got.size() && i < exp.size() && shown < 6; i += eb)
                        if (load(&got[i], ot) != load(&exp[i], ot)) {
                            std::printf("    %s value %zu (row %zu): got %lld want %lld\n", f.name, i / eb, i / row_bytes,
                                        (long long)load(&got[i], ot), (long long)load(&exp[i], ot));
                            ++shown;
                        }
                }
                c->wrong.push_back(std::string(f.name) + ", " + describe(net) + ": execution " + std::to_string(e) +
                                   ", first wrong row " + std::to_string(row));
                break;
            }
        }
    }
    c->identical += all;
}

void print_counts(const Counts &c)
{
    std::printf("dense differential: %d networks (%d windowed), %d compiled (accelerator model written), %d of them "
                "with the legacy model too, %d identical to the reference in every form written\n",
                c.networks, c.windowed, c.compiled, c.with_legacy, c.identical);
    for (const auto &r : c.refused_by_library) std::printf("  refused by the library (%d): %s\n", r.second, r.first.c_str());
    for (const auto &r : c.refused_by_runtime) std::printf("  refused by the runtime (%d): %s\n", r.second, r.first.c_str());
    for (size_t i = 0; i < c.wrong.size() && i < 20; ++i) std::printf("  wrong: %s\n", c.wrong[i].c_str());
    if (c.wrong.size() > 20) std::printf("  ... %zu wrong forms in all\n", c.wrong.size());
}

// The sanitizer builds run the simulated cores and the reference many times
// slower: they draw fewer networks by default.
#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultNets = 16;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultNets = 40;
#else
constexpr int kDefaultNets = 150;
#endif
// Executions of each network: two at least, so that the window's carried
// rows are checked.
constexpr int kExecutions = kDefaultNets < 150 ? 2 : 3;

uint64_t env_or(const char *name, uint64_t fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// A network of the given shape: layer widths, the window of each layer, s16
// activations and outputs, s8 weights of a small range (their sums stay in
// 32 bits), the rest drawn.
DenseNet shaped_net(uint32_t N, uint32_t K, const std::vector<uint32_t> &M, const std::vector<uint32_t> &past,
                    std::mt19937_64 &g)
{
    DenseNet net;
    net.name = "dense_case";
    net.rows = N;
    net.K = K;
    net.in_type = kElemS16;
    net.in_scale = make_qscale(0.01);
    net.in_zero = 3;
    uint32_t width = K;
    for (size_t i = 0; i < M.size(); ++i) {
        DenseLayer l;
        l.M = M[i];
        l.past_rows = past[i];
        const uint32_t KP = width * l.past_rows;
        for (uint64_t j = 0; j < uint64_t(l.M) * KP; ++j) l.weights.push_back(uint8_t(int8_t(draw(g, -7, 7))));
        for (uint32_t m = 0; m < l.M; ++m) l.bias.push_back(int32_t(draw(g, -100000, 100000)));
        l.wgt_scale = make_qscale(0.02);
        l.acc_scale = make_qscale(0.0002);
        l.out_scale = make_qscale(0.05);
        l.out_zero = int16_t(draw(g, -20, 20));
        l.props.assign(40, 0);
        const bool pl = i % 2 == 0;
        put(l.props, 32, uint16_t((1u << 2) | ((pl ? 0u : 15u) << 3)), 2);
        put(l.props, 28, uint16_t(20000), 2);
        put(l.props, 30, uint16_t(l.out_zero), 2);
        put(l.props, 35, uint8_t(12 + std::min<uint32_t>(KP / 256, 6)), 1);
        if (pl) {
            put(l.props, 4, uint32_t(INT32_MAX), 4);
            for (int s = 0; s < 3; ++s) put(l.props, 8 + 4 * s, uint32_t(int32_t(l.out_zero)), 4);
            put(l.props, 20, uint16_t(2000), 2);
            put(l.props, 22, uint16_t(20000), 2);
            put(l.props, 24, uint16_t(20000), 2);
        }
        net.layers.push_back(std::move(l));
        width = M[i];
    }
    return net;
}

// Windows over the model input and over a hidden layer, few rows and many:
// every form of each network gives the reference's bytes over every
// execution (the carried rows included).
TEST(DenseDifferential, WindowsOnAnyLayerGiveTheReference)
{
    struct Case {
        uint32_t N, K;
        std::vector<uint32_t> M, past;
    } cases[] = {
        {40, 32, {16}, {4}},                       // window over the model input
        {128, 64, {64}, {16}},                     // the same at the bundled model's size
        {8, 16, {128, 128}, {1, 2}},               // window on the second layer
        {1, 32, {64, 32}, {1, 8}},                 // one row: the window spans executions only
        {5, 64, {32, 16, 8}, {3, 2, 4}},           // few rows, a window on every layer
        {16, 16, {64, 64, 248}, {1, 16, 1}},       // the bundled model's form, 16 rows
    };
    std::mt19937_64 g(7);
    for (const Case &k : cases) {
        const DenseNet net = shaped_net(k.N, k.K, k.M, k.past, g);
        SCOPED_TRACE(describe(net));
        Counts c;
        check_network(net, g, kExecutions, &c);
        EXPECT_EQ(c.compiled, 1);
        EXPECT_EQ(c.identical, 1);
        EXPECT_TRUE(c.refused_by_library.empty() && c.refused_by_runtime.empty() && c.wrong.empty())
            << (c.wrong.empty() ? "" : c.wrong[0]);
    }
}

// A layer of more than 1023 nodes has no node ids for them: refused by the
// planner with the reason, and the accelerator model is not written.
TEST(DenseDifferential, LayerOfMoreThan1023NodesIsRefused)
{
    struct Case {
        uint32_t N, K, M, in, wgt;
    } cases[] = {{400, 2048, 1024, kElemS8, kElemS16}, {513, 3000, 512, kElemS16, kElemS8}};
    std::mt19937_64 g(9);
    for (const Case &k : cases) {
        GemmShape s;
        s.N = k.N, s.K = k.K, s.M = k.M, s.in_type = k.in, s.wgt_type = k.wgt, s.out_type = kElemS16;
        s.props = shaped_net(1, 16, {16}, {1}, g).layers[0].props;
        mw::HalOpSpec op;
        GemmPlan plan;
        std::string why;
        EXPECT_EQ(plan_gemm_op(s, &op, &plan, &why), -1) << k.N << " x " << k.K << " -> " << k.M;
        EXPECT_EQ(why, "more than 1023 nodes (the node id has 10 bits)");
    }
}

// The host twin of a window over input rows that are no multiple of 8 bytes,
// or of more 8-byte units than the 16-bit row stride holds, would carry a
// cut row stride (rows read from the wrong place), and an empty layer has
// nothing to run: all refused with a line and the reason; a window over
// 8-byte rows is written, and so is one of a single row per execution, whose
// view never steps to a next row.
TEST(DenseDifferential, HostTwinRefusesWhatItCannotWriteRight)
{
    struct Case {
        uint32_t K, M, past;
        const char *why;
        uint32_t rows = 4;
    } cases[] = {
        {5, 16, 2, "a window over input rows that are no multiple of 8 bytes (the view's row stride)"},
        {6, 16, 3, "a window over input rows that are no multiple of 8 bytes (the view's row stride)"},
        {16, 0, 1, "an empty product"},
        {4, 16, 2, ""},
        // One row per execution: the view never steps to a next row.
        {5, 16, 2, "", 1},
        // Rows of 524,320 bytes: 65,540 units of 8 bytes, past the 16-bit field.
        {262160, 1, 2, "a window over input rows of more than 65535 x 8 bytes (the view's 16-bit row stride)"},
        {262160, 1, 2, "", 1},
        {262136, 1, 2, ""},   // 65,534 units
    };
    std::mt19937_64 g(11);
    for (const Case &k : cases) {
        const DenseNet net = shaped_net(k.rows, k.K, {k.M}, {k.past}, g);
        SCOPED_TRACE(describe(net));
        mw::ModelDesc d;
        std::string why;
        testing::internal::CaptureStderr();
        const int r = host_model_desc(net, &d, &why);
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, *k.why == '\0' ? 0 : -1);
        EXPECT_EQ(why, k.why);
        EXPECT_EQ(line.empty(), *k.why == '\0');
    }
}

// The host twin with its last layer's 32-bit accumulator (the fused product's
// input 6, which the layer writes) added as a second model output: the model
// loads and runs, output 0 gives the plain twin's bytes, and the accumulator
// buffer is written wholly over its pre-fill on every execution.
TEST(DenseDifferential, AccumulatorAsASecondModelOutputIsWritten)
{
    struct Case {
        uint32_t N, K;
        std::vector<uint32_t> M, past;
    } cases[] = {{4, 16, {16}, {1}}, {8, 16, {32, 24}, {1, 2}}, {16, 16, {64, 64, 248}, {1, 16, 1}}};
    std::mt19937_64 g(13);
    for (const Case &k : cases) {
        const DenseNet net = shaped_net(k.N, k.K, k.M, k.past, g);
        SCOPED_TRACE(describe(net));
        mw::ModelDesc plain;
        ASSERT_EQ(host_model_desc(net, &plain), 0);
        mw::ModelDesc twin = plain;
        ASSERT_EQ(twin.layers.back().type, kLayerSuperGemmV5);
        ASSERT_GT(twin.layers.back().inputs.size(), 6u);
        const int16_t acc = twin.layers.back().inputs[6];
        ASSERT_GE(acc, 0);
        // A model output is an activation tensor marked as model I/O.
        twin.tensors[size_t(acc)].flags |= 0x80000000u;
        twin.model_outputs.push_back(acc);
        std::vector<std::vector<uint8_t>> inputs;
        for (int e = 0; e < kExecutions; ++e) inputs.push_back(random_input(net, g));
        const ::Run want = run_model(mw::write_model(plain).bytes, inputs);
        const ::Run got = run_model(mw::write_model(twin).bytes, inputs, 2);
        ASSERT_TRUE(want.ok) << want.failed;
        ASSERT_TRUE(got.ok) << got.failed;
        ASSERT_EQ(got.outputs.size(), inputs.size());
        ASSERT_EQ(got.second.size(), inputs.size());
        for (size_t e = 0; e < inputs.size(); ++e) {
            SCOPED_TRACE(testing::Message() << "execution " << e);
            EXPECT_EQ(got.outputs[e], want.outputs[e]);
            const std::vector<uint8_t> &a = got.second[e];
            ASSERT_EQ(a.size(), size_t{net.rows} * net.layers.back().M * 4);
            size_t prefilled = 0;
            for (size_t w = 0; w + 4 <= a.size(); w += 4)
                prefilled += a[w] == 0x5A && a[w + 1] == 0x5A && a[w + 2] == 0x5A && a[w + 3] == 0x5A;
            EXPECT_EQ(prefilled, 0u);
        }
    }
}

// A one-layer network over a window of P rows: N rows per execution of K
// values, M outputs, the types given, weights of a small range.
DenseNet window_net(uint32_t N, uint32_t K, uint32_t P, uint32_t M, uint32_t in_type, uint32_t wgt_type,
                    uint32_t out_type, std::mt19937_64 &g)
{
    DenseNet net = shaped_net(N, K, {M}, {P}, g);
    net.in_type = in_type;
    net.in_zero = in_type == kElemS8 ? 3 : 300;
    DenseLayer &l = net.layers[0];
    l.wgt_type = wgt_type;
    l.out_type = out_type;
    l.weights.clear();
    for (uint64_t j = 0; j < uint64_t(M) * K * P; ++j) {
        uint8_t b[2];
        store(b, wgt_type, draw(g, -7, 7));
        l.weights.insert(l.weights.end(), b, b + bytes_of(wgt_type));
    }
    return net;
}

// Windowed one-layer networks over every row width 1 to 40 (rows of 1 to 80
// bytes, most no multiple of 8), one row per execution and several, past
// rows 2 to 20, written as the host twin and the legacy model by the
// library's value overloads: each either runs with the reference's bytes on
// every execution or is refused with a line when written. A view of one row
// never steps to a next row: those are written. DENSE_DIFF_SWEEP=1 runs the
// whole table.
TEST(DenseDifferential, WindowedNetworksRunRightOrAreRefusedWhenWritten)
{
    const bool whole = env_or("DENSE_DIFF_SWEEP", 0) != 0;
    const std::vector<uint32_t> rows = whole ? std::vector<uint32_t>{1, 2, 3, 4, 8} : std::vector<uint32_t>{1, 4};
    const std::vector<uint32_t> pasts = whole ? std::vector<uint32_t>{2, 3, 5, 8, 16, 20} : std::vector<uint32_t>{2, 5};
    const std::vector<uint32_t> outs = whole ? std::vector<uint32_t>{1, 3, 4, 8, 12, 16, 24, 40} : std::vector<uint32_t>{3, 8, 16};
    const uint32_t types[][3] = {{kElemS8, kElemS8, kElemS16}, {kElemS16, kElemS8, kElemS16},
                                 {kElemS8, kElemS16, kElemS8}, {kElemS16, kElemS16, kElemS8}};
    std::mt19937_64 g(97);
    std::map<std::string, int> written, refused;
    std::vector<std::string> wrong, unlined, at_load;
    for (uint32_t K = 1; K <= 40; ++K) {
        for (const uint32_t N : rows) {
            for (const uint32_t P : pasts) {
                for (const uint32_t M : outs) {
                    for (const auto &t : types) {
                        if (!whole && (K + N + P + M + t[0] + t[1]) % 3 != 0) continue;   // a third of the table
                        const DenseNet net = window_net(N, K, P, M, t[0], t[1], t[2], g);
                        std::vector<std::vector<uint8_t>> inputs;
                        for (int e = 0; e < 2; ++e) inputs.push_back(random_input(net, g));
                        Reference ref(net);
                        std::vector<std::vector<uint8_t>> want;
                        for (const auto &in : inputs) want.push_back(ref.run(in));
                        for (const bool legacy : {false, true}) {
                            const char *form = legacy ? "legacy model" : "host twin";
                            testing::internal::CaptureStderr();
                            const mw::ModelImage image =
                                mw::write_model(legacy ? legacy_model_desc(net) : host_model_desc(net));
                            const std::string line = testing::internal::GetCapturedStderr();
                            if (!image.error.empty()) {
                                ++refused[std::string(form) + ": " + image.error];
                                if (line.empty()) unlined.push_back(std::string(form) + ", " + describe(net));
                                continue;
                            }
                            ++written[form];
                            const ::Run run = run_model(image.bytes, inputs);
                            if (!run.ok) {
                                at_load.push_back(std::string(form) + ", " + describe(net) + ": " + run.failed);
                                continue;
                            }
                            for (size_t e = 0; e < inputs.size(); ++e) {
                                if (run.outputs[e] != want[e]) {
                                    wrong.push_back(std::string(form) + ", " + describe(net) + ": execution " +
                                                    std::to_string(e));
                                    break;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    for (const auto &w : written) std::printf("  written and run (%d): %s\n", w.second, w.first.c_str());
    for (const auto &r : refused) std::printf("  refused (%d): %s\n", r.second, r.first.c_str());
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " ran with other bytes, first: " << wrong[0];
    EXPECT_TRUE(at_load.empty()) << at_load.size() << " refused by the runtime, first: " << at_load[0];
    EXPECT_TRUE(unlined.empty()) << unlined.size() << " refused without a line, first: " << unlined[0];
    // The single-row windows over rows of no multiple of 8 bytes are written and run.
    EXPECT_GT(written["host twin"], 0);
    EXPECT_GT(written["legacy model"], 0);
}

// ---- The checked writers' refusals ----------------------------------------------

// What each checked writer makes of a network: -1 with one line and the
// reason, or 0 without a line.
struct Written {
    int result;
    std::string why, line;
};

Written write_form(int form, const DenseNet &net, mw::ModelDesc *d)
{
    Written w;
    testing::internal::CaptureStderr();
    w.result = form == 0 ? host_model_desc(net, d, &w.why) : form == 1 ? accel_model_desc(net, d, &w.why)
                                                                       : legacy_model_desc(net, d, &w.why);
    w.line = testing::internal::GetCapturedStderr();
    return w;
}

const char *const kFormNames[3] = {"host twin", "accelerator model", "legacy model"};
// The printed line's words for each form (the legacy model takes the host
// twin's and the accelerator model's checks first).
const char *const kWhere[3] = {"on the host operators", "on the accelerator", "on the legacy path"};

// Weights, a bias or a properties record that do not match the layer's dims,
// a window of no rows and a last output type the post-processing does not
// write: every form refuses them with a line and the reason (the values
// overloads with a description write_model refuses), and the network as
// drawn is written in every form.
TEST(DenseWriters, RefuseDataThatDoesNotMatchTheDims)
{
    std::mt19937_64 g(15);
    // Layer 0: 8 rows of 16 s16 -> 32 (s8 weights 32 x 16); layer 1 over 2
    // rows of layer 0's outputs -> 16 (s8 weights 16 x 64).
    const DenseNet base = shaped_net(8, 16, {32, 16}, {1, 2}, g);
    struct Case {
        const char *name;
        size_t layer;
        std::function<void(DenseLayer &)> change;
        const char *why;   // the same for every form; "": written
    } cases[] = {
        {"as drawn", 0, [](DenseLayer &) {}, ""},
        {"weights one byte short", 1, [](DenseLayer &l) { l.weights.pop_back(); },
         "weights of 1023 bytes where M x K x P = 1024 elements take 1024"},
        {"weights 16 bytes short", 0, [](DenseLayer &l) { l.weights.resize(496); },
         "weights of 496 bytes where M x K x P = 512 elements take 512"},
        {"weights one byte long", 0, [](DenseLayer &l) { l.weights.push_back(1); },
         "weights of 513 bytes where M x K x P = 512 elements take 512"},
        {"s16 weights of s8 bytes", 0, [](DenseLayer &l) { l.wgt_type = kElemS16; },
         "weights of 512 bytes where M x K x P = 512 elements take 1024"},
        {"bias one short", 0, [](DenseLayer &l) { l.bias.pop_back(); },
         "a bias of 31 values for 32 outputs"},
        {"bias one long", 1, [](DenseLayer &l) { l.bias.push_back(0); },
         "a bias of 17 values for 16 outputs"},
        {"past rows 0", 1, [](DenseLayer &l) { l.past_rows = 0; },
         "a window of no rows (past_rows 0; 1 is the row alone)"},
        {"properties of 39 bytes", 0, [](DenseLayer &l) { l.props.pop_back(); },
         "a properties record of 39 bytes, not 40"},
        {"properties of 41 bytes", 1, [](DenseLayer &l) { l.props.push_back(0); },
         "a properties record of 41 bytes, not 40"},
        {"no properties", 1, [](DenseLayer &l) { l.props.clear(); },
         "a properties record of 0 bytes, not 40"},
    };
    for (const Case &c : cases) {
        DenseNet net = base;
        c.change(net.layers[c.layer]);
        for (int form = 0; form < 3; ++form) {
            SCOPED_TRACE(std::string(c.name) + ", " + kFormNames[form]);
            mw::ModelDesc d;
            const Written w = write_form(form, net, &d);
            EXPECT_EQ(w.why, c.why);
            if (*c.why == '\0') {
                EXPECT_EQ(w.result, 0);
                EXPECT_EQ(w.line, "");
                EXPECT_FALSE(mw::write_model(d).bytes.empty());
                continue;
            }
            EXPECT_EQ(w.result, -1);
            // The legacy model prints the line of the check that refused it.
            const int where = form == 2 ? 0 : form;
            EXPECT_EQ(w.line, "vadmodel: layer " + std::to_string(c.layer) + " cannot run " + kWhere[where] + ": " +
                                  c.why + "\n");
            if (form != 1) {
                testing::internal::CaptureStderr();
                const mw::ModelImage img = mw::write_model(form == 0 ? host_model_desc(net) : legacy_model_desc(net));
                testing::internal::GetCapturedStderr();
                EXPECT_EQ(img.error, c.why);
                EXPECT_TRUE(img.bytes.empty());
            }
        }
    }
    // The model's output: the host twin refuses the types its post-processing
    // does not write (the other two forms refuse them too) and runs an s32
    // output with the reference's values, which only it takes.
    std::mt19937_64 gi(16);
    for (const uint32_t type : {0u, 1u, 7u, 12u, 13u, 14u, 15u, 99u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE("last output type " + std::to_string(type));
        DenseNet net = base;
        net.layers.back().out_type = type;
        const bool host = type >= 2 && type <= 6, both = host && type != 6;
        const char *const refused[3] = {"an output other than s8, u8, s16, u16 and s32",
                                        "an output other than 8 or 16 bits",
                                        host ? "an output other than 8 or 16 bits"
                                             : "an output other than s8, u8, s16, u16 and s32"};
        for (int form = 0; form < 3; ++form) {
            mw::ModelDesc d;
            const Written w = write_form(form, net, &d);
            const bool written = form == 0 ? host : both;
            EXPECT_EQ(w.result, written ? 0 : -1) << kFormNames[form];
            EXPECT_EQ(w.why, written ? "" : refused[form]) << kFormNames[form];
            if (!written || form == 1) continue;   // the accelerator model's outputs: the differentials
            std::vector<std::vector<uint8_t>> inputs = {random_input(net, gi), random_input(net, gi)};
            Reference ref(net);
            const ::Run run = run_model(mw::write_model(d).bytes, inputs);
            ASSERT_TRUE(run.ok) << kFormNames[form] << ": " << run.failed;
            for (size_t e = 0; e < inputs.size(); ++e) EXPECT_EQ(run.outputs[e], ref.run(inputs[e])) << kFormNames[form];
        }
    }
}

// A network with a dim or a size its descriptor's field cannot hold (a
// signed 32-bit dim, a 32-bit size, 32-bit offsets and buffer sizes), all
// formed in 64 bits: refused by every form with the reason; the largest that
// fits is written with its dims and size whole. No data this large is made:
// the refusals come before the weights are read.
TEST(DenseWriters, RefuseDimsAndSizesTheirFieldsCannotHold)
{
    const auto sized = [](uint32_t N, uint32_t K, uint32_t M, uint32_t P, uint32_t in_type) {
        std::mt19937_64 g(5);
        DenseNet net = shaped_net(1, 16, {16}, {1}, g);   // a plain layer's properties and scales
        net.rows = N, net.K = K, net.in_type = in_type;
        DenseLayer &l = net.layers[0];
        l.M = M, l.past_rows = P;
        const uint64_t weights = uint64_t(M) * K * P;
        l.weights.assign(weights <= (uint64_t(1) << 20) ? size_t(weights) : 0, 0);
        l.bias.assign(M, 0);
        return net;
    };
    const char *dim = "a dim of more than 2^31 - 1 (a tensor's signed 32-bit dim)";
    const char *size = "a tensor of more than 2^32 - 1 bytes (its 32-bit size)";
    struct Case {
        const char *name;
        DenseNet net;
        const char *why[3];
    } cases[] = {
        // Formerly dims [65537, 65536] with a size of 65,536 bytes.
        {"rows 65,537 x K 65,536 of s8", sized(65537, 65536, 2, 1, kElemS8), {size, size, size}},
        // Formerly an accumulator of size 0; the accelerator model has none.
        {"accumulator 32,768 x 32,768", sized(32768, 2, 32768, 1, kElemS16),
         {size, "a row shorter than the node's K minimum", size}},
        // Formerly a negative dim.
        {"K 2^31 + 2", sized(1, 0x80000002u, 1, 1, kElemS8), {dim, dim, dim}},
        // Formerly K x P = 0 and a window of 2^31 rows.
        {"P 2^31 over K 8", sized(1, 8, 1, 0x80000000u, kElemS8), {dim, dim, dim}},
        {"P 2^32 - 1 over K 8", sized(1, 8, 1, 0xFFFFFFFFu, kElemS8), {dim, dim, dim}},
        // An input of 2^32 - 1 bytes: the next scratch tensor has no offset.
        {"input of 2^32 - 1 bytes", sized(65535, 65537, 2, 1, kElemS8),
         {"scratch tensors past 2^32 - 1 bytes (32-bit offsets)",
          "scratch tensors past 2^32 - 1 bytes (32-bit offsets)",
          "scratch tensors past 2^32 - 1 bytes (32-bit offsets)"}},
        // A window of 3 rows of 2^31 - 1 bytes over an input that fits.
        {"window of 3 x (2^31 - 1) bytes", sized(1, 0x7FFFFFFFu, 1, 3, kElemS8), {size, size, size}},
        // The largest here that fits: an input of 2^31 bytes (the accelerator
        // takes no such row).
        {"input of 2^31 bytes", sized(32768, 65536, 2, 1, kElemS8),
         {"", "a row longer than one node takes (no K split)", "a row longer than one node takes (no K split)"}},
    };
    for (const Case &c : cases) {
        for (int form = 0; form < 3; ++form) {
            SCOPED_TRACE(std::string(c.name) + ", " + kFormNames[form]);
            mw::ModelDesc d;
            const Written w = write_form(form, c.net, &d);
            EXPECT_EQ(w.why, c.why[form]);
            EXPECT_EQ(w.result, *c.why[form] == '\0' ? 0 : -1);
            EXPECT_EQ(w.line.empty(), *c.why[form] == '\0');
            if (w.result != 0) continue;
            const mw::ModelImage img = mw::write_model(d);
            ASSERT_TRUE(img.error.empty()) << img.error;
            const uint32_t input = img.descriptor_of_tensor[0];
            EXPECT_EQ(img.get_u32(input + mw::tensor_offset::kDims), c.net.rows);
            EXPECT_EQ(img.get_u32(input + mw::tensor_offset::kDims + 4), c.net.K);
            EXPECT_EQ(img.get_u32(input + mw::tensor_offset::kSize), uint64_t(c.net.rows) * c.net.K);
            EXPECT_GE(img.get_u32(mw::header_offset::kScratchMemSize), uint64_t(c.net.rows) * c.net.K);
        }
    }
}

// Descriptors whose dims do not fit 32 bits, as a 32-bit writer made them
// (an element count that wraps to the recorded size, a dim that turned
// negative), in a small model of every form: oru_init refuses the model with
// the tensor's number and dims, before any layer (or the adaptor's
// translation of the legacy model's layers) has read them.
TEST(DenseDifferential, RuntimeRefusesDimsThatDoNotFitBeforeAnyLayerRuns)
{
    std::mt19937_64 g(17);
    // 4 rows of 16 s16 -> 16, then over 2 rows of those -> 16.
    const DenseNet net = shaped_net(4, 16, {16, 16}, {1, 2}, g);
    const std::vector<std::vector<uint8_t>> inputs = {random_input(net, g)};
    Reference ref(net);
    const std::vector<uint8_t> want = ref.run(inputs[0]);
    // The tensor of each role, found through the layers that use it.
    enum Role { kInput, kWeights, kAccumulator, kOutput, kWindow };
    const auto tensor_of = [](const mw::ModelDesc &d, Role role) -> int {
        const mw::LayerSpec &last = d.layers.back();
        switch (role) {
        case kInput: return d.model_inputs[0];
        case kOutput: return d.model_outputs[0];
        case kWeights: return last.inputs[1];
        case kAccumulator: return last.inputs.size() > 6 ? last.inputs[6] : -1;
        case kWindow:
            for (const mw::LayerSpec &l : d.layers)
                if (l.type == kLayerFramer) return l.outputs[0];
            return -1;
        }
        return -1;
    };
    const int32_t wrap = 1 << 28;   // x 16 = 2^32: the element count wraps back to the true one
    struct Case {
        const char *name;
        Role role;
        std::function<std::vector<int32_t>(const std::vector<int32_t> &)> dims;
    } cases[] = {
        {"input [4 + 2^28, 16]", kInput, [&](const std::vector<int32_t> &d) { return std::vector<int32_t>{d[0] + wrap, d[1]}; }},
        {"output [4 + 2^28, 16]", kOutput, [&](const std::vector<int32_t> &d) { return std::vector<int32_t>{d[0] + wrap, d[1]}; }},
        {"accumulator [4 + 2^28, 16]", kAccumulator,
         [&](const std::vector<int32_t> &d) { return std::vector<int32_t>{d[0] + wrap, d[1]}; }},
        {"weights [16, 2^31 + 32]", kWeights,
         [](const std::vector<int32_t> &d) { return std::vector<int32_t>{d[0], int32_t(uint32_t(d[1]) + 0x80000000u)}; }},
        {"window [2^31 + 5, 16]", kWindow,
         [](const std::vector<int32_t> &d) { return std::vector<int32_t>{int32_t(uint32_t(d[0]) + 0x80000000u), d[1]}; }},
    };
    for (int form = 0; form < 3; ++form) {
        mw::ModelDesc d;
        ASSERT_EQ(write_form(form, net, &d).result, 0) << kFormNames[form];
        const ::Run sound = run_model(mw::write_model(d).bytes, inputs);
        ASSERT_TRUE(sound.ok) << kFormNames[form] << ": " << sound.failed;
        EXPECT_EQ(sound.outputs[0], want) << kFormNames[form];
        for (const Case &c : cases) {
            const int id = tensor_of(d, c.role);
            if (id < 0) continue;   // the accelerator model has no accumulators
            SCOPED_TRACE(std::string(c.name) + ", " + kFormNames[form]);
            mw::ModelDesc bad = d;
            mw::TensorSpec &t = bad.tensors[size_t(id)];
            t.dims = c.dims(t.dims);
            const mw::ModelImage img = mw::write_model(bad);
            ASSERT_TRUE(img.error.empty()) << img.error;
            const ::Run run = run_model(img.bytes, inputs);
            EXPECT_FALSE(run.ok);
            EXPECT_TRUE(run.outputs.empty());
            EXPECT_EQ(run.failed.rfind("oru_execute", 0), std::string::npos) << run.failed;
            EXPECT_EQ(run.failed.rfind("oru_init", 0), 0u) << run.failed;
            EXPECT_EQ(run.failed.find("Layer "), std::string::npos) << run.failed;
            const int32_t n0 = t.dims[0], n1 = t.dims[1];
            EXPECT_NE(run.failed.find("Tensor " + std::to_string(id) + " has dims [" + std::to_string(n0) + ", " +
                                      std::to_string(n1) + "] whose element count does not fit 32 bits"),
                      std::string::npos)
                << run.failed;
        }
    }
}

TEST(DenseDifferential, EveryFormGivesTheReferenceOrTheLibraryRefuses)
{
    const uint64_t seed = env_or("DENSE_DIFF_SEED", 20261216);
    const int nets = int(env_or("DENSE_DIFF_NETS", kDefaultNets));
    std::mt19937_64 g(seed);
    Counts c;
    for (int i = 0; i < nets; ++i) check_network(random_net(g), g, kExecutions, &c);
    print_counts(c);
    EXPECT_TRUE(c.wrong.empty());
    EXPECT_TRUE(c.refused_by_runtime.empty());
    EXPECT_GT(c.compiled, nets / 4);
}

}  // namespace

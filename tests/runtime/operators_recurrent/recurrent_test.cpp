// LSTM and GRU through the operator bench: bit-exact against the plain cell
// references on tiny layers in every direction and both record versions, a
// float model over a longer sequence, statefulness by builder version and
// flag across calls, reset, and the refusals at load and init.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "recurrent_bench.h"
#include "recurrent_ref.h"

namespace {

using recbench::Layer;
using recbench::Options;
using recref::Params;
using recref::State;
using recref::Weights;

// Deterministic values in [lo, hi].
struct Lcg {
    // The whole generator state. make_weights and the tests seed it with fixed numbers, so a run's
    // data can be repeated exactly.
    uint32_t s;
    int32_t next(int32_t lo, int32_t hi)
    {
        // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus. The low bits of
        // such a sequence repeat after short periods, so the next line drops the lowest eight
        // before taking the remainder.
        s = s * 1664525u + 1013904223u;
        // The span hi - lo + 1 must be positive and fit an int32_t. For [-40, 40] the remainder is
        // taken modulo 81, so 0 gives -40 and 80 gives 40.
        return lo + static_cast<int32_t>((s >> 8) % static_cast<uint32_t>(hi - lo + 1));
    }
};

// Takes the generator by reference, so successive calls continue one stream: adding, removing or
// reordering calls changes the data drawn afterwards. The range must fit T, because the cast does
// not saturate.
template <typename T>
std::vector<T> random_values(Lcg &g, size_t n, int32_t lo, int32_t hi)
{
    std::vector<T> v(n);
    for (T &e : v) {
        e = static_cast<T>(g.next(lo, hi));
    }
    return v;
}

// Builds one weight set that is handed both to the operator's layer and to the reference. `gates`
// is 4 for LSTM and 3 for GRU and must match the G given to recref::run, which indexes rows as
// part * G * hidden + g. The tiny layer in both directions has 2 * 4 * 3 = 24 LSTM rows, hence 96
// values in W and 72 in R.
Weights make_weights(const Params &p, int gates, uint32_t seed)
{
    Lcg g{seed};
    const size_t rows = static_cast<size_t>(p.dirs()) * gates * p.hidden;
    Weights w;
    w.w = random_values<int8_t>(g, rows * p.in, -40, 40);
    w.r = random_values<int8_t>(g, rows * p.hidden, -40, 40);
    w.bias_w = random_values<int32_t>(g, rows, -300, 300);
    w.bias_r = random_values<int32_t>(g, rows, -300, 300);
    return w;
}

// Elements in one [dirs, batch, hidden] state tensor: 6 for the tiny layer in one direction, 12 in
// both. Dividing by hidden gives the number of state rows.
size_t state_size(const Params &p)
{
    return static_cast<size_t>(p.dirs()) * p.batch * p.hidden;
}

// The reference state at the start of a call, from initial_h (and initial_c).
State lstm_state(const Params &p, const std::vector<int8_t> &h0, const std::vector<int32_t> &c0)
{
    State st;
    st.h_q.assign(h0.begin(), h0.end());
    // Each LSTM row holds the cells followed by h32, so the vector is twice the state size. The
    // h32 half can start at zero because LstmCell writes it before run() quantises it; the first
    // recurrent product reads h_q instead.
    st.s32.assign(state_size(p) * 2, 0);
    for (size_t row = 0; row < state_size(p) / p.hidden; ++row) {
        for (int32_t k = 0; k < p.hidden; ++k) {
            // Spreads the densely packed c0 over rows of double width. With hidden 3, element 2 of
            // row 1 moves from c0[5] to s32[8].
            st.s32[row * 2 * p.hidden + k] = c0[row * p.hidden + k];
        }
    }
    return st;
}

// The GRU needs initial_h in two forms: the quantised values as they are for the first recurrent
// product, and a rescaled int32 copy that the update gate blends. With scale 43 and shift 1, an
// initial value of 10 becomes (430 + 1) >> 1 = 215.
State gru_state(const Params &p, const std::vector<int8_t> &h0, int32_t h_zero = 0)
{
    State st;
    st.h_q.assign(h0.begin(), h0.end());
    st.s32.resize(h0.size());
    for (size_t i = 0; i < h0.size(); ++i) {
        // The difference is widened to 64 bits before the multiplication, and saturation comes
        // last, after the rounding shift.
        st.s32[i] = recref::sat32(
            recref::round_shift(static_cast<int64_t>(h0[i] - h_zero) * p.scale_init_h, p.shift_init_h));
    }
    return st;
}

// Undoes the layout of lstm_state: it picks the cell half of each row and skips h32, giving the
// dense order in which the layer's cell tensors are compared.
std::vector<int32_t> lstm_cells(const Params &p, const State &st)
{
    std::vector<int32_t> c;
    for (size_t row = 0; row < state_size(p) / p.hidden; ++row) {
        for (int32_t k = 0; k < p.hidden; ++k) {
            c.push_back(st.s32[row * 2 * p.hidden + k]);
        }
    }
    return c;
}

// Elements in Y over all time steps and directions, for example 3 * 12 = 36 for the tiny layer in
// both directions.
size_t y_size(const Params &p)
{
    return static_cast<size_t>(p.seq) * state_size(p);
}

// One choice of the two direction flags. A reverse-only layer still has a single direction block,
// so its weights and state sit at index 0.
struct DirCase {
    const char *name;
    bool forward;
    bool reverse;
};

// Other tests pick entries by position, [0] for forward only and [2] for both directions, so the
// order must stay as it is.
const DirCase kDirs[] = {{"forward", true, false}, {"reverse", false, true}, {"both", true, true}};

// Small enough to compare in full, yet with several steps, batch rows and nodes, so that a mistake
// in the indexing of time, batch or direction shows up. Fields not set here keep the defaults of
// Params.
Params tiny(const DirCase &d)
{
    Params p;
    p.seq = 3;
    p.batch = 2;
    p.hidden = 3;
    p.in = 4;
    p.forward = d.forward;
    p.reverse = d.reverse;
    // A non-zero zero point makes the offset added by quantize() visible in Y and in the hidden
    // state fed back to the recurrent product.
    p.y_zero = 5;
    return p;
}

// A legacy record fixes the formats (Q 20 state, Q 15 gates) and carries no
// shifts for the products or initial_h; the scales suit those formats.
void use_legacy_formats(Params &p)
{
    p.q_accurate = 20;
    p.q_nonlinear = 15;
    p.scale_w = 9;
    p.shift_w = 0;
    p.scale_r = 7;
    p.shift_r = 0;
    p.scale = 3;
    // Keeps Y on the same scale as the default formats. A state of 1.0 is 1048576 in Q20, and
    // 1048576 * 3 >> 15 = 96; in Q12 it is 4096 * 3 >> 7 = 96 as well.
    p.shift = 15;
    p.scale_init_h = 8192;
    p.shift_init_h = 0;
}

// ---- bit-exact goldens ------------------------------------------------------------

TEST(Lstm, MatchesTheCellReferenceBitExactInEveryDirection)
{
    for (const DirCase &d : kDirs) {
        // Version 1 is the current record and 0 the legacy one. The parameters have to be switched
        // together with the version, since the reference computes from the same Params.
        for (uint8_t version : {uint8_t{1}, uint8_t{0}}) {
            SCOPED_TRACE(std::string(d.name) + (version == 0 ? " legacy" : " current"));
            Params p = tiny(d);
            if (version == 0) {
                use_legacy_formats(p);
            }
            Options o;
            o.version = version;
            const Weights wt = make_weights(p, 4, 11);
            Lcg g{23};
            const auto x = random_values<int8_t>(g, static_cast<size_t>(p.seq) * p.batch * p.in, -60, 60);
            const auto h0 = random_values<int8_t>(g, state_size(p), -50, 50);
            // The bounds follow the state format and stand for about +-0.5: +-2048 in Q12 and
            // +-524288 in Q20.
            const auto c0 = random_values<int32_t>(g, state_size(p), -(1 << (p.q_accurate - 1)), 1 << (p.q_accurate - 1));
            auto l = recbench::make_lstm(p, wt, o);
            recbench::fill(l->x, x);
            recbench::fill(l->initial_h, h0);
            recbench::fill(l->initial_c, c0);
            ASSERT_EQ(l->bench->prepare(), ORU_SUCCESS);
            ASSERT_EQ(l->bench->forward(), ORU_SUCCESS);

            // run() advances this state in place, so after the call it holds the final states that
            // the checks on Y_h and the cells need. It must run before those checks.
            State st = lstm_state(p, h0, c0);
            const auto y = recref::run<4>(p, wt, x, st, recref::LstmCell{});
            EXPECT_EQ(recbench::read<int8_t>(l->y, y.size()), y);
            // Y_h is the hidden state after the last step processed. For the reverse direction
            // that step is t = 0, not the end of the sequence.
            EXPECT_EQ(recbench::read<int8_t>(l->y_h, state_size(p)), st.h_q);
            EXPECT_EQ(recbench::read<int32_t>(l->y_c, state_size(p)), lstm_cells(p, st));
            // The cell state is visible in two tensors, Y_c and CELL, and both must hold the final
            // cells.
            EXPECT_EQ(recbench::read<int32_t>(l->cell, state_size(p)), lstm_cells(p, st));
        }
    }
}

TEST(Gru, MatchesTheCellReferenceBitExactInEveryDirection)
{
    for (const DirCase &d : kDirs) {
        for (uint8_t version : {uint8_t{1}, uint8_t{0}}) {
            SCOPED_TRACE(std::string(d.name) + (version == 0 ? " legacy" : " current"));
            Params p = tiny(d);
            // An odd scale with a shift of 1 exercises the rounding of initial_h: 1 gives (43 + 1)
            // >> 1 = 22 and -1 gives (-43 + 1) >> 1 = -21. For the legacy record
            // use_legacy_formats replaces both values, so it has to be called after these lines.
            p.scale_init_h = 43;
            p.shift_init_h = 1;
            if (version == 0) {
                use_legacy_formats(p);
            }
            Options o;
            o.version = version;
            const Weights wt = make_weights(p, 3, 7);
            Lcg g{5};
            const auto x = random_values<int8_t>(g, static_cast<size_t>(p.seq) * p.batch * p.in, -60, 60);
            const auto h0 = random_values<int8_t>(g, state_size(p), -50, 50);
            auto l = recbench::make_gru(p, wt, o);
            recbench::fill(l->x, x);
            recbench::fill(l->initial_h, h0);
            ASSERT_EQ(l->bench->prepare(), ORU_SUCCESS);
            ASSERT_EQ(l->bench->forward(), ORU_SUCCESS);

            State st = gru_state(p, h0);
            const auto y = recref::run<3>(p, wt, x, st, recref::GruCell{});
            EXPECT_EQ(recbench::read<int8_t>(l->y, y.size()), y);
            EXPECT_EQ(recbench::read<int8_t>(l->y_h, state_size(p)), st.h_q);
            // The GRU keeps just h32 per node, so the reference's int32 state compares with
            // output32 directly, without the unpacking the LSTM needs.
            EXPECT_EQ(recbench::read<int32_t>(l->output32, state_size(p)), st.s32);
        }
    }
}

// ---- float sanity over a longer sequence -------------------------------------------

double sigmoid(double v)
{
    return 1.0 / (1.0 + std::exp(-v));
}

// The layer's real-valued model: gate pre-activations are the integer sums
// times the product scales, the hidden state is Y / (Y per unit).
struct FloatModel {
    // Held by reference: the parameters and weights must outlive the model.
    const Params &p;
    const Weights &wt;
    // Y steps per unit of hidden state. The state holds 2^q_accurate per unit and quantize()
    // multiplies by scale / 2^shift, so the defaults give 3 * 2^(12 - 7) = 96. The zero point is
    // left out, which suits a layer whose y_zero is 0.
    double unit_y() const { return std::ldexp(p.scale, p.q_accurate - p.shift); }
    // Sums one row in integer units, bias included, and converts the result to a real
    // pre-activation by scale * 2^(-shift - q_accurate). With scale 9, shift 3 and Q12 the factor
    // is 9 / 32768, so a sum of 3641 is about 1.0.
    double gate(const std::vector<double> &a, const std::vector<int8_t> &w, const std::vector<int32_t> &bias,
                size_t row, int32_t k, int32_t scale, int32_t shift) const
    {
        double acc = bias[row];
        for (int32_t i = 0; i < k; ++i) {
            acc += a[i] * w[row * k + i];
        }
        return acc * std::ldexp(scale, -shift - p.q_accurate);
    }
};

// Checks the integer layer against the cell equations in double precision, independently of the
// reference in recurrent_ref.h. The model feeds back its own unrounded hidden state, so errors of
// the fixed-point layer may build up over the 48 steps and must still stay within the bound.
TEST(Recurrent, FixedPointFollowsTheFloatCellsOverALongSequence)
{
    // The defaults left in place matter here: forward only and a zero point of 0, so that Y is
    // indexed by step and node alone and unit_y() needs no offset.
    Params p;
    p.seq = 48;
    p.batch = 1;
    p.hidden = 4;
    p.in = 5;
    p.scale_w = 9;
    p.shift_w = 3;
    p.scale_r = 7;
    p.shift_r = 2;
    for (int gates : {4, 3}) {
        SCOPED_TRACE(gates == 4 ? "LSTM" : "GRU");
        const Weights wt = make_weights(p, gates, 99);
        Lcg g{3};
        const auto x = random_values<int8_t>(g, static_cast<size_t>(p.seq) * p.in, -100, 100);
        const std::vector<int8_t> h0(state_size(p), 0);
        auto l = gates == 4 ? recbench::make_lstm(p, wt) : recbench::make_gru(p, wt);
        recbench::fill(l->x, x);
        ASSERT_EQ(l->bench->prepare(), ORU_SUCCESS);
        ASSERT_EQ(l->bench->forward(), ORU_SUCCESS);
        const auto y = recbench::read<int8_t>(l->y, y_size(p));

        const FloatModel m{p, wt};
        std::vector<double> h(p.hidden, 0.0), c(p.hidden, 0.0);
        double worst = 0.0;
        for (int32_t t = 0; t < p.seq; ++t) {
            std::vector<double> xt(x.begin() + t * p.in, x.begin() + (t + 1) * p.in);
            std::vector<double> hq(p.hidden);
            for (int32_t k = 0; k < p.hidden; ++k) {
                // The weights of R multiply the hidden state in Y units, so the real value is
                // scaled back, but deliberately left unrounded and unclamped.
                hq[k] = h[k] * m.unit_y();
            }
            // Gives the input or the recurrent half of one gate's pre-activation. They stay apart
            // because the GRU's candidate applies the reset gate to the recurrent half alone.
            // Blocks follow the gate order of the weights: i, o, f, g for LSTM and z, r, n for
            // GRU.
            auto pre = [&](int32_t block, int32_t k, bool input_side) {
                const size_t row = static_cast<size_t>(block) * p.hidden + k;
                return input_side ? m.gate(xt, wt.w, wt.bias_w, row, p.in, p.scale_w, p.shift_w)
                                  : m.gate(hq, wt.r, wt.bias_r, row, p.hidden, p.scale_r, p.shift_r);
            };
            std::vector<double> next(p.hidden);
            for (int32_t k = 0; k < p.hidden; ++k) {
                if (gates == 4) {
                    const double i = sigmoid(pre(0, k, true) + pre(0, k, false));
                    const double o = sigmoid(pre(1, k, true) + pre(1, k, false));
                    const double f = sigmoid(pre(2, k, true) + pre(2, k, false));
                    const double gg = std::tanh(pre(3, k, true) + pre(3, k, false));
                    // The cell has to be updated first, since the output below is taken from the
                    // new cell value.
                    c[k] = f * c[k] + i * gg;
                    next[k] = o * std::tanh(c[k]);
                } else {
                    const double z = sigmoid(pre(0, k, true) + pre(0, k, false));
                    const double r = sigmoid(pre(1, k, true) + pre(1, k, false));
                    // Linear before reset: r scales the finished recurrent sum, bias included,
                    // rather than the hidden state going into the product.
                    const double n = std::tanh(pre(2, k, true) + r * pre(2, k, false));
                    // The integer GRU cell computes the same blend as h * z + n - n * z.
                    next[k] = (1.0 - z) * n + z * h[k];
                }
            }
            h = next;
            for (int32_t k = 0; k < p.hidden; ++k) {
                // Keeps the largest deviation over all steps and nodes, in Y steps, so that one
                // bound at the end covers the whole sequence.
                worst = std::max(worst, std::fabs(y[static_cast<size_t>(t) * p.hidden + k] - h[k] * m.unit_y()));
            }
        }
        // Y spans about +-96 for a hidden value of +-1.
        EXPECT_LE(worst, 3.0);
    }
}

// ---- statefulness across calls and reset -------------------------------------------

struct StateCase {
    // One combination of builder version, layer flags and record version, with the behaviour
    // expected from it in `stateful`.
    const char *name;
    uint32_t major, minor, flags;
    uint8_t version;
    bool stateful;
};

// The first two rows pin the change of default between builder 5.5, which keeps state, and 5.6,
// which does not unless the flag asks for it. The last row shows that a legacy record stays
// stateless even where both the builder version and the flag would suggest otherwise.
const StateCase kStateCases[] = {
    {"builder 5.5", 5, 5, 0, 1, true},
    {"builder 5.6", 5, 6, 0, 1, false},
    {"builder 5.6 with the stateful flag", 5, 6, ORU_LAYER_FLAG_STATEFUL, 1, true},
    {"builder 6.0", 6, 0, 0, 1, false},
    {"legacy record", 5, 5, ORU_LAYER_FLAG_STATEFUL, 0, false},
};

// Runs two calls with different inputs and compares the second call's Y with
// the reference continuing from the first call (stateful) or starting again
// from initial_h (stateless).
template <int G>
void check_two_calls(const StateCase &c)
{
    // Both directions, so that the carried state of each direction block is checked.
    Params p = tiny(kDirs[2]);
    if (c.version == 0) {
        use_legacy_formats(p);
    }
    Options o;
    o.version = c.version;
    o.builder_major = c.major;
    o.builder_minor = c.minor;
    o.layer_flags = c.flags;
    const Weights wt = make_weights(p, G, 31);
    Lcg g{41};
    const auto x1 = random_values<int8_t>(g, static_cast<size_t>(p.seq) * p.batch * p.in, -60, 60);
    const auto x2 = random_values<int8_t>(g, x1.size(), -60, 60);
    const auto h0 = random_values<int8_t>(g, state_size(p), -50, 50);
    // A non-zero starting cell, so that restarting from initial_c differs from restarting at zero.
    const std::vector<int32_t> c0(state_size(p), 1000);
    auto l = G == 4 ? recbench::make_lstm(p, wt, o) : recbench::make_gru(p, wt, o);
    recbench::fill(l->initial_h, h0);
    // One body serves both cells, and initial_c is filled just where the layer has that tensor.
    if (l->initial_c != nullptr) {
        recbench::fill(l->initial_c, c0);
    }
    ASSERT_EQ(l->bench->prepare(), ORU_SUCCESS);
    auto fresh = [&]() { return G == 4 ? lstm_state(p, h0, c0) : gru_state(p, h0); };
    // Runs the reference for one call and advances the state passed in. Both branches are compiled
    // for either G, but the one matching G is the one that runs.
    auto cell = [&](State &st, const std::vector<int8_t> &x) {
        return G == 4 ? recref::run<4>(p, wt, x, st, recref::LstmCell{})
                      : recref::run<3>(p, wt, x, st, recref::GruCell{});
    };
    State st = fresh();
    // The returned Y is dropped on purpose: this call is made for its effect on `st`, which the
    // stateful case carries into the second call.
    cell(st, x1);
    if (!c.stateful) {
        // A stateless layer forgets the first call, so the expected second output starts from the
        // initial state again.
        st = fresh();
    }
    const auto expected = cell(st, x2);

    recbench::fill(l->x, x1);
    ASSERT_EQ(l->bench->forward(), ORU_SUCCESS);
    // The input is replaced between the calls, and x2 remains in place for the call after the
    // reset as well.
    recbench::fill(l->x, x2);
    ASSERT_EQ(l->bench->forward(), ORU_SUCCESS);
    EXPECT_EQ(recbench::read<int8_t>(l->y, y_size(p)), expected);

    // Reset: a stateful layer starts from initial_h again; a stateless one
    // does anyway. The reset itself succeeds either way.
    ASSERT_EQ(l->bench->reset(), ORU_SUCCESS);
    ASSERT_EQ(l->bench->forward(), ORU_SUCCESS);
    // The layer last saw x2, so the expected output is x2 run from the initial state. For a
    // stateful layer this differs from `expected`, which continued from x1.
    State again = fresh();
    EXPECT_EQ(recbench::read<int8_t>(l->y, y_size(p)), cell(again, x2));
}

TEST(Lstm, KeepsItsStateAcrossCallsByBuilderVersionAndFlag)
{
    for (const StateCase &c : kStateCases) {
        SCOPED_TRACE(c.name);
        check_two_calls<4>(c);
    }
}

TEST(Gru, KeepsItsStateAcrossCallsByBuilderVersionAndFlag)
{
    // The stateless cases also show that every call seeds the int32 state
    // from initial_h instead of blending the previous call's state.
    for (const StateCase &c : kStateCases) {
        SCOPED_TRACE(c.name);
        check_two_calls<3>(c);
    }
}

// Returns what `f` prints to stdout. GoogleTest allows one stdout capture at a time, so calls must
// not be nested. An ASSERT inside `f` leaves just `f`; the capture is still ended here.
std::string captured(const std::function<void()> &f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// A caller's buffer of exactly `size` bytes for Y: the bytes behind it hold
// `guard` and are poisoned under AddressSanitizer, so a copy past the end
// stops the sanitizer build and changes the guard in the others.
class ExactBuffer {
public:
    // Fills payload and guard alike with the guard value, then poisons the guard, so the filling
    // must come first. The payload therefore starts with known bytes that are not a carried state.
    ExactBuffer(size_t size, uint8_t guard) : size_(size), guard_(guard), bytes_(size + kGuard, guard)
    {
        ASAN_POISON_MEMORY_REGION(bytes_.data() + size_, kGuard);
    }
    // Runs before bytes_ is destroyed, so the guard is accessible again by the time the vector
    // gives its memory back.
    ~ExactBuffer() { ASAN_UNPOISON_MEMORY_REGION(bytes_.data() + size_, kGuard); }
    // Poisoning belongs to an address range, so a copy would have an unpoisoned guard, and copying
    // would read the poisoned bytes of the source.
    ExactBuffer(const ExactBuffer &) = delete;
    ExactBuffer &operator=(const ExactBuffer &) = delete;
    uint8_t *data() { return bytes_.data(); }
    // Lifts the poison for its own reads and puts it back, so the buffer stays protected and can
    // be checked more than once.
    bool guard_kept()
    {
        ASAN_UNPOISON_MEMORY_REGION(bytes_.data() + size_, kGuard);
        bool kept = true;
        for (size_t k = size_; k < bytes_.size(); ++k) {
            kept = kept && bytes_[k] == guard_;
        }
        ASAN_POISON_MEMORY_REGION(bytes_.data() + size_, kGuard);
        return kept;
    }

private:
    static constexpr size_t kGuard = 256;
    size_t size_;
    uint8_t guard_;
    std::vector<uint8_t> bytes_;
};

// Y's descriptor may record more bytes than its dims hold (a model output's
// size rounded up to its alignment), while the caller's buffer for it holds
// the dims' bytes alone. A stateful layer carries its state between calls
// in Y's first and last time slots: over buffers of exactly Y's dims, new at
// every call, the carried state is the reference's and no byte behind a
// buffer is read or written.
template <int G>
void check_state_in_exact_buffers(const DirCase &d, int32_t seq)
{
    Params p = tiny(d);
    p.seq = seq;
    const Weights wt = make_weights(p, G, 17);
    Lcg g{29};
    const auto x1 = random_values<int8_t>(g, static_cast<size_t>(p.seq) * p.batch * p.in, -60, 60);
    const auto x2 = random_values<int8_t>(g, x1.size(), -60, 60);
    const auto h0 = random_values<int8_t>(g, state_size(p), -50, 50);
    const std::vector<int32_t> c0(state_size(p), -700);
    auto l = G == 4 ? recbench::make_lstm(p, wt) : recbench::make_gru(p, wt);
    // Records more bytes than the dims need, for example 36 * 2 + 64 = 136 for the tiny layer in
    // both directions. It is set before prepare() so that the layer is set up with the inflated
    // size.
    l->y->offline_tensor->size = static_cast<uint32_t>(y_size(p) * 2 + 64);
    recbench::fill(l->initial_h, h0);
    if (l->initial_c != nullptr) {
        recbench::fill(l->initial_c, c0);
    }
    ASSERT_EQ(l->bench->prepare(), ORU_SUCCESS);
    State st = G == 4 ? lstm_state(p, h0, c0) : gru_state(p, h0);
    // Captures `st` by reference and advances it, so the calls must be made once each and in the
    // order x1, x2.
    auto cell = [&](const std::vector<int8_t> &x) {
        return G == 4 ? recref::run<4>(p, wt, x, st, recref::LstmCell{})
                      : recref::run<3>(p, wt, x, st, recref::GruCell{});
    };
    // Different fill values tell the buffers apart, and both live until the end so that the first
    // guard can be checked after the second call too.
    ExactBuffer first(y_size(p), 0x11), second(y_size(p), 0x77);
    l->y->data = first.data();
    recbench::fill(l->x, x1);
    ASSERT_EQ(l->bench->forward(), ORU_SUCCESS);
    EXPECT_EQ(recbench::read<int8_t>(l->y, y_size(p)), cell(x1));
    // The second buffer holds nothing from the first call, so a match with the reference requires
    // the state to be carried across from elsewhere.
    l->y->data = second.data();
    recbench::fill(l->x, x2);
    ASSERT_EQ(l->bench->forward(), ORU_SUCCESS);
    EXPECT_EQ(recbench::read<int8_t>(l->y, y_size(p)), cell(x2));
    EXPECT_TRUE(first.guard_kept());
    EXPECT_TRUE(second.guard_kept());
}

TEST(Recurrent, CarriesStateInsideExactYBuffersWhateverSizeYRecords)
{
    for (const DirCase &d : kDirs) {
        // With a single step the first and last time slots of Y are the same one; with three they
        // are distinct.
        for (int32_t seq : {1, 3}) {
            SCOPED_TRACE(std::string(d.name) + " seq " + std::to_string(seq));
            {
                SCOPED_TRACE("LSTM");
                check_state_in_exact_buffers<4>(d, seq);
            }
            {
                SCOPED_TRACE("GRU");
                check_state_in_exact_buffers<3>(d, seq);
            }
        }
    }
}

// A Y whose steps lie innermost (transposed [2 steps, 4]): each step's 5
// bytes fit Y's 8, but the steps' blocks overlap and do not fill Y, and a time
// slot of Y is 4 bytes, so the state the first forward step reads is not all
// in the slot the host carries between calls. Stateful or not, the layer is
// refused at init with the line of the Y its steps do not fill.
TEST(Recurrent, RefusesAYWhoseStepsOverlapStatefulOrNot)
{
    for (int gates : {4, 3}) {
        for (bool stateful : {true, false}) {
            SCOPED_TRACE(std::to_string(gates) + (stateful ? " stateful" : " stateless"));
            Params p = tiny(kDirs[0]);
            p.seq = 2;
            p.batch = 1;
            p.hidden = 5;
            Options o;
            // Minor version 5 against 6 selects stateful or stateless, the same switch as in
            // kStateCases.
            o.builder_minor = stateful ? 5 : 6;
            const Weights wt = make_weights(p, gates, 3);
            auto l = gates == 4 ? recbench::make_lstm(p, wt, o) : recbench::make_gru(p, wt, o);
            oru_tensor_offline *y = l->y->offline_tensor;
            // The layer itself yields 2 steps * 5 nodes = 10 elements, while the dims written here
            // hold 2 * 4 = 8. The unused dims are cleared so that no old extent remains.
            oru_tensor_offline_set_ndim(y, 2);
            y->dims[0] = 2;
            y->dims[1] = 4;
            y->dims[2] = y->dims[3] = 0;
            y->dims_form = ORU_DIMS_FORM_NCWH;
            y->size = 8;
            ORU_RESULT init = ORU_FAIL;
            const std::string out = captured([&] {
                // Loading has to succeed, which places the refusal in init(). A failing ASSERT
                // leaves just the lambda, but the test is still marked as failed.
                ASSERT_EQ(l->bench->load(), ORU_SUCCESS);
                init = l->bench->init();
            });
            EXPECT_EQ(init, ORU_FAIL);
            EXPECT_NE(out.find(std::string(gates == 4 ? "LSTM" : "GRU") +
                               " layer 0: Y of 8 elements is not 2 steps of 1 direction(s) of batch 1, 5 nodes laid "
                               "end to end"),
                      std::string::npos)
                << out;
        }
    }
}

TEST(Recurrent, ResetOfAnOffloadedStatefulLayerGoesToTheAdaptor)
{
    const Params p = tiny(kDirs[0]);
    for (int gates : {4, 3}) {
        SCOPED_TRACE(gates);
        Options o;
        o.layer_flags = ORU_LAYER_FLAG_OFFLOAD;
        const Weights wt = make_weights(p, gates, 1);
        auto l = gates == 4 ? recbench::make_lstm(p, wt, o) : recbench::make_gru(p, wt, o);
        ASSERT_EQ(l->bench->prepare(), ORU_SUCCESS);
        // Cleared after prepare(), so that the single recorded reset below can come from the
        // reset() call alone.
        opbench::fake_adaptor_reset();
        // Expecting this same value from reset() shows that the adaptor's result is handed back
        // unchanged.
        opbench::fake_adaptor().reset_result = static_cast<ORU_RESULT>(7);
        EXPECT_EQ(l->bench->reset(), 7);
        // Must stop the test if the count is wrong, because the next line reads the first element.
        ASSERT_EQ(opbench::fake_adaptor().legacy_resets.size(), 1u);
        EXPECT_EQ(opbench::fake_adaptor().legacy_resets[0], l->bench->layer());
        // Clears the prepared result so that it does not reach the prepare() of the next round.
        opbench::fake_adaptor_reset();
    }
}

// ---- refusals ------------------------------------------------------------------------

struct Refusal {
    // Used for the trace, and also by the test to recognise the one case that changes a tensor, so
    // renaming that entry requires changing the comparison there.
    const char *name;
    int gates;
    // Changes the parameters or options before the layer is built. A plain function pointer
    // suffices because the lambdas in the table capture nothing.
    void (*tweak)(Params &, Options &);
    bool at_load;  // else at init
    // Text that must occur somewhere in the captured output; a fragment is enough.
    const char *message;
};

// Each entry breaks one thing in an otherwise valid forward layer, so the message can be tied to
// that change. The Y_c entry has an empty tweak because its change is made on the finished layer
// in the test.
const Refusal kRefusals[] = {
    {"LSTM zero scale", 4, [](Params &, Options &o) { o.zero_scale_at = 2; }, true,
     "LSTM requantization scale cannot be zero."},
    {"LSTM legacy zero product scale", 4, [](Params &, Options &o) { o.version = 0; o.zero_scale_at = 1; }, true,
     "LSTM requantization scale cannot be zero."},
    {"LSTM unknown version", 4, [](Params &, Options &o) { o.version = 2; }, true, "Invalid LSTM offline struct."},
    {"LSTM record nodes above R", 4,
     [](Params &, Options &o) { o.record_directions = false; o.record_nodes = 4; }, false, "do not match"},
    {"LSTM record inputs below W", 4,
     [](Params &, Options &o) { o.record_directions = false; o.record_inputs = 2; }, false, "do not match"},
    {"LSTM stateless without initial_c", 4,
     [](Params &, Options &o) { o.builder_minor = 6; o.with_initial_c = false; }, false,
     "stateless LSTM initial_h or initial_c is null."},
    {"LSTM Y_c quantised apart from CELL", 4, [](Params &, Options &) {}, false,
     "Cell and output_c have different quantization parameters"},
    {"GRU linear after reset", 3, [](Params &, Options &o) { o.linear_before_reset = false; }, true,
     "No fixed-point support for linear-after-reset case."},
    {"GRU legacy linear after reset", 3,
     [](Params &, Options &o) { o.version = 0; o.linear_before_reset = false; }, true,
     "No fixed-point support for linear-after-reset case."},
    {"GRU zero initial_h scale", 3, [](Params &, Options &o) { o.zero_scale_at = 3; }, true,
     "GRU requantization scale cannot be zero, layer ID: 0."},
    {"GRU legacy zero step size", 3, [](Params &, Options &o) { o.version = 0; o.zero_scale_at = 2; }, true,
     "Invalid zero step size: type = 10, index = 7."},
    {"GRU record nodes above R", 3,
     [](Params &, Options &o) { o.record_directions = false; o.record_nodes = 5; }, false, "do not match"},
    {"GRU stateless without initial_h", 3,
     [](Params &, Options &o) { o.builder_minor = 6; o.with_initial_h = false; }, false,
     "stateless GRU initial_h is null."},
    // output32 holds the signed 32-bit states the layer requantizes into Y;
    // another 4-byte type used to pass init and fail at every execute.
    {"LSTM output32 u32", 4, [](Params &, Options &o) { o.output32_type = ORU_DATA_TYPE_U32; }, false,
     "LSTM layer 0: output32 has data type 12; it holds signed 32-bit states"},
    {"LSTM output32 f32", 4, [](Params &, Options &o) { o.output32_type = ORU_DATA_TYPE_FLOAT32; }, false,
     "LSTM layer 0: output32 has data type"},
    {"GRU output32 u32", 3, [](Params &, Options &o) { o.output32_type = ORU_DATA_TYPE_U32; }, false,
     "GRU layer 0: output32 has data type 12; it holds signed 32-bit states"},
};

TEST(Recurrent, RefusesBadRecordsAtLoadAndMismatchedTensorsAtInit)
{
    for (const Refusal &r : kRefusals) {
        SCOPED_TRACE(r.name);
        Params p = tiny(kDirs[0]);
        Options o;
        r.tweak(p, o);
        const Weights wt = make_weights(p, r.gates, 2);
        auto l = r.gates == 4 ? recbench::make_lstm(p, wt, o) : recbench::make_gru(p, wt, o);
        // The zero point of Y_c is changed on the built tensor, so that it no longer agrees with
        // CELL's.
        if (std::string(r.name) == "LSTM Y_c quantised apart from CELL") {
            l->y_c->offline_tensor->zero = 3;
        }
        ORU_RESULT load = ORU_FAIL;
        ORU_RESULT init = ORU_FAIL;
        const std::string out = captured([&] {
            load = l->bench->load();
            // init() is called just after a successful load. Both results start as ORU_FAIL, so a
            // refusal at load leaves `init` untouched.
            if (load == ORU_SUCCESS) {
                init = l->bench->init();
            }
        });
        if (r.at_load) {
            EXPECT_EQ(load, ORU_FAIL);
        } else {
            // Requires the load to succeed, so a record refused too early does not pass as a
            // refusal at init.
            EXPECT_EQ(load, ORU_SUCCESS);
            EXPECT_EQ(init, ORU_FAIL);
        }
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
    }
}

TEST(Lstm, RefusesALayerWithoutItsThirteenInputs)
{
    const Params p = tiny(kDirs[0]);
    auto l = recbench::make_lstm(p, make_weights(p, 4, 2));
    // Drops the last input and hands the shortened list to the bench before loading. The load
    // still succeeds, as the number of inputs is checked at init.
    l->inputs.pop_back();
    l->bench->set_io(l->inputs, l->outputs);
    ASSERT_EQ(l->bench->load(), ORU_SUCCESS);
    const std::string out = captured([&] { EXPECT_EQ(l->bench->init(), ORU_FAIL); });
    EXPECT_NE(out.find("Invalid number of inputs."), std::string::npos) << out;
}

}  // namespace

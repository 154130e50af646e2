/*
 * Joins several one-op models into one, sets which ops keep data on the core, and checks the
 * outcome of running the result in many forms. For each form check_every_form calls join for a
 * fresh model, lets apply_scheme overwrite the ops' scratch flags, runs it and compares what
 * happened with a row of the outcome table. Outcomes reads that table when it is constructed or,
 * when recording, writes it when it is destroyed. The row names are built from the chain, link
 * type, scheme and variant, so changing any of those texts leaves the stored rows unmatched.
 */
#include "chain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "oru_api_types.h"
#include "replay.h"

namespace chain {
namespace {

constexpr uint32_t kPortOut = 0x80000000u;  // tensor flag: a model output port
constexpr uint32_t kNoOp = 20, kHwJob = 72;

// Rounds up to a multiple of 64: 64 stays 64 and 65 becomes 128. Values above 0xFFFFFFC0 wrap to
// 0.
uint32_t align64(uint32_t v) { return (v + 63u) & ~63u; }

}  // namespace

// Starts from a copy of the first part and appends the others one by one, translating their tensor
// indices. Needs at least one part; of each later part only the first layer, input, output and op
// are taken.
mw::ModelDesc join(const std::vector<Part> &parts, uint8_t link, bool host_between)
{
    mw::ModelDesc d = *parts[0].desc;
    for (size_t i = 1; i < parts.size(); ++i) {
        const mw::ModelDesc &c = *parts[i].desc;
        EXPECT_EQ(c.layers.size(), 1u);
        int16_t mid = d.model_outputs.at(0);
        // The next part reads this tensor, so it stops being an output port of the joined model.
        d.tensors.at(static_cast<size_t>(mid)).flags &= ~kPortOut;
        if (host_between && i == 1) {
            mw::TensorSpec copy = d.tensors.at(static_cast<size_t>(mid));
            // Tensors are addressed by their position in d.tensors, so the copy must not bring an
            // explicit index along.
            copy.index.reset();
            // The copy gets room behind the scratch memory in use: with 100 bytes used and a
            // 50-byte tensor it starts at 128 and the size becomes 192.
            copy.mem_offset = align64(d.scratch_mem_size);
            d.scratch_mem_size = align64(copy.mem_offset + copy.size);
            d.tensors.push_back(copy);
            mw::LayerSpec no_op;
            no_op.type = kNoOp;  // copies its input to its output on the host
            no_op.inputs = {mid};
            // The host layer has already taken the old index as its input; from here on the next
            // op reads the copy.
            mid = static_cast<int16_t>(d.tensors.size() - 1);
            no_op.outputs = {mid};
            d.layers.push_back(no_op);
        }
        // Taken after the host layer's copy was added, so the part's own scratch tensors land
        // behind it.
        const uint32_t scratch_base = align64(d.scratch_mem_size), persistent_base = align64(d.persistent_mem_size);
        std::vector<int16_t> to(c.tensors.size(), -1);
        for (size_t t = 0; t < c.tensors.size(); ++t) {
            if (static_cast<int16_t>(t) == c.model_inputs.at(0)) {
                // The part's input is not copied; whatever read it now reads the tensor before it
                // in the chain.
                to[t] = mid;
                continue;
            }
            mw::TensorSpec spec = c.tensors[t];
            EXPECT_FALSE(spec.index.has_value());
            if (spec.kind == mw::TensorKind::kConstant) {
                // A constant's offset points into the part's own tensor_data, so its bytes are cut
                // out and placed anew in d.
                const std::vector<uint8_t> bytes(c.tensor_data.begin() + spec.mem_offset,
                                                 c.tensor_data.begin() + spec.mem_offset + spec.size);
                mw::place_constant(d, spec, bytes, 64);
            } else if (spec.mem_offset != 0xFFFFFFFFu) {
                // With a scratch base of 192, a tensor at 64 moves to 256. An offset of 0xFFFFFFFF
                // is left alone, since adding a base would wrap it to a small, ordinary-looking
                // one.
                spec.mem_offset += spec.kind == mw::TensorKind::kPersistent ? persistent_base : scratch_base;
            }
            d.tensors.push_back(spec);
            to[t] = static_cast<int16_t>(d.tensors.size() - 1);
        }
        d.scratch_mem_size = scratch_base + c.scratch_mem_size;
        d.persistent_mem_size = persistent_base + c.persistent_mem_size;
        mw::LayerSpec l = c.layers[0];
        // Negative indices are operands left out and stay as they are.
        for (int16_t &x : l.inputs)
            if (x >= 0) x = to.at(static_cast<size_t>(x));
        for (int16_t &x : l.outputs)
            if (x >= 0) x = to.at(static_cast<size_t>(x));
        d.layers.push_back(l);
        // Becomes the tensor the next pass connects to, and after the last pass the output of the
        // whole chain.
        d.model_outputs = {to.at(static_cast<size_t>(c.model_outputs.at(0)))};
        d.hal->ops.push_back(c.hal->ops.at(0));
    }
    // Op i links to op i + 1 (both ends of a link carry its type).
    const size_t n = d.hal->ops.size();
    // The low three bits hold the link to the op before, the next three the link to the op after.
    // Three ops linked by type 2 get 0x10, 0x12 and 0x02.
    for (size_t i = 0; i < n; ++i)
        d.hal->ops[i].link_bits = static_cast<uint8_t>((i > 0 ? link : 0) | (i + 1 < n ? link << 3 : 0));
    // Counts HW_JOB layers only, so a host layer in between does not shift the match between
    // layers, ops and parts. The bodies are built last, when each op has its final index and link
    // bits.
    uint32_t op = 0;
    for (mw::LayerSpec &l : d.layers) {
        if (l.type != kHwJob) continue;
        l.body = mw::hw_job_layer_body(*d.hal, op, parts[op].original_type, op + 1 < n ? link : 0);
        ++op;
    }
    return d;
}

const char *scheme_name(Scheme s)
{
    switch (s) {
    case Scheme::kMemory: return "memory";
    case Scheme::kSession: return "session";
    case Scheme::kEverySessionStarts: return "every op starts a session";
    case Scheme::kReaderReadsMemory: return "kept, the next op reads memory";
    case Scheme::kReaderFindsNothing: return "the next op reads what nobody kept";
    case Scheme::kLastKeeps: return "last op keeps its output";
    case Scheme::kMiddleClears: return "middle op ends the session";
    }
    return "";
}

namespace {

// Overwrites the four bytes whole, so a later call for the same op replaces the earlier flags.
void set_scratch_bits(mw::HalOpSpec &op, bool in, bool out, uint8_t session)
{
    op.ubuf_bits[0] = in ? 0x01 : 0x00;                    // input bit 0
    op.ubuf_bits[1] = out ? 0x10 : 0x00;                   // output bit 0
    op.ubuf_bits[2] = static_cast<uint8_t>(session << 4);  // place in the session
    op.ubuf_bits[3] = 0;
}

}  // namespace

// Writes the plain session to each op first, then changes the ops in which the scheme differs.
// kMemory leaves the flags as join copied them. Schemes that touch ops[1] need two ops.
void apply_scheme(mw::ModelDesc &d, Scheme s)
{
    std::vector<mw::HalOpSpec> &ops = d.hal->ops;
    const size_t n = ops.size();
    if (s == Scheme::kMemory) return;
    for (size_t i = 0; i < n; ++i) {
        const bool prev = i > 0, next = i + 1 < n;
        // Places are 1, 3 for two ops and 1, 2, 3 for three.
        set_scratch_bits(ops[i], prev, next, !prev ? 1 : next ? 2 : 3);
    }
    switch (s) {
    case Scheme::kEverySessionStarts:
        for (size_t i = 0; i < n; ++i) set_scratch_bits(ops[i], i > 0, i + 1 < n, 1);
        break;
    // Op 0 still keeps its output on the core; only the reading side changes.
    case Scheme::kReaderReadsMemory: set_scratch_bits(ops[1], false, n > 2, n > 2 ? 2 : 3); break;
    case Scheme::kReaderFindsNothing: set_scratch_bits(ops[0], false, false, 1); break;
    case Scheme::kLastKeeps: set_scratch_bits(ops[n - 1], true, true, 3); break;
    case Scheme::kMiddleClears: set_scratch_bits(ops[1], true, true, 3); break;
    default: break;
    }
}

// Recording depends on the variable being present, so even an empty value or 0 turns it on.
Outcomes::Outcomes(std::string path) : path_(std::move(path)), recording_(std::getenv("ORU_RECORD_CHAIN_OUTCOMES"))
{
    if (recording_) {
        return;
    }
    std::ifstream in(path_);
    EXPECT_TRUE(in.good()) << "no outcome table at " << path_;
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) {
            continue;
        }
        // Splits at the first tab; of two rows with the same name the later one counts.
        rows_[line.substr(0, tab)] = line.substr(tab + 1);
    }
}

Outcomes::~Outcomes()
{
    if (!recording_) {
        return;
    }
    // Replaces the file with only the rows seen in this run, as the old ones were not read. The
    // map sorts them by name, which keeps differences between recordings small.
    std::ofstream out(path_);
    out << "# Each form of each chain: runs (with its host twin's bytes) or refused at a call with its first line.\n";
    for (const auto &r : rows_) {
        out << r.first << '\t' << r.second << '\n';
    }
}

std::string Outcomes::expected(const std::string &row, const std::string &seen)
{
    // Handing back what was seen makes the caller's comparison with the table pass while
    // recording.
    if (recording_) {
        rows_[row] = seen;
        return seen;
    }
    const auto it = rows_.find(row);
    return it == rows_.end() ? std::string() : it->second;
}

namespace {

// What a run came to, as the outcome table names it.
std::string outcome_of(const replay::Run &r)
{
    if (r.result == 0) {
        return "runs";
    }
    const size_t at = r.console.find("ERR ");
    // Keeps the text from the first "ERR " to the end of that line, so anything printed before or
    // after it does not affect the outcome.
    std::string line = at == std::string::npos ? std::string("(no ERR line)") : r.console.substr(at);
    line = line.substr(0, line.find('\n'));
    return "refused at " + r.failed_call + ": " + line;
}

}  // namespace

void check_every_form(const std::vector<Part> &parts, const std::vector<std::vector<uint8_t>> &inputs,
                      const std::vector<uint8_t> &want, SessionRule session, Outcomes &outcomes,
                      const std::string &row, int *accepted, int *refused)
{
    const Scheme schemes[] = {Scheme::kMemory,          Scheme::kSession,           Scheme::kEverySessionStarts,
                              Scheme::kReaderReadsMemory, Scheme::kReaderFindsNothing, Scheme::kLastKeeps,
                              Scheme::kMiddleClears};
    for (uint8_t link = 1; link <= 4; ++link) {
        for (Scheme scheme : schemes) {
            // With two ops, ops[1] would be the last op and not a middle one. Two-op chains thus
            // have 4 x 6 x 3 = 72 forms, three-op chains 84.
            if (scheme == Scheme::kMiddleClears && parts.size() < 3) continue;
            for (int variant = 0; variant < 3; ++variant) {
                const bool host_between = variant == 2;
                const uint32_t flags = variant == 1 ? ORU_INIT_FLAG_NO_LAYER_LINKING : 0u;
                SCOPED_TRACE(std::string("link type ") + std::to_string(link) + ", " + scheme_name(scheme) +
                             (host_between ? ", host layer between" : flags ? ", linking off" : ", linked"));
                mw::ModelDesc d = join(parts, link, host_between);
                apply_scheme(d, scheme);
                const replay::Run r = replay::run(mw::write_model(d).bytes, inputs, 2, nullptr, nullptr, flags);
                const std::string form = row + ", link type " + std::to_string(link) + ", " + scheme_name(scheme) +
                                         (host_between ? ", host layer between" : flags ? ", linking off" : ", linked");
                const std::string seen = outcome_of(r);
                const std::string named = outcomes.expected(form, seen);
                EXPECT_FALSE(named.empty()) << "no outcome named for " << form << " (" << seen << ")";
                // A form without a row has already failed above, with the outcome seen in its
                // message.
                if (!named.empty()) {
                    EXPECT_EQ(seen, named) << r.console;
                }
                const bool session_runs = scheme == Scheme::kSession && link == 1 && !host_between && flags == 0;
                // Holds whatever the table says, so a recorded refusal cannot excuse these forms.
                // Memory chains must run in all three variants, the session only when linked.
                const bool must_run = (scheme == Scheme::kMemory && (link == 1 || link == 4)) ||
                                      (session_runs && session == SessionRule::kRuns);
                if (session_runs && session == SessionRule::kRefusedRepeatedEnd) {
                    EXPECT_NE(r.result, 0);
                    EXPECT_NE(r.console.find(kRepeatedEndLine), std::string::npos) << r.console;
                }
                if (r.result != 0) {
                    ++*refused;
                    EXPECT_FALSE(must_run) << r.console;
                    // A failure at any later call, such as during execution, is an error even if
                    // the table names it.
                    EXPECT_TRUE(r.failed_call == "oru_apply" || r.failed_call == "oru_init")
                        << r.failed_call << "\n" << r.console;
                    EXPECT_NE(r.console.find("ERR "), std::string::npos) << r.console;
                    continue;
                }
                ++*accepted;
                EXPECT_EQ(r.past_writes, 0u);
                ASSERT_EQ(r.outputs.size(), 2u);
                for (size_t e = 0; e < r.outputs.size(); ++e) {
                    const std::vector<uint8_t> &got = r.outputs[e];
                    size_t diff = 0;
                    // Counts over the common length only, for the message; the comparison of the
                    // vectors also catches a wrong size.
                    for (size_t b = 0; b < got.size() && b < want.size(); ++b) diff += got[b] != want[b];
                    EXPECT_EQ(got, want) << "execution " << e << ": " << diff << " of " << want.size()
                                         << " bytes differ\n" << r.console;
                }
            }
        }
    }
}

}  // namespace chain

// What every host layer type makes of an output one row or one column larger
// than what it computes: refused before it runs, with its line, or written
// whole. Each case of every type runs with its first output grown, twice on
// fresh benches with the outputs pre-filled 0x5A and then 0xA5: a byte that
// keeps the fill, or differs between the two, is a byte the layer left
// unwritten while reporting success.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "host_layer_cases.h"

namespace {

using host_cases::Case;
using host_cases::Rig;
using opbench::OpBench;
using opbench::TensorDesc;

// The values go into the trace message as plain numbers, so a failing row reads "grown 1" for a
// row and "grown 2" for a column. kAsGiven is the baseline: the case runs with the output it was
// built with.
enum Grow { kAsGiven = 0, kRow = 1, kColumn = 2 };

// What one run of a case leaves behind for judge to compare. Both results start as ORU_FAIL, so a
// run that stops early never reads as a success: forward keeps that value whenever prepare
// refuses.
struct Outcome {
    bool applicable = true;  // false: the case has no output of its own to grow
    ORU_RESULT prepared = ORU_FAIL;
    ORU_RESULT forward = ORU_FAIL;
    std::string printed;
    // Two runs of the same case and growth append in the same order, so index i is the same output
    // byte in both. Outputs that are also inputs are left out.
    std::vector<uint8_t> bytes;  // every output's bytes, output after output
};

// Builds the descriptor of the larger output and leaves the original alone. The last dimension
// counts as the column and the one before it as the row: [2, 4] becomes [3, 4] (12 elements) for
// kRow and [2, 5] (10 elements) for kColumn, which are the counts the softmax rows quote. A rank-0
// output asked for a column comes back unchanged.
TensorDesc grown_desc(const oru_tensor_offline *d, Grow grow)
{
    TensorDesc g = host_cases::desc_of(d);
    const uint32_t n = oru_tensor_offline_get_ndim(d);
    if (grow == kColumn && n >= 1) {
        ++g.dims[n - 1];
    } else if (grow == kRow && n >= 2) {
        ++g.dims[n - 2];
    } else if (grow == kRow) {
        // The new leading dimension is 2, not 1, so the element count really doubles: [6] becomes
        // [2, 6], 12 elements. A leading 1 would change the rank but add no bytes to leave
        // unwritten.
        g.dims.insert(g.dims.begin(), 2);  // a rank-1 output takes a second row
    }
    return g;
}

// Compares pointers, so it finds only the very tensor object listed among the inputs, not another
// tensor that might share its bytes. Null input slots are skipped and a null t gives false, which
// is why the loops over the outputs test for null themselves.
bool is_input(const Rig &rig, const oru_tensor *t)
{
    for (const oru_tensor *in : rig.inputs) {
        if (in != nullptr && in == t) {
            return true;
        }
    }
    return false;
}

// One complete run on a bench of its own: build the case, swap in the grown output, wire it up,
// fill inputs and then outputs, prepare, forward, collect the bytes. Nothing is carried over
// between calls, so two calls that differ only in fill can be compared byte by byte.
Outcome run_case(const Case &k, uint32_t which, Grow grow, uint8_t fill)
{
    Outcome o;
    Rig rig;
    OpBench local(8192);
    // build_case returns the bench to work with; everything below goes through that pointer rather
    // than through local.
    OpBench *bench = host_cases::build_case(k, rig, local);
    // An index past the last output becomes null instead of an out-of-range read. The test relies
    // on this to probe positions 0 to 2 of every case without knowing how many outputs it has.
    oru_tensor *out = which < rig.outputs.size() ? rig.outputs[which] : nullptr;
    if (out == nullptr || is_input(rig, out)) {
        o.applicable = false;  // none, or the layer's input passed on in place
        return o;
    }
    // Only the slot in rig.outputs is replaced, and this must come before set_io so that the layer
    // is wired to the grown tensor. The loops below walk rig.outputs too, so they fill and read
    // the grown tensor and not the one it replaced. The inputs and the other outputs keep their
    // sizes.
    if (grow != kAsGiven) {
        rig.outputs[which] = bench->add_tensor(grown_desc(out->offline_tensor, grow));
    }
    bench->set_io(rig.inputs, rig.outputs);
    host_cases::fill_inputs(rig);
    // Every output gets the fill, not just the grown one, so a byte skipped in a second or third
    // output shows up too. A tensor that is also an input is passed over, because the fill would
    // wipe out the data fill_inputs has just put there. The fill comes before prepare, so bytes
    // written by either prepare or forward count as written.
    for (oru_tensor *t : rig.outputs) {
        if (t != nullptr && !is_input(rig, t)) {
            memset(t->data, fill, oru_tensor_offline_get_size_in_bytes(t->offline_tensor));
        }
    }
    // Capturing starts only now, so anything printed while the case was built stays out of the
    // outcome. Googletest allows one stdout capture at a time, so no return may be added between
    // here and GetCapturedStdout.
    testing::internal::CaptureStdout();
    o.prepared = bench->prepare();
    // A refused layer is not run; o.forward then stays ORU_FAIL.
    if (o.prepared == ORU_SUCCESS) {
        o.forward = bench->forward();
    }
    o.printed = testing::internal::GetCapturedStdout();
    // The bytes are collected after a refusal or a failed run as well, but judge looks at them
    // only when both runs succeeded.
    for (oru_tensor *t : rig.outputs) {
        if (t != nullptr && !is_input(rig, t)) {
            o.bytes.insert(o.bytes.end(), t->data, t->data + oru_tensor_offline_get_size_in_bytes(t->offline_tensor));
        }
    }
    return o;
}

// Picks out the line a refusal is compared by, so earlier output does not matter: "a\nb\n" gives
// "b", text without a newline comes back as it is, and empty text stays empty.
std::string last_line(std::string text)
{
    // Without this trimming, rfind would stop at the closing newline and the result would be an
    // empty string.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const size_t at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

// The outcome in one phrase: "whole", "refused: <printed>", or what went
// wrong at the run.
std::string judge(const Case &k, uint32_t which, Grow grow)
{
    // Two fills are needed because one cannot tell an untouched byte from a byte the layer really
    // set to 0x5A. A written byte holds the same value in both runs, while an untouched one holds
    // 0x5A in the first and 0xA5 in the second.
    const Outcome a = run_case(k, which, grow, 0x5A);
    const Outcome b = run_case(k, which, grow, 0xA5);
    // The empty string means there is nothing to judge, and the coverage loop of the test skips on
    // it. Checking the first run is enough, since the decision is made before the fill is used.
    if (!a.applicable) {
        return "";
    }
    // Only the first run decides on a refusal. If the second alone were refused, its forward would
    // still be ORU_FAIL and the case would fall into the next branch.
    if (a.prepared != ORU_SUCCESS) {
        return "refused: " + last_line(a.printed);
    }
    // Either run failing is enough, but the quoted line comes from the first run, so it may be
    // empty or unrelated when only the second one failed.
    if (a.forward != ORU_SUCCESS || b.forward != ORU_SUCCESS) {
        return "fails at run: " + last_line(a.printed);
    }
    // unwritten counts bytes that still hold their own fill in both runs; differ counts all bytes
    // that are unequal between the runs. Each unwritten byte also differs, so differ is never the
    // smaller. A surplus in differ means bytes that changed in at least one run yet ended up
    // depending on the fill.
    size_t unwritten = 0, differ = 0;
    for (size_t i = 0; i < a.bytes.size() && i < b.bytes.size(); ++i) {
        unwritten += a.bytes[i] == 0x5A && b.bytes[i] == 0xA5;
        differ += a.bytes[i] != b.bytes[i];
    }
    // differ alone decides, as it covers the unwritten bytes too. Reaching "whole" shows that no
    // output byte depended on the fill; it says nothing about whether the values are correct.
    if (differ != 0) {
        return "returns 0 with " + std::to_string(unwritten) + " bytes at the fill, " + std::to_string(differ) +
               " differing";
    }
    return "whole";
}

// Each row: case name, type, output position, how it is grown, and the
// outcome: "whole", "refused: <the line>", or (a layer that writes one
// window of its output per call) the bytes one call leaves to the earlier
// calls.
struct Row {
    // Together with type this selects the case. The name alone is not enough: "unary" stands for
    // types 42, 43 and 47.
    const char *name;
    uint32_t type;
    // Position in rig.outputs, counted from 0. The lstm rows use 0, 1 and 2 for Y, Y_h and Y_c.
    uint32_t output;
    Grow grow;
    // Compared with judge's result as a whole string, so rewording a layer's message, or changing
    // a shape whose size it prints, means updating the row.
    const char *outcome;
};

// The numbers in the messages follow from grown_desc. The LSTM's Y holds 3 x 2 x 2 x 3 = 36
// elements; one more row turns the batch of 2 into 3 and gives 54, one more column turns 3 nodes
// into 4 and gives 48. Three grown rows are not refusals: div by a row and no-op by a column come
// out whole, and "superconv incremental" by a column runs and leaves 192 bytes to other calls,
// against 144 as given.
const Row kRows[] = {
        {"lstm", 8, 0, kAsGiven, "whole"},
        {"lstm", 8, 0, kRow, "refused: LSTM layer 0: Y of 54 elements is not 3 steps of 2 direction(s) of batch 2, 3 nodes laid end to end"},
        {"lstm", 8, 0, kColumn, "refused: LSTM layer 0: Y of 48 elements is not 3 steps of 2 direction(s) of batch 2, 3 nodes laid end to end"},
        {"lstm", 8, 1, kAsGiven, "whole"},
        {"lstm", 8, 1, kRow, "refused: LSTM layer 0: Y_h of 18 elements is not 2 direction(s) of batch 2, 3 nodes of Y's element size"},
        {"lstm", 8, 1, kColumn, "refused: LSTM layer 0: Y_h of 16 elements is not 2 direction(s) of batch 2, 3 nodes of Y's element size"},
        {"lstm", 8, 2, kAsGiven, "whole"},
        {"lstm", 8, 2, kRow, "refused: LSTM layer 0: Y_c of 18 elements does not hold the cell's 12"},
        {"lstm", 8, 2, kColumn, "refused: LSTM layer 0: Y_c of 16 elements does not hold the cell's 12"},
        {"gru", 10, 0, kAsGiven, "whole"},
        {"gru", 10, 0, kRow, "refused: GRU layer 0: Y of 54 elements is not 3 steps of 2 direction(s) of batch 2, 3 nodes laid end to end"},
        {"gru", 10, 0, kColumn, "refused: GRU layer 0: Y of 48 elements is not 3 steps of 2 direction(s) of batch 2, 3 nodes laid end to end"},
        {"gru", 10, 1, kAsGiven, "whole"},
        {"gru", 10, 1, kRow, "refused: GRU layer 0: Y_h of 18 elements is not 2 direction(s) of batch 2, 3 nodes of Y's element size"},
        {"gru", 10, 1, kColumn, "refused: GRU layer 0: Y_h of 16 elements is not 2 direction(s) of batch 2, 3 nodes of Y's element size"},
        {"softmax", 32, 0, kAsGiven, "whole"},
        {"softmax", 32, 0, kRow, "refused: Softmax output holds 12 elements, input 8"},
        {"softmax", 32, 0, kColumn, "refused: Softmax output holds 10 elements, input 8"},
        {"logsoftmax", 3, 0, kAsGiven, "whole"},
        {"logsoftmax", 3, 0, kRow, "refused: Logsoftmax output holds 12 elements, input 8"},
        {"logsoftmax", 3, 0, kColumn, "refused: Logsoftmax output holds 10 elements, input 8"},
        {"layernorm", 83, 0, kAsGiven, "whole"},
        {"layernorm", 83, 0, kRow, "refused: Layernorm output holds 12 elements, input 8"},
        {"layernorm", 83, 0, kColumn, "refused: Layernorm output holds 10 elements, input 8"},
        {"conv1d im2col", 35, 0, kAsGiven, "whole"},
        {"conv1d im2col", 35, 0, kRow, "refused: Conv1d weight [4, 2, 3] does not fit input channels 2, output channels 5, kernel 3."},
        {"conv1d im2col", 35, 0, kColumn, "refused: Conv1d column buffer must hold 5 rows of 6 values."},
        {"directpp", 74, 0, kAsGiven, "whole"},
        {"directpp", 74, 0, kRow, "refused: Invalid DIRECTPP input: type 3, 6 elements for an accumulator of 6 and an output of 9"},
        {"directpp", 74, 0, kColumn, "refused: Unsupported superlayer."},
        {"supergemm", 76, 0, kAsGiven, "whole"},
        {"supergemm", 76, 0, kRow, "refused: SUPERGEMM accumulator does not hold the product: 2 x 3 per batch, 6 accumulator and 9 output elements"},
        {"supergemm", 76, 0, kColumn, "refused: Unsupported superlayer."},
        {"superconv", 75, 0, kAsGiven, "whole"},
        {"superconv", 75, 0, kRow, "refused: SUPERCONV accumulator holds 384 values for an output of 448"},
        {"superconv", 75, 0, kColumn, "refused: SUPERCONV accumulator holds 384 values for an output of 432"},
        {"superconv incremental", 75, 0, kAsGiven, "returns 0 with 144 bytes at the fill, 144 differing"},
        {"superconv incremental", 75, 0, kRow, "refused: SUPERCONV patch matrix does not fit the window (18 values per row, 4 rows)"},
        {"superconv incremental", 75, 0, kColumn, "returns 0 with 192 bytes at the fill, 192 differing"},
        {"superadd", 77, 0, kAsGiven, "whole"},
        {"superadd", 77, 0, kRow, "refused: Unsupported superlayer."},
        {"superadd", 77, 0, kColumn, "refused: Unsupported superlayer."},
        {"supersub", 78, 0, kAsGiven, "whole"},
        {"supersub", 78, 0, kRow, "refused: Unsupported superlayer."},
        {"supersub", 78, 0, kColumn, "refused: Unsupported superlayer."},
        {"supermul", 79, 0, kAsGiven, "whole"},
        {"supermul", 79, 0, kRow, "refused: Unsupported superlayer."},
        {"supermul", 79, 0, kColumn, "refused: Unsupported superlayer."},
        {"supermin", 86, 0, kAsGiven, "whole"},
        {"supermin", 86, 0, kRow, "refused: Unsupported superlayer."},
        {"supermin", 86, 0, kColumn, "refused: Unsupported superlayer."},
        {"supermax", 87, 0, kAsGiven, "whole"},
        {"supermax", 87, 0, kRow, "refused: Unsupported superlayer."},
        {"supermax", 87, 0, kColumn, "refused: Unsupported superlayer."},
        {"superavgpool", 81, 0, kAsGiven, "whole"},
        {"superavgpool", 81, 0, kRow, "refused: Invalid input or output dims"},
        {"superavgpool", 81, 0, kColumn, "refused: Invalid input or output dims"},
        {"supermaxpool", 82, 0, kAsGiven, "whole"},
        {"supermaxpool", 82, 0, kRow, "refused: Invalid input or output dims"},
        {"supermaxpool", 82, 0, kColumn, "refused: Invalid input or output dims"},
        {"superscale", 84, 0, kAsGiven, "whole"},
        {"superscale", 84, 0, kRow, "refused: Unsupported superlayer."},
        {"superscale", 84, 0, kColumn, "refused: Unsupported superlayer."},
        {"unary", 42, 0, kAsGiven, "whole"},
        {"unary", 42, 0, kRow, "refused: Input (6 elements of type 6) and output (12 elements of type 6) do not match"},
        {"unary", 42, 0, kColumn, "refused: Input (6 elements of type 6) and output (7 elements of type 6) do not match"},
        {"unary", 43, 0, kAsGiven, "whole"},
        {"unary", 43, 0, kRow, "refused: Input (6 elements of type 6) and output (12 elements of type 6) do not match"},
        {"unary", 43, 0, kColumn, "refused: Input (6 elements of type 6) and output (7 elements of type 6) do not match"},
        {"unary", 47, 0, kAsGiven, "whole"},
        {"unary", 47, 0, kRow, "refused: Input (6 elements of type 6) and output (12 elements of type 6) do not match"},
        {"unary", 47, 0, kColumn, "refused: Input (6 elements of type 6) and output (7 elements of type 6) do not match"},
        {"pow", 37, 0, kAsGiven, "whole"},
        {"pow", 37, 0, kRow, "refused: Pow output holds 12 elements, inputs 6"},
        {"pow", 37, 0, kColumn, "refused: Pow output holds 7 elements, inputs 6"},
        {"div", 18, 0, kAsGiven, "whole"},
        {"div", 18, 0, kRow, "whole"},
        {"div", 18, 0, kColumn, "refused: assert(oru_tensor_get_dim_w(a) == oru_tensor_get_dim_w(c) && oru_tensor_get_dim_w(b) == oru_tensor_get_dim_w(c)) FAILED"},
        {"prelu", 59, 0, kAsGiven, "whole"},
        {"prelu", 59, 0, kRow, "refused: Input and output are not in same dim."},
        {"prelu", 59, 0, kColumn, "refused: Input and output are not in same dim."},
        {"reshape", 7, 0, kAsGiven, "whole"},
        {"reshape", 7, 0, kRow, "refused: Reshape size mismatch: input 48 bytes, output 56 bytes."},
        {"reshape", 7, 0, kColumn, "refused: Reshape size mismatch: input 48 bytes, output 60 bytes."},
        {"shape", 25, 0, kAsGiven, "whole"},
        {"shape", 25, 0, kRow, "refused: Invalid input/output tensors."},
        {"shape", 25, 0, kColumn, "refused: Invalid input/output tensors."},
        {"squeeze", 26, 0, kAsGiven, "whole"},
        {"squeeze", 26, 0, kRow, "refused: Squeeze size mismatch: input 12 bytes, output 15 bytes."},
        {"squeeze", 26, 0, kColumn, "refused: Squeeze size mismatch: input 12 bytes, output 16 bytes."},
        {"unsqueeze", 27, 0, kAsGiven, "whole"},
        {"unsqueeze", 27, 0, kRow, "refused: Unsqueeze size mismatch: input 60 bytes, output 120 bytes."},
        {"unsqueeze", 27, 0, kColumn, "refused: Unsqueeze size mismatch: input 60 bytes, output 72 bytes."},
        {"gather", 41, 0, kAsGiven, "whole"},
        {"gather", 41, 0, kRow, "refused: Gather output does not match input 2 and indices 1 dimensions."},
        {"gather", 41, 0, kColumn, "refused: Gather output does not match input 2 and indices 1 dimensions."},
        {"concat", 30, 0, kAsGiven, "whole"},
        {"concat", 30, 0, kRow, "refused: Concat inputs do not add up to the output along axis 1"},
        {"concat", 30, 0, kColumn, "refused: Concat inputs do not add up to the output along axis 1"},
        {"transpose", 12, 0, kAsGiven, "whole"},
        {"transpose", 12, 0, kRow, "refused: Invalid transpose permutation for layer 0."},
        {"transpose", 12, 0, kColumn, "refused: Invalid transpose permutation for layer 0."},
        {"slice", 24, 0, kAsGiven, "whole"},
        {"slice", 24, 0, kRow, "refused: Slice output dimension 0 is 3, expected 2."},
        {"slice", 24, 0, kColumn, "refused: Slice output dimension 1 is 3, expected 2."},
        {"pad", 58, 0, kAsGiven, "whole"},
        {"pad", 58, 0, kRow, "refused: Pad output does not match the padded input."},
        {"pad", 58, 0, kColumn, "refused: Pad output does not match the padded input."},
        {"argmax/argmin", 54, 0, kAsGiven, "whole"},
        {"argmax/argmin", 54, 0, kRow, "refused: Invalid output for axis 1: 4 elements of 4 bytes."},
        {"argmax/argmin", 54, 0, kColumn, "refused: Invalid output for axis 1: 3 elements of 4 bytes."},
        {"argmax/argmin", 55, 0, kAsGiven, "whole"},
        {"argmax/argmin", 55, 0, kRow, "refused: Invalid output for axis 1: 4 elements of 4 bytes."},
        {"argmax/argmin", 55, 0, kColumn, "refused: Invalid output for axis 1: 3 elements of 4 bytes."},
        {"max/min", 29, 0, kAsGiven, "whole"},
        {"max/min", 29, 0, kRow, "refused: Input 0 does not broadcast to the output."},
        {"max/min", 29, 0, kColumn, "refused: Input 0 does not broadcast to the output."},
        {"max/min", 60, 0, kAsGiven, "whole"},
        {"max/min", 60, 0, kRow, "refused: Input 0 does not broadcast to the output."},
        {"max/min", 60, 0, kColumn, "refused: Input 0 does not broadcast to the output."},
        {"maxout", 4, 0, kAsGiven, "whole"},
        {"maxout", 4, 0, kRow, "refused: Invalid parameters: 4, 9, 6."},
        {"maxout", 4, 0, kColumn, "refused: Invalid parameters: 4, 8, 6."},
        {"global average pool", 52, 0, kAsGiven, "whole"},
        {"global average pool", 52, 0, kRow, "refused: Invalid output size: 4 elements for 1 x 2."},
        {"global average pool", 52, 0, kColumn, "refused: Invalid output size: 4 elements for 1 x 2."},
        {"reduce", 34, 0, kAsGiven, "whole"},
        {"reduce", 34, 0, kRow, "refused: Invalid reduction tensors: 4, 4 bytes per element, 2 kept and 3 output elements."},
        {"reduce", 34, 0, kColumn, "refused: Invalid reduction tensors: 4, 4 bytes per element, 2 kept and 4 output elements."},
        {"reducemean", 21, 0, kAsGiven, "whole"},
        {"reducemean", 21, 0, kRow, "refused: Invalid reduction tensors: 4, 4 bytes per element, 2 kept and 3 output elements."},
        {"reducemean", 21, 0, kColumn, "refused: Invalid reduction tensors: 4, 4 bytes per element, 2 kept and 4 output elements."},
        {"matmul", 17, 0, kAsGiven, "whole"},
        {"matmul", 17, 0, kRow, "refused: MATMUL output holds 16 values per batch entry, the product N 3 x M 4."},
        {"matmul", 17, 0, kColumn, "refused: MATMUL output holds 15 values per batch entry, the product N 3 x M 4."},
        {"superdeconv scatter", 80, 0, kAsGiven, "whole"},
        {"superdeconv scatter", 80, 0, kRow, "refused: SUPERDECONV layer 0: its window over a 2 x 2 input makes 3 x 3 outputs, its accumulator holds 4 x 3 and its output 4 x 3"},
        {"superdeconv scatter", 80, 0, kColumn, "refused: SUPERDECONV layer 0: its window over a 2 x 2 input makes 3 x 3 outputs, its accumulator holds 3 x 4 and its output 3 x 4"},
        {"superdeconv scatter to s8", 80, 0, kAsGiven, "whole"},
        {"superdeconv scatter to s8", 80, 0, kRow, "refused: SUPERDECONV accumulator does not fit: 18 values for an output of 24"},
        {"superdeconv scatter to s8", 80, 0, kColumn, "refused: SUPERDECONV accumulator does not fit: 18 values for an output of 24"},
        {"framer", 23, 0, kAsGiven, "whole"},
        {"framer", 23, 0, kRow, "refused: Framer layer 0: output holds 8 elements, window needs 6"},
        {"framer", 23, 0, kColumn, "refused: Framer layer 0: output holds 9 elements, window needs 6"},
        {"no-op", 20, 0, kAsGiven, "whole"},
        {"no-op", 20, 0, kRow, "refused: No-op layer 0: output of 16 bytes is larger than its input of 12 bytes"},
        {"no-op", 20, 0, kColumn, "whole"},
};

TEST(OutputExtent, EveryHostTypeRefusesOrFillsAnOutputGrownByARowOrAColumn)
{
    // The values point into the vector below, which must therefore stay unchanged while the map is
    // in use.
    std::map<std::pair<std::string, uint32_t>, const Case *> by_name;
    const std::vector<Case> all = host_cases::cases();
    for (const Case &k : all) {
        // A later case with the same name and type would replace an earlier one here, so each pair
        // has to be unique for its rows to reach the right case.
        by_name[{k.name, k.type}] = &k;
    }
    std::set<uint32_t> grown;
    std::set<std::pair<std::string, uint32_t>> outputs_seen;
    for (const Row &r : kRows) {
        SCOPED_TRACE(testing::Message() << r.name << " (type " << r.type << ") output " << r.output << " grown "
                                        << r.grow);
        const auto it = by_name.find({r.name, r.type});
        // An assertion rather than an expectation, because the iterator is dereferenced next. A
        // row naming an unknown case ends the whole test, and neither the remaining rows nor the
        // coverage checks below are run.
        ASSERT_NE(it, by_name.end());
        EXPECT_EQ(judge(*it->second, r.output, r.grow), r.outcome);
        // Types are recorded per type, not per output: one row grown either way is enough to mark
        // the type. As-given rows do not count here.
        if (r.grow != kAsGiven) {
            grown.insert(r.type);
        }
        // The key joins name and position, such as "lstm 1" with type 8. It is recorded for
        // as-given rows as well, so it shows that an output is listed, not that it was grown.
        outputs_seen.insert({std::string(r.name) + " " + std::to_string(r.output), r.type});
    }
    // Every output of every case has its rows, and every type with a host
    // forward is grown (a layer whose one output is its input, passed on in
    // place, has nothing to grow).
    for (const Case &k : all) {
        // Three positions are enough for the outputs listed in kRows, whose highest is 2. A case
        // with a fourth output would need a higher bound here, or that output would go unchecked.
        for (uint32_t which = 0; which < 3; ++which) {
            // Runs the case again, twice, just to learn whether this output exists and is not an
            // input passed on. Any other answer, even a refusal, means that rows are required.
            if (judge(k, which, kAsGiven).empty()) {
                continue;
            }
            EXPECT_EQ(outputs_seen.count({std::string(k.name) + " " + std::to_string(which), k.type}), 1u)
                << k.name << " output " << which << " has no rows";
        }
    }
    // Works from the operator registry instead of the case list, so a type that has a host forward
    // but no case at all is noticed too.
    for (uint32_t type = 0; type < ORU_LAYER_TYPE_NUM_LAYERS; ++type) {
        const oru_op_row *row = oru_op_registry_row(type);
        // Types without a registry row or without a host forward have nothing to run here and are
        // skipped. The two types named are exempt from needing a grown row.
        if (row != nullptr && row->forward != nullptr && type != ORU_LAYER_TYPE_FLOW_CONTROL &&
            type != ORU_LAYER_TYPE_CACHE_OP) {
            // Fails as soon as a type gains a host forward without a grown row in kRows. Adding
            // such a type therefore takes a case in host_cases::cases() and rows here, at least
            // one of them kRow or kColumn.
            EXPECT_EQ(grown.count(type), 1u) << "host operator type " << type << " has no grown output";
        }
    }
}

}  // namespace

// A descriptor's 4-bit ndim field can claim up to 15 dims while dims, slots
// and strides hold five. Each host layer that walks a tensor by its rank is
// built valid on the operator bench, then one of its tensors is given rank 6
// or 15: load and init must refuse it with the layer's one line, without
// reading past the five-entry arrays (the sanitizer build checks that).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "opbench.h"
#include "oru_op_gemm.h"
#include "oru_op_matmul.h"
#include "oru_op_qmath.h"
#include "oru_op_shape.h"
#include "oru_op_streaming.h"

namespace {

using opbench::OpBench;
using opbench::TensorDesc;

constexpr uint32_t S8 = ORU_DATA_TYPE_S8;
constexpr uint32_t S32 = ORU_DATA_TYPE_S32;

// Sets only the type and the dims; the other TensorDesc fields keep their defaults, since these
// cases turn on rank alone.
TensorDesc desc(uint32_t type, std::vector<int32_t> dims)
{
    TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    return d;
}

// Only the layer type is passed on, so the record takes make_record's default version and flags;
// the builders then fill in the layer's own parameters.
template <typename R>
R record(uint32_t type)
{
    return opbench::make_record<R>(type);
}

// A record with nothing after the common layer header. The matmul and shape cases share it because
// neither sets a parameter of its own.
struct MatmulRecord {
    oru_op_layer_offline base;
};

// Builds a valid layer on the bench and returns the tensor whose rank the
// case raises to `rank` (0 for the valid layer itself).
using Build = std::function<oru_tensor *(OpBench &, uint32_t rank)>;

struct RankCase {
    const char *name;
    Build build;
    const char *line;  // the refusal, printed once per refused load or init
};

// The table is a function-local static built at the first call, so the returned reference stays
// valid for the rest of the run.
const std::vector<RankCase> &cases()
{
    static const std::vector<RankCase> table = {
        {"framer_input",
         [](OpBench &b, uint32_t) {
             auto rec = record<Framer_Offline>(ORU_LAYER_TYPE_FRAMER);
             // Window of 3 along dim 1: the input {1, 1, 2} brings one entry of two values per
             // call, and the output {1, 3, 2} has room for three.
             rec.frame_width = 3;
             rec.stride = 1;
             rec.block_mode = FRAMER_BLOCK;
             rec.dim_index = 1;
             b.set_record(rec);
             oru_tensor *in = b.add_tensor(desc(S8, {1, 1, 2}));
             b.set_io({in}, {b.add_tensor(desc(S8, {1, 3, 2}))});
             return in;
         },
         "Invalid tensor dimensions.\n"},
        {"framer_output",
         [](OpBench &b, uint32_t) {
             auto rec = record<Framer_Offline>(ORU_LAYER_TYPE_FRAMER);
             rec.frame_width = 3;
             rec.stride = 1;
             rec.block_mode = FRAMER_BLOCK;
             rec.dim_index = 1;
             b.set_record(rec);
             // Same layer as framer_input, but the output is returned, so the input keeps rank 3
             // and the refusal has to come from the output's rank.
             oru_tensor *out = b.add_tensor(desc(S8, {1, 3, 2}));
             b.set_io({b.add_tensor(desc(S8, {1, 1, 2}))}, {out});
             return out;
         },
         "Invalid tensor dimensions.\n"},
        {"layernorm_input",
         [](OpBench &b, uint32_t) {
             auto rec = record<Layernorm_Offline>(ORU_LAYER_TYPE_LAYERNORM_v5);
             rec.axis = 1;
             // The factor has to fit the dims: axis 1 of {2, 4} holds 4 values, and 16384 / 2^16 =
             // 0.25 is one over that count.
             rec.shift_m = 16;
             rec.inv_m = 16384;  // 1/4 in Q16
             rec.scale_requant = 1;
             b.set_record(rec);
             oru_tensor *in = b.add_tensor(desc(S8, {2, 4}));
             // The work tensor belongs in input slot 3, so slots 1 and 2 are passed as null to
             // keep its position.
             oru_tensor *work = b.add_tensor(desc(S32, {4}));
             b.set_io({in, nullptr, nullptr, work}, {b.add_tensor(desc(S8, {2, 4}))});
             return in;
         },
         "Invalid tensor dimensions.\n"},
        {"softmax_input",
         [](OpBench &b, uint32_t) {
             auto rec = record<Softmax_Offline>(ORU_LAYER_TYPE_SOFTMAX);
             rec.exp_in_requant_scale = 1;
             rec.mul_out_requant_scale = 1;
             rec.axis = 1;
             rec.exp_in_q = 4;
             rec.exp_out_q = 15;
             b.set_record(rec);
             oru_tensor *in = b.add_tensor(desc(S8, {2, 3}));
             b.set_io({in}, {b.add_tensor(desc(S32, {2, 3}))});
             return in;
         },
         "Invalid tensor dimensions.\n"},
        {"logsoftmax_input",
         [](OpBench &b, uint32_t) {
             auto rec = record<LogSoftmax_Offline>(ORU_LAYER_TYPE_LOGSOFTMAX);
             rec.axis = 1;
             rec.input_q = 8;
             rec.output_q = 8;
             b.set_record(rec);
             oru_tensor *in = b.add_tensor(desc(S32, {2, 3}));
             b.set_io({in}, {b.add_tensor(desc(S32, {2, 3}))});
             return in;
         },
         "Invalid tensor dimensions.\n"},
        {"matmul_output",
         [](OpBench &b, uint32_t) {
             b.set_record(record<MatmulRecord>(ORU_LAYER_TYPE_MATMUL));
             // The second operand's batch of 1 is broadcast over the first's 2, so {2, 3, 5} times
             // {1, 5, 4} gives {2, 3, 4}.
             oru_tensor *c = b.add_tensor(desc(S32, {2, 3, 4}));
             b.set_io({b.add_tensor(desc(S8, {2, 3, 5})), b.add_tensor(desc(S8, {1, 5, 4}))}, {c});
             return c;
         },
         "Invalid tensor dimensions.\n"},
        {"div_output",
         [](OpBench &b, uint32_t) {
             b.set_record(record<Div_Offline>(ORU_LAYER_TYPE_DIV));
             oru_tensor *c = b.add_tensor(desc(S32, {2, 3}));
             b.set_io({b.add_tensor(desc(S32, {2, 3})), b.add_tensor(desc(S32, {1, 3}))}, {c});
             return c;
         },
         "Invalid tensor dimensions.\n"},
        {"pow_output",
         [](OpBench &b, uint32_t) {
             b.set_record(record<QmnOp_Offline>(ORU_LAYER_TYPE_POW));
             oru_tensor *c = b.add_tensor(desc(S32, {2, 3}));
             b.set_io({b.add_tensor(desc(S32, {2, 3})), b.add_tensor(desc(S32, {2, 1}))}, {c});
             return c;
         },
         "Invalid tensor dimensions.\n"},
        {"shape_input",
         [](OpBench &b, uint32_t rank) {
             // The one builder that uses rank: the output's length follows the claimed rank (5 for
             // the valid layer, then 6 and 15), so a length mismatch cannot be what causes the
             // refusal.
             b.set_record(record<MatmulRecord>(ORU_LAYER_TYPE_SHAPE));
             oru_tensor *in = b.add_tensor(desc(S8, {1, 2, 3, 4, 5}));
             // One entry per dim the input claims.
             b.set_io({in}, {b.add_tensor(desc(S32, {static_cast<int32_t>(rank != 0 ? rank : 5)}))});
             return in;
         },
         "Invalid input/output tensors."},
    };
    return table;
}

// Every line of `text` is `line` (one per refused entry; the bench loads
// twice), and there is at least one.
void expect_only(const std::string &text, const std::string &line)
{
    // Without this check a silent refusal would pass, because the loop below would not run at all.
    ASSERT_FALSE(text.empty());
    std::string rest = text;
    while (!rest.empty()) {
        // A remainder that is cut short or differs fails here and ends the helper. Two copies of
        // the line take two passes; a line without a newline is matched back to back.
        ASSERT_EQ(rest.compare(0, line.size(), line), 0) << "printed: " << text;
        rest.erase(0, line.size());
    }
}

TEST(RankRefusal, EachLayerRefusesATensorOfMoreThanFiveDims)
{
    for (const RankCase &c : cases()) {
        SCOPED_TRACE(c.name);
        {
            // The same layer with its own ranks is accepted: the refusal
            // below comes from the rank alone.
            OpBench bench;
            // Rank 0 asks for the valid layer, and the returned tensor is ignored because nothing
            // is raised here.
            c.build(bench, 0);
            testing::internal::CaptureStdout();
            const ORU_RESULT r = bench.prepare();
            const std::string text = testing::internal::GetCapturedStdout();
            ASSERT_EQ(r, ORU_SUCCESS) << text;
        }
        // 6 is the first rank past the five-entry arrays and 15 the largest a 4-bit field can
        // hold.
        for (uint32_t rank : {6u, 15u}) {
            SCOPED_TRACE(rank);
            OpBench bench;
            oru_tensor *t = c.build(bench, rank);
            // The rank is changed after the tensor was built from valid dims and before prepare,
            // so the raised ndim field is the only thing load and init can object to.
            oru_tensor_offline_set_ndim(t->offline_tensor, rank);
            testing::internal::CaptureStdout();
            const ORU_RESULT r = bench.prepare();
            const std::string text = testing::internal::GetCapturedStdout();
            EXPECT_EQ(r, ORU_FAIL);
            expect_only(text, c.line);
        }
    }
}

TEST(RankRefusal, GemmBiasRefusesOutputOrBiasOfMoreThanFiveDims)
{
    // The two tensors have equal shapes and each pass raises only one of them, so a check that
    // looks at just one tensor fails one of the passes.
    for (bool raise_bias : {false, true}) {
        SCOPED_TRACE(raise_bias);
        OpBench bench;
        oru_tensor *out = bench.add_tensor(desc(S32, {2, 3}));
        oru_tensor *bias = bench.add_tensor(desc(S32, {2, 3}));
        oru_tensor_offline_set_ndim((raise_bias ? bias : out)->offline_tensor, 15);
        testing::internal::CaptureStdout();
        // Called directly, with no record, load or init, so the function has to check the ranks
        // itself.
        EXPECT_EQ(gemm_add_bias(out, bias), ORU_FAIL);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Invalid parameter passed: output or bias has more than 5 dims\n");
    }
}

TEST(RankRefusal, TensorArrayRankCheck)
{
    oru_tensor_offline d[3] = {};
    oru_tensor_offline_set_ndim(&d[0], 0);
    oru_tensor_offline_set_ndim(&d[1], 5);
    oru_tensor_offline_set_ndim(&d[2], 6);
    // The last tensor has no descriptor, and the list below also holds a null tensor pointer; the
    // check has to step over both kinds of gap.
    oru_tensor t[4] = {{&d[0], nullptr}, {&d[1], nullptr}, {&d[2], nullptr}, {nullptr, nullptr}};
    oru_tensor *list[] = {&t[0], nullptr, &t[1], &t[3]};
    EXPECT_TRUE(oru_tensor_ranks_are_usable(list, 4));
    EXPECT_TRUE(oru_tensor_ranks_are_usable(nullptr, 3));
    oru_tensor *with_six[] = {&t[0], &t[2]};
    EXPECT_FALSE(oru_tensor_ranks_are_usable(with_six, 2));
    EXPECT_TRUE(oru_tensor_ranks_are_usable(with_six, 1));  // the count bounds the walk
    EXPECT_TRUE(oru_tensor_offline_rank_is_usable(&d[1]));
    EXPECT_FALSE(oru_tensor_offline_rank_is_usable(&d[2]));
}

}  // namespace

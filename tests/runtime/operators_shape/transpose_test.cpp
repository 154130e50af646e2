// TRANSPOSE through the dispatch tables: every implementation against a
// logical-position reference over seeded shapes and layouts, the choice of
// implementation, and the refusals of load and init.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "opbench.h"
#include "oru_op_layout.h"
#include "shape_test_util.h"

namespace {

using opbench::OpBench;
using namespace shape_test;

// Runs the TRANSPOSE layer on small tensors and checks both where the elements go and which
// implementation is picked. The permutation is written into the record by transpose_record, while
// TransposeSetup derives the output shape from the same list and wires up the bench. After prepare
// and forward, expect_transposed walks the output and finds the source of each element through
// offset_in, which serves dense and channel-sliced tensors alike. The table of refusals calls load
// and init separately instead of prepare, as its cases must pass the first and fail in the second.
std::vector<uint8_t> transpose_record(const std::vector<int32_t> &perm, uint32_t flags = 0)
{
    // The list is a 4-byte count, 4 zero bytes and the entries, padded to a multiple of 8: three
    // entries need 20 bytes and take 24, four fill 24 exactly. With no entries, 8 zero bytes
    // remain, and that count of 0 stands for the identity.
    const size_t bytes = sizeof(Transpose_Offline) + ((8 + 4 * perm.size() + 7) / 8) * 8;
    std::vector<uint8_t> rec(bytes, 0);
    const oru_op_layer_offline head = opbench::make_head(ORU_LAYER_TYPE_TRANSPOSE, static_cast<uint32_t>(bytes), 1, flags);
    memcpy(rec.data(), &head, sizeof(head));
    const int32_t count = static_cast<int32_t>(perm.size());
    memcpy(rec.data() + sizeof(Transpose_Offline), &count, 4);
    if (!perm.empty()) {
        memcpy(rec.data() + sizeof(Transpose_Offline) + 8, perm.data(), 4 * perm.size());
    }
    return rec;
}

struct TransposeSetup {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;

    // The permutation must be empty or at least as long as in_dims, because perm[i] is read for
    // each input dimension. The short list case therefore passes a full list and lowers the count
    // in the record afterwards.
    TransposeSetup(uint32_t type, const std::vector<int32_t> &in_dims, uint32_t in_form,
                   const std::vector<int32_t> &perm, uint32_t out_form, uint32_t flags = 0)
    {
        std::vector<int32_t> out_dims(in_dims.size());
        for (size_t i = 0; i < in_dims.size(); ++i) {
            // Entries outside the input (refusal cases) give a dimension of 1.
            const bool inside = perm.empty() || (perm[i] >= 0 && static_cast<size_t>(perm[i]) < in_dims.size());
            // Output dimension i takes the size of input dimension perm[i], so {2, 3} with {1, 0}
            // gives {3, 2}.
            out_dims[i] = !inside ? 1 : perm.empty() ? in_dims[i] : in_dims[perm[i]];
        }
        in = bench.add_tensor(tensor(type, in_dims, in_form));
        out = bench.add_tensor(tensor(type, out_dims, out_form));
        const auto rec = transpose_record(perm, flags);
        bench.set_record_bytes(rec.data(), rec.size());
        bench.set_io({in}, {out});
    }
    int32_t impl() { return bench.object<Transpose>()->impl; }
};

// Element size in bytes. A type not named here counts as one byte, so a wider type needs its own
// entry before a test uses it.
uint32_t elem_of(uint32_t type)
{
    return type == ORU_DATA_TYPE_S32 ? 4 : (type == ORU_DATA_TYPE_S16 || type == ORU_DATA_TYPE_U16) ? 2 : 1;
}

// Offset of a logical position in a tensor of either kind of layout.
uint64_t offset_in(const oru_tensor *t, const std::vector<int64_t> &pos, uint32_t elem)
{
    const oru_tensor_offline *d = t->offline_tensor;
    std::vector<int32_t> dims(d->dims, d->dims + oru_tensor_offline_get_ndim(d));
    // The sliced layout splits C into a slice number and a channel within the slice, which one
    // slot per dimension cannot express. Its formula reads four positions, so the tensor must have
    // rank 4.
    if (oru_tensor_offline_is_csf(d)) {
        return csf_offset(dims, oru_tensor_offline_get_csf_group(d), pos[0], pos[1], pos[2], pos[3], elem);
    }
    return layout_offset(d->dims_form, dims, pos, elem);
}

// The permutation must be a valid one, since its entries index in_pos unchecked. A failing ASSERT
// leaves this function only, and the calling loop continues.
void expect_transposed(TransposeSetup &s, const std::vector<int32_t> &perm, uint32_t elem)
{
    const oru_tensor_offline *o = s.out->offline_tensor;
    std::vector<int32_t> out_dims(o->dims, o->dims + oru_tensor_offline_get_ndim(o));
    for (int64_t k = 0; k < product(out_dims); ++k) {
        const auto pos = position_of(out_dims, k);
        std::vector<int64_t> in_pos(pos.size());
        for (size_t i = 0; i < pos.size(); ++i) {
            // Undoes the permutation for one position: with {1, 0}, output (2, 1) sets in_pos[1] =
            // 2 and in_pos[0] = 1, so it is compared with input (1, 2).
            in_pos[perm.empty() ? i : perm[i]] = pos[i];
        }
        ASSERT_EQ(0, memcmp(s.out->data + offset_in(s.out, pos, elem), s.in->data + offset_in(s.in, in_pos, elem), elem))
            << "output element " << k;
    }
}

TEST(Transpose, GeneralPermutationsMatchTheReference)
{
    std::mt19937 rng(12);
    const uint32_t types[] = {ORU_DATA_TYPE_U8, ORU_DATA_TYPE_S8, ORU_DATA_TYPE_U16, ORU_DATA_TYPE_S16,
                              ORU_DATA_TYPE_S32};
    const uint32_t forms4[] = {ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_NWHC, ORU_DIMS_FORM_NHWC, ORU_DIMS_FORM_NCWH};
    for (int iter = 0; iter < 250; ++iter) {
        const int rank = 1 + iter % 5;
        std::vector<int32_t> dims(rank);
        for (auto &d : dims) d = 1 + static_cast<int32_t>(rng() % 5);
        std::vector<int32_t> perm(rank);
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        // Emptied after the shuffle, so the sequence of random draws is the same whether the list
        // is kept or not.
        if (iter % 7 == 0) perm.clear();  // no list: identity
        const uint32_t type = types[rng() % 5];
        const uint32_t in_form = rank == 4 ? forms4[rng() % 4] : ORU_DIMS_FORM_DEFAULT;
        // Drawn separately from the input form, so even an identity permutation may have to
        // reorder the memory.
        const uint32_t out_form = rank == 4 ? forms4[rng() % 4] : ORU_DIMS_FORM_DEFAULT;
        SCOPED_TRACE(iter);
        TransposeSetup s(type, dims, in_form, perm, out_form);
        fill_random(s.in, rng);
        ASSERT_EQ(s.bench.prepare(), ORU_SUCCESS);
        EXPECT_EQ(s.impl(), ORU_TRANSPOSE_DEFAULT);
        ASSERT_EQ(s.bench.forward(), ORU_SUCCESS);
        expect_transposed(s, perm, elem_of(type));
    }
}

TEST(Transpose, MovesIntoAndOutOfTheChannelSlicedLayout)
{
    std::mt19937 rng(13);
    // The group size goes with the element size, because init accepts 8-byte slices for 8 and 16
    // bit data and 32-byte slices for 32 bit data: 8 x 1, 4 x 2 and 8 x 4.
    struct Kind {
        uint32_t type;
        uint32_t sliced_form;
    } kinds[] = {{ORU_DATA_TYPE_S8, ORU_DIMS_FORM_CSF8}, {ORU_DATA_TYPE_S16, ORU_DIMS_FORM_CSF4},
                 {ORU_DATA_TYPE_S32, ORU_DIMS_FORM_CSF8}};
    const uint32_t plain_forms[] = {ORU_DIMS_FORM_NWHC, ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_NHWC,
                                    ORU_DIMS_FORM_NCWH};
    for (int iter = 0; iter < 120; ++iter) {
        // Type, direction and plain form repeat together every 24 iterations, and the permuted
        // case comes every 5. As 24 and 5 share no factor, 120 iterations meet each of the 24
        // mixes five times, once of them permuted; another count or divisor would upset this.
        const Kind k = kinds[iter % 3];
        const bool to_slice = (iter / 3) % 2 == 0;
        const uint32_t plain = plain_forms[(iter / 6) % 4];
        const bool permuted = iter % 5 == 0;
        // The group helper takes a tensor descriptor, so one with nothing but the form set is
        // passed. It is static because its address is used after the lambda has returned.
        const int32_t s = static_cast<int32_t>(oru_tensor_offline_get_csf_group(
            [&] { static oru_tensor_offline t{}; t.dims_form = k.sliced_form; return &t; }()));
        // The sliced side's C is a whole number of slices.
        std::vector<int32_t> sliced_dims = {1 + static_cast<int32_t>(rng() % 2), s * (1 + static_cast<int32_t>(rng() % 2)),
                                            1 + static_cast<int32_t>(rng() % 3), 1 + static_cast<int32_t>(rng() % 4)};
        std::vector<int32_t> perm;
        if (permuted) {
            perm = {0, 1, 3, 2};  // H and W exchanged
        }
        std::vector<int32_t> in_dims = sliced_dims;
        if (to_slice && permuted) {
            // Exchanged beforehand so that the permutation leads back to sliced_dims: an output of
            // {1, 8, 2, 3} needs an input of {1, 8, 3, 2}. In the other direction the input is the
            // sliced side and stays as drawn.
            std::swap(in_dims[2], in_dims[3]);  // output dim i takes input dim perm[i]
        }
        SCOPED_TRACE(iter);
        TransposeSetup t(k.type, in_dims, to_slice ? plain : k.sliced_form, perm, to_slice ? k.sliced_form : plain);
        fill_random(t.in, rng);
        ASSERT_EQ(t.bench.prepare(), ORU_SUCCESS);
        // The direct moves apply only to NWHC without a permutation; if either condition is
        // missing, the OTHER variant of the same direction is expected.
        const bool nwhc = plain == ORU_DIMS_FORM_NWHC && !permuted;
        const int32_t expected = to_slice ? (nwhc ? ORU_TRANSPOSE_NWHC_TO_SLICE : ORU_TRANSPOSE_OTHER_TO_SLICE)
                                          : (nwhc ? ORU_TRANSPOSE_SLICE_TO_NWHC : ORU_TRANSPOSE_SLICE_TO_OTHER);
        EXPECT_EQ(t.impl(), expected);
        ASSERT_EQ(t.bench.forward(), ORU_SUCCESS);
        expect_transposed(t, perm, elem_of(k.type));
    }
}

// A full list that moves nothing must be treated like an empty one.
TEST(Transpose, IdentityListOnNwhcToSlicedTakesTheDirectMove)
{
    TransposeSetup id(ORU_DATA_TYPE_S8, {1, 8, 2, 3}, ORU_DIMS_FORM_NWHC, {0, 1, 2, 3}, ORU_DIMS_FORM_CSF8);
    ASSERT_EQ(id.bench.prepare(), ORU_SUCCESS);
    EXPECT_EQ(id.impl(), ORU_TRANSPOSE_NWHC_TO_SLICE);
    // H and W are equal, so the exchange leaves the shape as it was, and the layer has to look at
    // the list itself to reject the direct move.
    TransposeSetup perm(ORU_DATA_TYPE_S8, {1, 8, 2, 2}, ORU_DIMS_FORM_NWHC, {0, 1, 3, 2}, ORU_DIMS_FORM_CSF8);
    ASSERT_EQ(perm.bench.prepare(), ORU_SUCCESS);
    EXPECT_EQ(perm.impl(), ORU_TRANSPOSE_OTHER_TO_SLICE);
}

TEST(Transpose, Refusals)
{
    struct Case {
        const char *name;
        uint32_t type;
        std::vector<int32_t> dims;
        uint32_t in_form, out_form;
        std::vector<int32_t> perm;
        // Alters the finished setup to reach states the constructor does not produce from these
        // arguments, such as a rank of 0 or an output shape that disagrees with the list.
        std::function<void(TransposeSetup &)> spoil;
        const char *message;
    } cases[] = {
        {"sliced to sliced", ORU_DATA_TYPE_S8, {1, 8, 2, 2}, ORU_DIMS_FORM_CSF8, ORU_DIMS_FORM_CSF8, {}, nullptr,
         "Transpose from channel slice to channel slice is not supported"},
        {"4-byte slice of s8", ORU_DATA_TYPE_S8, {1, 8, 2, 2}, ORU_DIMS_FORM_NWHC, ORU_DIMS_FORM_CSF4, {}, nullptr,
         "Channel slice must be 8 bytes for 8/16 bit activation, the actual bytes requested is 4"},
        {"16-byte slice of s32", ORU_DATA_TYPE_S32, {1, 8, 2, 2}, ORU_DIMS_FORM_CSF4, ORU_DIMS_FORM_NWHC, {}, nullptr,
         "Channel slice must be 32 bytes for 32 bit activation, the actual bytes requested is 16"},
        {"incremental", ORU_DATA_TYPE_S8, {2, 3}, ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_DEFAULT, {1, 0},
         [](TransposeSetup &s) { s.bench.record_bytes()[8] = ORU_LAYER_FLAG_INCREMENTAL; }, "Incremental not supported."},
        {"rank 0", ORU_DATA_TYPE_S8, {2, 3}, ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_DEFAULT, {1, 0},
         [](TransposeSetup &s) { oru_tensor_offline_set_ndim(s.in->offline_tensor, 0); },
         "Invalid input or output ndim."},
        {"rank 6", ORU_DATA_TYPE_S8, {2, 3}, ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_DEFAULT, {1, 0},
         [](TransposeSetup &s) { oru_tensor_offline_set_ndim(s.out->offline_tensor, 6); },
         "Invalid input or output ndim."},
        {"repeated entry", ORU_DATA_TYPE_S8, {3, 3}, ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_DEFAULT, {1, 1}, nullptr,
         "Invalid transpose permutation"},
        {"entry out of range", ORU_DATA_TYPE_S8, {3, 3}, ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_DEFAULT, {0, 2},
         nullptr, "Invalid transpose permutation"},
        {"negative entry", ORU_DATA_TYPE_S8, {3, 3}, ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_DEFAULT, {-1, 0}, nullptr,
         "Invalid transpose permutation"},
        {"output shape", ORU_DATA_TYPE_S8, {2, 3}, ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_DEFAULT, {1, 0},
         [](TransposeSetup &s) { std::swap(s.out->offline_tensor->dims[0], s.out->offline_tensor->dims[1]); },
         "Invalid transpose permutation"},
        {"short list", ORU_DATA_TYPE_S8, {2, 3, 4}, ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_DEFAULT, {0, 1, 2},
         [](TransposeSetup &s) {
             // The count drops to 2 while both tensors keep rank 3. The list still lies inside the
             // record, so load accepts it and init has to notice the mismatch.
             const int32_t two = 2;
             memcpy(s.bench.record_bytes().data() + sizeof(Transpose_Offline), &two, 4);
         },
         "Invalid transpose permutation"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TransposeSetup s(c.type, c.dims, c.in_form, c.perm, c.out_form);
        if (c.spoil) c.spoil(s);
        // Bad ranks, forms and permutation entries are left for init to refuse, so a failure here
        // means that a check has moved to load.
        ASSERT_EQ(s.bench.load(), ORU_SUCCESS);
        std::string text = captured_run([&] { EXPECT_EQ(s.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    // Load: the list must lie inside the record, and both tensors exist.
    TransposeSetup s(ORU_DATA_TYPE_S8, {2, 3}, ORU_DIMS_FORM_DEFAULT, {1, 0}, ORU_DIMS_FORM_DEFAULT);
    // A count of 100 would need 8 + 400 bytes, while the list built for two entries has 16.
    const int32_t big = 100;
    memcpy(s.bench.record_bytes().data() + sizeof(Transpose_Offline), &big, 4);
    captured_run([&] { EXPECT_EQ(s.bench.load(), ORU_FAIL); });
    TransposeSetup n(ORU_DATA_TYPE_S8, {2, 3}, ORU_DIMS_FORM_DEFAULT, {1, 0}, ORU_DIMS_FORM_DEFAULT);
    // Replaces the tensors set by the constructor. The record stays valid, which leaves the null
    // output as the reason for load to fail.
    n.bench.set_io({n.in}, {nullptr});
    std::string text = captured_run([&] { EXPECT_EQ(n.bench.load(), ORU_FAIL); });
    EXPECT_NE(text.find("Input or output tensor is null."), std::string::npos);
}

}  // namespace

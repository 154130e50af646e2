// Saved-parameter reductions: maxima, minima and sums in whole and row mode,
// means, roots and reciprocals into the registers and the FIFO.
#include "pp_test_util.h"

namespace {

using ppt::Node;

// An element-wise node of `rows` rows of `cols` values, already at the output
// width, run through the reductions alone.
struct Reduce {
    // Tests set further fields on the node between construction and run(), which builds the
    // operator from it, so settings made after run() have no effect on that result.
    Node node;
    u32 rows, cols;
    u32 regs[2] = {0, 0};
    // One 16-bit entry per row in row mode, so there is room for 64 rows.
    u16 fifo[64] = {};

    // out_bits and out_signed must match the element type of the buffer later given to run(),
    // which arrives as an untyped pointer.
    Reduce(u32 rows_, u32 cols_, u32 out_bits, bool out_signed, bool row_mode)
        : node(ELEMENTWISE_ADD, 8, true, 8, true, out_bits, out_signed), rows(rows_), cols(cols_)
    {
        // The node itself receives just the row count; the column count reaches the reduction
        // through the shape built in run().
        node.set(KESU_CFG_N, rows).set(KESU_CFG_row_based_en, row_mode ? 1 : 0);
    }
    // Reduces rows x cols elements at out into regs and fifo, which keep whatever a test stored
    // there beforehand. A no_pad_cols of 0 leaves the shape's own unpadded column count in place.
    Kesu_RESULT run(const void *out, u32 no_pad_cols = 0)
    {
        Kesu_Operator op(node.ptr());
        Kesu_PP_Shape s = Kesu_POSTPROC::elementwise_shape(op, rows, cols);
        if (no_pad_cols) s.dim_m_c_no_co_pad = no_pad_cols;
        Kesu_POSTPROC pp(&op, s);
        return pp.saved_buf_process(&op, out, regs, fifo);
    }
};

// The row maxima are 3, 9 and 5. Register 0 ends with the last row's 5, not the overall maximum 9.
TEST(SavedParamsMax, RowModeKeepsRowMaximaAndHandsOutTheLastRow)
{
    Reduce r(3, 3, 8, false, true);
    r.node.set(KESU_CFG_enable_out_max_or_sum, 1).set(KESU_CFG_output_max_sum_sel, 1);
    const u8 out[] = {1, 2, 3, 9, 0, 4, 5, 5, 5};
    ASSERT_EQ(r.run(out), KESU_SUCCESS);
    // The FIFO receives the low 16 bits of each row entry (the row maxima).
    EXPECT_EQ(r.fifo[0], 3);
    EXPECT_EQ(r.fifo[1], 9);
    EXPECT_EQ(r.fifo[2], 5);
    EXPECT_EQ(r.regs[0], 5u);
    EXPECT_EQ(r.regs[1], 0u);
}

// With the minimum enabled as well, register 0 holds the maximum and register 1 the minimum,
// sign-extended to 32 bits.
TEST(SavedParamsMax, WholeModeGivesOverallMaximumAndMinimum)
{
    Reduce r(2, 4, 16, true, false);
    r.node.set(KESU_CFG_enable_out_max_or_sum, 1).set(KESU_CFG_output_max_sum_sel, 1).set(KESU_CFG_enable_out_min, 1);
    const s16 out[] = {-7, 100, 3, -300, 25, 0, 1, 2};
    ASSERT_EQ(r.run(out), KESU_SUCCESS);
    EXPECT_EQ(r.regs[0], 100u);
    EXPECT_EQ(r.regs[1], u32(-300));
    // Unsigned values compare as unsigned.
    Reduce u(1, 2, 16, false, false);
    // Read as signed, 0xFFFF would be -1 and the maximum would come out as 1.
    u.node.set(KESU_CFG_enable_out_max_or_sum, 1).set(KESU_CFG_output_max_sum_sel, 1);
    const u16 uo[] = {0xFFFF, 1};
    ASSERT_EQ(u.run(uo), KESU_SUCCESS);
    EXPECT_EQ(u.regs[0], 0xFFFFu);
}

// The total is wider than one register: -3 + 1 + 5 - 4 = -1 gives 32 set bits in register 0 and
// six more in register 1, whose upper bits stay clear.
TEST(SavedParamsSum, TotalOfMinusOneFillsBothRegisters)
{
    Reduce r(2, 2, 16, true, false);
    r.node.set(KESU_CFG_enable_out_max_or_sum, 1);
    const s16 out[] = {-3, 1, 5, -4};
    ASSERT_EQ(r.run(out), KESU_SUCCESS);
    EXPECT_EQ(r.regs[0], 0xFFFFFFFFu);
    EXPECT_EQ(r.regs[1], 0x3Fu);
}

TEST(SavedParamsSum, PaddingColumnsAreIgnored)
{
    Reduce r(1, 10, 8, false, false);
    r.node.set(KESU_CFG_enable_out_max_or_sum, 1).set(KESU_CFG_co_m_padding, 2);
    const u8 out[] = {1, 1, 1, 1, 1, 1, 1, 1, 100, 100};
    // Counting the two padding columns would give 208 instead of 8.
    ASSERT_EQ(r.run(out, 8), KESU_SUCCESS);
    EXPECT_EQ(r.regs[0], 8u);
}

TEST(SavedParamsSum, MoreThan64RowsReduceOnlyTheFirst64PerRowButAllOverall)
{
    std::vector<u8> out(70 * 2);
    // Row i holds i twice, so its sum is 2i and the total is 2 x 2415 = 4830.
    for (u32 i = 0; i < 70; ++i) out[2 * i] = out[2 * i + 1] = u8(i);
    Reduce whole(70, 2, 8, false, false);
    whole.node.set(KESU_CFG_enable_out_max_or_sum, 1);
    ASSERT_EQ(whole.run(out.data()), KESU_SUCCESS);
    EXPECT_EQ(whole.regs[0], 2u * (69 * 70 / 2));

    Reduce rows(70, 2, 8, false, true);
    rows.node.set(KESU_CFG_enable_out_max_or_sum, 1);
    ASSERT_EQ(rows.run(out.data()), KESU_SUCCESS);
    // Row 63 is the last with a FIFO entry: 2 x 63 = 126. Rows 64 to 69 must not change register 0
    // either.
    EXPECT_EQ(rows.fifo[63], 126);
    EXPECT_EQ(rows.regs[0], 126u);  // the 64th row's sum
}

TEST(SavedParamsRowMode, NoRowsLeavesBothRegistersZeroAndTheFifoUntouched)
{
    Reduce r(0, 4, 8, false, true);
    r.node.set(KESU_CFG_enable_out_max_or_sum, 1).set(KESU_CFG_mean_en, 1).set(KESU_CFG_sqrt_en, 1);
    r.node.set(KESU_CFG_param_div_en, 1);
    // Non-zero starting values tell a register that was cleared from one that was never written,
    // and show that the FIFO entry is left alone.
    r.regs[0] = 77;
    r.regs[1] = 78;
    r.fifo[0] = 0x1234;
    const u8 out[4] = {};
    ASSERT_EQ(r.run(out), KESU_SUCCESS);
    EXPECT_EQ(r.regs[0], 0u);
    EXPECT_EQ(r.regs[1], 0u);
    EXPECT_EQ(r.fifo[0], 0x1234);
}

// Each case adds a stage to the one before. The mean and the root each push the previous register
// 0 into register 1; the reciprocal does not, but packs the root into the upper half of register 0
// and itself into the lower.
TEST(SavedParamsMean, MeanThenRootThenReciprocal)
{
    // Sum 4 x 250 = 1000; mean = (1000 x 65535) >> 18 = 249; root 15;
    // reciprocal 2^30 / 15, capped at 0xFFFF or shifted down by 15.
    struct Case {
        bool sqrt, div, shift_sel;
        u32 reg0, reg1;
        u16 fifo0;
    };
    // 65535 is just under 2^18 / 4, so the exact mean of 250 truncates to 249.
    const u32 mean = (1000u * 65535u) >> 18;          // 249
    const u32 root = 15;                              // floor(sqrt(249))
    // The full reciprocal exceeds 16 bits, hence 0xFFFF without the shift; shifted down by 15 it
    // is 2184.
    const u32 recip = (1u << 30) / root;              // 71582788
    const Case cases[] = {
        {false, false, false, mean, 1000u, u16(mean)},  // register 1 takes the old register 0 (the sum)
        {true, false, false, root, mean, u16(root)},
        {true, true, false, (root << 16) | 0xFFFFu, mean, 0xFFFF},
        {true, true, true, (root << 16) | u16(recip >> 15), mean, u16(recip >> 15)},
    };
    for (const Case &c : cases) {
        Reduce r(1, 4, 16, true, false);
        r.node.set(KESU_CFG_enable_out_max_or_sum, 1).set(KESU_CFG_mean_en, 1).set(KESU_CFG_layerNorm_mean_scale, 65535);
        r.node.set(KESU_CFG_sqrt_en, c.sqrt).set(KESU_CFG_param_div_en, c.div).set(KESU_CFG_reciprocal_shift_sel,
                                                                                  c.shift_sel);
        const s16 out[] = {250, 250, 250, 250};
        ASSERT_EQ(r.run(out), KESU_SUCCESS);
        EXPECT_EQ(r.regs[0], c.reg0);
        EXPECT_EQ(r.regs[1], c.reg1);
        EXPECT_EQ(r.fifo[0], c.fifo0);
    }
}

// A zero divisor must yield the cap rather than a division by zero. The upper half of register 0
// holds the divisor, here 0, so the whole register reads 0xFFFF.
TEST(SavedParamsMean, ZeroMeanWithReciprocalGivesFFFF)
{
    Reduce r(1, 2, 8, true, false);
    r.node.set(KESU_CFG_enable_out_max_or_sum, 1).set(KESU_CFG_mean_en, 1).set(KESU_CFG_param_div_en, 1);
    r.node.set(KESU_CFG_layerNorm_mean_scale, 100);
    const s8 out[] = {0, 0};
    ASSERT_EQ(r.run(out), KESU_SUCCESS);
    EXPECT_EQ(r.fifo[0], 0xFFFF);
    EXPECT_EQ(r.regs[0], 0xFFFFu);
}

TEST(SavedParamsRoot, DigitByDigitSquareRoot)
{
    const struct {
        // Covers exact squares, values one below a square (15, 99) and the largest input, whose
        // root 65535 is the largest possible.
        u32 x, root;
    } cases[] = {{0, 0}, {1, 1}, {15, 3}, {16, 4}, {0xFFFFFFFFu, 65535}, {1u << 30, 1u << 15}, {99, 9}};
    for (const auto &c : cases) EXPECT_EQ(Kesu_POSTPROC::sqrt_digit_by_digit(c.x), c.root) << c.x;
    for (u32 x = 0; x < 100000; x += 7) {
        const u32 r = Kesu_POSTPROC::sqrt_digit_by_digit(x);
        // Defines the floor root without a library call: r squared does not exceed x, but the next
        // square does.
        EXPECT_TRUE(u64(r) * r <= x && u64(r + 1) * (r + 1) > x) << x;
    }
}

}  // namespace

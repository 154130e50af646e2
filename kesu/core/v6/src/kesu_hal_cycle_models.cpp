// The three node timing models (see kesu_hal_cycle_calc.h). Each is a fixed
// chain of single-precision terms transcribed from the accelerator's timing
// sheet; the names of the intermediate terms follow the sheet's cells so the
// chain can be checked against it term by term. Integer terms are marked.
#include <cmath>

#include "kesu_hal_cycle_calc.h"

namespace {

// A utilisation the models may divide by: zero, negative and NaN ones are
// raised to the lowest the bus tables express.
float util(float u) { return (u >= KESU_CYCLE_MIN_UTILIZATION) ? u : KESU_CYCLE_MIN_UTILIZATION; }

// Works on a copy, so the caller's bus description stays as it was passed. Only the three
// utilisations are raised; the delays and the transaction size go through unchanged.
kesu_cycle_bus_t guarded(const kesu_cycle_bus_t *b) {
    kesu_cycle_bus_t g = *b;
    g.bus_util = util(b->bus_util);
    g.concurrent_rd = util(b->concurrent_rd);
    g.concurrent_wr = util(b->concurrent_wr);
    return g;
}

float fceil(float x) { return std::ceil(x); }

// The core type as the models know it: a type above the big core counts as big.
uint32_t core_of(uint32_t core) { return core > KESU_CORE_BIG ? (uint32_t)KESU_CORE_BIG : core; }

}  // namespace

// ---- Element-wise ----------------------------------------------------------------------------------

float cycle_elem_cycles_calc(const kesu_cycle_bus_t *bus_in, const kesu_cycle_elem_in_t *in) {
    const kesu_cycle_bus_t bus = guarded(bus_in);
    const float D = bus.rd_delay, U = bus.bus_util, Uw = bus.bus_util, Cr = bus.concurrent_rd,
                Cw = bus.concurrent_wr, Dd = bus.done_delay, T = bus.transaction_size;
    // Converted before the terms are formed, so products such as N * K * A are computed in
    // floating point and cannot wrap as integers.
    const float N = (float)in->N, K = (float)in->K, A = (float)in->A, W = (float)in->W, O = (float)in->O;

    // 1. Row fill of output, second operand and input against a 256-byte row.
    const float a = MIN_F_2(1.0f, K * O / 8.0f / 256.0f);
    const float wrow = K * W / 8.0f;
    const float cw = MIN_F_2(1.0f, wrow / 256.0f);
    const float ca = MIN_F_2(1.0f, K * A / 8.0f / 256.0f);

    // 2. Bias and batch-norm bytes (int).
    const int K4 = 4 * (int)in->K;
    // nb and nb2 hold what exceeds 2048 bytes and feed the per-row term cc, while e and f are
    // charged once in the total. With K = 600 and both bias and bn set to 1, K4 is 2400: nb and
    // nb2 are 352 each, e is 2048 and f is 2400. Without bias, f is 0 whatever bn is.
    const int nb = MAX_I_2(0, in->bn * K4 - 2048);
    const int bb = K4 * in->bias;
    const int e = MIN_I_2(2048, bb);
    const int f = MIN_I_2(in->bn * K4, bb);
    const int nb2 = MAX_I_2(0, bb - 2048);

    // 3. Lanes.
    float lanes = in->add ? 128.0f / MAX_F_3(8.0f, W, A) : 1024.0f / (MAX_F_2(W, 8.0f) * MAX_F_2(A, 8.0f));
    // Before this cap, 8-bit operands give 16 lanes for both kinds: 128 / 8 for an add and 1024 /
    // 64 for a product. Two 16-bit operands give 8 and 4. Post-processing can only lower the
    // figure.
    if (in->pp) {
        const uint32_t core = core_of(in->core);
        const float pp_lanes = core == KESU_CORE_BIG ? 16.0f : (core == KESU_CORE_MID ? 8.0f : 4.0f);
        lanes = MIN_F_2(pp_lanes, lanes);
    }

    // 4. Input read.
    const float rd = (N * K * A / 8.0f) / 32.0f / U / ca + D + 4.0f;

    // 5. Second-operand and parameter reads.
    const float g = fceil(K / lanes);
    const float h = (float)(nb + nb2);
    // Rounds the second operand up to whole lane groups. With K = 100, W = 8 and 16 lanes,
    // ceil(6.25) = 7 groups of 16 bytes make 112 bytes instead of 100. A constant operand needs no
    // read.
    const float l = in->constant ? 0.0f : fceil(wrow * 8.0f / (W * lanes)) * (W * lanes) / 8.0f;

    // 6. Compute time per row and over all rows.
    const float cc = (h + l) / 32.0f / (U + Cr) / cw;
    // The slowest of three limits sets the pace: a floor of 1 cycle for a single row or 2
    // otherwise, the lane count, and the parameter read time.
    const float m = MAX_F_3(in->N == 1 ? 1.0f : 2.0f, g, 2.0f * cc);
    const float t = m * (N - 1.0f) + m;

    // 7. Output write.
    float wr = (N * K * O / 8.0f) / 32.0f;
    // Without loopback, only the part of the write that outlasts the compute time t is charged,
    // but at least one bus transaction. With T = 256 and Uw = 0.5 that floor is 256 / 32 / 0.5 =
    // 16 cycles.
    wr = in->loopback ? wr + 10.0f : MAX_F_2(wr / Cw / a - t + 10.0f, T / 32.0f / Uw);

    // 8. Total.
    return t + (D + 14.0f + rd + ((float)(e + f) / U / 32.0f + 4.0f)) + (wr + 14.0f + Dd + 5.0f);
}

// ---- Matrix product -------------------------------------------------------------------------------

float cycle_gemm_cycles_calc(const kesu_cycle_bus_t *bus_in, const kesu_cycle_gemm_in_t *in) {
    const kesu_cycle_bus_t bus = guarded(bus_in);
    const float T = bus.transaction_size, U = bus.bus_util, D = bus.rd_delay, Uw = bus.bus_util,
                Dd = bus.done_delay, Cr = bus.concurrent_rd, Cw = bus.concurrent_wr;
    const float N = (float)in->N, M = (float)in->M, K = (float)in->K, O = (float)in->O, A = (float)in->A,
                W = (float)in->W;
    const bool w4 = in->W == 4;

    // 1.
    const float a = MIN_F_2(1.0f, K * A / 8.0f / T);
    const uint32_t core = core_of(in->core);
    const float L = core == KESU_CORE_BIG ? 16.0f : (core == KESU_CORE_MID ? 8.0f : 4.0f);
    // The model advances in groups of m19 along M: 16 for 4-bit weights, 8 for the other widths. v
    // in step 5 is this value less one, so keep the two in step.
    const float m19 = w4 ? 16.0f : 8.0f;
    const float d = MIN_F_2(1.0f, in->interleaved ? m19 * K / T : K * W / 8.0f / T);
    const float f = MIN_F_2(1.0f, M * O / 8.0f / T);
    const float g = fceil(M / 16.0f);
    // Counts the 16-byte units of one output row. With M = 100 and O = 8, 100 bytes need 7 units,
    // which step 9 turns back into 112 bytes.
    const float c28 = fceil((M * O / 8.0f) / 16.0f);

    // 2. Rows per pass and burst.
    float h = 1.0f, X = T;
    if (in->N != 1) {
        h = L;
        // Larger N gets a shorter burst: N = 64 keeps T, 65 takes 128 and 129 takes 64. A single
        // row keeps both defaults set above.
        X = in->N >= 129 ? 64.0f : (in->N >= 65 ? 128.0f : T);
    }

    // 3. Bias and batch-norm bytes (int).
    const int M4 = 4 * (int)in->M;
    const int e15 = in->bias ? MIN_I_2(2048, M4) : 0;
    const int e16 = in->bn ? MIN_I_2(2048, M4) : 0;
    const int l = e15 + e16;

    // 4.
    const float mm = fceil(N / h);
    const float o = MIN_F_2(O * g * 16.0f / 8.0f, X);
    const float r = MIN_F_2(32.0f * U * a, 16.0f);
    // The share of the parameters that fits in the first 2048 bytes. With M = 1024, M4 is 4096 and
    // the share is 0.5. A disabled set gives 1, so its leftover share 1 - e21 vanishes in step 10.
    const float e21 = in->bias ? (float)e15 / (float)M4 : 1.0f;
    const float e22 = in->bn ? (float)e16 / (float)M4 : 1.0f;

    // 5.
    const float t = m19 * K * W * 2.0f / 8.0f;
    const float rd = D + (N * K * A / 8.0f) / r + 4.0f;
    const float c18 = m19 * K * W / 8.0f;
    const float u = D + 4.0f;
    const float v = w4 ? 15.0f : 7.0f;
    // Weight bytes for all but one column of a group, v being m19 - 1. They are loaded ahead as E
    // unless the weights are interleaved, and subtracted from the remaining reads in Ar.
    const float w = K * W * v / 8.0f;

    // 6.
    float Ar = (4.0f * M * (float)(in->bn + in->bias) + M * K * W / 8.0f - (float)e15 - (float)e16 - w) / Cr;
    // A 4-bit input is counted as 8 bits. Weights and input of 8 bits give 4096 / (8 * 8 * 8) = 8,
    // and so do 4-bit weights with their group of 16; a 16-bit input with 8-bit weights gives 4.
    const float Cc = 4096.0f / (W * (in->A == 4 ? 8.0f : A) * m19);
    const float D2 = h * m19;
    const float a22 = D2 / L;

    // 7.
    const float E = in->interleaved ? 0.0f : w / MIN_F_2(32.0f * U, 16.0f);

    // 8.
    const float e20 = h * m19 * K / (Cc * D2);
    const float F = MAX_F_3(1.0f, a22, e20);

    // 9.
    const float c28p = (in->rwdp ? 1.0f : N) * c28 * 16.0f;
    const float op = o * (in->rwdp ? 1.0f : N);
    // Ar changes meaning here: until now it was the read cost, from now on it is the read share of
    // the read and write cost together. Ce below uses it to blend the concurrent and the plain
    // read utilisation, so this must come first.
    Ar = Ar / (Ar + (c28p - op) / Cw);

    // 10.
    const float Ce = (Cr * (1.0f - Ar) + U * Ar) * d;
    float H = 4.0f / U;
    float I = m19 * ((1.0f - e21) * 4.0f + (1.0f - e22) * 4.0f) + c18;
    if (in->interleaved) {
        I = I / MIN_F_2(32.0f * Ce, 32.0f);
    } else {
        I = I / MIN_F_2(32.0f * Ce, 16.0f);
        // H becomes the share v / m19 of the group read, so I - H in step 11 leaves the time of a
        // single column.
        H = v * I / m19;
    }

    // 11.
    const float J = MAX_F_3(F, I - H, e20);
    const int c13 = (int)mm;
    const float h30 = in->rwdp ? J * (float)(c13 - 1) : (float)(c13 - 1) * F;
    // With one pass h30 is already 0, so it is used directly and the division by c13 - 1 = 0 is
    // avoided.
    const float Lr = c13 < 2 ? h30 : h30 / (float)(c13 - 1);

    // 12.
    const float P = MAX_F_2(0.0f, Ce * (I - (t < 98304.0f ? Lr * (float)c13 : 2.0f * Lr)) / U);
    // Cycles per group. A single pass has to wait for the whole read I; with several passes, only
    // the excess P is added to the pass times. F is the lower bound in both cases.
    const float Q = MAX_F_2(F, c13 == 1 ? I : P + Lr + h30);

    // 13.
    const float out = in->loopback ? c28p / 16.0f + 16.0f : op / 32.0f / Uw / f;
    // The first group is charged as J + h30 and the remaining (M - m19) / m19 groups at Q each: M
    // = 64 with m19 = 8 gives 7 more. Of the last write, only the part longer than Q counts.
    return (M - m19) * Q / m19 + (J + h30) + (((float)l / 32.0f / U + E + u) + (D + 14.0f + rd)) +
           (MAX_F_2(0.0f, out - Q) + 28.0f + Dd + 5.0f);
}

// ---- Convolution family ---------------------------------------------------------------------------

float cycle_conv_cycles_calc(const CYCLE_CONV_CONTEXT *ctx, const kesu_cycle_bus_t *bus_in,
                             const kesu_cycle_conv_in_t *in) {
    if (ctx == nullptr) return 0.0f;
    const kesu_cycle_bus_t bus = guarded(bus_in);
    const uint32_t core = core_of(in->core);
    const float Drd = bus.rd_delay, Ddn = bus.done_delay, RU = bus.bus_util, WU = bus.bus_util,
                CR = bus.concurrent_rd, CW = bus.concurrent_wr;
    const bool big = core == KESU_CORE_BIG, mid = core == KESU_CORE_MID;
    const float a = (float)in->a, wg = (float)in->wg, o = (float)in->o;
    const float Ci = (float)in->Ci, Xi = (float)in->Xi, Yi = (float)in->Yi, Ko = (float)in->Ko, Kc = (float)in->Kc,
                Kx = (float)in->Kx, Ky = (float)in->Ky, Sx = (float)in->Sx, Sy = (float)in->Sy;
    const float bn = (float)in->bn, bias = (float)in->bias;

    // 1.
    const float hv = in->o == 16 ? 0.33f : 1.0f;
    // Raises 4-bit input to 8 for the table keys and buffer sizes. The input size inb still uses
    // the packed width in->a.
    const uint32_t Ai = in->a == 4 ? 8u : in->a;
    const float A = (float)Ai;

    // 2. Lanes (int), cycles per step and the 12-or-6 factor.
    const int ln = 1 << (core + 1);
    // The lane count above doubles with each core step: core values 0, 1 and 2 give 2, 4 and 8.
    const int cy1 = big ? 3 : 1;
    const float s12 = big ? 12.0f : 6.0f;

    // 3. Dilated kernel extents; single-channel strided input.
    const float ex = (float)in->dx * (Kx - 1.0f) + 1.0f;
    const float ey = (float)in->dy * (Ky - 1.0f) + 1.0f;
    const bool sc = in->Ci == 1 && !in->transposed && in->Sx + in->Sy > 2;

    // 4. Depthwise-like and grouped.
    const bool dw = in->pooling || (in->Kc == 1 && in->Ci > 1);
    // Kc strictly between 1 and Ci marks a grouped convolution. Kc of 1 was taken by dw above, and
    // Kc equal to Ci is an ordinary one, so dw and grp exclude each other.
    const bool grp = !in->pooling && 1 < in->Kc && in->Kc < in->Ci;

    // 5. Two input rows and the whole input in bytes.
    const float r2b = (2.0f * Ci * Xi * A / 8.0f) / 32.0f * (A / a);
    const float inb = Ci * Xi * Yi * a / 8.0f;

    // 6. Post-processing lanes.
    const float ppl = (in->bias || in->act || in->bn || in->o != 32) ? (float)(1 << (core + 2)) : 8.0f;

    // 7. Weight and parameter bytes.
    const float kv = Kx * Kc * Ky;
    const float Mk = in->pooling ? Ci : Ko;
    // Each kernel is padded to whole 128-bit words. A 3x3 kernel over 10 channels at 8 bits has
    // 720 bits, so it takes 6 words or 96 bytes. Pooling has no weights.
    const float wb = in->pooling ? 0.0f : Ko * fceil(kv * wg / 128.0f) * 16.0f;
    const float wpp = wb + 4.0f * Mk * (bn + bias);

    // 8. Table rows.
    const int keyF = (int)Ai + (in->pooling ? 2048 : (int)in->wg * 256) + (dw ? 65536 : 0);
    // Both keys must match the encoding in the table file. Pooling also sets dw, so 8-bit pooling
    // gives 8 + 2048 + 65536 = 67592, the same row as 8-bit depthwise. For keyV, core 2 with 8-bit
    // output and a vertical stride of 2 gives 133121; output widths below 8 use the 8-bit rows.
    const int keyV = ((int)core * 256 + (int)(in->o > 8 ? in->o : 8)) * 256 + (in->Sy != 1 ? 1 : 0);
    // -1 means not searched yet. The six column reads share rowF because they use one key and one
    // table, so only the first of them searches.
    int rowF = -1, rowW = -1, rowZ = -1;
    const MATRIX_SF_STRUCT *tF = ctx->MY_MATRIX_F37_TO_R46;
    const float cH = (float)VLOOKUP_I(keyF, tF, CYCLE_COL_H, &rowF);
    const float cO = (float)VLOOKUP_I(keyF, tF, CYCLE_COL_O, &rowF);
    const float cI = (float)VLOOKUP_I(keyF, tF, CYCLE_COL_I, &rowF);
    const float cN = (float)VLOOKUP_I(keyF, tF, CYCLE_COL_N, &rowF);
    const float cL = (float)VLOOKUP_I(keyF, tF, CYCLE_COL_L, &rowF);
    const float cR = (float)VLOOKUP_I(keyF, tF, CYCLE_COL_R, &rowF);
    const float wsel = in->wg == 4 ? VLOOKUP_F(keyV, ctx->MY_MATRIX_Y82_TO_Z99, 1, &rowZ)
                                   : VLOOKUP_F(keyV, ctx->MY_MATRIX_V82_TO_W99, 1, &rowW);

    // 9.
    const float f116 = (in->a == 16 && dw) ? 0.5f : 1.0f;
    // Bytes of the rows needed before the first output row: the dilated kernel height, plus one
    // more row when the vertical stride is 1.
    const float lbytes = Ci * Xi * (ey + (in->Sy <= 1 ? 1.0f : 0.0f)) * A / 8.0f;

    // 10. Padded extents and output size.
    const float py = (float)(in->pad_top + in->pad_bottom) + (in->transposed ? Sy * (Yi - 1.0f) + 1.0f : Yi) -
                     (ey - 1.0f);
    // Number of window positions at stride 1. Transposed input is first spread out by the stride:
    // 4 columns at stride 2 span 2 * 3 + 1 = 7.
    const float px = (float)(in->pad_left + in->pad_right) + (in->transposed ? Sx * (Xi - 1.0f) + 1.0f : Xi) -
                     (ex - 1.0f);
    // An inline axis is halved whatever its stride. Otherwise 224 positions at stride 2 give 112
    // rows, and a transposed node divides by 1 because its stride was already applied to py.
    const float Yo = fceil(in->inline_y ? py / 2.0f : py / (in->transposed ? 1.0f : Sy));
    const float Xo = fceil(in->inline_x ? px / 2.0f : px / (in->transposed ? 1.0f : Sx));

    // 11.
    const float rd0 = Drd + 5.0f + (in->streaming ? wpp : inb) / 32.0f / RU;
    const float outB = o * Yo * Mk * Xo / 8.0f;

    // 12.
    const float kfp = fceil(ex * Ci * ey / cO);
    const bool wide = Ci * cI / 8.0f >= 8.0f;
    const float Wn = cN * (float)ln;
    const float nbits = Wn * cO * cI;
    const float nrows = fceil(cN / Sy);

    // 13. Output row bytes.
    float oh = cL * o * Xo / 8.0f;
    if (std::fmod(Yo, 2.0f) == 0.0f && !in->inline_y && in->Sy <= 1) oh *= 2.0f;

    // 14.
    const float q = cN * cL * (float)ln / Sx / Sy;
    const float f136 = Wn * cL;
    const float ocap = (Wn * cL / Sx) / MIN_F_2(2.0f, Sy) * o / 256.0f / f116;

    // 15. Kernel blocks and parameter words (int).
    const int kb = (int)fceil(kv * (in->pooling ? 0.0f : cH / 128.0f));
    // Bytes of the parameters for one pass: 4 per output channel for bias, 8 for bn, and 16 for
    // each kernel block of cL kernels. With Ko = 64, both flags set, kb = 2 and cL = 8 this is 4 *
    // (192 + 64) = 1024.
    const int Yw = 4 * ((int)in->Ko * ((int)in->bias + 2 * (int)in->bn) + 4 * kb * (int)cL);

    // 16.
    const float pxl = px / (float)ln;
    const float ad0 = MIN_F_2(Xo, fceil(pxl));
    const float pyN = py / cN;
    const float bM = MIN_F_2(fceil(pyN), Yo);
    const float MoL = Mk / cL;
    const float ae = fceil(MoL);

    // 17.
    const float lbuf = ((float)ln + ex - 1.0f) * cI * MIN_F_2(Ci, cR) * 2.0f / 8.0f;
    const float O1 = f136 / ppl / Sx;
    // Stretch factor for the share of s12 taken up by nbits. On the big core with cN = 2, ln = 8
    // and cO = cI = 8, nbits is 1024, so the factor is 12 / (12 - 8) = 3.
    const float f188 = s12 / (s12 - nbits / 128.0f);
    const float ovb = outB - oh;
    const float ohq = o * q / 8.0f;

    // 18.
    float f = O1 / MIN_F_2(2.0f, Sy);
    if (Ai == 16 && dw && !(wide && Ai == 8)) f *= 2.0f;
    const float O2 = MAX_F_2(ocap, f);
    const float chdiv = (wide && Ai == 8) ? 8.0f : 4.0f;

    // 19.
    const float vv0 = in->streaming ? inb - lbytes : wpp - (float)Yw;
    const float Yr = (float)Yw / 32.0f / RU;

    // 20.
    const float ad = ad0 * bM * ae;
    // Steps that fall in the last, partly filled row batch: with pyN = 3.5 and bM = 4 it is one
    // batch in four, and a whole pyN leaves none. agv does the same across columns. Both are used
    // only for the discounts P2 and O3.
    const float f136b = ad - ad0 * (float)(int)pyN * ae;
    const float agv = ad - bM * (float)(int)pxl * ae;

    // 21.
    const float p1 = fceil(lbuf / (big ? 128.0f : 64.0f));

    // 22.
    const float Gv = wide ? Ci / chdiv : 1.0f;
    float ac;
    if (dw)
        ac = ex * ((in->wg == 16 && !in->pooling) ? A / 8.0f : 1.0f);
    else
        ac = wide ? chdiv * ex / cO : fceil(ex * Ci / cO);

    // 23.
    const float p3w = ovb / 32.0f / WU;
    const float f120 = vv0 / 32.0f / RU;
    const float vv = Drd + 4.0f + (in->streaming ? lbytes / 32.0f / RU : Yr);
    const float f148 = Gv / (Ci / Kc);

    // 24.
    const float Dm = MIN_F_2(1.0f, 32.0f * (float)cy1 / f188 / (32.0f * CR));
    // Equals 1 - RU * (1 - Dm): RU = 0.5 and Dm = 0.5 give 0.75. The value 0 is a marker as well,
    // since N1 below then takes a form that does not divide by pf.
    const float pf = Dm == 0.0f ? 0.0f : (1.0f / RU - 1.0f + Dm) / (1.0f / RU);

    // 25.
    const float g = sc ? MAX_F_2(Ky * p1, kfp) : MAX_F_2(p1, ac) * Ky;
    const float gm = dw ? 1.0f : (grp ? f148 : Gv);
    const float Dg = g * gm;

    // 26.
    const float pxmod = (float)((int)px % ln);
    const float s1 = MAX_F_2((pxmod * cL * cN / ppl / Sx) / MIN_F_2(2.0f, Sy), Dg);

    // 27.
    float ai = g;
    if (in->streaming) {
        const float P0 = (Xi * Kc * cI * 2.0f) / 8.0f / 32.0f / RU;
        const float aj = fceil(px / 4.0f) * Dg * Gv;
        // When reading two input rows takes more than half of aj, the step cost g is rescaled by
        // aj / P0.
        if (P0 > aj / 2.0f) ai = g * aj / P0;
    }

    // 28.
    const float P1 = MAX_F_3(O2 / 2.0f, ai, Dg);
    // Cycles per step, the slower of the input side and the output side. Most later terms scale
    // with it, so it must be final before r1, s2 and p4v are formed.
    const float D2 = MAX_F_2(ai * (in->pooling ? 1.0f : gm), O2);
    const float r1 = MIN_F_2(D2, (in->o == 32 ? 2.0f : 1.0f) * q / ppl);

    // 29.
    const float O3 = MAX_F_2(D2 - s1, 0.0f) * agv;
    const float G2 = 32.0f * D2 * CW;
    const float P2 = MAX_F_2(0.0f, D2 - P1) * f136b;
    const float w1 = 32.0f * (D2 - r1);
    const float s2 = D2 * (px * Mk * 2.0f / (float)ln / cN / cL);

    // 30.
    const float al = D2 * fceil(pxl) * fceil(pyN);
    // For widths other than 16, a denser output lowers the factor: o = 8, q = 128 and r1 = 8 give
    // ceil(1) = 1, hence d = 2.
    const float d = in->o == 16 ? 1.0f : 3.0f - fceil(q / r1 * o / 128.0f);

    // 31.
    const float N1 = pf == 0.0f ? r2b / RU + s2 : r2b / RU / pf;
    const float J2 = MAX_F_2(0.0f, r2b - RU * pf * s2) / RU;
    const float K1 = MAX_F_2(0.0f, Yr - al);

    // 32.
    const float s3 = MAX_F_2(0.0f, J2 - MIN_F_2(40.0f, RU * MAX_F_2(0.0f, N1 - s2)) * (RU != 1.0f ? 1.0f : 0.0f));

    // 33.
    const float m = mid ? d * r1 * hv * 16.0f + w1 : r1 * 16.0f * wsel + w1 * f116;
    // Output bytes of one step that cannot be drained within it, limited by both the buffer figure
    // m and the bus figure G2. r2 scales this share up to the whole output.
    const float eH = MAX_F_2(0.0f, ohq - MIN_F_2(m, G2));

    // 34.
    const float l = in->streaming ? (py / 2.0f - 1.0f) * s3 : (MoL - 1.0f) * K1;
    const float r2 = eH / ohq * outB / 32.0f / WU;
    // The main term: steps times cycles per step. The return below adds the start-up reads, stalls
    // and final write to it, then takes off P2 and O3 for the partly filled last batches.
    const float p4v = ad * D2;

    // 35.
    const float s4 = MAX_F_2(0.0f, p3w + f120 - (l + p4v + 28.0f));
    const float e4 = MAX_F_3(Xo * nrows * cL * o / 8.0f / 32.0f / WU, 16.0f, r2);

    // 36.
    return (Drd + 14.0f) + rd0 + vv + p4v + l + (e4 + 28.0f + Ddn + 5.0f) + ((RU + WU) * s4 / (CR + CW) - s4) - P2 -
           O3;
}

// ---- Counts --------------------------------------------------------------------------------------

uint64_t kesu_hal_cycles_to_u64(float cycles) {
    // A NaN from any term of a model ends up here as 0 cycles, not as an error.
    if (std::isnan(cycles) || cycles <= 0.0f) return 0;
    // 2^63 is exact in single precision; anything at or above it (infinity
    // included) saturates.
    if (cycles >= 9223372036854775808.0f) return KESU_CYCLE_MAX;
    // The fraction is dropped, so 12.9 becomes 12. The checks above keep the value in range, as
    // converting an out-of-range float is undefined.
    return static_cast<uint64_t>(cycles);
}

uint64_t kesu_hal_cycles_mul_sat(uint64_t a, uint64_t b) {
    // Also keeps b from being 0 in the division below, which tests for overflow before the product
    // is formed.
    if (a == 0 || b == 0) return 0;
    if (a > KESU_CYCLE_MAX / b) return KESU_CYCLE_MAX;
    const uint64_t p = a * b;
    return p > KESU_CYCLE_MAX ? KESU_CYCLE_MAX : p;
}

// Compares against the room left above b, so the test itself cannot wrap. The cap is UINT64_MAX
// here, while the multiplication stops at KESU_CYCLE_MAX.
uint64_t kesu_hal_cycles_add_sat(uint64_t a, uint64_t b) { return (a > UINT64_MAX - b) ? UINT64_MAX : a + b; }

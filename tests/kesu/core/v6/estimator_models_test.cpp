// The estimator's node models against a transcription of the timing sheet
// written here, line by line, from the sheet's own cell chain; its tables and
// handle; and the guards around its single-precision arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "kesu_hal_cycle_calc.h"
#include "kesu_hw_cfg_rules.h"

namespace {

using std::ceil;
// The fixed float parameters let call sites mix int literals and float terms, as in mn(1, ...).
// std::max deduces one type from both arguments and would not compile there.
float mx(float a, float b) { return std::max(a, b); }
float mn(float a, float b) { return std::min(a, b); }

// ---- Bus rows as the walk derives them -----------------------------------------------------

struct Bus {
    // bus_row fills this by position, so the order of the fields matters. In the references D and
    // Dd are added as plain cycles, U divides transfers that have the bus to themselves, and Cr
    // and Cw divide those that overlap other traffic.
    float D, Dd, U, Cr, Cw, T;
};
// Row 0 (default) or row 3 (all in TCM) at bus utilisation u.
Bus bus_row(int row, float u) {
    // Capping the concurrent shares at u keeps them from exceeding the utilisation itself: u = 0.9
    // gives Cr 0.25 and Cw 0.125, while u = 0.2 gives Cr 0.2 and Cw 0.125.
    if (row == 3) return {30, 30, u, std::min(0.25f, u), std::min(0.125f, u), 128};
    // A row number other than 3 ends up here, so a case using a further row needs its own branch
    // first.
    return {100, 100, u, std::min(0.25f, u), std::min(0.25f, u), 256};
}

// ---- Reference transcriptions ----------------------------------------------------------------

struct Elem {
    // The case tables fill this by position. core is 2 for the big core and 1 or 0 for the smaller
    // ones; A, W and O are bit widths; the second line holds flags of 0 or 1, which the formulas
    // also use as multipliers.
    int core, N, K, A, W, O;
    int b, n, k, lb, add, pp;
};

float ref_elem(const Bus &B, const Elem &p) {
    const float D = B.D, U = B.U, Uw = B.U, Cr = B.Cr, Cw = B.Cw, Dd = B.Dd, T = B.T;
    const float N = p.N, K = p.K, A = p.A, W = p.W, O = p.O;
    // Short rows use a burst badly, so the rate is scaled by the part of 256 bytes that a row
    // fills. With K = 64 and O = 8 a row is 64 bytes and a is 0.25, which makes the write four
    // times as long.
    float a = mn(1, K * O / 8 / 256);
    float wrow = K * W / 8;
    float cw = mn(1, wrow / 256);
    float ca = mn(1, K * A / 8 / 256);
    // BN and bias data take 4 bytes per element of K. What lies beyond the first 2048 bytes is
    // fetched during the main loop: K = 1024 gives 4096 bytes, so 2048 remain.
    int nb = std::max(0, p.n * 4 * p.K - 2048);
    int bb = 4 * p.K * p.b;
    int e = std::min(2048, bb);
    int f = std::min(p.n * 4 * p.K, bb);
    int nb2 = std::max(0, bb - 2048);
    float lanes;
    // An addition is limited by the wider operand, a product by both widths multiplied. Two 8-bit
    // operands give 16 lanes either way, but two 16-bit ones give 8 for an addition and 4 for a
    // product.
    if (p.add)
        lanes = 128.0f / mx(mx(8, W), A);
    else
        lanes = 1024.0f / (mx(W, 8) * mx(A, 8));
    // The core size limits the lanes just when pp is set. Without it a small core is modelled with
    // the same lanes as the big one.
    if (p.pp) lanes = mn(p.core == 2 ? 16.0f : p.core == 1 ? 8.0f : 4.0f, lanes);
    float rd = (N * K * A / 8) / 32 / U / ca + D + 4;
    float g = ceil(K / lanes);
    float h = (float)(nb + nb2);
    // The second operand is fetched in whole lane groups: K = 100 with 8-bit data and 16 lanes
    // takes 7 groups, or 112 bytes. A constant operand needs no fetch, hence 0.
    float l = p.k ? 0.0f : ceil(wrow * 8 / (W * lanes)) * (W * lanes) / 8;
    float cc = (h + l) / 32 / (U + Cr) / cw;
    // A row costs the slowest of three things: a floor of 1 cycle (2 with several rows), the
    // compute steps g, and the contended fetch counted twice.
    float m = mx(mx(p.N == 1 ? 1.0f : 2.0f, g), 2 * cc);
    // Keep this as written. m * N may round differently in single precision, and the tests compare
    // the truncated count exactly.
    float t = m * (N - 1) + m;
    float wr = (N * K * O / 8) / 32;
    // Without loopback the output is written while the loop runs, so just the part that outlasts t
    // is charged, with one transaction as the floor. In sub_const_small_tcm the write takes 256
    // contended cycles and t is 8, so 256 - 8 + 10 = 258 is charged, well above the floor of about
    // 4.4.
    if (p.lb)
        wr = wr + 10;
    else
        wr = mx(wr / Cw / a - t + 10, T / 32 / Uw);
    return t + (D + 14 + rd + ((float)(e + f) / U / 32 + 4)) + (wr + 14 + Dd + 5);
}

struct Gemm {
    // Filled by position as well. n, b, lb and iw stand for BN, bias, loopback and interleaved
    // weights; rw takes N out of the output size and changes the cost of the later passes.
    int core, N, M, K, A, W, O;
    int n, b, rw, lb, iw;
};

float ref_gemm(const Bus &B, const Gemm &p) {
    const float T = B.T, U = B.U, D = B.D, Uw = B.U, Dd = B.Dd, Cr = B.Cr, Cw = B.Cw;
    const float N = p.N, M = p.M, K = p.K, O = p.O, A = p.A, W = p.W;
    float a = mn(1, K * A / 8 / T);
    float L = p.core == 2 ? 16.0f : p.core == 1 ? 8.0f : 4.0f;
    // m19 is the number of output columns worked on together, 16 for 4-bit weights and 8
    // otherwise. The final sum steps through M in these groups.
    float m19 = p.W == 4 ? 16.0f : 8.0f;
    // Interleaved weights are fetched for a whole group at once, so the burst is m19 * K long.
    // Otherwise a single row of K weights has to fill the transaction.
    float d = mn(1, p.iw ? m19 * K / T : K * W / 8 / T);
    float f = mn(1, M * O / 8 / T);
    float g = ceil(M / 16);
    float c28 = ceil((M * O / 8) / 16);
    float h, X;
    // A single row uses one lane and writes whole transactions. With more rows the write burst
    // shrinks as N grows: T up to 64 rows, 128 from 65 to 128 rows, and 64 from 129 on.
    if (p.N == 1) {
        h = 1;
        X = T;
    } else {
        h = L;
        X = p.N >= 129 ? 64.0f : (p.N >= 65 ? 128.0f : T);
    }
    // At most 2048 bytes each of bias and BN data are loaded before the loop. The fractions e21
    // and e22 say how much that covers, and what is left is spread over the column groups through
    // I.
    int e15 = p.b ? std::min(2048, 4 * p.M) : 0;
    int e16 = p.n ? std::min(2048, 4 * p.M) : 0;
    int l = e15 + e16;
    float mm = ceil(N / h);
    float o = mn(O * g * 16 / 8, X);
    float r = mn(32 * U * a, 16);
    // An absent bias counts as fully loaded, so its (1 - e21) term drops out of I. With M = 1024
    // the bias is 4096 bytes, e21 is 0.5, and each column still fetches 2 bytes in the loop.
    float e21 = p.b ? (float)e15 / (float)(4 * p.M) : 1.0f;
    float e22 = p.n ? (float)e16 / (float)(4 * p.M) : 1.0f;
    float t = m19 * K * W * 2 / 8;
    float rd = D + (N * K * A / 8) / r + 4;
    float c18 = m19 * K * W / 8;
    float u = D + 4;
    // v is one less than m19. It stands for the weight rows of a group that are loaded ahead when
    // the weights are not interleaved.
    float v = p.W == 4 ? 15.0f : 7.0f;
    float w = K * W * v / 8;
    // Ar starts as the contended time of the remaining reads. It is overwritten further down with
    // the share of reads in reads plus writes, so its meaning depends on where it is used.
    float Ar = (4 * M * (float)(p.n + p.b) + M * K * W / 8 - (float)e15 - (float)e16 - w) / Cr;
    float Cc = 4096 / (W * (p.A == 4 ? 8.0f : A) * m19);
    float D2 = h * m19;
    float a22 = D2 / L;
    float E = p.iw ? 0.0f : w / mn(32 * U, 16);
    // h and m19 cancel out here, which leaves K / Cc. For 8-bit data and weights Cc is 8, so K =
    // 256 costs 32 cycles per pass.
    float e20 = h * m19 * K / (Cc * D2);
    float F = mx(mx(1, a22), e20);
    float c28p = (p.rw ? 1.0f : N) * c28 * 16;
    float op = o * (p.rw ? 1.0f : N);
    Ar = Ar / (Ar + (c28p - op) / Cw);
    // The read rate is blended by that share. When reads dominate, Ar nears 1 and the full U
    // applies; when writes dominate it falls towards Cr.
    float Ce = (Cr * (1 - Ar) + U * Ar) * d;
    float H = 4 / U;
    float I = m19 * ((1 - e21) * 4 + (1 - e22) * 4) + c18;
    // Interleaved weights may arrive at up to 32 bytes per cycle, plain ones at up to 16.
    if (p.iw) {
        I = I / mn(32 * Ce, 32);
    } else {
        I = I / mn(32 * Ce, 16);
        H = v * I / m19;
    }
    float J = mx(mx(F, I - H), e20);
    int c13 = (int)mm;
    float h30 = p.rw ? J * (c13 - 1) : (c13 - 1) * F;
    // Lr is the mean cost of a later pass. With a single pass h30 is already 0, and the test on
    // c13 avoids dividing by zero.
    float Lr = c13 < 2 ? h30 : h30 / (c13 - 1);
    // P is the part of the weight fetch that the passes do not hide. Small groups can hide it
    // behind all c13 passes, larger ones behind two; the rest is rescaled from the contended rate
    // Ce to U.
    float P = mx(0, Ce * (I - (t < 98304 ? Lr * c13 : 2 * Lr)) / U);
    // Q is the steady cost of a column group. A single pass has nothing to overlap with, so it
    // waits for the whole fetch I.
    float Q = mx(F, c13 == 1 ? I : P + Lr + h30);
    float tail = p.lb ? c28p / 16 + 16 : op / 32 / Uw / f;
    // The first group costs J + h30 and the remaining M / m19 - 1 groups cost Q each, so M = 64
    // with m19 = 8 adds 7 * Q. Of the last write, just what exceeds one Q is added.
    return (M - m19) * Q / m19 + (J + h30) + ((l / 32.0f / U + E + u) + (D + 14 + rd)) + (mx(0, tail - Q) + 28 + Dd + 5);
}

struct Conv {
    // Also filled by position. a, wg and o are bit widths, and the last line holds flags. The test
    // loop writes inx to the node but not iny, so the cases keep iny at 0.
    int core, a, wg, o;
    int Ci, Xi, Yi, Ko, Kc, Kx, Ky, Sx, Sy, dx, dy;
    int top, bottom, left, right;
    int st, bn, bias, act, pool, tc, inx, iny;
};

// Table rows {key, H, I, L, N, O, R} of F37:R46, and the W and Z columns.
struct FRow {
    int key, H, I, L, N, O, R;
};
// The key packs the depthwise bit (65536), the weight width times 256 and the input width. For
// example 67600 is 65536 + 8 * 256 + 16.
const FRow kF[] = {{2056, 8, 8, 8, 2, 8, 8},    {2064, 8, 16, 8, 2, 4, 4},   {1032, 4, 8, 16, 2, 8, 8},
                   {1040, 4, 16, 16, 2, 4, 4},  {4112, 16, 16, 8, 2, 2, 4},  {67592, 8, 8, 8, 2, 1, 8},
                   {67600, 8, 16, 4, 2, 1, 4},  {66568, 4, 8, 8, 2, 1, 8},   {66576, 4, 16, 4, 2, 1, 4},
                   {69648, 16, 16, 4, 2, 1, 4}};
float ref_wz(int key, bool z) {
    // These keys decode as core 2 with 32, 16 and 8-bit output, in that order, and the odd key of
    // each pair means a vertical stride other than 1. Keys for the smaller cores are absent and
    // get 1.0.
    const int keys[] = {139265, 139264, 135169, 135168, 133121, 133120};
    const float w[] = {1.9f, 1.3f, 1.3f, 1.25f, 1.75f, 1.5f};
    const float zz[] = {1.4f, 1.2f, 1.2f, 1.1f, 1.2f, 1.0f};
    for (int i = 0; i < 6; i++)
        if (keys[i] == key) return z ? zz[i] : w[i];
    return 1.0f;
}

float ref_conv(const Bus &B, const Conv &p) {
    const float Drd = B.D, Ddn = B.Dd, RU = B.U, WU = B.U, CR = B.Cr, CW = B.Cw;
    const float a = p.a, wg = p.wg, o = p.o, Ci = p.Ci, Xi = p.Xi, Yi = p.Yi, Ko = p.Ko, Kc = p.Kc, Kx = p.Kx,
                Ky = p.Ky, Sx = p.Sx, Sy = p.Sy;
    const bool big = p.core == 2;
    float hv = p.o == 16 ? 0.33f : 1.0f;
    int Ai = p.a == 4 ? 8 : p.a;
    float A = Ai;
    int ln = p.core == 2 ? 8 : p.core == 1 ? 4 : 2;
    int cy1 = big ? 3 : 1;
    float s12 = big ? 12 : 6;
    // Dilation widens the kernel's reach: 3 taps with dilation 2 span 5 pixels.
    float ex = p.dx * (Kx - 1) + 1, ey = p.dy * (Ky - 1) + 1;
    bool sc = p.Ci == 1 && !p.tc && p.Sx + p.Sy > 2;
    // Pooling counts as depthwise, so it selects the 65536 rows of kF. A grouped convolution has
    // more than one kernel channel but fewer than the input.
    bool dw = p.pool || (p.Kc == 1 && p.Ci > 1);
    bool grp = !p.pool && p.Kc > 1 && p.Kc < p.Ci;
    float r2b = (2 * Ci * Xi * A / 8) / 32 * (A / a);
    float inb = Ci * Xi * Yi * a / 8;
    // The post-processing width follows the core, 16 on the big one. A bare 32-bit output with no
    // bias, activation or BN gets a fixed 8 instead.
    float ppl = (p.bias || p.act || p.bn || p.o != 32) ? (float)(ln * 2) : 8.0f;
    float kv = Kx * Kc * Ky;
    float Mk = p.pool ? Ci : Ko;
    // Each kernel is padded to 16 bytes. 200 weights of 4 bits are 100 bytes, which take 7 units,
    // or 112 bytes.
    float wb = p.pool ? 0 : Ko * ceil(kv * wg / 128) * 16;
    float wpp = wb + 4 * Mk * (p.bn + p.bias);
    int keyF = Ai + (p.pool ? 2048 : p.wg * 256) + (dw ? 65536 : 0);
    int keyV = (p.core * 256 + std::max(p.o, 8)) * 256 + (p.Sy != 1 ? 1 : 0);
    // Starting from the first row gives the same answer on a missing key as the library's lookup,
    // which LookupMissAnswersTheFirstRowWithADebugLine pins down.
    FRow R = kF[0];
    for (const FRow &x : kF)
        if (x.key == keyF) R = x;
    const float cH = R.H, cO = R.O, cI = R.I, cN = R.N, cL = R.L, cR = R.R;
    float wsel = ref_wz(keyV, p.wg == 4);
    float f116 = (p.a == 16 && dw) ? 0.5f : 1.0f;
    float lbytes = Ci * Xi * (ey + (p.Sy <= 1 ? 1 : 0)) * A / 8;
    // py counts the vertical kernel positions before striding. A transposed convolution first
    // spreads its input: 8 rows at stride 2 become 15, and a 2-row kernel leaves 14 positions.
    float py = (p.top + p.bottom) + (p.tc ? Sy * (Yi - 1) + 1 : Yi) - (ey - 1);
    float px = (p.left + p.right) + (p.tc ? Sx * (Xi - 1) + 1 : Xi) - (ex - 1);
    // Inline pooling halves the size in place of the stride, and a transposed convolution has
    // already used its stride above. Otherwise 11 positions at stride 2 give 6 rows.
    float Yo = ceil(p.iny ? py / 2 : py / (p.tc ? 1 : Sy));
    float Xo = ceil(p.inx ? px / 2 : px / (p.tc ? 1 : Sx));
    // One of the two inputs is loaded in full before the loop: the weights when activations are
    // streamed, the activations otherwise. The other one is fetched piece by piece later.
    float rd0 = Drd + 5 + (p.st ? wpp : inb) / 32 / RU;
    float outB = o * Yo * Mk * Xo / 8;
    float kfp = ceil(ex * Ci * ey / cO);
    bool wide = Ci * cI / 8 >= 8;
    float Wn = cN * ln;
    float nbits = Wn * cO * cI;
    float nrows = ceil(cN / Sy);
    float oh = cL * o * Xo / 8;
    // An even number of output rows at stride 1 finishes with two rows together, so the final
    // chunk is twice as large. The cast is there because % needs integers.
    if ((long)Yo % 2 == 0 && !p.iny && p.Sy <= 1) oh = oh * 2;
    float q = cN * cL * ln / Sx / Sy;
    float f136 = Wn * cL;
    float ocap = (Wn * cL / Sx) / mn(2, Sy) * o / 256 / f116;
    int kb = (int)ceil(kv * (p.pool ? 0.0f : cH / 128));
    int Yw = 4 * (p.Ko * (p.bias + 2 * p.bn) + 4 * kb * (int)cL);
    float pxl = px / ln;
    // The loop runs ad0 bursts across, bM row bands down and ae kernel groups deep. The 3x3 case
    // on the big core gives 4 * 8 * 4 = 128 bursts.
    float ad0 = mn(Xo, ceil(pxl));
    float pyN = py / cN;
    float bM = mn(ceil(pyN), Yo);
    float MoL = Mk / cL;
    float ae = ceil(MoL);
    float lbuf = (ln + ex - 1) * cI * mn(Ci, cR) * 2 / 8;
    float O1 = f136 / ppl / Sx;
    float f188 = s12 / (s12 - nbits / 128);
    float ovb = outB - oh;
    float ohq = o * q / 8;
    float f = O1 / mn(2, Sy);
    if (Ai == 16 && dw && !(wide && Ai == 8)) f = f * 2;
    float O2 = mx(ocap, f);
    float chdiv = (wide && Ai == 8) ? 8 : 4;
    float vv0 = p.st ? inb - lbytes : wpp - Yw;
    float Yr = Yw / 32.0f / RU;
    float ad = ad0 * bM * ae;
    // f136b counts bursts in a partly filled last row band, and agv those in a partly filled last
    // column. In conv_stride2_mid_bn, 11 rows in bands of 2 and 19 columns in steps of 4 give 10
    // and 12. Both are 0 when the sizes divide evenly.
    float f136b = ad - ad0 * (int)pyN * ae;
    float agv = ad - bM * (int)pxl * ae;
    float p1 = ceil(lbuf / (big ? 128.0f : 64.0f));
    float Gv = wide ? Ci / chdiv : 1;
    float ac;
    // Depthwise work handles one channel at a time, so its cost follows the kernel width alone,
    // doubled for 16-bit weights. A wide input is left as a fraction here because gm scales it
    // later, while a narrow one is rounded up to whole steps.
    if (dw)
        ac = (p.wg == 16 && !p.pool) ? ex * (A / 8) : ex;
    else if (wide)
        ac = chdiv * ex / cO;
    else
        ac = ceil(ex * Ci / cO);
    float p3w = ovb / 32 / WU;
    float f120 = vv0 / 32 / RU;
    float vv = Drd + 4 + (p.st ? lbytes / 32 / RU : Yr);
    float f148 = Gv / (Ci / Kc);
    float Dm = mn(1, 32 * cy1 / f188 / (32 * CR));
    // pf is the part of the bus rate the input buffer can absorb, and 1 when Dm is 1. Zero is kept
    // apart because N1 divides by pf.
    float pf = Dm == 0 ? 0 : (1 / RU - 1 + Dm) / (1 / RU);
    float g = sc ? mx(Ky * p1, kfp) : mx(p1, ac) * Ky;
    float gm = dw ? 1 : (grp ? f148 : Gv);
    float Dg = g * gm;
    float s1 = mx((((int)px % ln) * cL * cN / ppl / Sx) / mn(2, Sy), Dg);
    float ai = g;
    if (p.st) {
        float P0 = (Xi * Kc * cI * 2) / 8 / 32 / RU;
        float aj = ceil(px / 4) * Dg * Gv;
        // The condition on P0 keeps it above zero for the division and the factor aj / P0 below 2,
        // so streaming can at most nearly double g.
        if (P0 > aj / 2) ai = g * aj / P0;
    }
    float P1 = mx(mx(O2 / 2, ai), Dg);
    // D2 is the cost of one burst, the slower of computing it and putting its output through
    // post-processing. Most later terms are multiples of it.
    float D2 = mx(ai * (p.pool ? 1 : gm), O2);
    // r1 cannot exceed D2, which keeps D2 - r1 in w1 from going negative.
    float r1 = mn(D2, (p.o == 32 ? 2 : 1) * q / ppl);
    float O3 = mx(D2 - s1, 0) * agv;
    float G2 = 32 * D2 * CW;
    float P2 = mx(0, D2 - P1) * f136b;
    float w1 = 32 * (D2 - r1);
    float s2 = D2 * (px * Mk * 2 / ln / cN / cL);
    float al = D2 * ceil(pxl) * ceil(pyN);
    float d = p.o == 16 ? 1 : 3 - ceil(q / r1 * o / 128);
    float N1 = pf == 0 ? r2b / RU + s2 : r2b / RU / pf;
    float J2 = mx(0, r2b - RU * pf * s2) / RU;
    float K1 = mx(0, Yr - al);
    // At full utilisation the last factor is 0, so nothing is deducted for buffered rows. Below it
    // the deduction is at most 40.
    float s3 = mx(0, J2 - mn(40, RU * mx(0, N1 - s2)) * (RU != 1 ? 1 : 0));
    float m = p.core == 1 ? d * r1 * hv * 16 + w1 : r1 * 16 * wsel + w1 * f116;
    // eH is the output of a burst that neither the buffer nor the bus can take. r2 scales it to
    // the whole output and charges it after the loop.
    float eH = mx(0, ohq - mn(m, G2));
    float l = p.st ? (py / 2 - 1) * s3 : (MoL - 1) * K1;
    float r2 = eH / ohq * outB / 32 / WU;
    float p4v = ad * D2;
    // s4 is the background traffic that does not fit into the loop, the stalls and 28 further
    // cycles. Clamping at 0 means a long loop hides it completely.
    float s4 = mx(0, p3w + f120 - (l + p4v + 28));
    float e4 = mx(mx(Xo * nrows * cL * o / 8 / 32 / WU, 16), r2);
    // Leftover traffic runs at the concurrent rates, and the difference from the full rates is
    // added. With U = 0.5 and both shares at 0.25 the ratio is 2, so s4 is added once more. P2 and
    // O3 take back the time of partly filled bursts.
    return (Drd + 14) + rd0 + vv + p4v + l + (e4 + 28 + Ddn + 5) + ((RU + WU) * s4 / (CR + CW) - s4) - P2 - O3;
}

// ---- Nodes written through the accessors -------------------------------------------------------

uint8_t code_of(int bits) {
    // A width that is not listed becomes 8-bit without a failure, so a mistyped width in a case
    // shows up just as a mismatch in the cycle count.
    switch (bits) {
    case 4: return FOUR_BITS;
    case 16: return SIXTEEN_BITS;
    case 32: return THIRTY_TWO_BITS;
    default: return EIGHT_BITS;
    }
}

struct Node {
    alignas(64) Kesu_HW_Config_V6 c{};
    // The initialisation comes first because the later setters write into the configuration it
    // prepares. The tests call extras and their own field writes after base for the same reason.
    void base(uint32_t type, int A, int W, int O, bool pp_off) {
        kesu_hw_cfg_init(&c, 1);
        hw_cfg_set_op_type(&c, type);
        // The output width goes second and the weight width third, unlike the parameters of this
        // function. Swapping them would go unnoticed in cases where both widths are equal.
        const Data_BitWidth_Type bw{code_of(A), code_of(O), code_of(W), 1, 1, 1, 0};
        set_cfg_bw_param(&c, &bw);
        kesu_cfg_field_set(&c, KESU_CFG_quantizationScale, 1);
        if (pp_off) kesu_cfg_field_set(&c, KESU_CFG_actv_sel, DISABLE_ACT);
    }
    void extras(int bias, int bn, int lb, int repeat) {
        if (bias) {
            EXPECT_EQ(hw_cfg_set_bias_addr(&c, 0x1000), HAL_SUCCESS);
        }
        if (bn) kesu_cfg_field_set(&c, KESU_CFG_BN_Scaling_mode, 1);
        if (lb) hw_cfg_set_loopback_params(&c, 1, 1, 0);
        const uint8_t r = (uint8_t)repeat;
        EXPECT_EQ(hw_cfg_set_repeat_cnt(&c, &r), HAL_SUCCESS);
    }
};

// The fraction is dropped before multiplying, as the model is expected to do. 100.6 cycles with
// repeat 2 give 300, not 301.
uint64_t expected(float cycles, int repeat) { return (uint64_t)cycles * (uint64_t)(repeat + 1); }

// ---- Fixture with a handle on the heap ----------------------------------------------------------

class EstimatorModel : public testing::Test {
protected:
    kesu_hal_cycle_clk_info_t *h = nullptr;
    // A failed assertion here makes the test framework skip the test body, so the bodies can use h
    // without checking it.
    void SetUp() override { ASSERT_EQ(kesu_hal_init_cycle_calc_handle(&h, calloc, free), HAL_SUCCESS); }
    void TearDown() override { EXPECT_EQ(kesu_hal_deinit_cycle_calc_handle(h), HAL_SUCCESS); }
};

// ---- Element-wise ------------------------------------------------------------------------------------

struct ElemCase {
    const char *name;
    uint32_t type;
    Elem p;
    int row;
    float util;
    int repeat;
};

TEST_F(EstimatorModel, ElementwiseModelMatchesTheSheet) {
    const ElemCase cases[] = {
        {"add_8bit_big", ELEMENTWISE_ADD, {2, 16, 64, 8, 8, 8, 0, 0, 0, 0, 1, 0}, 0, 0.5f, 0},
        {"add_one_row", ELEMENTWISE_ADD, {1, 1, 256, 8, 8, 8, 0, 0, 0, 0, 1, 0}, 0, 0.8f, 0},
        {"mul_16bit_mid_bias_bn", ELEMENTWISE_MUL, {1, 8, 1024, 16, 16, 16, 1, 1, 0, 0, 0, 1}, 0, 0.3f, 2},
        {"sub_const_small_tcm", ELEMENTWISE_SUB, {0, 4, 32, 8, 8, 32, 0, 0, 1, 0, 1, 0}, 3, 0.9f, 0},
        {"add_loopback_pp", ELEMENTWISE_ADD, {2, 32, 128, 16, 8, 8, 1, 0, 0, 1, 1, 1}, 0, 0.6f, 1},
        {"mul_wide_bias", ELEMENTWISE_MUL, {2, 2, 1024, 8, 32, 16, 1, 0, 0, 0, 0, 1}, 3, 0.2f, 0},
    };
    for (const ElemCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        const Elem &p = tc.p;
        Node n;
        n.base(tc.type, p.A, p.W, p.O, !p.pp);
        // Element-wise nodes have no separate third dimension. N is passed in its place, and the
        // event is expected to report M as 0.
        hw_cfg_set_matrix_dims(&n.c, p.N, p.K, p.N);
        if (p.k) {
            const uint8_t on = 1;
            hw_cfg_set_elem_const_enable(&n.c, &on);
        }
        n.extras(p.b, p.n, p.lb, tc.repeat);
        const Bus B = bus_row(tc.row, tc.util);
        const float want = ref_elem(B, p);
        // This must hold before expected() runs, because converting a NaN or a negative value
        // below -1 to an unsigned integer is undefined.
        ASSERT_TRUE(std::isfinite(want) && want > 0);
        uint64_t got = 0;
        hal_event_kesu_node_info_t info{};
        ASSERT_EQ(kesu_hal_get_core_cycles_elemwise(&n.c, (uint32_t)B.D, (uint32_t)B.Dd, B.U, B.Cr, B.Cw,
                                                    (uint32_t)B.T, &got, (uint8_t)p.lb, (kesu_hal_core_type)p.core,
                                                    &info),
                  HAL_SUCCESS);
        EXPECT_EQ(got, expected(want, tc.repeat));
        EXPECT_EQ(info.info_type, 1);
        EXPECT_EQ(info.N, (uint32_t)p.N);
        EXPECT_EQ(info.K, (uint32_t)p.K);
        EXPECT_EQ(info.M, 0u);
        EXPECT_EQ(info.enable_constant, p.k);
        EXPECT_EQ(info.bias, p.b);
        EXPECT_EQ(info.BN, p.n);
        EXPECT_EQ(info.pp_en, p.pp);
        EXPECT_EQ(info.act_dw, p.A);
        EXPECT_EQ(info.wgt_dw, p.W);
        EXPECT_EQ(info.output_dw, p.O);
        EXPECT_EQ(info.repeat, tc.repeat);
        EXPECT_EQ(info.core_type, p.core);
        EXPECT_EQ(info.hw_op_type, tc.type);
    }
}

// A hand-worked element-wise node: 8-bit add of 2 x 256 on the big core,
// row 0 at utilisation 0.5 (D 100, Cr 0.25, Cw 0.25, T 256), nothing else.
TEST_F(EstimatorModel, ElementwiseKnownAnswer) {
    // a = cw = ca = 1; lanes 16; rd = 512/32/0.5 + 104 = 136; g = 16; l = 256,
    // cc = 256/32/0.75 = 10.67, m = max(2, 16, 21.33) = 21.33, t = 42.67;
    // wr = 16, max(16/0.25 - 42.67 + 10, 256/32/0.5) = 31.33;
    // total = 42.67 + (100 + 14 + 136 + 4) + (31.33 + 14 + 100 + 5) = 447.
    Node n;
    n.base(ELEMENTWISE_ADD, 8, 8, 8, true);
    hw_cfg_set_matrix_dims(&n.c, 2, 256, 2);
    uint64_t got = 0;
    ASSERT_EQ(kesu_hal_get_core_cycles_elemwise(&n.c, 100, 100, 0.5f, 0.25f, 0.25f, 256, &got, 0, KESU_CORE_BIG,
                                                nullptr),
              HAL_SUCCESS);
    // The exact sum is 447, but single-precision rounding can land just below it and truncate to
    // 446, hence the tolerance of 1.
    EXPECT_NEAR((double)got, 447.0, 1.0);
}

// ---- Matrix product --------------------------------------------------------------------------------

struct GemmCase {
    const char *name;
    uint32_t type;
    Gemm p;
    int row;
    float util;
    int repeat;
};

TEST_F(EstimatorModel, MatrixModelMatchesTheSheet) {
    // The row counts cover the branches on N in ref_gemm: 1 for the single row, 16, 32 and 64 for
    // the full transaction, 100 for the middle band and 200 for the last. The raw type 11 is held
    // to the same formula as the named types.
    const GemmCase cases[] = {
        {"gemv_8bit_big", GEMV_V2_OP, {2, 1, 64, 256, 8, 8, 8, 0, 0, 0, 0, 0}, 0, 0.5f, 0},
        {"gemm_8bit_mid_bias", GEMM_V2_OP, {1, 32, 128, 512, 8, 8, 8, 0, 1, 0, 0, 0}, 0, 0.4f, 0},
        {"gemm_n100_small_bn", GEMM_V2_OP, {0, 100, 64, 128, 16, 8, 16, 1, 0, 0, 0, 0}, 3, 0.7f, 1},
        {"gemm_n200_4bit_interleaved", GEMM_V2_OP, {2, 200, 256, 1024, 8, 4, 8, 1, 1, 0, 0, 1}, 0, 0.3f, 0},
        {"gemm_loopback_32out", GEMM_V2_OP, {2, 16, 32, 64, 4, 8, 32, 0, 0, 0, 1, 0}, 3, 0.9f, 3},
        {"type11_16bit", 11, {1, 64, 48, 96, 16, 16, 16, 0, 1, 0, 0, 0}, 0, 0.25f, 0},
    };
    for (const GemmCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        const Gemm &p = tc.p;
        Node n;
        n.base(tc.type, p.A, p.W, p.O, true);
        hw_cfg_set_matrix_dims(&n.c, p.N, p.K, p.M);
        // The setter takes a disable flag, so the case's iw is inverted.
        set_cfg_weight_interleave_dis(&n.c, p.iw ? 0 : 1);
        n.extras(p.b, p.n, p.lb, tc.repeat);
        const Bus B = bus_row(tc.row, tc.util);
        const float want = ref_gemm(B, p);
        ASSERT_TRUE(std::isfinite(want) && want > 0);
        uint64_t got = 0;
        hal_event_kesu_node_info_t info{};
        ASSERT_EQ(kesu_hal_get_core_cycles_gemm(&n.c, (uint32_t)B.D, (uint32_t)B.Dd, B.U, B.Cr, B.Cw, (uint32_t)B.T,
                                                &got, (uint8_t)p.lb, (kesu_hal_core_type)p.core, &info),
                  HAL_SUCCESS);
        EXPECT_EQ(got, expected(want, tc.repeat));
        EXPECT_EQ(info.info_type, 1);
        EXPECT_EQ(info.N, (uint32_t)p.N);
        EXPECT_EQ(info.M, (uint32_t)p.M);
        EXPECT_EQ(info.K, (uint32_t)p.K);
        EXPECT_EQ(info.bias, p.b);
        EXPECT_EQ(info.BN, p.n);
        EXPECT_EQ(info.interleaved_wgt, p.iw);
        EXPECT_EQ(info.RWDP, 0);
    }
}

// ---- Convolution family -------------------------------------------------------------------------

struct ConvCase {
    const char *name;
    uint32_t type;
    Conv p;
    int row;
    float util;
    int repeat;
};

// Channel code of an input channel count (even codes: code / 2 + 1 channels).
uint32_t channel_code(int ch) { return (uint32_t)(2 * (ch - 1)); }

TEST_F(EstimatorModel, ConvolutionModelMatchesTheSheet) {
    // core, a, wg, o, Ci, Xi, Yi, Ko, Kc, Kx, Ky, Sx, Sy, dx, dy, t, b, l, r,
    // st, bn, bias, act, pool, tc, inx, iny
    const ConvCase cases[] = {
        {"conv3x3_8bit_big", CONV_OP, {2, 8, 8, 8, 16, 32, 16, 32, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0},
         0, 0.5f, 0},
        {"conv_stride2_mid_bn", CONV_OP, {1, 8, 8, 16, 32, 20, 12, 16, 32, 3, 3, 2, 2, 1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0},
         0, 0.4f, 0},
        {"conv_1ch_small_4bit_wgt", CONV_OP, {0, 8, 4, 8, 1, 64, 8, 8, 8, 5, 5, 2, 1, 1, 1, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0},
         3, 0.8f, 1},
        {"maxpool_16bit_big", MAXPOOL_OP, {2, 16, 8, 16, 8, 16, 16, 8, 1, 2, 2, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
         0, 0.6f, 0},
        {"conv_dilated_streaming_32out", CONV_OP,
         {2, 8, 8, 32, 8, 24, 10, 8, 8, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 1, 0, 0, 0, 0, 0, 0, 0}, 3, 0.7f, 0},
        {"transposed_conv_mid", TRANS_CONV_OP,
         {1, 8, 8, 8, 16, 8, 8, 16, 16, 2, 2, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0}, 0, 0.5f, 0},
        {"conv_inline_pool_16in", CONV_OP,
         {2, 16, 16, 16, 8, 16, 8, 16, 8, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0}, 0, 0.35f, 2},
    };
    for (const ConvCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        const Conv &p = tc.p;
        Node n;
        n.base(tc.type, p.a, p.wg, p.o, !p.act);
        if (p.act) kesu_cfg_field_set(&n.c, KESU_CFG_actv_sel, RELU);
        // Sizes, strides and dilations are stored minus one. Kernel counts are also stored in
        // units of 8, so Ko must be a multiple of 8: 32 becomes 3.
        kesu_cfg_field_set(&n.c, KESU_CFG_in_channels, channel_code(p.Ci));
        kesu_cfg_field_set(&n.c, KESU_CFG_in_x, p.Xi - 1);
        kesu_cfg_field_set(&n.c, KESU_CFG_in_y, p.Yi - 1);
        kesu_cfg_field_set(&n.c, KESU_CFG_num_kernels, p.Ko / 8 - 1);
        // Values below 8 cannot be stored in this field, so it is left as initialised and the
        // check on k_ch below confirms what is read back.
        if (p.Kc >= 8) kesu_cfg_field_set(&n.c, KESU_CFG_num_kernels_grp, p.Kc / 8 - 1);
        kesu_cfg_field_set(&n.c, KESU_CFG_kernel_x, p.Kx - 1);
        kesu_cfg_field_set(&n.c, KESU_CFG_kernel_y, p.Ky - 1);
        kesu_cfg_field_set(&n.c, KESU_CFG_stride_x, p.Sx - 1);
        kesu_cfg_field_set(&n.c, KESU_CFG_stride_y, p.Sy - 1);
        kesu_cfg_field_set(&n.c, KESU_CFG_dilation_x, p.dx - 1);
        kesu_cfg_field_set(&n.c, KESU_CFG_dilation_y, p.dy - 1);
        kesu_cfg_field_set(&n.c, KESU_CFG_conv_padding_t_val, p.top);
        kesu_cfg_field_set(&n.c, KESU_CFG_conv_padding_b_val, p.bottom);
        kesu_cfg_field_set(&n.c, KESU_CFG_conv_padding_l_val, p.left);
        kesu_cfg_field_set(&n.c, KESU_CFG_conv_padding_r_val, p.right);
        kesu_cfg_field_set(&n.c, KESU_CFG_streaming_mode, p.st);
        kesu_cfg_field_set(&n.c, KESU_CFG_inline_pooling_type, p.inx);
        n.extras(p.bias, p.bn, 0, tc.repeat);
        // The geometry the model reads is the one written above.
        conv_user_inputs_t g{};
        // Reading the fields back first separates a wrong encoding in the test from a wrong cycle
        // model. These checks are fatal, so a bad node stops before the comparison.
        ASSERT_EQ(kesu_hw_cfg_update_conv_params(&n.c, &g), HAL_SUCCESS);
        ASSERT_EQ(g.in_ch, p.Ci);
        ASSERT_EQ(g.ko, p.pool ? p.Ci : p.Ko);
        ASSERT_EQ(g.k_ch, p.Kc);
        const Bus B = bus_row(tc.row, tc.util);
        const float want = ref_conv(B, p);
        ASSERT_TRUE(std::isfinite(want) && want > 0) << want;
        uint64_t got = 0;
        hal_event_kesu_node_info_t info{};
        ASSERT_EQ(kesu_hal_get_core_cycles_conv(&n.c, (uint32_t)B.D, (uint32_t)B.Dd, B.U, B.Cr, B.Cw, (uint32_t)B.T,
                                                &got, 0, &h->conv_ctx, (kesu_hal_core_type)p.core, &info),
                  HAL_SUCCESS);
        EXPECT_EQ(got, expected(want, tc.repeat));
        EXPECT_EQ(info.info_type, 0);
        EXPECT_EQ(info.Ci, (uint32_t)p.Ci);
        EXPECT_EQ(info.Xi, (uint32_t)p.Xi);
        EXPECT_EQ(info.Yi, (uint32_t)p.Yi);
        EXPECT_EQ(info.Kx, (uint32_t)p.Kx);
        EXPECT_EQ(info.Ys, (uint32_t)p.Sy);
        EXPECT_EQ(info.Xd, (uint32_t)p.dx);
        EXPECT_EQ(info.pad_x, p.left + p.right);
        EXPECT_EQ(info.pad_y, p.top + p.bottom);
        EXPECT_EQ(info.pooling_en, p.pool);
        EXPECT_EQ(info.transpose_conv, p.tc);
        EXPECT_EQ(info.activation_stream, p.st);
        EXPECT_EQ(info.inline_x, p.inx);
        EXPECT_EQ(info.linear_act, p.act ? 1 : 0);  // RELU is a linear selector
        // The event leaves the output sizes at zero, although the reference derives its own Xo and
        // Yo.
        EXPECT_EQ(info.Xo + info.Yo + info.Co, 0u);
    }
}

// ---- Tables and lookups -----------------------------------------------------------------------

TEST_F(EstimatorModel, TablesHoldTheSheetRanges) {
    const CYCLE_CONV_CONTEXT &c = h->conv_ctx;
    ASSERT_EQ(c.MY_MATRIX_F37_TO_R46->cols, 13);
    // The table is expected to point at the column arrays inside the context itself, so its
    // columns are valid just as long as the handle.
    EXPECT_EQ(c.MY_MATRIX_F37_TO_R46->col[0], &c.MY_VECTOR_F37_TO_F46);
    EXPECT_EQ(c.MY_MATRIX_F37_TO_R46->col[12], &c.MY_VECTOR_R37_TO_R46);
    EXPECT_EQ(c.MY_VECTOR_J37_TO_J46.i[5], 64);
    EXPECT_EQ(c.MY_VECTOR_F37_TO_F46.i[9], 69648);
    // An integer column has no float data, which fits the lookup answering 0 when the wrong type
    // is asked for.
    EXPECT_EQ(c.MY_VECTOR_F37_TO_F46.f, nullptr);
    // Every key of F is (G << 16) | (H << 8) | I.
    for (int r = 0; r < CYCLE_F37_ROWS; r++)
        EXPECT_EQ(c.MY_VECTOR_F37_TO_F46.i[r],
                  (c.MY_VECTOR_G37_TO_G46.i[r] << 16) | (c.MY_VECTOR_H37_TO_H46.i[r] << 8) | c.MY_VECTOR_I37_TO_I46.i[r]);
    ASSERT_EQ(c.MY_MATRIX_V82_TO_W99->cols, 2);
    EXPECT_EQ(c.MY_VECTOR_V82_TO_V99.len, 18);
    EXPECT_FLOAT_EQ(c.MY_VECTOR_W82_TO_W99.f[3], 1.25f);
    EXPECT_FLOAT_EQ(c.MY_VECTOR_Z82_TO_Z99.f[4], 1.2f);
    EXPECT_FLOAT_EQ(c.MY_VECTOR_Z82_TO_Z99.f[5], 1.0f);
    // These are the values bus_row writes out by hand, with the write share stored in thousandths:
    // 125 there is 0.125 here. The two have to change together.
    EXPECT_EQ(calc_params[3].RD_delay, 30);
    EXPECT_EQ(calc_params[3].WR_concurrent_util, 125);
    EXPECT_EQ(calc_params[0].Transaction_Size, 256);
}

TEST_F(EstimatorModel, LookupCachesTheRowAndAnswersFromIt) {
    const MATRIX_SF_STRUCT *t = h->conv_ctx.MY_MATRIX_F37_TO_R46;
    // -1 marks an empty cache. A lookup stores the row it finds, so one variable must not be
    // shared between tables or between different keys.
    int row = -1;
    EXPECT_EQ(VLOOKUP_I(1040, t, CYCLE_COL_J, &row), 256);
    EXPECT_EQ(row, 3);
    // A set cache answers from its row whatever the key.
    EXPECT_EQ(VLOOKUP_I(2056, t, CYCLE_COL_L, &row), 16);
    int wrow = -1;
    EXPECT_FLOAT_EQ(VLOOKUP_F(133121, h->conv_ctx.MY_MATRIX_V82_TO_W99, 1, &wrow), 1.75f);
    EXPECT_EQ(wrow, 4);
    // Reading an int column as float (or the reverse) and columns out of range answer 0.
    EXPECT_EQ(VLOOKUP_F(2056, t, CYCLE_COL_J, &row), 0.0f);
    // The table has 13 columns, so index 13 is the first one past the end.
    EXPECT_EQ(VLOOKUP_I(2056, t, 13, &row), 0);
    EXPECT_EQ(VLOOKUP_I(2056, nullptr, 1, &row), 0);
}

TEST_F(EstimatorModel, LookupMissAnswersTheFirstRowWithADebugLine) {
    const MATRIX_SF_STRUCT *t = h->conv_ctx.MY_MATRIX_F37_TO_R46;
    int row = -1;
    testing::internal::CaptureStdout();
    const int v = VLOOKUP_I(4104, t, CYCLE_COL_O, &row);  // 16-bit weights with 8-bit input: not in the table
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v, 8);
    EXPECT_EQ(row, 0);
    EXPECT_NE(out.find("DBG "), std::string::npos);
    EXPECT_NE(out.find("4104"), std::string::npos);
    // Later reads through the cache stay inside the table without another line.
    testing::internal::CaptureStdout();
    EXPECT_EQ(VLOOKUP_I(4104, t, CYCLE_COL_R, &row), 8);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(EstimatorHelpers, MinAndMax) {
    EXPECT_EQ(MIN_I_4(5, -2, 7, 3), -2);
    EXPECT_EQ(MAX_I_4(5, -2, 7, 3), 7);
    EXPECT_EQ(MIN_I_3(4, 9, 1), 1);
    EXPECT_EQ(MAX_I_2(-4, -9), -4);
    EXPECT_EQ(MIN_F_4(1.5f, 0.25f, 3.0f, 2.0f), 0.25f);
    EXPECT_EQ(MAX_F_3(1.5f, 0.25f, 3.0f), 3.0f);
}

// ---- Handle life cycle ------------------------------------------------------------------------

// An allocator that counts live blocks and can fail its n-th call.
int g_live = 0, g_calls = 0, g_fail_at = -1;
void *counting_calloc(size_t n, size_t s) {
    // The count starts at 0 and also advances on the failing call, so one call fails and later
    // ones succeed again.
    if (g_calls++ == g_fail_at) return nullptr;
    g_live++;
    return calloc(n, s);
}
void counting_free(void *p) {
    if (p != nullptr) g_live--;
    free(p);
}

TEST(EstimatorHandle, InitAndDeinitBalanceEveryAllocation) {
    g_live = g_calls = 0;
    g_fail_at = -1;
    kesu_hal_cycle_clk_info_t *h = nullptr;
    ASSERT_EQ(kesu_hal_init_cycle_calc_handle(&h, counting_calloc, counting_free), HAL_SUCCESS);
    ASSERT_NE(h, nullptr);
    // The handle, 17 column arrays and 3 tables.
    EXPECT_EQ(g_live, 21);
    // The handle is passed alone, so it has to remember the free function it was created with.
    EXPECT_EQ(kesu_hal_deinit_cycle_calc_handle(h), HAL_SUCCESS);
    EXPECT_EQ(g_live, 0);
    EXPECT_EQ(kesu_hal_deinit_cycle_calc_handle(nullptr), HAL_FAIL);
}

TEST(EstimatorHandle, AFailedAllocationLeavesNothingAllocated) {
    // The bound is the allocation count from the test above. If it were larger than the real
    // number, the last rounds would fail nothing and the initialisation would succeed.
    for (int at = 0; at < 21; at++) {
        SCOPED_TRACE(at);
        g_live = g_calls = 0;
        g_fail_at = at;
        kesu_hal_cycle_clk_info_t *h = nullptr;
        testing::internal::CaptureStdout();
        EXPECT_EQ(kesu_hal_init_cycle_calc_handle(&h, counting_calloc, counting_free), HAL_FAIL);
        const std::string out = testing::internal::GetCapturedStdout();
        // The caller's pointer must stay null after a failure, so that it cannot be mistaken for a
        // usable handle.
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(g_live, 0);
        if (at == 0) {
            EXPECT_NE(out.find("ERR Failed to allocate memory for cycle_handle"), std::string::npos);
        }
    }
    g_fail_at = -1;
}

// ---- Guards ------------------------------------------------------------------------------------

TEST(EstimatorGuards, CountsAreClampedAndNaNIsZero) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(kesu_hal_cycles_to_u64(std::nanf("")), 0u);
    EXPECT_EQ(kesu_hal_cycles_to_u64(-5.0f), 0u);
    EXPECT_EQ(kesu_hal_cycles_to_u64(-inf), 0u);
    EXPECT_EQ(kesu_hal_cycles_to_u64(inf), KESU_CYCLE_MAX);
    EXPECT_EQ(kesu_hal_cycles_to_u64(1e30f), KESU_CYCLE_MAX);
    EXPECT_EQ(kesu_hal_cycles_to_u64(123.9f), 123u);
    EXPECT_EQ(kesu_hal_cycles_mul_sat(KESU_CYCLE_MAX, 4), KESU_CYCLE_MAX);
    // 3 * 2^62 still fits in 64 bits, yet the cap is expected. Products are therefore limited to
    // KESU_CYCLE_MAX and not merely kept from wrapping, while sums go up to UINT64_MAX.
    EXPECT_EQ(kesu_hal_cycles_mul_sat(1ull << 62, 3), KESU_CYCLE_MAX);
    EXPECT_EQ(kesu_hal_cycles_mul_sat(7, 4), 28u);
    EXPECT_EQ(kesu_hal_cycles_add_sat(UINT64_MAX - 1, 5), UINT64_MAX);
    EXPECT_EQ(kesu_hal_cycles_add_sat(KESU_CYCLE_MAX, KESU_CYCLE_MAX), UINT64_MAX);
    EXPECT_EQ(kesu_hal_cycles_add_sat(40, 2), 42u);
}

// A utilisation of 0, a negative one or NaN gives the finite count of the
// lowest utilisation, for every model.
TEST_F(EstimatorModel, UnusableUtilisationsCountAsTheLowest) {
    Node e, m, c;
    e.base(ELEMENTWISE_ADD, 8, 8, 8, true);
    hw_cfg_set_matrix_dims(&e.c, 4, 64, 4);
    m.base(GEMM_V2_OP, 8, 8, 8, true);
    hw_cfg_set_matrix_dims(&m.c, 16, 64, 32);
    c.base(CONV_OP, 8, 8, 8, true);
    kesu_cfg_field_set(&c.c, KESU_CFG_in_channels, channel_code(8));
    kesu_cfg_field_set(&c.c, KESU_CFG_in_x, 15);
    kesu_cfg_field_set(&c.c, KESU_CFG_in_y, 7);
    kesu_cfg_field_set(&c.c, KESU_CFG_kernel_x, 2);
    kesu_cfg_field_set(&c.c, KESU_CFG_kernel_y, 2);
    const auto run = [&](float u) {
        std::vector<uint64_t> r(3, 0);
        // std::min(0.25f, NaN) returns 0.25 because the comparison is false, so NaN is passed on
        // by hand. Otherwise the models would receive usable concurrent shares.
        const float cr = std::isnan(u) ? u : std::min(0.25f, u);
        EXPECT_EQ(kesu_hal_get_core_cycles_elemwise(&e.c, 100, 100, u, cr, cr, 256, &r[0], 0, KESU_CORE_BIG, nullptr),
                  HAL_SUCCESS);
        EXPECT_EQ(kesu_hal_get_core_cycles_gemm(&m.c, 100, 100, u, cr, cr, 256, &r[1], 0, KESU_CORE_BIG, nullptr),
                  HAL_SUCCESS);
        EXPECT_EQ(kesu_hal_get_core_cycles_conv(&c.c, 100, 100, u, cr, cr, 256, &r[2], 0, &h->conv_ctx, KESU_CORE_BIG,
                                                nullptr),
                  HAL_SUCCESS);
        return r;
    };
    const std::vector<uint64_t> lowest = run(KESU_CYCLE_MIN_UTILIZATION);
    for (uint64_t v : lowest) {
        EXPECT_GT(v, 0u);
        EXPECT_LT(v, KESU_CYCLE_MAX);
    }
    // The comparison covers the counts of the three models at once.
    EXPECT_EQ(run(0.0f), lowest);
    EXPECT_EQ(run(-0.5f), lowest);
    EXPECT_EQ(run(std::nanf("")), lowest);
    // A usable utilisation is taken as it is (and is faster).
    const std::vector<uint64_t> half = run(0.5f);
    for (size_t i = 0; i < half.size(); i++) EXPECT_LT(half[i], lowest[i]);
}

TEST_F(EstimatorModel, MissingArgumentsAreRefused) {
    Node n;
    n.base(GEMM_V2_OP, 8, 8, 8, true);
    uint64_t r = 0;
    testing::internal::CaptureStdout();
    // The calls here each leave out one required pointer. The trailing null is the optional event
    // record, which other tests also omit with success.
    EXPECT_EQ(kesu_hal_get_core_cycles_gemm(nullptr, 1, 1, 0.5f, 0.2f, 0.2f, 256, &r, 0, KESU_CORE_BIG, nullptr),
              HAL_FAIL);
    EXPECT_EQ(kesu_hal_get_core_cycles_elemwise(&n.c, 1, 1, 0.5f, 0.2f, 0.2f, 256, nullptr, 0, KESU_CORE_BIG, nullptr),
              HAL_FAIL);
    EXPECT_EQ(kesu_hal_get_core_cycles_conv(&n.c, 1, 1, 0.5f, 0.2f, 0.2f, 256, &r, 0, nullptr, KESU_CORE_BIG, nullptr),
              HAL_FAIL);
    EXPECT_EQ(kesu_hal_init_cycle_calc_handle(nullptr, calloc, free), HAL_FAIL);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERR "), std::string::npos);
}

}  // namespace

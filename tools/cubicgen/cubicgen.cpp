// cubicgen: writes common/cubic/inc/cubic_tables.h, the coefficient tables of
// the piecewise-cubic activation unit shared by the host maths library and the
// accelerator simulator.
//
// Each multi-row table is the not-a-knot cubic spline that interpolates its
// function at the row boundaries (rows of equal width). A row holds the
// polynomial of one segment in t, the distance from the segment's start in
// real units, as four signed 16-bit values in the table's Q format:
//   { cubic, quadratic, linear, constant }
// rounded to nearest, halves away from zero. The two one-row polynomial tables
// (base-2 exponent and hard-swish polynomial) are fixed constants of the unit
// and are emitted as they stand.
//
// Usage: cubicgen OUT.h          write the header
//        cubicgen --check FILE   exit 1 when FILE differs from what would be written
//        cubicgen --stats        print each fitted table's largest error
//        cubicgen --help         print the usage
// Another option, or an option in another place, is refused (status 2).
#include <array>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "program_options.h"
#include "side_file.h"

namespace {

struct TableSpec {
    const char* name;
    std::vector<const char*> aliases;
    const char* what;
    std::function<double(double)> fn;
    double x0;
    double width;
    int rows;
    int q;
    // Rows that the unit defines itself and the spline does not give:
    // row index, then {cubic, quadratic, linear, constant}.
    std::vector<std::pair<int, std::array<int, 4>>> fixed_rows = {};
};

struct FixedTable {
    const char* name;
    std::vector<const char*> aliases;
    const char* what;
    int q;
    std::vector<int> row;  // cubic, quadratic, linear, constant
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// GELU in its tanh form, the form the unit's tables follow.
double gelu(double x) {
    const double k = std::sqrt(2.0 / M_PI);
    return 0.5 * x * (1.0 + std::tanh(k * (x + 0.044715 * x * x * x)));
}

// Solves A x = b in place by Gaussian elimination with partial pivoting.
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
    const size_t n = b.size();
    for (size_t i = 0; i < n; ++i) {
        size_t p = i;
        for (size_t r = i + 1; r < n; ++r)
            if (std::fabs(a[r][i]) > std::fabs(a[p][i])) p = r;
        std::swap(a[i], a[p]);
        std::swap(b[i], b[p]);
        for (size_t r = i + 1; r < n; ++r) {
            const double f = a[r][i] / a[i][i];
            if (f == 0.0) continue;
            for (size_t c = i; c < n; ++c) a[r][c] -= f * a[i][c];
            b[r] -= f * b[i];
        }
    }
    std::vector<double> x(n);
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t c = i + 1; c < n; ++c) s -= a[i][c] * x[c];
        x[i] = s / a[i][i];
    }
    return x;
}

// Not-a-knot cubic spline through (x0 + i h, y_i), i = 0..rows; returns per
// segment {cubic, quadratic, linear, constant} in real units.
std::vector<std::array<double, 4>> not_a_knot(const std::vector<double>& y, double h) {
    const size_t n = y.size() - 1;  // segments
    // Unknowns: second derivatives M_0..M_n.
    std::vector<std::vector<double>> a(n + 1, std::vector<double>(n + 1, 0.0));
    std::vector<double> b(n + 1, 0.0);
    for (size_t i = 1; i < n; ++i) {
        a[i][i - 1] = 1.0;
        a[i][i] = 4.0;
        a[i][i + 1] = 1.0;
        b[i] = 6.0 * (y[i - 1] - 2.0 * y[i] + y[i + 1]) / (h * h);
    }
    // Third derivative continuous across the first and the last inner knot.
    a[0][0] = 1.0; a[0][1] = -2.0; a[0][2] = 1.0;
    a[n][n - 2] = 1.0; a[n][n - 1] = -2.0; a[n][n] = 1.0;
    const std::vector<double> m = solve(a, b);
    std::vector<std::array<double, 4>> seg(n);
    for (size_t i = 0; i < n; ++i) {
        seg[i][0] = (m[i + 1] - m[i]) / (6.0 * h);
        seg[i][1] = m[i] / 2.0;
        seg[i][2] = (y[i + 1] - y[i]) / h - h * (2.0 * m[i] + m[i + 1]) / 6.0;
        seg[i][3] = y[i];
    }
    return seg;
}

int quantise(double v, int q) {
    const double s = std::round(std::ldexp(v, q));
    if (s < -32768.0 || s > 32767.0) {
        std::fprintf(stderr, "cubicgen: coefficient %g out of 16-bit range\n", s);
        std::exit(2);
    }
    return static_cast<int>(s);
}

std::vector<int> fit(const TableSpec& t) {
    std::vector<double> y(t.rows + 1);
    for (int i = 0; i <= t.rows; ++i) y[i] = t.fn(t.x0 + i * t.width);
    const auto seg = not_a_knot(y, t.width);
    std::vector<int> out;
    for (const auto& s : seg)
        for (double c : s) out.push_back(quantise(c, t.q));
    for (const auto& [row, c] : t.fixed_rows)
        for (int k = 0; k < 4; ++k) out[4 * row + k] = c[k];
    return out;
}

// Largest difference, in units of the table's last place, between the function
// and the rounded row polynomials, sampled at 4096 points per row.
double max_error_lsb(const TableSpec& t, const std::vector<int>& v) {
    double worst = 0.0;
    for (int r = 0; r < t.rows; ++r) {
        for (int k = 0; k < 4096; ++k) {
            const double u = t.width * k / 4096.0;
            const double p = ((v[4 * r] * u + v[4 * r + 1]) * u + v[4 * r + 2]) * u + v[4 * r + 3];
            worst = std::max(worst, std::fabs(p - std::ldexp(t.fn(t.x0 + r * t.width + u), t.q)));
        }
    }
    return worst;
}

void emit_array(std::ostringstream& o, const char* name, const std::vector<const char*>& aliases,
                const std::string& what, const std::vector<int>& v) {
    const size_t rows = v.size() / 4;
    o << "// " << what << "\n";
    o << "inline constexpr int16_t " << name << "[" << v.size() << "] = {\n";
    for (size_t r = 0; r < rows; ++r) {
        char line[96];
        std::snprintf(line, sizeof line, "    %6d, %6d, %6d, %6d,  // %zu\n", v[4 * r], v[4 * r + 1],
                      v[4 * r + 2], v[4 * r + 3], r);
        o << line;
    }
    o << "};\n";
    for (const char* a : aliases)
        o << "inline constexpr const int16_t (&" << a << ")[" << v.size() << "] = " << name << ";\n";
    o << "\n";
}

std::string generate(bool stats) {
    const std::vector<TableSpec> specs = {
        {"sigmoid_LUT_symmetric_range8_Q15_36", {},
         "sigmoid(x) - 0.5 for x in [0, 9), 36 rows of 0.25, Q15 (odd symmetry)",
         [](double x) { return sigmoid(x) - 0.5; }, 0.0, 0.25, 36, 15},
        {"tanh_LUT_0_to_4pt5_36", {}, "tanh(x) for x in [0, 4.5), 36 rows of 0.125, Q14 (odd symmetry)",
         [](double x) { return std::tanh(x); }, 0.0, 0.125, 36, 14,
         // The unit's last tanh row runs slightly above the curve (by at most
         // 1.2 units of the last place) towards the asymptote.
         {{35, {3, -5, 5, 16380}}}},
        {"gelu_LUT_asym_range_m4_to_4_Q12_64", {"gelu_LUT_range_m4_4_Q12_64"},
         "GELU(x) (tanh form) for x in [-4, 4), 64 rows of 0.125, Q12", gelu, -4.0, 0.125, 64, 12},
        {"swish_LUT_asym_range_m8_to_24_Q10_64", {"swish_LUT_range_m8_24_Q10_64"},
         "swish(x) = x sigmoid(x) for x in [-8, 24), 64 rows of 0.5, Q10",
         [](double x) { return x * sigmoid(x); }, -8.0, 0.5, 64, 10},
        {"hardswish_LUT_M3_to_3_48_Q12", {},
         "hard swish x (x + 3) / 6 for x in [-3, 3), 48 rows of 0.125, Q12",
         [](double x) { return x * (x + 3.0) / 6.0; }, -3.0, 0.125, 48, 12},
        {"elu_LUT_range_m8_0_Q11_32", {}, "ELU exp(x) - 1 for x in [-8, 0), 32 rows of 0.25, Q11",
         [](double x) { return std::expm1(x); }, -8.0, 0.25, 32, 11},
        {"inverse_mq_LUT_symmetric_range0_32_Q14_64", {},
         "inverse multiquadric 1 / sqrt(x^2 + 0.5) for x in [0, 32), 64 rows of 0.5, Q14 (even symmetry)",
         [](double x) { return 1.0 / std::sqrt(x * x + 0.5); }, 0.0, 0.5, 64, 14},
        {"softplus_LUT_range_minus7_25_Q10_64", {},
         "softplus log(1 + exp(x)) for x in [-7, 25), 64 rows of 0.5, Q10",
         [](double x) { return std::log1p(std::exp(x)); }, -7.0, 0.5, 64, 10},
    };
    const std::vector<FixedTable> fixed = {
        {"expLUT_sQ14", {}, "2^t for the fraction t in [0, 1) of the base-2 exponent, one row, Q14", 14,
         {1293, 3682, 11407, 16385}},
        {"hardswish_LUT_asym_range_m3_to_3_Q14_1", {"hardswish_LUT_M3_to_3_2_Q14"},
         "hard swish as one polynomial u^2/6 - u/2 in u = x + 3 on [0, 6), Q14", 14, {0, 2731, -8191, 0}},
    };

    std::ostringstream o;
    o << "// Generated by tools/cubicgen (cubicgen.cpp); do not edit by hand.\n"
         "//\n"
         "// Coefficient tables of the piecewise-cubic activation unit, shared by the\n"
         "// host maths library and the accelerator simulator. Each row is one segment's\n"
         "// polynomial in t, the input's distance from the segment start in real units:\n"
         "//   { cubic, quadratic, linear, constant }  (signed 16-bit, table Q format)\n"
         "// Multi-row tables are not-a-knot cubic splines interpolating the function at\n"
         "// the segment boundaries; the one-row tables serve the polynomial modes.\n"
         "#ifndef CUBIC_TABLES_H\n"
         "#define CUBIC_TABLES_H\n\n"
         "#include <stdint.h>\n\n";
    for (const auto& t : specs) {
        const std::vector<int> v = fit(t);
        if (stats) std::printf("%-44s max error %.3f LSB of Q%d\n", t.name, max_error_lsb(t, v), t.q);
        emit_array(o, t.name, t.aliases, t.what, v);
    }
    for (const auto& t : fixed) emit_array(o, t.name, t.aliases, t.what, t.row);
    o << "#endif  // CUBIC_TABLES_H\n";
    return o.str();
}

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: cubicgen OUT.h          write the header (whole, or the older file stays)\n"
                 "       cubicgen --check FILE   exit 1 when FILE differs from what would be written\n"
                 "       cubicgen --stats        print each fitted table's largest error\n"
                 "       cubicgen --help\n");
}

}  // namespace

int main(int argc, char** argv) {
    static const char* const kOptions[] = {"--check", "--stats", nullptr};
    const int asked = program_scan_args(argc, argv, "cubicgen", kOptions);
    if (asked == PROGRAM_ARGS_HELP) {
        usage(stdout);
        return 0;
    }
    // --check takes FILE and --stats stands alone; OUT.h and FILE are names.
    const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    const bool stats = argc == 2 && std::strcmp(argv[1], "--stats") == 0;
    const bool write = argc == 2 && !program_arg_is_option(argv[1]);
    if (asked == PROGRAM_ARGS_REFUSED || !(check || stats || write) || (check && program_arg_is_option(argv[2]))) {
        if (asked == PROGRAM_ARGS_RUN && check) {
            program_refuse_option("cubicgen", argv[2]);
        }
        usage(stderr);
        return 2;
    }
    side_file_handle_signals();
    if (stats) {
        generate(true);
        return 0;
    }
    if (write) {
        app_console_off_output(argv[1]);  // a header on standard output gets no line among it
    }
    const std::string text = generate(false);
    if (check) {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cubicgen: cannot read %s\n", argv[2]);
            return 1;
        }
        std::ostringstream cur;
        cur << in.rdbuf();
        if (cur.str() != text) {
            std::fprintf(stderr, "cubicgen: %s is out of date; rerun cubicgen %s\n", argv[2], argv[2]);
            return 1;
        }
        return 0;
    }
    // Whole or not at all: a write that fails (a full disk, the file-size
    // limit) leaves the older header as it was (side_file.h).
    if (side_file_write(argv[1], text.data(), text.size()) != 0) {
        std::fprintf(stderr, "cubicgen: %s is not written\n", argv[1]);
        return 1;
    }
    return 0;
}

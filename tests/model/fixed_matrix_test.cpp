// The fixed-size operations against the matrix library, element bits
// compared: signed zeros, subnormals, infinities and NaN of either sign and
// several payloads (which NaN survives depends on operand order).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "model/fixed_matrix.h"
#include "model/meschach.h"

namespace {

uint64_t bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

double nan_with(bool negative, uint64_t payload)
{
    uint64_t b = 0x7ff8000000000000ull | payload;
    if (negative)
        b |= 0x8000000000000000ull;
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

const double inf = std::numeric_limits<double>::infinity();
const double any_values[] = {0.0, -0.0, 1.5, -2.25, 3.0, 1e308, -1e308, 4.9e-324, -1e-310,
                             inf, -inf, nan_with(false, 0), nan_with(true, 0), nan_with(false, 5),
                             nan_with(true, 9)};
const double finite_values[] = {0.0, -0.0, 1.5, -2.25, 3.0, 0.1, -0.7, 4.9e-324, -1e-310, 1e-3};

template <int R, int C>
struct operand {
    fixed_matrix<R, C> f;
    MAT* m;
    operand() : m(m_get(R, C)) {}
    ~operand() { m_free(m); }
    template <size_t N>
    void fill(std::mt19937& rng, const double (&pool)[N])
    {
        std::uniform_int_distribution<size_t> pick(0, N - 1);
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < C; ++j)
                m->me[i][j] = f.me[i][j] = pool[pick(rng)];
    }
    void expect_same(const char* what) const
    {
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < C; ++j)
                ASSERT_EQ(bits(f.me[i][j]), bits(m->me[i][j]))
                    << what << " element " << i << "," << j << ": " << f.me[i][j] << " vs "
                    << m->me[i][j];
    }
};

// Products of every shape the observer uses, on `fixed` (any operands) or
// `fixed_finite` (finite operands).
template <int R, int N, int C, size_t P>
void check_mlt(std::mt19937& rng, const double (&pool)[P], bool finite)
{
    for (int round = 0; round < 400; ++round) {
        operand<R, N> a;
        operand<N, C> b;
        operand<R, C> out;
        a.fill(rng, pool);
        b.fill(rng, pool);
        m_mlt(a.m, b.m, out.m);
        if (finite)
            fixed_finite::mlt(a.f, b.f, out.f);
        else
            fixed::mlt(a.f, b.f, out.f);
        out.expect_same("mlt");
    }
}

template <size_t P>
void check_elementwise(std::mt19937& rng, const double (&pool)[P], bool finite)
{
    std::uniform_int_distribution<size_t> pick(0, P - 1);
    for (int round = 0; round < 400; ++round) {
        operand<2, 2> a, b, out;
        a.fill(rng, pool);
        b.fill(rng, pool);
        const double s = pool[pick(rng)];

        sm_mlt(s, a.m, out.m);
        finite ? fixed_finite::smlt(s, a.f, out.f) : fixed::smlt(s, a.f, out.f);
        out.expect_same("smlt");

        m_add(a.m, b.m, out.m);
        finite ? fixed_finite::add(a.f, b.f, out.f) : fixed::add(a.f, b.f, out.f);
        out.expect_same("add");

        m_sub(a.m, b.m, out.m);
        finite ? fixed_finite::sub(a.f, b.f, out.f) : fixed::sub(a.f, b.f, out.f);
        out.expect_same("sub");

        operand<2, 1> ca, cb, cout;
        ca.fill(rng, pool);
        cb.fill(rng, pool);
        sm_mlt(s, ca.m, cout.m);
        finite ? fixed_finite::smlt(s, ca.f, cout.f) : fixed::smlt(s, ca.f, cout.f);
        cout.expect_same("smlt of a column");
        m_add(ca.m, cb.m, cout.m);
        finite ? fixed_finite::add(ca.f, cb.f, cout.f) : fixed::add(ca.f, cb.f, cout.f);
        cout.expect_same("add of columns");

        // In place, as the observer uses them.
        m_sub(a.m, b.m, b.m);
        finite ? fixed_finite::sub(a.f, b.f, b.f) : fixed::sub(a.f, b.f, b.f);
        b.expect_same("sub into the right operand");
        sm_mlt(s, a.m, a.m);
        finite ? fixed_finite::smlt(s, a.f, a.f) : fixed::smlt(s, a.f, a.f);
        a.expect_same("smlt in place");
        m_add(a.m, b.m, b.m);
        finite ? fixed_finite::add(a.f, b.f, b.f) : fixed::add(a.f, b.f, b.f);
        b.expect_same("add into the right operand");

        operand<1, 2> row;
        operand<2, 1> col;
        row.fill(rng, pool);
        m_transp(row.m, col.m);
        fixed::transp(row.f, col.f);
        col.expect_same("transp");
    }
}

TEST(FixedMatrix, ProductsMatchTheLibraryForAnyOperands)
{
    std::mt19937 rng(1);
    check_mlt<1, 2, 2>(rng, any_values, false);
    check_mlt<1, 2, 1>(rng, any_values, false);
    check_mlt<2, 2, 1>(rng, any_values, false);
    check_mlt<2, 1, 2>(rng, any_values, false);
    check_mlt<2, 2, 2>(rng, any_values, false);
}

TEST(FixedMatrix, ElementwiseOperationsMatchTheLibraryForAnyOperands)
{
    std::mt19937 rng(2);
    check_elementwise(rng, any_values, false);
}

TEST(FixedMatrix, FiniteVariantsMatchTheLibraryForFiniteOperands)
{
    std::mt19937 rng(3);
    check_mlt<1, 2, 2>(rng, finite_values, true);
    check_mlt<1, 2, 1>(rng, finite_values, true);
    check_mlt<2, 2, 1>(rng, finite_values, true);
    check_mlt<2, 1, 2>(rng, finite_values, true);
    check_mlt<2, 2, 2>(rng, finite_values, true);
    check_elementwise(rng, finite_values, true);
}

TEST(FixedMatrix, ProductSkipsZeroLeftEntriesAndStartsAtPositiveZero)
{
    // 0 * inf would be NaN: the library skips the zero left entry.
    fixed_matrix<1, 2> a{{{0.0, 2.0}}};
    fixed_matrix<2, 1> b{{{inf}, {1.5}}};
    fixed_matrix<1, 1> out;
    fixed::mlt(a, b, out);
    EXPECT_EQ(out.me[0][0], 3.0);
    // -0 + -0 would be -0; starting at +0 gives +0.
    fixed_matrix<1, 2> c{{{1.0, 1.0}}};
    fixed_matrix<2, 1> z{{{-0.0}, {-0.0}}};
    fixed::mlt(c, z, out);
    EXPECT_EQ(bits(out.me[0][0]), bits(0.0));
    fixed_finite::mlt(c, z, out);
    EXPECT_EQ(bits(out.me[0][0]), bits(0.0));
}

// The build's decision (TOVU_MESCHACH_FUSED) against what the linked library
// computes here, on the probe's product and on one whose first term
// underflows. A build configured against one library and linked with
// another, or a wrong probe, fails here before the observers disagree.
TEST(FixedMatrix, ConfiguredFusionIsWhatTheLinkedLibraryComputes)
{
    struct product_case {
        const char* what;
        double a0, a1, b0, b1;
        double fused, unfused;  // the element either way
    } cases[] = {
        // 1 * -1, then (1 + 2^-30)(1 - 2^-30) = 1 - 2^-60, which rounds to 1
        // alone and survives one rounding of the sum.
        {"second term's low bits", 1.0, 1.0 + 0x1p-30, -1.0, 1.0 - 0x1p-30, -0x1p-60, 0.0},
        // A first term below half the least subnormal: fused, the sum's sign
        // stays (-0.0); unfused the product rounds to -0.0 and +0.0 + -0.0 is
        // +0.0. The zero second left entry is skipped either way.
        {"underflowing first term", -0x1p-600, 0.0, 0x1p-600, 5.0, -0.0, 0.0},
    };
    for (const product_case& c : cases) {
        SCOPED_TRACE(c.what);
        operand<1, 2> a;
        operand<2, 1> b;
        operand<1, 1> out;
        a.m->me[0][0] = a.f.me[0][0] = c.a0;
        a.m->me[0][1] = a.f.me[0][1] = c.a1;
        b.m->me[0][0] = b.f.me[0][0] = c.b0;
        b.m->me[1][0] = b.f.me[1][0] = c.b1;
        m_mlt(a.m, b.m, out.m);
        const double library = out.m->me[0][0];
        EXPECT_EQ(bits(library), bits(TOVU_MESCHACH_FUSED ? c.fused : c.unfused))
            << "the library gives " << library << ": configured "
            << (TOVU_MESCHACH_FUSED ? "fused" : "unfused");
        fixed::mlt(a.f, b.f, out.f);
        out.expect_same("mlt");
        fixed_finite::mlt(a.f, b.f, out.f);
        out.expect_same("finite mlt");
    }
}

// Fused, an accumulator can hold -0.0 (an underflowing term) and a later
// skipped zero left entry must leave it so: a zero term added instead would
// make it +0.0. Every shape, each left entry after the first zero.
TEST(FixedMatrix, SkippedTermsKeepANegativeZeroAccumulator)
{
    operand<2, 2> a, b, out;
    operand<2, 1> col, cout;
    operand<1, 2> row, rout;
    const double tiny = 0x1p-600;
    a.m->me[0][0] = a.f.me[0][0] = -tiny;
    a.m->me[0][1] = a.f.me[0][1] = 0.0;
    a.m->me[1][0] = a.f.me[1][0] = tiny;
    a.m->me[1][1] = a.f.me[1][1] = -0.0;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            b.m->me[k][j] = b.f.me[k][j] = k == 0 ? (j == 0 ? tiny : -tiny) : (j == 0 ? 2.0 : -3.0);
    col.m->me[0][0] = col.f.me[0][0] = tiny;
    col.m->me[1][0] = col.f.me[1][0] = 7.0;
    row.m->me[0][0] = row.f.me[0][0] = tiny;
    row.m->me[0][1] = row.f.me[0][1] = 0.0;
    for (bool finite : {false, true}) {
        SCOPED_TRACE(finite ? "finite" : "any");
        m_mlt(a.m, b.m, out.m);
        finite ? fixed_finite::mlt(a.f, b.f, out.f) : fixed::mlt(a.f, b.f, out.f);
        out.expect_same("2x2 by 2x2");
        m_mlt(a.m, col.m, cout.m);
        finite ? fixed_finite::mlt(a.f, col.f, cout.f) : fixed::mlt(a.f, col.f, cout.f);
        cout.expect_same("2x2 by 2x1");
        m_mlt(row.m, b.m, rout.m);
        finite ? fixed_finite::mlt(row.f, b.f, rout.f) : fixed::mlt(row.f, b.f, rout.f);
        rout.expect_same("1x2 by 2x2");
    }
    // What the case is about: fused, the element stays -0.0.
    if (TOVU_MESCHACH_FUSED) {
        EXPECT_EQ(bits(out.m->me[0][0]), bits(-0.0));
    }
}

TEST(FixedMatrix, NonFiniteValuesShowInTheFiniteCheck)
{
    fixed_matrix<2, 2> m{{{1.0, 2.0}, {3.0, 4.0}}};
    EXPECT_TRUE(fixed_finite::all_finite(m));
    m.me[1][0] = inf;
    EXPECT_FALSE(fixed_finite::all_finite(m));
    m.me[1][0] = nan_with(true, 3);
    EXPECT_FALSE(fixed_finite::all_finite(m));
}

}  // namespace

// The printf-free number formatting against printf itself: the same bytes
// for edge values (non-finite, signed zeros, extremes, denormals, values on
// and beside a rounding boundary of the sixth decimal, both sides of every
// internal limit) and for a few hundred thousand random ones of every kind.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "logs/number_format.h"

namespace {

double from_bits(uint64_t b)
{
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

std::string printf_fixed6(double v)
{
    char text[FIXED6_MAX_CHARS + 1];
    const int n = std::snprintf(text, sizeof text, "%lf", v);
    return std::string(text, static_cast<size_t>(n));
}

std::string ours_fixed6(double v)
{
    // Guard bytes after the room the header promises: a longer result
    // would show as a changed guard.
    char text[FIXED6_MAX_CHARS + 8];
    std::memset(text, '#', sizeof text);
    char* end = put_fixed6(text, v);
    EXPECT_LE(static_cast<size_t>(end - text), FIXED6_MAX_CHARS);
    EXPECT_EQ(std::string(text + FIXED6_MAX_CHARS, 8), std::string(8, '#'));
    return std::string(text, end);
}

// Counts mismatches and reports the first few, so that one fault does not
// bury the run in messages.
struct checker {
    int failures = 0;
    long checked = 0;
    void fixed6(double v)
    {
        ++checked;
        const std::string want = printf_fixed6(v);
        const std::string got = ours_fixed6(v);
        if (got != want && ++failures <= 10) {
            char bits[32];
            uint64_t b;
            std::memcpy(&b, &v, sizeof b);
            std::snprintf(bits, sizeof bits, "%016llx", static_cast<unsigned long long>(b));
            ADD_FAILURE() << "bits " << bits << ": printf " << want << ", ours " << got;
        }
    }
    // v and its neighbours up to `around` ulps on either side.
    void fixed6_around(double v, int around)
    {
        double below = v, above = v;
        fixed6(v);
        for (int i = 0; i < around; ++i) {
            below = std::nextafter(below, -INFINITY);
            above = std::nextafter(above, INFINITY);
            fixed6(below);
            fixed6(above);
        }
    }
};

TEST(FixedSixDecimals, EdgeValuesPrintAsPrintfPrintsThem)
{
    const double inf = std::numeric_limits<double>::infinity();
    checker c;
    const double specials[] = {
        std::nan(""), -std::nan(""), from_bits(0x7ff0000000000001ull), from_bits(0xfff8000000000123ull),
        from_bits(0x7fffffffffffffffull), inf, -inf, 0.0, -0.0, DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN,
        5e-324, -5e-324, from_bits(0x000fffffffffffffull), -from_bits(0x000fffffffffffffull),
        1e-300, -1e-300, 1e308, -1e308, 1.0, -1.0, 4.171, 3.785868, 100.0, 0.1, -0.1,
    };
    for (double v : specials)
        c.fixed6(v);
    EXPECT_EQ(ours_fixed6(-DBL_MAX).size(), 317u);
    EXPECT_EQ(ours_fixed6(-0.0), "-0.000000");
    EXPECT_EQ(ours_fixed6(-1e-9), "-0.000000");
    EXPECT_EQ(ours_fixed6(-std::nan("")), "-nan");

    // Exact ties of the sixth decimal (odd multiples of 2^-7 and 2^-k): to even.
    for (int k = 7; k <= 12; ++k)
        for (int odd = 1; odd < 400; odd += 2) {
            c.fixed6(std::ldexp(odd, -k));
            c.fixed6(-std::ldexp(odd, -k));
            c.fixed6(1234.0 + std::ldexp(odd, -k));
        }
    // Decimal halfway texts: the double nearest to them lies on one side,
    // its neighbours on both.
    const char* halfway[] = {"0.0000005", "0.0000015", "0.0000025", "1.0000005", "3.7858685",
                             "4.1710005", "9.9999995", "99.9999995", "999999.9999995",
                             "0.9999995", "2.5000005", "123456.1234565", "3999999999.9999995",
                             "0.00000049999999999", "0.000000500000000001"};
    for (const char* text : halfway) {
        c.fixed6_around(std::strtod(text, nullptr), 3);
        c.fixed6_around(-std::strtod(text, nullptr), 3);
    }
    // Both sides of the limits inside the formatter and of the powers of ten.
    for (double limit : {1e-7, 5e-7, 1e-6, 4.0e9, 4503599627.370496, 9007199254.740992, 1e15, 1e16,
                         1e17, 1e22, 1e23, 0x1p63, 0x1p64, 18446744073.709551615})
        c.fixed6_around(limit, 4);
    for (int p = -8; p <= 25; ++p) {
        c.fixed6_around(std::pow(10.0, p), 2);
        c.fixed6_around(-std::pow(10.0, p), 2);
    }
    for (int e = -40; e <= 80; ++e)
        c.fixed6_around(std::ldexp(1.0, e), 1);
    EXPECT_EQ(c.failures, 0) << "of " << c.checked;
}

TEST(FixedSixDecimals, RandomValuesPrintAsPrintfPrintsThem)
{
    std::mt19937_64 rng(20261224);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    checker c;
    for (int i = 0; i < 60000; ++i) {
        // Every bit pattern: mostly huge and tiny values, NaNs with payloads.
        c.fixed6(from_bits(rng()));
        // What logs and streams hold: volts, amperes, percentages.
        c.fixed6((unit(rng) - 0.5) * 20.0);
        c.fixed6(unit(rng) * 100.0);
        // Magnitudes from 1e-9 to 1e13 evenly in the exponent, either sign.
        const double magnitude = std::pow(10.0, -9.0 + 22.0 * unit(rng));
        c.fixed6(unit(rng) < 0.5 ? -magnitude : magnitude);
        // Values that lie at a rounding boundary of the sixth decimal.
        const double boundary = (std::floor(unit(rng) * 1e10) + 0.5) / 1e6;
        c.fixed6_around(boundary, 1);
    }
    EXPECT_EQ(c.failures, 0) << "of " << c.checked;
}

TEST(Integers, PrintAsPrintfPrintsThem)
{
    std::mt19937_64 rng(77);
    std::vector<int> ints = {0, 1, -1, 9, 10, -10, 99, 100, 999999, 1000000, INT_MAX, INT_MIN,
                             INT_MAX - 1, INT_MIN + 1};
    std::vector<unsigned long long> ulls = {0ull, 1ull, ULLONG_MAX, ULLONG_MAX - 1, 1735689600000ull};
    for (unsigned long long p = 1; p <= ULLONG_MAX / 10; p *= 10) {
        ulls.insert(ulls.end(), {p - 1, p, p + 1});
        if (p <= static_cast<unsigned long long>(INT_MAX))
            ints.insert(ints.end(), {static_cast<int>(p) - 1, static_cast<int>(p),
                                     -static_cast<int>(p)});
    }
    for (int i = 0; i < 20000; ++i) {
        ints.push_back(static_cast<int>(static_cast<uint32_t>(rng())));
        ulls.push_back(rng() >> (rng() % 64));
    }
    for (int v : ints) {
        char want[32], got[INT_MAX_CHARS + 1];
        const int n = std::snprintf(want, sizeof want, "%d", v);
        char* end = put_int(got, v);
        ASSERT_EQ(std::string(got, end), std::string(want, static_cast<size_t>(n)));
    }
    for (unsigned long long v : ulls) {
        char want[32], got[ULL_MAX_CHARS + 1];
        const int n = std::snprintf(want, sizeof want, "%llu", v);
        char* end = put_ull(got, v);
        ASSERT_EQ(std::string(got, end), std::string(want, static_cast<size_t>(n)));
    }
}

// Whole log rows against the format the reader and the daemon share, with
// hostile values in every field.
TEST(LogRows, PrintAsTheRowFormatPrintsThem)
{
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double specials[] = {std::nan(""), -std::nan(""), INFINITY, -INFINITY, -0.0, DBL_MAX,
                               -DBL_MAX, 5e-324, 0.0078125, 4.171};
    for (int i = 0; i < 3000; ++i) {
        double reals[7];
        for (double& r : reals)
            r = unit(rng) < 0.2 ? specials[rng() % 10] : (unit(rng) - 0.3) * 10.0;
        const log_row row = {i % 7 == 0 ? INT_MIN : static_cast<int>(rng()),
                             i % 5 == 0 ? ULLONG_MAX : rng(), reals[0], reals[1], reals[2],
                             reals[3], reals[4], reals[5], reals[6],
                             i % 3 == 0 ? INT_MAX : static_cast<int>(rng() % 3)};
        std::vector<char> want(LOG_ROW_MAX_CHARS + 1);
        const int n = std::snprintf(want.data(), want.size(), TOVU_LOG_ROW_FORMAT, row.index,
                                    row.timestamp, row.bulk, row.bulk_percent, row.net_current,
                                    row.charge_current, row.discharge_current, row.voltage,
                                    row.voltage_percent, row.asleep);
        ASSERT_GT(n, 0);
        std::vector<char> got(LOG_ROW_MAX_CHARS);
        char* end = put_log_row(got.data(), row);
        ASSERT_EQ(std::string(got.data(), static_cast<size_t>(end - got.data())),
                  std::string(want.data(), static_cast<size_t>(n)));
    }
}

}  // namespace

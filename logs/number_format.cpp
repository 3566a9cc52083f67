// printf's bytes for "%lf", "%d" and "%llu", made directly.
//
// "%lf" rounds the exact binary value of a double to six decimals, ties to
// even. For magnitudes below FIXED6_FAST_LIMIT the value times 10^6 is
// formed exactly as the unevaluated sum of two doubles (Dekker's product:
// 10^6 needs only 14 bits, so it is its own high half), and that sum decides
// the rounding; everything else (huge values) goes to std::to_chars, which
// also rounds the exact value. The differential test holds both to printf.
#include "logs/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

constexpr double micro_per_unit = 1e6;  // six decimals
constexpr uint64_t micro_per_unit_int = 1000000;
// Below this magnitude the scaled value stays under 2^52, where the
// fraction of a double is exact and a double holds every integer.
constexpr double FIXED6_FAST_LIMIT = 4.0e9;
// Below this magnitude the scaled value is under 0.1: it rounds to zero.
constexpr double FIXED6_ZERO_LIMIT = 1e-7;
// Veltkamp's splitting constant for doubles: 2^27 + 1.
constexpr double split_factor = 134217729.0;

char* put_text(char* at, const char* text, size_t length)
{
    std::memcpy(at, text, length);
    return at + length;
}

// Two decimal digits per table entry: "00" to "99".
struct digit_pairs {
    char text[200];
    constexpr digit_pairs() : text()
    {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr digit_pairs pairs;

// The decimal digits of v, most significant first, no leading zeros ("0"
// for zero).
char* put_digits(char* at, uint64_t v)
{
    char tmp[ULL_MAX_CHARS];
    char* end = tmp + sizeof tmp;
    char* p = end;
    while (v >= 100) {
        const unsigned pair = static_cast<unsigned>(v % 100);
        v /= 100;
        p -= 2;
        std::memcpy(p, pairs.text + 2 * pair, 2);
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, pairs.text + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return put_text(at, p, static_cast<size_t>(end - p));
}

// Exactly six digits, leading zeros kept.
char* put_six_digits(char* at, unsigned v)
{
    std::memcpy(at + 4, pairs.text + 2 * (v % 100), 2);
    v /= 100;
    std::memcpy(at + 2, pairs.text + 2 * (v % 100), 2);
    v /= 100;
    std::memcpy(at, pairs.text + 2 * v, 2);
    return at + 6;
}

// a * 10^6 rounded to the nearest integer, ties to even, for finite
// FIXED6_ZERO_LIMIT <= a < FIXED6_FAST_LIMIT.
uint64_t scaled_to_nearest(double a)
{
    // hi + lo is a * 10^6 exactly; |lo| is at most half an ulp of hi.
    const double t = split_factor * a;
    const double a_high = t - (t - a);
    const double a_low = a - a_high;
    const double hi = a * micro_per_unit;
    const double lo = (a_high * micro_per_unit - hi) + a_low * micro_per_unit;

    const double whole = std::floor(hi);
    // Both exact: hi - whole is hi's fraction, and a nonzero distance from
    // one half is at least an ulp of hi, which no lo can cross.
    const double from_half = (hi - whole) - 0.5;
    const uint64_t n = static_cast<uint64_t>(whole);
    bool up;
    if (from_half != 0.0)
        up = from_half > 0.0;
    else if (lo != 0.0)
        up = lo > 0.0;
    else
        up = (n & 1) != 0;  // an exact tie goes to the even neighbour
    return n + (up ? 1 : 0);
}

}  // namespace

char* put_fixed6(char* at, double value)
{
    const bool negative = std::signbit(value);
    if (std::isnan(value))
        return negative ? put_text(at, "-nan", 4) : put_text(at, "nan", 3);
    if (std::isinf(value))
        return negative ? put_text(at, "-inf", 4) : put_text(at, "inf", 3);
    const double a = std::fabs(value);
    if (a >= FIXED6_FAST_LIMIT) {
        // Never fails: FIXED6_MAX_CHARS holds the longest result.
        return std::to_chars(at, at + FIXED6_MAX_CHARS, value, std::chars_format::fixed, 6).ptr;
    }
    const uint64_t n = a < FIXED6_ZERO_LIMIT ? 0 : scaled_to_nearest(a);
    if (negative)
        *at++ = '-';
    at = put_digits(at, n / micro_per_unit_int);
    *at++ = '.';
    return put_six_digits(at, static_cast<unsigned>(n % micro_per_unit_int));
}

char* put_int(char* at, int value)
{
    if (value < 0) {
        *at++ = '-';
        // INT_MIN's magnitude does not fit an int: negate in 64 bits.
        return put_digits(at, static_cast<uint64_t>(-static_cast<int64_t>(value)));
    }
    return put_digits(at, static_cast<uint64_t>(value));
}

char* put_ull(char* at, unsigned long long value)
{
    return put_digits(at, static_cast<uint64_t>(value));
}

char* put_log_row(char* at, const log_row& row)
{
    at = put_int(at, row.index);
    *at++ = ',';
    at = put_ull(at, row.timestamp);
    for (double value : {row.bulk, row.bulk_percent, row.net_current, row.charge_current,
                         row.discharge_current, row.voltage, row.voltage_percent}) {
        *at++ = ',';
        at = put_fixed6(at, value);
    }
    *at++ = ',';
    at = put_int(at, row.asleep);
    *at++ = '\n';
    return at;
}

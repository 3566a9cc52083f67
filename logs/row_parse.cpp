// The row parser. sscanf interpreted its format for every row and went
// through the stream machinery for every field: half of a replay's time.
//
// Reals in the plain decimal syntax the daemon writes go to std::from_chars,
// which rounds correctly as strtod does and so gives the same double; any
// other syntax (a leading '+', hexadecimal, inf, nan with or without a
// payload) and any result out of from_chars' range (overflow, underflow,
// where strtod still gives a value) go to strtod itself, on a terminated copy
// of the field.
#include "logs/row_parse.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace {

// A field copied for strtod up to this size lives on the stack.
constexpr size_t SHORT_FIELD_BYTES = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, then at least one digit, all of [begin, end), in int range.
bool parse_int_field(const char* begin, const char* end, int* out)
{
    bool negative = false;
    if (*begin == '-' || *begin == '+') {
        negative = *begin == '-';
        ++begin;
    }
    if (begin == end)
        return false;
    // The magnitude may reach INT_MAX + 1 (for INT_MIN); past that, stop.
    const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    int64_t magnitude = 0;
    for (const char* p = begin; p < end; ++p) {
        if (!is_digit(*p))
            return false;
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit)
            return false;
    }
    *out = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

// Digits only, fitting unsigned long long.
bool parse_ull_field(const char* begin, const char* end, unsigned long long* out)
{
    if (begin == end)
        return false;
    unsigned long long value = 0;
    for (const char* p = begin; p < end; ++p) {
        if (!is_digit(*p))
            return false;
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (value > (ULLONG_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// strtod on [begin, end), which must be converted to its end.
bool strtod_field(const char* begin, const char* end, double* out)
{
    const size_t n = static_cast<size_t>(end - begin);
    char short_copy[SHORT_FIELD_BYTES];
    std::string long_copy;
    char* text = short_copy;
    if (n < sizeof short_copy) {
        std::memcpy(short_copy, begin, n);
        short_copy[n] = '\0';
    } else {
        long_copy.assign(begin, n);
        text = &long_copy[0];
    }
    char* stop = nullptr;
    const int saved_errno = errno;
    const double value = std::strtod(text, &stop);
    errno = saved_errno;  // ERANGE results are values like any other here
    if (stop != text + n)
        return false;
    *out = value;
    return true;
}

// Plain decimal syntax: a first character that from_chars takes as strtod
// does, then only digits, points, exponent letters and signs.
bool plain_decimal(const char* begin, const char* end)
{
    if (*begin != '-' && *begin != '.' && !is_digit(*begin))
        return false;
    for (const char* p = begin + 1; p < end; ++p) {
        const char c = *p;
        if (!is_digit(c) && c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+')
            return false;
    }
    return true;
}

bool parse_real_field(const char* begin, const char* end, double* out)
{
    // strtod would skip leading blanks; a field may not have any. The fast
    // path never meets one, the strtod path is guarded here.
    if (plain_decimal(begin, end)) {
        double value;
        const std::from_chars_result r = std::from_chars(begin, end, value);
        if (r.ec == std::errc() && r.ptr == end) {
            *out = value;
            return true;
        }
        // Out of range, or not complete: strtod has the last word.
        return strtod_field(begin, end, out);
    }
    const unsigned char first = static_cast<unsigned char>(*begin);
    if (first == ' ' || (first >= '\t' && first <= '\r'))
        return false;
    return strtod_field(begin, end, out);
}

}  // namespace

bool parse_whole_log_row(const char* line, size_t length, log_row* row)
{
    if (length == 0 || line[length - 1] != '\n')
        return false;
    const char* const end = line + length - 1;  // the line feed
    if (std::memchr(line, '\0', length) != nullptr)
        return false;

    // The ten fields' bounds; an eleventh comma or a field short makes the
    // row malformed.
    const char* field_begin[TOVU_LOG_ROW_FIELD_COUNT];
    const char* field_end[TOVU_LOG_ROW_FIELD_COUNT];
    const char* at = line;
    for (int i = 0; i < TOVU_LOG_ROW_FIELD_COUNT; ++i) {
        const char* comma = static_cast<const char*>(std::memchr(at, ',', static_cast<size_t>(end - at)));
        const bool last = i == TOVU_LOG_ROW_FIELD_COUNT - 1;
        if (last ? comma != nullptr : comma == nullptr)
            return false;
        const char* stop = last ? end : comma;
        if (stop == at)
            return false;  // empty field
        field_begin[i] = at;
        field_end[i] = stop;
        at = stop + 1;
    }

    // Into a copy: the row changes only when every field converts.
    log_row r;
    double* const reals[] = {&r.bulk, &r.bulk_percent, &r.net_current, &r.charge_current,
                             &r.discharge_current, &r.voltage, &r.voltage_percent};
    if (!parse_int_field(field_begin[0], field_end[0], &r.index) ||
        !parse_ull_field(field_begin[1], field_end[1], &r.timestamp) ||
        !parse_int_field(field_begin[9], field_end[9], &r.asleep))
        return false;
    for (int i = 0; i < 7; ++i)
        if (!parse_real_field(field_begin[2 + i], field_end[2 + i], reals[i]))
            return false;
    *row = r;
    return true;
}

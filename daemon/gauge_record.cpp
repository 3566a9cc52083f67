/*
 * Converts between a gauge_record and its one-line text form. Formatting leaves a field empty when
 * its have flag is off, and parsing turns an empty field back into a cleared flag. The parser
 * moves a single cursor through the line, each helper advancing it past what it accepted, and the
 * caller's record is assigned only after the whole line has passed.
 */
#include "daemon/gauge_record.h"

#include <cstdio>
#include <cstring>

namespace {

// A decimal integer of at most 19 digits (and a '-' when allowed) up to
// `stop`; *at moved past it.
bool read_integer(const char** at, const char* end, bool negative_ok, long long* value)
{
    const char* p = *at;
    bool negative = false;
    if (negative_ok && p < end && *p == '-') {
        negative = true;
        ++p;
    }
    const char* digits = p;
    long long v = 0;
    // Stops after 18 digits, and a digit still waiting fails the read, so v stays below 10^18 and
    // cannot overflow.
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 18) {
        v = v * 10 + (*p - '0');
        ++p;
    }
    if (p == digits || (p < end && *p >= '0' && *p <= '9'))
        return false;
    *value = negative ? -v : v;
    *at = p;
    return true;
}

// An optional field: empty, or an integer in [low, high].
bool read_field(const char** at, const char* end, bool negative_ok, long long low,
                long long high, bool* have, long long* value)
{
    *have = false;
    *value = 0;
    // The cursor stays on the separator, which the caller checks.
    if (*at < end && (**at == ',' || **at == '\n'))
        return true;
    if (!read_integer(at, end, negative_ok, value) || *value < low || *value > high)
        return false;
    *have = true;
    return true;
}

}  // namespace

int format_gauge_record(const gauge_record& r, char (&out)[GAUGE_RECORD_CAPACITY])
{
    char temp[24] = "";
    char capacity[24] = "";
    if (r.have_temp)
        std::snprintf(temp, sizeof temp, "%lld", r.temp_decidegrees);
    if (r.have_capacity)
        std::snprintf(capacity, sizeof capacity, "%lld", r.capacity_percent);
    // Index 12 with temperature 253 and no capacity gives "12,253,". The widest values take 11 +
    // 20 + 20 characters, which with two commas, line feed and terminator make 55 of the 64 bytes.
    return std::snprintf(out, sizeof out, "%d,%s,%s\n", r.index, temp, capacity);
}

bool parse_gauge_record(const char* text, size_t length, gauge_record* out)
{
    if (length == 0 || text[length - 1] != '\n' || std::memchr(text, '\0', length) != nullptr)
        return false;
    const char* at = text;
    const char* end = text + length - 1;
    long long index = 0;
    gauge_record r{};
    // The bound is the largest 32-bit int, tested before the cast narrows the value.
    if (!read_integer(&at, end, false, &index) || index > 2147483647LL)
        return false;
    r.index = static_cast<int>(index);
    if (at == end || *at++ != ',')
        return false;
    if (!read_field(&at, end, true, -1000, 2000, &r.have_temp, &r.temp_decidegrees))
        return false;
    if (at == end || *at++ != ',')
        return false;
    // One byte further than before, so that read_field can see the line feed and take it as an
    // empty capacity.
    if (!read_field(&at, end + 1, false, 0, 100, &r.have_capacity, &r.capacity_percent))
        return false;
    // Anything left between the last field and the line feed, such as a fourth field, rejects the
    // line.
    if (at != end)
        return false;
    *out = r;
    return true;
}

// Row text made and read without printf and sscanf. The input's bytes, as
// doubles and ints, must print as printf prints them, and the row made of
// them must read back whole with strtod's values of the printed fields. The
// input as text must get the verdict and values that the library's own
// converters give under the whole-row rule.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logs/number_format.h"
#include "logs/sample_log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The whole-row rule with strtol, strtoull and strtod.
bool reference_parse(const std::string& line, log_row* row)
{
    if (line.empty() || line.back() != '\n' || line.find('\0') != std::string::npos)
        return false;
    std::string body = line.substr(0, line.size() - 1);
    if (!body.empty() && body.back() == '\r')
        body.pop_back();
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        const size_t comma = body.find(',', at);
        fields.push_back(body.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    if (fields.size() != 10)
        return false;
    for (const std::string& f : fields)
        if (f.empty() || is_blank(f[0]))
            return false;
    log_row r;
    char* end = nullptr;
    for (int i : {0, 9}) {
        const std::string& f = fields[i];
        if (f[0] != '-' && f[0] != '+' && (f[0] < '0' || f[0] > '9'))
            return false;
        errno = 0;
        const long v = std::strtol(f.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
            return false;
        (i == 0 ? r.index : r.asleep) = static_cast<int>(v);
    }
    if (fields[1].find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    r.timestamp = std::strtoull(fields[1].c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    double* reals[] = {&r.bulk, &r.bulk_percent, &r.net_current, &r.charge_current,
                       &r.discharge_current, &r.voltage, &r.voltage_percent};
    for (int i = 0; i < 7; ++i) {
        *reals[i] = std::strtod(fields[2 + i].c_str(), &end);
        if (*end != '\0')
            return false;
    }
    *row = r;
    return true;
}

bool same_row(const log_row& a, const log_row& b)
{
    return a.index == b.index && a.timestamp == b.timestamp && a.asleep == b.asleep &&
           same_bits(a.bulk, b.bulk) && same_bits(a.bulk_percent, b.bulk_percent) &&
           same_bits(a.net_current, b.net_current) &&
           same_bits(a.charge_current, b.charge_current) &&
           same_bits(a.discharge_current, b.discharge_current) && same_bits(a.voltage, b.voltage) &&
           same_bits(a.voltage_percent, b.voltage_percent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The bytes as numbers: each printed as printf prints it.
    std::vector<double> values;
    for (size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
        double v;
        std::memcpy(&v, data + at, sizeof v);
        values.push_back(v);
        char want[FIXED6_MAX_CHARS + 1], got[FIXED6_MAX_CHARS];
        const int n = std::snprintf(want, sizeof want, "%lf", v);
        const char* end = put_fixed6(got, v);
        FUZZ_CHECK(n > 0 && static_cast<size_t>(n) == static_cast<size_t>(end - got));
        FUZZ_CHECK(std::memcmp(want, got, static_cast<size_t>(n)) == 0);
        int i;
        unsigned long long u;
        std::memcpy(&i, data + at, sizeof i);
        std::memcpy(&u, data + at, sizeof u);
        char want_int[32], got_int[ULL_MAX_CHARS];
        const int ni = std::snprintf(want_int, sizeof want_int, "%d", i);
        FUZZ_CHECK(std::string(got_int, put_int(got_int, i)) == std::string(want_int, static_cast<size_t>(ni)));
        const int nu = std::snprintf(want_int, sizeof want_int, "%llu", u);
        FUZZ_CHECK(std::string(got_int, put_ull(got_int, u)) == std::string(want_int, static_cast<size_t>(nu)));
    }

    // A row of them reads back whole, with the printed fields' values.
    if (values.size() >= 7) {
        const log_row row = {static_cast<int>(values.size()), size, values[0], values[1], values[2],
                             values[3], values[4], values[5], values[6], 1};
        std::vector<char> text(LOG_ROW_MAX_CHARS);
        const std::string line(text.data(), put_log_row(text.data(), row));
        log_row back, want;
        FUZZ_CHECK(scan_whole_log_row(line.data(), line.size(), &back));
        FUZZ_CHECK(reference_parse(line, &want));
        FUZZ_CHECK(same_row(back, want));
    }

    // The input as one line of a log.
    const std::string line(reinterpret_cast<const char*>(data), size);
    log_row got, want;
    std::memset(&got, 0x5a, sizeof got);
    std::memset(&want, 0x5a, sizeof want);
    const bool got_whole = scan_whole_log_row(line.data(), line.size(), &got);
    const bool want_whole = reference_parse(line, &want);
    FUZZ_CHECK(got_whole == want_whole);
    FUZZ_CHECK(std::memcmp(&got, &want, sizeof got) == 0 || same_row(got, want));
    return 0;
}

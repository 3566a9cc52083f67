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
#include "tests/logs/row_reference.h"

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
        FUZZ_CHECK(row_reference::parse(line, &want));
        FUZZ_CHECK(row_reference::same_row(back, want));
    }

    // The input as one line of a log.
    const std::string line(reinterpret_cast<const char*>(data), size);
    log_row got, want;
    std::memset(&got, 0x5a, sizeof got);
    std::memset(&want, 0x5a, sizeof want);
    const bool got_whole = scan_whole_log_row(line.data(), line.size(), &got);
    const bool want_whole = row_reference::parse(line, &want);
    FUZZ_CHECK(got_whole == want_whole);
    FUZZ_CHECK(std::memcmp(&got, &want, sizeof got) == 0 || row_reference::same_row(got, want));
    return 0;
}

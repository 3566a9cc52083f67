// The configuration reader over arbitrary file contents. A whole file must
// apply exactly the recognised keys (the later line winning) and change
// nothing else; a file with a line that does not read must be reported at
// that line and change nothing at all. The line buffer must be released.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/config.h"
#include "frame/linereader.h"
#include "frame/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct known_key {
    const char* name;
    size_t offset;
};

const known_key KEYS[] = {
    {"cc", offsetof(settings, cc)},
    {"cb", offsetof(settings, cb)},
    {"rc", offsetof(settings, rc)},
    {"re", offsetof(settings, re)},
    {"vf", offsetof(settings, voltage_scale)},
    {"cf", offsetof(settings, charge_scale)},
    {"lr", offsetof(settings, observer_rate)},
    {"sl", offsetof(settings, cb_slope)},
    {"se", offsetof(settings, sleep_error)},
};

// A REAL value as a whole configuration takes it, worked out with the
// formatted scan: blanks, a number, blanks, then nothing but the line end;
// no overflow to infinity.
bool value_reads(const std::string& value, double* out)
{
    double v = 0.0;
    int used = -1;
    if (std::sscanf(value.c_str(), " %lf%n", &v, &used) != 1 || used < 0)
        return false;
    if ((v == HUGE_VAL || v == -HUGE_VAL) &&
        value.find_first_of("iI") == std::string::npos)
        return false;  // out of range, not a written infinity
    // The formatted scan takes a dangling exponent or prefix ("1e", "0x")
    // with the number; a whole value holds none.
    if (std::strchr("eEpPxX+-", value[static_cast<size_t>(used) - 1]) != nullptr)
        return false;
    size_t rest = static_cast<size_t>(used);
    while (rest < value.size() && (value[rest] == ' ' || value[rest] == '\t'))
        ++rest;
    const std::string end = value.substr(rest);
    if (end != "\n" && end != "\r\n")
        return false;
    *out = v;
    return true;
}

// What the file must do to the block, worked out from the format: each line
// runs to its line feed (split_lines) and must end with it and hold no NUL;
// the key ends at the first '=', CR or LF and the value is what follows
// that character. Returns the number of the first line that does not read
// (0: all do, and `block` holds the result).
int expected_block(const uint8_t* data, size_t size, unsigned char* block)
{
    int number = 0;
    for (const std::string& line : split_lines(data, size)) {
        ++number;
        if (line.empty() || line.back() != '\n' || line.find('\0') != std::string::npos)
            return number;
        size_t key_length = line.find_first_of("=\r\n");
        std::string key = line.substr(0, key_length);
        const std::string value = line.substr(key_length + 1);
        if (key == "rf") {
            // A path: the value up to its line end; one too long does not read.
            const std::string path = value.substr(0, value.find_first_of("\r\n"));
            if (path.size() >= TOVU_PATH_CAPACITY)
                return number;
            std::strcpy(reinterpret_cast<char*>(block + offsetof(settings, result_path)),
                        path.c_str());
            const int set = 1;
            std::memcpy(block + offsetof(settings, result_path_set), &set, sizeof set);
        }
        if (key == "ct") {
            double table[TOVU_CHARGE_ROWS];
            if (!table_converts(value.c_str(), table))
                return number;
            std::memcpy(block + offsetof(settings, charge_table), table, sizeof table);
            const int set = 1;
            std::memcpy(block + offsetof(settings, charge_table_set), &set, sizeof set);
        }
        if (key == "ts") {
            int ms;
            if (!expected_time_step(value.c_str(), &ms))
                return number;
            std::memcpy(block + offsetof(settings, time_step_ms), &ms, sizeof ms);
        }
        if (key == "sf") {
            const std::string path = value.substr(0, value.find_first_of("\r\n"));
            if (path.size() >= TOVU_PATH_CAPACITY)
                return number;
            std::strcpy(reinterpret_cast<char*>(block + offsetof(settings, state_path)), path.c_str());
        }
        for (const known_key& k : KEYS) {
            if (key != k.name)
                continue;
            double converted;
            if (!value_reads(value, &converted))
                return number;
            std::memcpy(block + k.offset, &converted, sizeof converted);
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Distinct values in every field, so that a write to a wrong field shows.
    std::memset(&tovu, 0, sizeof tovu);
    set_defaults(0, nullptr);
    tovu.sleep_interval = 17;
    tovu.print_nan = 1;
    unsigned char before[sizeof(settings)];
    std::memcpy(before, &tovu, sizeof tovu);
    unsigned char expected[sizeof(settings)];
    std::memcpy(expected, &tovu, sizeof tovu);
    const int bad_line = expected_block(data, size, expected);

    memory_file file(data, size);
    FUZZ_CHECK(read_config(file.path) == bad_line);

    // A file that does not read whole changes nothing at all.
    FUZZ_CHECK(std::memcmp(bad_line == 0 ? expected : before, &tovu, sizeof tovu) == 0);
    FUZZ_CHECK(__fgetln_int_buf == nullptr && __fgetln_int_len == 0);
    return 0;
}

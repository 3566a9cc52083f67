// The configuration reader over arbitrary file contents. A whole file must
// apply exactly the recognised keys (the later line winning) and change
// nothing else; a file with a line that does not read must be reported at
// that line and change nothing at all. The line buffer must be released.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

bool is_digit(char c, bool hex)
{
    return (c >= '0' && c <= '9') ||
           (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

bool starts_word(const char* s, const char* word)
{
    for (; *word != '\0'; ++s, ++word)
        if (*s == '\0' || (*s | 0x20) != *word)
            return false;
    return true;
}

// Digits with at most one radix point among them; their count into *digits.
size_t significand_length(const char* s, bool hex, size_t* digits)
{
    size_t n = 0;
    *digits = 0;
    bool point = false;
    for (;; ++n) {
        if (is_digit(s[n], hex))
            ++*digits;
        else if (s[n] == '.' && !point)
            point = true;
        else
            return n;
    }
}

// The longest leading number of `s` in the C library's grammar of a
// floating constant: a sign, then decimal digits (a point among them) and
// an exponent, or 0x, hexadecimal digits and a binary exponent, or INF,
// INFINITY, NAN, NAN(chars). An exponent without digits, a prefix without
// hexadecimal digits, are not part of it. 0: none.
size_t number_length(const char* s)
{
    size_t n = (*s == '+' || *s == '-') ? 1 : 0;
    if (starts_word(s + n, "infinity"))
        return n + 8;
    if (starts_word(s + n, "inf"))
        return n + 3;
    if (starts_word(s + n, "nan")) {
        size_t m = n + 3;
        if (s[m] == '(') {
            size_t k = m + 1;
            while (is_digit(s[k], true) || (s[k] >= 'a' && s[k] <= 'z') ||
                   (s[k] >= 'A' && s[k] <= 'Z') || s[k] == '_')
                ++k;
            if (s[k] == ')')
                m = k + 1;
        }
        return m;
    }
    size_t digits = 0;
    if (s[n] == '0' && (s[n + 1] == 'x' || s[n + 1] == 'X')) {
        const size_t length = significand_length(s + n + 2, true, &digits);
        if (digits > 0) {
            size_t m = n + 2 + length;
            if (s[m] == 'p' || s[m] == 'P') {
                size_t k = m + 1 + ((s[m + 1] == '+' || s[m + 1] == '-') ? 1 : 0);
                if (is_digit(s[k], false)) {
                    while (is_digit(s[k], false))
                        ++k;
                    m = k;
                }
            }
            return m;
        }
        // "0x" with no hexadecimal digit after it: the number is the 0.
    }
    const size_t length = significand_length(s + n, false, &digits);
    if (digits == 0)
        return 0;
    size_t m = n + length;
    if (s[m] == 'e' || s[m] == 'E') {
        size_t k = m + 1 + ((s[m + 1] == '+' || s[m + 1] == '-') ? 1 : 0);
        if (is_digit(s[k], false)) {
            while (is_digit(s[k], false))
                ++k;
            m = k;
        }
    }
    return m;
}

// A REAL value as a whole configuration takes it, worked out from the
// grammar: blanks, a number, blanks, then nothing but the line end; no
// overflow to infinity. The number found alone is then converted by the C
// library (a NaN's payload included).
bool value_reads(const std::string& value, double* out)
{
    size_t at = 0;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t' || value[at] == '\n' ||
                                 value[at] == '\r' || value[at] == '\v' || value[at] == '\f'))
        ++at;
    const size_t length = number_length(value.c_str() + at);
    if (length == 0)
        return false;
    const std::string number = value.substr(at, length);
    const double v = std::strtod(number.c_str(), nullptr);
    if ((v == HUGE_VAL || v == -HUGE_VAL) && number.find_first_of("iI") == std::string::npos)
        return false;  // out of range, not a written infinity
    size_t rest = at + length;
    while (rest < value.size() && (value[rest] == ' ' || value[rest] == '\t'))
        ++rest;
    const std::string end = value.substr(rest);
    if (end != "\n" && end != "\r\n")
        return false;
    *out = v;
    return true;
}

// A path or time step value: the rest of the line but its line end, the
// blanks (spaces, tabs) around it dropped.
std::string trimmed(const std::string& value)
{
    std::string v = value.substr(0, value.find_first_of("\r\n"));
    const size_t first = v.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return v.substr(first, v.find_last_not_of(" \t") - first + 1);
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
            // A path: the value up to its line end, without the blanks around
            // it; one too long does not read.
            const std::string path = trimmed(value);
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
        if (key == "ts" || key == "lt" || key == "lb") {
            int ms;
            // One word between blanks and the line end.
            const size_t first = value.find_first_not_of(" \t");
            const size_t last = value.find_first_of(" \t\r\n", first);
            const size_t after = value.find_first_not_of(" \t", last);
            const std::string end = after == std::string::npos ? "" : value.substr(after);
            if (first == std::string::npos || (end != "\n" && end != "\r\n") ||
                !expected_time_step(value.substr(first, last - first).c_str(), &ms))
                return number;
            const size_t field = key == "ts"   ? offsetof(settings, time_step_ms)
                                 : key == "lt" ? offsetof(settings, log_rotate_ms)
                                               : offsetof(settings, log_rotate_bytes);
            std::memcpy(block + field, &ms, sizeof ms);
        }
        if (key == "pb") {
            double r_ohm, tau_s;
            if (!expected_branch(value.c_str(), &r_ohm, &tau_s))
                return number;
            std::memcpy(block + offsetof(settings, branch_r_ohm), &r_ohm, sizeof r_ohm);
            std::memcpy(block + offsetof(settings, branch_tau_s), &tau_s, sizeof tau_s);
        }
        if (key == "lc") {
            // A REAL that a health figure can be divided by: finite, above 0.
            double mah;
            if (!value_reads(value, &mah) || !std::isfinite(mah) || !(mah > 0.0))
                return number;
            std::memcpy(block + offsetof(settings, learned_capacity_mah), &mah, sizeof mah);
        }
        if (key == "sf") {
            const std::string path = trimmed(value);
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

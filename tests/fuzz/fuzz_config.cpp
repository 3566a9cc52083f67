// The configuration reader over arbitrary file contents. A recognised key
// whose value does not convert (a charge table included) ends the process by
// design, so such inputs are
// recognised first, line by line as the file's format defines, and skipped.
// Every other input must apply exactly the recognised keys (the later line
// winning), change nothing else and leave the line buffer released.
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

// What the file must do to the block, worked out from the format: each line
// runs to its line feed (split_lines); as text it ends at a NUL byte; the key
// ends at the first '=', CR or LF and the value is what follows that
// character. Returns false when a recognised key carries a value the
// converter refuses.
bool expected_block(const uint8_t* data, size_t size, unsigned char* block)
{
    for (const std::string& line : split_lines(data, size)) {
        const char* text = line.c_str();  // stops at the first NUL, as C text does
        size_t text_length = std::strlen(text);
        size_t key_length = 0;
        while (key_length < text_length && text[key_length] != '=' && text[key_length] != '\r' &&
               text[key_length] != '\n')
            ++key_length;
        std::string key(text, key_length);
        const char* value = key_length < text_length ? text + key_length + 1 : "";
        if (key == "ct") {
            double table[TOVU_CHARGE_ROWS];
            if (!table_converts(value, table))
                return false;
            std::memcpy(block + offsetof(settings, charge_table), table, sizeof table);
            const int set = 1;
            std::memcpy(block + offsetof(settings, charge_table_set), &set, sizeof set);
        }
        if (key == "ts") {
            int ms;
            if (!time_step_converts(value, &ms))
                return false;
            std::memcpy(block + offsetof(settings, time_step_ms), &ms, sizeof ms);
        }
        if (key == "sf") {
            const std::string path(value, std::strcspn(value, "\r\n"));
            if (path.size() >= TOVU_PATH_CAPACITY)
                return false;
            std::strcpy(reinterpret_cast<char*>(block + offsetof(settings, state_path)), path.c_str());
        }
        for (const known_key& k : KEYS) {
            if (key != k.name)
                continue;
            double converted;
            if (std::sscanf(value, "%lf", &converted) != 1)
                return false;
            std::memcpy(block + k.offset, &converted, sizeof converted);
        }
    }
    return true;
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
    unsigned char expected[sizeof(settings)];
    std::memcpy(expected, &tovu, sizeof tovu);
    if (!expected_block(data, size, expected))
        return -1;  // would end the process by design; not kept in the corpus

    memory_file file(data, size);
    read_config(file.path);

    FUZZ_CHECK(std::memcmp(expected, &tovu, sizeof tovu) == 0);
    FUZZ_CHECK(__fgetln_int_buf == nullptr && __fgetln_int_len == 0);
    return 0;
}

// A power supply attribute's text (the kernel's or a fake folder's file):
// the integer and status parsers must give the verdict and value of a
// reference worked out from the format, and the file reader must read any
// file's bytes without fault. The reference: blanks (as the C library's
// isspace), a sign, decimal digits that fit in long long, then nothing but
// blanks and line ends; a status word is the text up to the first CR or LF.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "daemon/ps_attribute.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool reference_integer(const std::string& text, long long* value)
{
    if (text.size() >= PS_ATTRIBUTE_CAPACITY || text.find('\0') != std::string::npos)
        return false;
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos)
        return false;
    bool negative = false;
    if (text[at] == '+' || text[at] == '-')
        negative = text[at++] == '-';
    const size_t digits = at;
    // The size as an unsigned magnitude, so that LLONG_MIN fits.
    unsigned long long magnitude = 0;
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        const unsigned digit = static_cast<unsigned>(text[at] - '0');
        if (magnitude > (limit - digit) / 10)
            return false;  // out of range
        magnitude = magnitude * 10 + digit;
        ++at;
    }
    if (at == digits)
        return false;
    if (text.find_first_not_of(" \t\r\n", at) != std::string::npos)
        return false;
    *value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return true;
}

ps_status reference_status(const std::string& text)
{
    const std::string word = text.substr(0, text.find_first_of("\r\n"));
    if (word == "Charging")
        return PS_STATUS_CHARGING;
    if (word == "Discharging")
        return PS_STATUS_DISCHARGING;
    if (word == "Not charging")
        return PS_STATUS_NOT_CHARGING;
    if (word == "Full")
        return PS_STATUS_FULL;
    return PS_STATUS_UNKNOWN;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    long long want = 0;
    long long got = 0;
    const bool reads = reference_integer(text, &want);
    FUZZ_CHECK(parse_ps_integer(text.data(), text.size(), &got) == reads);
    FUZZ_CHECK(!reads || got == want);
    FUZZ_CHECK(parse_ps_status(text.data(), text.size()) == reference_status(text));

    // The same bytes as a file, read twice through one kept description
    // (the second read from offset 0 again).
    memory_file file(data, size);
    ps_file f;
    ps_file_reset(&f);
    for (int round = 0; round < 2; ++round) {
        char value[PS_ATTRIBUTE_CAPACITY];
        size_t length = 0;
        const char* reason = nullptr;
        const ps_read_result r = ps_file_read(&f, file.path, value, &length, &reason);
        if (size < PS_ATTRIBUTE_CAPACITY) {
            FUZZ_CHECK(r == PS_READ_OK);
            FUZZ_CHECK(length == size && std::memcmp(value, data, size) == 0);
            FUZZ_CHECK(value[length] == '\0');
        } else {
            FUZZ_CHECK(r == PS_READ_FAILED && std::strcmp(reason, "value too long") == 0);
        }
    }
    ps_file_close(&f);
    return 0;
}

// The result record's reader on any text: it never reads past the bytes it
// is given, a text it takes is one of ours, and what it takes formats to a
// record that reads back to the same text.
#include <cstdint>
#include <cstring>
#include <string>

#include "daemon/result_record.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes: a read past them is the sanitizer's.
    std::string text(reinterpret_cast<const char*>(data), size);
    char* exact = new char[size > 0 ? size : 1];
    std::memcpy(exact, text.data(), size);
    result_record r;
    const char* reason = nullptr;
    const result_parse_status status = parse_result_record(exact, size, &r, &reason);
    FUZZ_CHECK(is_result_record(exact, size) == (status == RESULT_PARSED));
    FUZZ_CHECK(status == RESULT_PARSED || reason != nullptr);
    if (status == RESULT_PARSED) {
        FUZZ_CHECK(text.compare(0, 14, "TOVU_CAPACITY=") == 0);
        char once[RESULT_RECORD_CAPACITY];
        const int n = format_result_record(r, once, sizeof once);
        FUZZ_CHECK(n > 0);
        result_record back;
        FUZZ_CHECK(parse_result_record(once, static_cast<size_t>(n), &back) == RESULT_PARSED);
        char twice[RESULT_RECORD_CAPACITY];
        const int m = format_result_record(back, twice, sizeof twice);
        FUZZ_CHECK(m == n && std::memcmp(once, twice, static_cast<size_t>(n)) == 0);
    }
    delete[] exact;
    return 0;
}

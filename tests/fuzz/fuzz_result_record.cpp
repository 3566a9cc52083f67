// The result record over arbitrary text: the parser never faults, agrees
// with the "is ours" check, and a record it takes formats to a text that
// parses to the same record (every field as bits). A text that does not
// start as a record of ours is foreign, never torn.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "daemon/result_record.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    result_record r = empty_result_record();
    const char* reason = nullptr;
    const result_parse_status status = parse_result_record(text, size, &r, &reason);
    FUZZ_CHECK(is_result_record(text, size) == (status == RESULT_PARSED));
    const std::string prefix = "TOVU_CAPACITY=";
    if (size < prefix.size() || std::memcmp(text, prefix.data(), prefix.size()) != 0)
        FUZZ_CHECK(status == RESULT_FOREIGN);
    if (status != RESULT_PARSED)
        return 0;
    static char again[RESULT_RECORD_CAPACITY];
    const int length = format_result_record(r, again, sizeof again);
    FUZZ_CHECK(length > 0);
    result_record back = empty_result_record();
    FUZZ_CHECK(parse_result_record(again, static_cast<size_t>(length), &back) == RESULT_PARSED);
    // Written values come back as written; the second text is the first.
    FUZZ_CHECK(back.capacity == r.capacity && back.timestamp_ms == r.timestamp_ms &&
               back.pid == r.pid && back.state == r.state &&
               back.kernel_capacity == r.kernel_capacity && back.interval_ms == r.interval_ms);
    static char third[RESULT_RECORD_CAPACITY];
    const int third_length = format_result_record(back, third, sizeof third);
    FUZZ_CHECK(third_length == length && std::memcmp(third, again, static_cast<size_t>(length)) == 0);
    return 0;
}

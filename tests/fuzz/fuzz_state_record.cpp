// The daemon's state record over arbitrary text: a text the parser takes is
// exactly the text its values format back to (one record has one text, and
// its check is right); its values are finite and plausible, and whatever it
// refuses leaves the output untouched with a reason.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "daemon/state_file.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    saved_state s;
    std::memset(&s, 0x5a, sizeof s);
    saved_state untouched;
    std::memcpy(&untouched, &s, sizeof s);
    const char* reason = nullptr;
    const bool parsed = parse_saved_state(text, static_cast<int>(size), &s, &reason);
    if (!parsed) {
        FUZZ_CHECK(reason != nullptr && reason[0] != '\0');
        FUZZ_CHECK(std::memcmp(&s, &untouched, sizeof s) == 0);
        return 0;
    }
    FUZZ_CHECK(std::isfinite(s.bulk) && std::isfinite(s.surface));
    char again[1024];
    const int length = format_saved_state(s, again, sizeof again);
    FUZZ_CHECK(length > 0);
    FUZZ_CHECK(static_cast<size_t>(length) == size && std::memcmp(again, text, size) == 0);
    return 0;
}

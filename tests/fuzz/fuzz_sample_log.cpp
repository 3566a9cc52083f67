// The sample log reader over arbitrary file contents. The count must follow
// the lines (L lines give L - 1 samples, the first line dropped), every sample
// must hold what its row provides (fields a row lacks keep the row before's
// value, the timestamp 0), the array must be released cleanly by its owner
// and the line buffer must be released.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/linereader.h"
#include "logs/sample_log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct row_fields {
    int index = 0;
    unsigned long long timestamp = 0;
    double bulk = 0, bulk_percent = 0, net = 0, charge = 0, discharge = 0, voltage = 0,
           voltage_percent = 0;
    int asleep = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> lines = split_lines(data, size);
    memory_file file(data, size);

    sample* samples = nullptr;
    const int count = read_sample_log(file.path, &samples);

    const size_t expected = lines.empty() ? 0 : lines.size() - 1;
    FUZZ_CHECK(count >= 0 && static_cast<size_t>(count) == expected);
    FUZZ_CHECK(samples != nullptr);
    FUZZ_CHECK(__fgetln_int_buf == nullptr && __fgetln_int_len == 0);

    row_fields f;
    for (size_t n = 0; n < expected; ++n) {
        f.timestamp = 0;
        std::sscanf(lines[n + 1].c_str(), TOVU_LOG_ROW_FIELDS, &f.index,
                    &f.timestamp, &f.bulk, &f.bulk_percent, &f.net, &f.charge, &f.discharge,
                    &f.voltage, &f.voltage_percent, &f.asleep);
        const sample& s = samples[n];
        FUZZ_CHECK(same_bits(s.voltage(), f.voltage));
        FUZZ_CHECK(same_bits(s.charge_current(), f.charge));
        FUZZ_CHECK(same_bits(s.discharge_current(), f.discharge));
        FUZZ_CHECK(s.timestamp() == f.timestamp);
        FUZZ_CHECK(s.asleep() == f.asleep);
    }
    delete[] samples;
    return 0;
}

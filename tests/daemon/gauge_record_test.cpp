// The gauge side file's one format/parse pair.
#include <string>

#include <gtest/gtest.h>

#include "daemon/gauge_record.h"

namespace {

// One line of text and what parsing it must give. When reads is false the test returns before
// looking at r, so the rejected cases leave it as {}.
struct record_case {
    const char* text;
    bool reads;
    gauge_record r;
};

class GaugeRecord : public ::testing::TestWithParam<record_case> {};

TEST_P(GaugeRecord, ParsesWholeLinesOnlyAndFormatsWhatItParses)
{
    const record_case& c = GetParam();
    const std::string text = c.text;
    // Starts with values that no accepted case expects for an absent field, so the parser has to
    // overwrite them: "12,-15,\n" must turn have_capacity from true to false and capacity_percent
    // from 1 to 0.
    gauge_record got{-1, true, 1, true, 1};
    // An assertion rather than an expectation: after a wrong verdict the field checks below would
    // compare meaningless values.
    ASSERT_EQ(parse_gauge_record(text.data(), text.size(), &got), c.reads) << text;
    if (!c.reads)
        return;
    EXPECT_EQ(got.index, c.r.index);
    EXPECT_EQ(got.have_temp, c.r.have_temp);
    EXPECT_EQ(got.temp_decidegrees, c.r.temp_decidegrees);
    EXPECT_EQ(got.have_capacity, c.r.have_capacity);
    EXPECT_EQ(got.capacity_percent, c.r.capacity_percent);
    char line[GAUGE_RECORD_CAPACITY];
    const int length = format_gauge_record(got, line);
    // The string is built from the returned length, so a wrong length fails too. Accepted text
    // must come back byte for byte, line feed and empty fields included.
    EXPECT_EQ(std::string(line, static_cast<size_t>(length)), text);
}

// Limits are tried from both sides where they matter: 2000 reads and 2001 does not, 2147483647
// reads and 2147483648 does not.
INSTANTIATE_TEST_SUITE_P(
    Lines, GaugeRecord,
    ::testing::Values(record_case{"0,285,73\n", true, {0, true, 285, true, 73}},
                      record_case{"12,-15,\n", true, {12, true, -15, false, 0}},
                      record_case{"7,,100\n", true, {7, false, 0, true, 100}},
                      record_case{"2147483647,,\n", true, {2147483647, false, 0, false, 0}},
                      record_case{"0,2000,0\n", true, {0, true, 2000, true, 0}},
                      record_case{"0,285,73", false, {}},        // no line feed
                      record_case{"0,285\n", false, {}},         // a field short
                      record_case{"0,285,73,1\n", false, {}},    // one too many
                      record_case{"0,2001,73\n", false, {}},     // beyond the ranges
                      record_case{"0,-1001,73\n", false, {}},
                      record_case{"0,285,101\n", false, {}},
                      record_case{"0,285,-1\n", false, {}},
                      record_case{"-1,285,73\n", false, {}},
                      record_case{"2147483648,,\n", false, {}},
                      record_case{"0, 285,73\n", false, {}},     // blanks
                      record_case{"0,285,73 \n", false, {}},
                      record_case{"0,28.5,73\n", false, {}},
                      record_case{"0,-,73\n", false, {}},
                      record_case{",285,73\n", false, {}},
                      record_case{"99999999999999999999,,\n", false, {}},
                      record_case{"\n", false, {}}));

}  // namespace

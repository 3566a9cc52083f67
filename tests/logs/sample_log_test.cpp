// The sample log reader: counts, the column mapping, the rule for rows that
// do not match, and files that are not quite what the daemon writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/linereader.h"
#include "logs/sample_log.h"
#include "tests/support/run_prog.h"

namespace {

// A row as the daemon writes it. Columns 3, 4, 5 and 9 are never read back,
// so they hold values that would be wrong if they were.
std::string row(int index, unsigned long long timestamp, double charge, double discharge,
                double voltage, int asleep)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, TOVU_LOG_ROW_FORMAT, index, timestamp, -7.0, -8.0, -9.0,
                  charge, discharge, voltage, -10.0, asleep);
    return buf;
}

struct read_result {
    log_read_status status;
    int count;
    unsigned long long skipped;
    std::vector<sample> samples;
    bool buffer_released;
};

read_result read_text(const std::string& text)
{
    scratch_dir dir;
    const std::string path = dir.file("x.log");
    write_file(path, text);
    log_read got;
    read_result r;
    r.status = read_whole_rows(path.c_str(), &got);
    r.count = got.count;
    r.skipped = got.skipped;
    if (r.status == LOG_READ_OK)
        r.samples.assign(got.samples, got.samples + got.count);
    else
        EXPECT_EQ(got.samples, nullptr);
    r.buffer_released = __fgetln_int_buf == nullptr && __fgetln_int_len == 0;
    delete[] got.samples;
    return r;
}

void expect_sample(const sample& s, double voltage, double charge, double discharge,
                   unsigned long long timestamp, int asleep)
{
    EXPECT_EQ(s.voltage(), voltage);
    EXPECT_EQ(s.charge_current(), charge);
    EXPECT_EQ(s.discharge_current(), discharge);
    EXPECT_EQ(s.timestamp(), timestamp);
    EXPECT_EQ(s.asleep(), asleep);
}

std::string daemon_log(int rows)
{
    std::string text;
    for (int i = 0; i < rows; ++i)
        text += row(i, 1000ULL + static_cast<unsigned long long>(i), 0.01 * i, 0.5 + 0.001 * i,
                    3.7 + 0.0001 * i, i % 2);
    return text;
}

// The first line is dropped whatever it holds; it counts as skipped only
// when it is not a whole row, so a well-formed log reports nothing.
TEST(SampleLogCount, FirstLineIsDroppedWhateverItHolds)
{
    struct {
        const char* name;
        std::string text;
        int samples;
        unsigned long long skipped;
    } cases[] = {
        {"empty file", "", 0, 0},
        {"one row", daemon_log(1), 0, 0},
        {"two rows", daemon_log(2), 1, 0},
        {"rows 0 to 99", daemon_log(100), 99, 0},
        {"garbage first line", "not a row at all\n" + row(1, 5, 0.1, 0.2, 3.9, 0), 1, 1},
        {"blank first line", "\n" + daemon_log(3), 3, 1},
        // A NUL run ends the first line without a line feed: every row after
        // it is a sample, one more than the line feeds less one.
        {"NUL first line", std::string(3, '\0') + daemon_log(1), 1, 1},
        {"NUL first line, then rows", std::string(3, '\0') + daemon_log(4), 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const read_result r = read_text(c.text);
        EXPECT_EQ(r.status, LOG_READ_OK);
        EXPECT_EQ(r.count, c.samples);
        EXPECT_EQ(r.skipped, c.skipped);
        EXPECT_TRUE(r.buffer_released);
    }
}

// Lines, but not one whole row: refused, whatever the lines hold.
TEST(SampleLogCount, AFileWithoutAWholeRowIsRefused)
{
    const std::string torn = row(0, 1, 0.5, 0.5, 3.9, 0);
    for (const std::string& text :
         {std::string("\n"), std::string("\n\n\n"), std::string(4096, '\0'),
          torn.substr(0, torn.size() - 1), std::string("1,2,3\n4,5,6\n"),
          std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\n")}) {
        SCOPED_TRACE(testing::PrintToString(text));
        const read_result r = read_text(text);
        EXPECT_EQ(r.status, LOG_READ_NO_WHOLE_ROW);
        EXPECT_TRUE(r.buffer_released);
    }
}

TEST(SampleLogColumns, SamplesComeFromRowOneOnInFileOrder)
{
    const read_result r = read_text(daemon_log(100));
    ASSERT_EQ(r.count, 99);
    expect_sample(r.samples[0], 3.7001, 0.01, 0.501, 1001, 1);
    expect_sample(r.samples[98], 3.7099, 0.99, 0.599, 1099, 1);
    expect_sample(r.samples[97], 3.7098, 0.98, 0.598, 1098, 0);
}

TEST(SampleLogColumns, TimestampKeepsAllSixtyFourBitsAndAsleepItsValue)
{
    const read_result r =
        read_text(row(0, 0, 0, 0, 0, 0) + row(1, 18446744073709551615ULL, 1.25, 2.5, 4.125, 7));
    ASSERT_EQ(r.count, 1);
    expect_sample(r.samples[0], 4.125, 1.25, 2.5, 18446744073709551615ULL, 7);
}

// Anything but a whole row between two whole ones is skipped and counted:
// neither a sample of its own nor a change to its neighbours.
TEST(SampleLogMalformed, LinesThatAreNotWholeRowsAreSkipped)
{
    const std::string before = row(1, 111, 1.5, 0.25, 3.875, 1);
    const std::string after = row(3, 333, 2.5, 0.75, 3.625, 0);
    struct {
        const char* name;
        std::string text;
        unsigned long long skipped;
    } cases[] = {
        {"blank line", "\n", 1},
        {"text", "hello world\n", 1},
        {"index only", "2\n", 1},
        {"stops after the timestamp", "2,222\n", 1},
        {"nine fields", "2,222,0,0,0,9.5,8.5,4.5,0\n", 1},
        {"eleven fields", "2,222,0,0,0,9.5,8.5,4.5,0,0,0\n", 1},
        {"an empty field", "2,222,0,0,0,9.5,,4.5,0,0\n", 1},
        {"an empty last field", "2,222,0,0,0,9.5,8.5,4.5,0,\n", 1},
        {"a field with text after its number", "2,222,0,0,0,9.5x,8.5,4.5,0,0\n", 1},
        {"a torn number", "2,222,0,0,0,9.5,8.5,4.,0,1e\n", 1},
        {"an exponent without digits", "2,222,0,0,0,9.5,8.5,4e,0,0\n", 1},
        {"blank separators", "2, 222 ,0,0,0,9.5,8.5,4.5,0,0\n", 1},
        {"a leading blank", " 2,222,0,0,0,9.5,8.5,4.5,0,0\n", 1},
        {"a blank before a real", "2,222,0,0,0,9.5,8.5, 4.5,0,0\n", 1},
        {"a blank before the line end", "2,222,0,0,0,9.5,8.5,4.5,0,0 \n", 1},
        {"semicolons", "2;222;0;0;0;9.5;8.5;4.5;0;0\n", 1},
        {"carriage return only", "\r\n", 1},
        {"a carriage return inside", "2,222,0,0,0,9.5\r,8.5,4.5,0,0\n", 1},
        {"a hexadecimal index", "0x2,222,0,0,0,9.5,8.5,4.5,0,0\n", 1},
        {"a signed timestamp", "2,+222,0,0,0,9.5,8.5,4.5,0,0\n", 1},
        {"a negative timestamp", "2,-222,0,0,0,9.5,8.5,4.5,0,0\n", 1},
        {"a timestamp past 64 bits", "2,18446744073709551616,0,0,0,9.5,8.5,4.5,0,0\n", 1},
        {"an index past int", "2147483648,222,0,0,0,9.5,8.5,4.5,0,0\n", 1},
        {"asleep below int", "2,222,0,0,0,9.5,8.5,4.5,0,-2147483649\n", 1},
        {"a real asleep flag", "2,222,0,0,0,9.5,8.5,4.5,0,1.0\n", 1},
        {"a NUL inside: two torn parts", std::string("2,222,0,0,0,9.5\0,8.5,4.5,0,0\n", 29), 2},
        {"a row cut short, then the next row", "2,222,0,0,0,9.5,8.", 0},
        {"three bad lines", "\nx\n2,2\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const read_result r = read_text(row(0, 0, 0, 0, 0, 0) + before + c.text + after);
        ASSERT_EQ(r.status, LOG_READ_OK);
        // A row cut short without a line feed merges with the next one, which
        // then holds eleven and more fields: both are lost, never mixed.
        if (c.skipped == 0) {
            ASSERT_EQ(r.count, 1);
            EXPECT_EQ(r.skipped, 1u);
            expect_sample(r.samples[0], 3.875, 1.5, 0.25, 111, 1);
            continue;
        }
        ASSERT_EQ(r.count, 2);
        EXPECT_EQ(r.skipped, c.skipped);
        expect_sample(r.samples[0], 3.875, 1.5, 0.25, 111, 1);
        expect_sample(r.samples[1], 3.625, 2.5, 0.75, 333, 0);
    }
}

// The edge values a whole row may hold, read exactly as strtod and the
// integer conversions give them.
TEST(SampleLogMalformed, EdgeValuesOfAWholeRow)
{
    const read_result r = read_text(
        row(0, 0, 0, 0, 0, 0) + "-2147483648,0,0,0,0,+1.5,-.25,3.8e0,0,2147483647\n" +
        "+7,18446744073709551615,1,1,1,0x1.8p1,1E-3,4.171000,1,-1\n");
    ASSERT_EQ(r.status, LOG_READ_OK);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.skipped, 0u);
    expect_sample(r.samples[0], 3.8, 1.5, -0.25, 0, 2147483647);
    expect_sample(r.samples[1], 4.171, 3.0, 1e-3, 18446744073709551615ULL, -1);
}

bool same_row(const log_row& a, const log_row& b)
{
    return a.index == b.index && a.timestamp == b.timestamp && a.bulk == b.bulk &&
           a.bulk_percent == b.bulk_percent && a.net_current == b.net_current &&
           a.charge_current == b.charge_current && a.discharge_current == b.discharge_current &&
           a.voltage == b.voltage && a.voltage_percent == b.voltage_percent &&
           a.asleep == b.asleep;
}

// The contract the faster parsers share: only `length` bytes are looked at
// (the line need not be NUL-terminated), and a line that is not whole
// leaves the record as it was.
TEST(SampleLogMalformed, WholeRowScanReadsOnlyItsLineAndTouchesNothingOnFailure)
{
    const std::string good = "5,123,4.1,90.5,0.25,0.5,0.75,3.9,60.25,1\n";
    std::vector<char> exact(good.begin(), good.end());  // no NUL after it
    log_row r = {};
    ASSERT_TRUE(scan_whole_log_row(exact.data(), exact.size(), &r));
    EXPECT_EQ(r.index, 5);
    EXPECT_EQ(r.timestamp, 123u);
    EXPECT_EQ(r.bulk, 4.1);
    EXPECT_EQ(r.bulk_percent, 90.5);
    EXPECT_EQ(r.net_current, 0.25);
    EXPECT_EQ(r.charge_current, 0.5);
    EXPECT_EQ(r.discharge_current, 0.75);
    EXPECT_EQ(r.voltage, 3.9);
    EXPECT_EQ(r.voltage_percent, 60.25);
    EXPECT_EQ(r.asleep, 1);

    const log_row marker = {-9, 9, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0, -9};
    for (size_t cut = 0; cut < good.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::vector<char> torn(good.begin(), good.begin() + static_cast<long>(cut));
        log_row untouched = marker;
        EXPECT_FALSE(scan_whole_log_row(torn.data(), torn.size(), &untouched));
        EXPECT_TRUE(same_row(untouched, marker));
    }
    // The last field bad: everything before it converted, nothing stored.
    const std::string late = "5,123,4.1,90.5,0.25,0.5,0.75,3.9,60.25,x\n";
    log_row untouched = marker;
    EXPECT_FALSE(scan_whole_log_row(late.data(), late.size(), &untouched));
    EXPECT_TRUE(same_row(untouched, marker));
    // A length that stops before the line feed makes the row torn.
    EXPECT_FALSE(scan_whole_log_row(good.data(), good.size() - 1, &untouched));
}

TEST(SampleLogMalformed, NonFiniteValuesAreKept)
{
    const read_result r = read_text(row(0, 0, 0, 0, 0, 0) + "1,5,0,0,0,inf,-inf,nan,0,0\n" +
                                    "2,6,0,0,0,NAN,INFINITY,-inf,0,1\n");
    ASSERT_EQ(r.count, 2);
    EXPECT_TRUE(std::isinf(r.samples[0].charge_current()) && r.samples[0].charge_current() > 0);
    EXPECT_TRUE(std::isinf(r.samples[0].discharge_current()) &&
                r.samples[0].discharge_current() < 0);
    EXPECT_TRUE(std::isnan(r.samples[0].voltage()));
    EXPECT_TRUE(std::isnan(r.samples[1].charge_current()));
    EXPECT_TRUE(std::isinf(r.samples[1].discharge_current()));
    EXPECT_EQ(r.samples[1].voltage(), -INFINITY);
    EXPECT_EQ(r.samples[1].asleep(), 1);
}

// CR LF line ends read as line feeds do; a last row without its line feed
// is a torn one and is left out (and counted), whatever it holds.
TEST(SampleLogLineEnds, CrLfReadsAsUsualAndAMissingFinalLineFeedIsATornRow)
{
    const std::string lf = daemon_log(6);
    std::string crlf;
    for (char ch : lf) {
        if (ch == '\n')
            crlf += '\r';
        crlf += ch;
    }
    const read_result want = read_text(lf);
    ASSERT_EQ(want.count, 5);
    struct {
        std::string text;
        int samples;
        unsigned long long skipped;
    } cases[] = {
        {crlf, 5, 0},
        {lf.substr(0, lf.size() - 1), 4, 1},
        {crlf.substr(0, crlf.size() - 1), 4, 1},
        {crlf.substr(0, crlf.size() - 2), 4, 1},
    };
    for (const auto& c : cases) {
        const read_result got = read_text(c.text);
        ASSERT_EQ(got.count, c.samples);
        EXPECT_EQ(got.skipped, c.skipped);
        for (int i = 0; i < c.samples; ++i) {
            SCOPED_TRACE(i);
            const sample& w = want.samples[static_cast<size_t>(i)];
            expect_sample(got.samples[static_cast<size_t>(i)], w.voltage(), w.charge_current(),
                          w.discharge_current(), w.timestamp(), w.asleep());
        }
    }
}

// What a power cut leaves: NUL blocks after the last row, NUL blocks between
// rows (the daemon appended after them), a row torn into NULs. Each reads to
// exactly the samples of the intact log.
TEST(SampleLogLineEnds, NulRunsEndALineAndAreNeverPartOfASample)
{
    const std::string intact = daemon_log(8);
    const read_result want = read_text(intact);
    ASSERT_EQ(want.count, 7);
    const size_t third = intact.find('\n', intact.find('\n') + 1) + 1;  // after row 1
    const std::string nuls(4096, '\0');
    const std::string torn_row = row(99, 5, 0.5, 0.5, 3.0, 0).substr(0, 9);
    struct {
        const char* name;
        std::string text;
        unsigned long long skipped;
    } cases[] = {
        {"appended", intact + nuls, 1},
        {"a short run appended", intact + std::string(3, '\0'), 1},
        {"inserted between rows", intact.substr(0, third) + nuls + intact.substr(third), 1},
        {"a torn row padded, then rows", intact.substr(0, third) + torn_row + nuls +
                                             intact.substr(third), 1},
        {"a torn row padded, a line feed, then rows",
         intact.substr(0, third) + torn_row + nuls + "\n" + intact.substr(third), 2},
        {"runs appended and inserted", intact.substr(0, third) + nuls + intact.substr(third) +
                                           nuls + nuls, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const read_result got = read_text(c.text);
        ASSERT_EQ(got.status, LOG_READ_OK);
        ASSERT_EQ(got.count, want.count);
        EXPECT_EQ(got.skipped, c.skipped);
        for (size_t i = 0; i < want.samples.size(); ++i) {
            SCOPED_TRACE(i);
            const sample& w = want.samples[i];
            expect_sample(got.samples[i], w.voltage(), w.charge_current(), w.discharge_current(),
                          w.timestamp(), w.asleep());
        }
        EXPECT_TRUE(got.buffer_released);
    }
}

// A line far beyond the reader's first 120-byte buffer must stay one line:
// split, it would add samples and lose the fields at its end.
TEST(SampleLogLineEnds, RowsOfSeveralHundredCharactersAreReadWhole)
{
    for (size_t pad : {110u, 119u, 480u, 2000u}) {
        SCOPED_TRACE(pad);
        const std::string long_row =
            "1,42,3." + std::string(pad, '1') + ",0,0,1.5,2.5,3.5,0,1\n";
        const read_result r = read_text(row(0, 0, 0, 0, 0, 0) + long_row + long_row +
                                        row(2, 43, 0.5, 0.25, 4.0, 0));
        ASSERT_EQ(r.count, 3);
        expect_sample(r.samples[0], 3.5, 1.5, 2.5, 42, 1);
        expect_sample(r.samples[1], 3.5, 1.5, 2.5, 42, 1);
        expect_sample(r.samples[2], 4.0, 0.5, 0.25, 43, 0);
    }
}

// The bundled tiny log: 20 rows, 19 samples, row 1 first.
TEST(SampleLogBundled, TinyLog)
{
    const read_result r = read_text(read_file(examples_dir() + "/tiny.log"));
    ASSERT_EQ(r.count, 19);
    expect_sample(r.samples[0], 3.785868, 5.839539, 0.325272, 1735689605000ULL, 0);
}

TEST(SampleLogMissing, EndsTheProcessWithTheMessageAndStatus255)
{
    scratch_dir dir;
    const std::string conf = dir.file("empty.conf");
    write_file(conf, "");
    const std::string missing = dir.file("no-such.log");
    for (const char* option : {"-l", "-ln"}) {
        SCOPED_TRACE(option);
        const prog_result r = run_tovu({option, missing, "-co", conf});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.output, "Failed to open input file: " + missing + "\n");
    }
}

// A directory opens for reading on Linux and then reads as empty: taken as a
// log it would pass for one without samples (and -n -wf would store a model
// fitted to nothing). It is refused like a file that cannot be opened.
TEST(SampleLogMissing, ADirectoryIsRefusedLikeAMissingFile)
{
    scratch_dir dir;
    const std::string conf = dir.file("out.conf");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-l", dir.path}, {"-ln", dir.path},
          {"-n", dir.path, "-wf"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> full = args;
        full.insert(full.end(), {"-co", conf});
        const prog_result r = run_tovu(full);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.output, "Warning: Failed to open config file " + conf +
                                "\nFailed to open input file: " + dir.path + "\n");
        EXPECT_FALSE(file_exists(conf));
    }
}

}  // namespace

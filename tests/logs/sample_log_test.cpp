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
    int count;
    std::vector<sample> samples;
    bool buffer_released;
};

read_result read_text(const std::string& text)
{
    scratch_dir dir;
    const std::string path = dir.file("x.log");
    write_file(path, text);
    sample* array = nullptr;
    read_result r;
    r.count = read_sample_log(path.c_str(), &array);
    r.samples.assign(array, array + (r.count > 0 ? r.count : 0));
    r.buffer_released = __fgetln_int_buf == nullptr && __fgetln_int_len == 0;
    delete[] array;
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

TEST(SampleLogCount, FirstLineIsDroppedWhateverItHolds)
{
    struct {
        const char* name;
        std::string text;
        int samples;
    } cases[] = {
        {"empty file", "", 0},
        {"one row", daemon_log(1), 0},
        {"one blank line", "\n", 0},
        {"two rows", daemon_log(2), 1},
        {"rows 0 to 99", daemon_log(100), 99},
        {"garbage first line", "not a row at all\n" + row(1, 5, 0.1, 0.2, 3.9, 0), 1},
        {"three blank lines", "\n\n\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const read_result r = read_text(c.text);
        EXPECT_EQ(r.count, c.samples);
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

// A row that stops matching keeps the previous row's value for every field
// it did not provide, except the timestamp, which is then 0.
TEST(SampleLogMalformed, UnmatchedFieldsKeepThePreviousRow)
{
    const std::string before = row(1, 111, 1.5, 0.25, 3.875, 1);
    const std::string after = row(3, 333, 2.5, 0.75, 3.625, 0);
    struct {
        const char* name;
        std::string line;
        double voltage, charge, discharge;
        unsigned long long timestamp;
        int asleep;
    } cases[] = {
        {"blank line", "\n", 3.875, 1.5, 0.25, 0, 1},
        {"text", "hello world\n", 3.875, 1.5, 0.25, 0, 1},
        {"index only", "2\n", 3.875, 1.5, 0.25, 0, 1},
        {"stops after the timestamp", "2,222\n", 3.875, 1.5, 0.25, 222, 1},
        {"stops after the charge current", "2,222,0,0,0,9.5,x,1,1,0\n", 3.875, 9.5, 0.25, 222, 1},
        {"stops before asleep", "2,222,0,0,0,9.5,8.5,4.5,0,\n", 4.5, 9.5, 8.5, 222, 1},
        {"blank separators", "2, 222 ,0,0,0,9.5,8.5,4.5,0,0\n", 3.875, 1.5, 0.25, 222, 1},
        {"semicolons", "2;222;0;0;0;9.5;8.5;4.5;0;0\n", 3.875, 1.5, 0.25, 0, 1},
        {"carriage return only", "\r\n", 3.875, 1.5, 0.25, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const read_result r = read_text(row(0, 0, 0, 0, 0, 0) + before + c.line + after);
        ASSERT_EQ(r.count, 3);
        expect_sample(r.samples[0], 3.875, 1.5, 0.25, 111, 1);
        expect_sample(r.samples[1], c.voltage, c.charge, c.discharge, c.timestamp, c.asleep);
        expect_sample(r.samples[2], 3.625, 2.5, 0.75, 333, 0);
    }
}

TEST(SampleLogMalformed, FieldsTheFirstReadLineLacksAreZero)
{
    const read_result r = read_text(row(0, 9, 9, 9, 9, 9) + "1,77,5\n" + "garbage\n");
    ASSERT_EQ(r.count, 2);
    expect_sample(r.samples[0], 0.0, 0.0, 0.0, 77, 0);
    expect_sample(r.samples[1], 0.0, 0.0, 0.0, 0, 0);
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

TEST(SampleLogLineEnds, CrLfAndAMissingFinalLineFeedReadAsUsual)
{
    const std::string lf = daemon_log(6);
    std::string crlf;
    for (char ch : lf) {
        if (ch == '\n')
            crlf += '\r';
        crlf += ch;
    }
    const std::string no_final_lf = lf.substr(0, lf.size() - 1);

    const read_result want = read_text(lf);
    ASSERT_EQ(want.count, 5);
    for (const std::string& text : {crlf, no_final_lf, crlf.substr(0, crlf.size() - 2)}) {
        const read_result got = read_text(text);
        ASSERT_EQ(got.count, 5);
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const sample& w = want.samples[static_cast<size_t>(i)];
            expect_sample(got.samples[static_cast<size_t>(i)], w.voltage(), w.charge_current(),
                          w.discharge_current(), w.timestamp(), w.asleep());
        }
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

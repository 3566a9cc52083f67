// The report tools: error statistics and row pairing in-process, then the
// accuracy tool, the row reader and the plot script run as a user runs them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/run_prog.h"
#include "tools/report/accuracy.h"

namespace {

// Checks the report tools at two levels, on small inputs whose results can be worked out by hand.
// Statistics, pairing and reader functions are called directly; the accuracy tool, the row reader
// and the plot script are started as programs through run_accuracy, run_rows and run_plot, and
// their status and output compared. The truth and stream constants feed both levels, so the errors
// +2, -3 and 0 turn up again in the printed tables. Most output is compared as whole text, so one
// changed blank or digit fails a test. Tests that draw are skipped where gnuplot is absent.
const std::string TRUTH_HEADER = "timestamp,soc_percent,ocv_v,terminal_v,current_a\n";

// Four truth rows, 5 s apart from 2025-01-01 00:00 UTC.
const std::string TRUTH_FOUR =
    TRUTH_HEADER +
    "1735689600000,50.000000,3.900000,3.890000,0.100000\n"
    "1735689605000,20.000000,3.700000,3.690000,0.100000\n"
    "1735689610000,10.000000,3.650000,3.640000,0.100000\n"
    "1735689615000,15.000000,3.680000,3.670000,0.100000\n";

// A phone recording's truth file: its own header, an integer reference level,
// timestamps counted from the recording's start (no dates).
const std::string PHONE_TRUTH =
    "timestamp_ms,reference_soc_percent,voltage_v,current_a,charging\n"
    "19979,26,3.754,0.027,0\n"
    "39980,26,3.751,0.066,0\n"
    "59981,25,3.749,0.120,1\n";

// A -l stream for it: errors +2, -3, 0 at rows 1, 2, 3.
const std::string STREAM_THREE =
    "1,3.700000,22.000000,0.100000,3.690000,20.000000\n"
    "2,3.650000,7.000000,0.100000,3.640000,10.000000\n"
    "3,3.680000,15.000000,0.100000,3.670000,15.000000\n";

// Builds a row as if pairing had already been done, so the statistics can be tested without files.
// Rows lie 5 s apart like those of TRUTH_FOUR: at(2, 10, 7) gets timestamp 1735689610000 and an
// error of 7 - 10 = -3.
paired_row at(long row, double truth, double estimate)
{
    return paired_row{row, 1735689600000ULL + 5000ULL * static_cast<uint64_t>(row), truth,
                      estimate};
}

// PNG width and height from the IHDR chunk; 0 when the bytes are no PNG.
void png_size(const std::string& bytes, unsigned& width, unsigned& height)
{
    // Zeroed before the first check, because the callers pass unset variables: with an empty or
    // missing picture they then compare 0 with 1280 and 720 and fail cleanly instead of reading
    // garbage.
    width = height = 0;
    // The size check comes first, since the header takes 24 bytes: 8 of signature, 4 of chunk
    // length, 4 of chunk name at offset 12, then width at 16 and height at 20. Reading those
    // without it could run past the end of the string.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return;
    auto be32 = [&](size_t o) {
        // PNG stores numbers with the highest byte first. Each byte goes through unsigned char
        // because a plain char may be signed, and a byte of 0x80 or more would then spread its
        // sign over the upper bits.
        return (static_cast<unsigned>(static_cast<unsigned char>(bytes[o])) << 24) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[o + 1])) << 16) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[o + 2])) << 8) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[o + 3]));
    };
    // A width of 1280 is stored as the bytes 0, 0, 5, 0, which gives 5 * 256; a height of 720 as
    // 0, 0, 2, 208, which gives 2 * 256 + 208.
    width = be32(16);
    height = be32(20);
}

// Lets the drawing tests skip themselves on a machine without gnuplot instead of failing there.
bool have_gnuplot()
{
    // The shell is needed because "command" is built into it and is not a program to start
    // directly. It ends with status 0 when the name is found.
    return run_prog({"/bin/sh", "-c", "command -v gnuplot"}).status == 0;
}

// Runs the accuracy tool with the given arguments. Tests that compare messages pass the scratch
// folder as `cwd` and bare file names as arguments, so the expected text can hold "s.cb" and not a
// path that changes with each run.
prog_result run_accuracy(const std::vector<std::string>& args, const std::string& cwd = "")
{
    std::vector<std::string> argv{TOVU_ACCURACY_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_prog(argv, {}, cwd);
}

// Like run_accuracy, but for the plot script, which also gets a TOVU_ROWS setting in its
// environment that points to the built row reader.
prog_result run_plot(const std::vector<std::string>& args, const std::string& cwd = "")
{
    std::vector<std::string> argv{TOVU_PLOT_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_prog(argv, {std::string("TOVU_ROWS=") + TOVU_PLOT_ROWS}, cwd);
}

// Runs the row reader by itself, so the text it prints can be checked without gnuplot.
prog_result run_rows(const std::vector<std::string>& args, const std::string& cwd = "")
{
    std::vector<std::string> argv{TOVU_ROWS_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_prog(argv, {}, cwd);
}

}  // namespace

// --- statistics ---------------------------------------------------------------

struct stats_case {
    // Shown by SCOPED_TRACE when a check fails, as all the cases share the same assertions.
    const char* name;
    std::vector<paired_row> rows;
    // Upper bound on the true charge, not on the estimate; a row whose truth equals it is
    // selected.
    double limit;
    long count;
    // Selected rows whose estimate is NaN or infinite. They are left out of `count` and of the
    // figures below, since a single one would turn the sums into NaN or infinity.
    long non_finite;
    double rms;
    // Keeps the sign, estimate minus truth: a negative mean says the estimates are too low on the
    // whole.
    double mean;
    double max_abs;
    // Compared only when `count` is above 0, as an empty selection has no worst row.
    long worst_row;
};

// The expected figures follow from the rows by hand. In the first case the errors are +2, -3 and
// 0: the squares add up to 13, so the rms is sqrt(13 / 3), the mean is -1 / 3 and the largest
// magnitude, 3, belongs to row 2. With the limit at 20, truth 20 stays in and truth 30 drops out,
// although its estimate is 20.
TEST(ErrorStats, SelectsRowsByTruthAndScoresThem)
{
    // Any finite truth lies below infinity, so this limit selects all rows without a separate
    // switch.
    const double all = INFINITY;
    const std::vector<stats_case> cases = {
        {"all rows", {at(1, 20, 22), at(2, 10, 7), at(3, 15, 15)}, all, 3, 0,
         std::sqrt(13.0 / 3.0), -1.0 / 3.0, 3.0, 2},
        {"limit is inclusive", {at(1, 20, 22), at(2, 30, 20)}, 20.0, 1, 0, 2.0, 2.0, 2.0, 1},
        {"nothing below the limit", {at(1, 50, 40), at(2, 60, 61)}, 20.0, 0, 0, 0.0, 0.0, 0.0,
         0},
        {"negative error is the worst by magnitude", {at(1, 40, 44), at(2, 40, 35)}, all, 2, 0,
         std::sqrt(41.0 / 2.0), -0.5, 5.0, 2},
        {"first of equal errors is the worst", {at(4, 40, 42), at(5, 40, 38)}, all, 2, 0, 2.0,
         0.0, 2.0, 4},
        {"non-finite estimates are counted apart",
         {at(1, 40, NAN), at(2, 40, 41), at(3, 40, INFINITY)}, all, 1, 2, 1.0, 1.0, 1.0, 2},
    };
    for (const stats_case& c : cases) {
        SCOPED_TRACE(c.name);
        const error_stats s = compute_error_stats(c.rows, c.limit);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.non_finite, c.non_finite);
        EXPECT_DOUBLE_EQ(s.rms, c.rms);
        EXPECT_DOUBLE_EQ(s.mean, c.mean);
        EXPECT_DOUBLE_EQ(s.max_abs, c.max_abs);
        // With nothing selected the figures are expected to be 0, but what the worst row then
        // holds is left open. Code that reads `worst` has to look at `count` first.
        if (c.count > 0) {
            EXPECT_EQ(s.worst.row, c.worst_row);
        }
    }
}

// The limit is a truth value taken from the rows themselves, so that selecting up to and including
// it yields the wanted share of them.
TEST(ErrorStats, LowestFifthLimitHoldsAtLeastOneRow)
{
    std::vector<paired_row> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(at(i, 100.0 - 10.0 * i, 0.0));  // 100, 90, ..., 10
    // A fifth of ten rows is two. The two lowest truths are 10 and 20, so the limit is 20, and the
    // inclusive comparison in compute_error_stats then picks exactly those two.
    EXPECT_DOUBLE_EQ(lowest_fraction_limit(ten, 0.2), 20.0);
    EXPECT_EQ(compute_error_stats(ten, lowest_fraction_limit(ten, 0.2)).count, 2);

    // A fifth of three rows is 0.6, which would round down to none; one row is still taken, the
    // lowest, and that gives 10. The rows are out of order on purpose: the limit must not depend
    // on their being sorted.
    const std::vector<paired_row> three = {at(1, 30, 0), at(2, 10, 0), at(3, 20, 0)};
    EXPECT_DOUBLE_EQ(lowest_fraction_limit(three, 0.2), 10.0);
    // Without rows there is no limit to give. NaN has to be tested with isnan, because it compares
    // unequal even to itself.
    EXPECT_TRUE(std::isnan(lowest_fraction_limit({}, 0.2)));
}

// --- pairing ------------------------------------------------------------------

TEST(PairRows, StreamLineNGoesToTruthRowN)
{
    const std::vector<truth_row> truth = {{1000, 50.0}, {2000, 40.0}, {3000, 30.0}};
    std::vector<paired_row> rows;
    std::string error;
    ASSERT_TRUE(pair_rows({{1, 0, 41.0}, {2, 0, 29.0}}, estimate_source::cb_stream, truth,
                          rows, error));
    // An assertion that stops the test here, since the lines below index into the vector.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].timestamp_ms, 2000u);
    EXPECT_DOUBLE_EQ(rows[0].truth, 40.0);
    EXPECT_DOUBLE_EQ(rows[1].truth, 30.0);
    EXPECT_DOUBLE_EQ(rows[1].estimate, 29.0);

    EXPECT_FALSE(pair_rows({{3, 0, 20.0}}, estimate_source::cb_stream, truth, rows, error));
    EXPECT_EQ(error, "stream line 3 has no truth row (the truth file has 3)");
}

// Here the index field is ignored: index 0 with timestamp 3000 finds truth 30 and index 1 with
// timestamp 1000 finds truth 50. The result keeps the order of the estimates, even where their
// times run backwards.
TEST(PairRows, LogRowsGoByTimestampWhateverTheirIndex)
{
    const std::vector<truth_row> truth = {{1000, 50.0}, {2000, 40.0}, {3000, 30.0}};
    std::vector<paired_row> rows;
    std::string error;
    // A daemon log restarts its index at 0 and may start anywhere in the day.
    ASSERT_TRUE(pair_rows({{0, 3000, 31.0}, {1, 1000, 52.0}}, estimate_source::sample_log,
                          truth, rows, error));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_DOUBLE_EQ(rows[0].truth, 30.0);
    EXPECT_DOUBLE_EQ(rows[1].truth, 50.0);

    // 2500 lies between two truth rows, and neither the nearer one nor a value between them is
    // taken: the timestamps have to be equal.
    EXPECT_FALSE(pair_rows({{0, 2500, 31.0}}, estimate_source::sample_log, truth, rows, error));
    EXPECT_EQ(error, "log row 0: no truth for timestamp 2500");
}

// A stream has line numbers but no times. take_log_timestamps lends it those of the log that was
// replayed, after which the rows can be paired as if they came from a log.
TEST(PairRows, StreamWithItsLogGoesByTheLogsTimestamps)
{
    scratch_dir dir;
    // A daemon log: its rows start 10 s into the truth, and its index field
    // is not what counts, the row's place in the file is.
    write_file(dir.file("d.log"), "0,3000,0,0,0,0,0,0,0,0\n"
                                  "5,4000,0,0,0,0,0,0,0,0\n"
                                  "9,5000,0,0,0,0,0,0,0,0\n");
    std::vector<estimate_row> stream = {{1, 0, 41.0}, {2, 0, 29.0}};
    std::string error;
    ASSERT_TRUE(take_log_timestamps(dir.file("d.log"), stream, error)) << error;
    EXPECT_EQ(stream[0].timestamp_ms, 4000u);
    EXPECT_EQ(stream[1].timestamp_ms, 5000u);

    const std::vector<truth_row> truth = {{1000, 90.0}, {2000, 80.0}, {3000, 70.0},
                                          {4000, 60.0}, {5000, 50.0}};
    std::vector<paired_row> rows;
    ASSERT_TRUE(pair_rows(stream, estimate_source::sample_log, truth, rows, error));
    EXPECT_DOUBLE_EQ(rows[0].truth, 60.0);
    EXPECT_DOUBLE_EQ(rows[1].truth, 50.0);

    std::vector<estimate_row> longer = {{3, 0, 10.0}};
    EXPECT_FALSE(take_log_timestamps(dir.file("d.log"), longer, error));
    EXPECT_EQ(error, "stream line 3 is beyond the end of " + dir.file("d.log") + " (3 rows)");
    write_file(dir.file("bad.log"), "0,1000,0\nx\n");
    EXPECT_FALSE(take_log_timestamps(dir.file("bad.log"), longer, error));
    EXPECT_EQ(error, dir.file("bad.log") + ":2: not a sample log row");
}

// --- readers ------------------------------------------------------------------

TEST(ReadEstimates, TellsStreamFromLogAndSkipsMessages)
{
    // The kind of file is told by its field count, 6 for a stream and 10 for a log, and message
    // lines before the data do not count as rows. The charge estimate is the third field of a
    // stream and the fourth of a log.
    scratch_dir dir;
    std::vector<estimate_row> rows;
    estimate_source source;
    std::string error;

    // tovu writes its warning into the captured stream.
    write_file(dir.file("cb"), "Warning: Failed to open config file /etc/tovu.conf\n" +
                                   STREAM_THREE + "4,nan,-nan,0.1,3.6,5.0\n");
    ASSERT_TRUE(read_estimates(dir.file("cb"), rows, source, error)) << error;
    EXPECT_EQ(source, estimate_source::cb_stream);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].row, 1);
    EXPECT_DOUBLE_EQ(rows[0].percent, 22.0);
    // A NaN estimate is a valid row and is kept, so that compute_error_stats can count it under
    // `non_finite` instead of the row vanishing unnoticed.
    EXPECT_TRUE(std::isnan(rows[3].percent));

    // The row ends in a carriage return and a newline: the carriage return must not spoil the last
    // field. The percentage expected is 21.5, not the 20.0 near the end of the row.
    write_file(dir.file("log"),
               "7,1735689605000,3.700000,21.500000,0.1,0.0,0.1,3.69,20.0,0\r\n");
    ASSERT_TRUE(read_estimates(dir.file("log"), rows, source, error)) << error;
    EXPECT_EQ(source, estimate_source::sample_log);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].row, 7);
    EXPECT_EQ(rows[0].timestamp_ms, 1735689605000u);
    EXPECT_DOUBLE_EQ(rows[0].percent, 21.5);
}

// The first data row settles the kind, and later rows must fit it: five fields are malformed after
// a row of six, whereas four fields in the first row match neither kind. A file of messages alone
// has no line to blame, so its error names just the file.
TEST(ReadEstimates, RejectsWhatIsNeitherAndNamesTheLine)
{
    scratch_dir dir;
    std::vector<estimate_row> rows;
    estimate_source source;
    std::string error;
    const struct {
        const char* content;
        const char* message;
    } cases[] = {
        {"3,4.0,80.0,0.1\n", ":1: neither a tovu -l stream (6 fields) nor a sample log (10 fields)"},
        {"1,3.7,22.0,0.1,3.69,20.0\n2,3.7,22.0,0.1,3.69\n", ":2: malformed row"},
        {"1,3.7,x,0.1,3.69,20.0\n", ":1: malformed row"},
        {"Warning: only a message\n", ": no estimates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(dir.file("in"), c.content);
        EXPECT_FALSE(read_estimates(dir.file("in"), rows, source, error));
        EXPECT_EQ(error, dir.file("in") + c.message);
    }
    EXPECT_FALSE(read_estimates(dir.file("missing"), rows, source, error));
    EXPECT_EQ(error, "cannot open estimates " + dir.file("missing"));
}

TEST(ReadTruth, NeedsTheHeaderAndWellFormedRows)
{
    scratch_dir dir;
    std::vector<truth_row> rows;
    std::string error;
    write_file(dir.file("t"), TRUTH_FOUR);
    ASSERT_TRUE(read_truth(dir.file("t"), rows, error)) << error;
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].timestamp_ms, 1735689615000u);
    EXPECT_DOUBLE_EQ(rows[3].soc_percent, 15.0);

    write_file(dir.file("t"), STREAM_THREE);
    EXPECT_FALSE(read_truth(dir.file("t"), rows, error));
    EXPECT_EQ(error, dir.file("t") + ":1: not a truth file (no timestamp,soc_percent header)");

    write_file(dir.file("t"), TRUTH_HEADER + "1735689600000,50.0\nnonsense\n");
    EXPECT_FALSE(read_truth(dir.file("t"), rows, error));
    EXPECT_EQ(error, dir.file("t") + ":3: not a truth row");
}

// The second column may have another name, but it must be there and must not be empty, which the
// last two headers below check. The first two fail on the name of the time column.
TEST(ReadTruth, TakesThePhoneRecordingsHeaderAsItIs)
{
    scratch_dir dir;
    std::vector<truth_row> rows;
    std::string error;
    write_file(dir.file("t"), PHONE_TRUTH);
    ASSERT_TRUE(read_truth(dir.file("t"), rows, error)) << error;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].timestamp_ms, 19979u);
    EXPECT_DOUBLE_EQ(rows[0].soc_percent, 26.0);
    EXPECT_EQ(rows[2].timestamp_ms, 59981u);
    EXPECT_DOUBLE_EQ(rows[2].soc_percent, 25.0);

    // Only the timestamp's two names make a header; the rows then decide.
    for (const char* header : {"timestamp_s,soc\n", "time,soc_percent\n", "timestamp_ms\n",
                               "timestamp_ms,\n"}) {
        SCOPED_TRACE(header);
        write_file(dir.file("t"), std::string(header) + "19979,26\n");
        EXPECT_FALSE(read_truth(dir.file("t"), rows, error));
        EXPECT_EQ(error,
                  dir.file("t") + ":1: not a truth file (no timestamp,soc_percent header)");
    }
}

// --- tovu-accuracy end to end ---------------------------------------------------

TEST(AccuracyTool, PrintsTheThreeSelections)
{
    scratch_dir dir;
    write_file(dir.file("s.cb"), STREAM_THREE);
    write_file(dir.file("t.csv"), TRUTH_FOUR);
    const prog_result r = run_accuracy({"s.cb", "t.csv"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "estimates: s.cb (tovu -l stream), truth: t.csv, 3 rows\n"
              "error = estimated - true charge, in percentage points\n"
              "                                     rows    rms    max    mean  worst row: "
              "estimate against truth\n"
              "all rows                                3  2.082  3.000  -0.333  row 2, "
              "2025-01-01 00:00:10 UTC: 7.000 % against 10.000 %\n"
              "true charge <= 20 %                     3  2.082  3.000  -0.333  row 2, "
              "2025-01-01 00:00:10 UTC: 7.000 % against 10.000 %\n"
              "lowest fifth (true <= 10.00 %)          1  3.000  3.000  -3.000  row 2, "
              "2025-01-01 00:00:10 UTC: 7.000 % against 10.000 %\n");
}

TEST(AccuracyTool, BadUseAndMismatchedFilesEndWithStatusOne)
{
    scratch_dir dir;
    write_file(dir.file("s.cb"), STREAM_THREE);
    write_file(dir.file("t.csv"), TRUTH_HEADER + "1735689600000,50.0\n1735689605000,40.0\n");
    const std::string usage =
        "usage: tovu-accuracy [-t LOG] [-p PNG] [-T TITLE] ESTIMATES TRUTH\n"
        "       tovu-accuracy --time-left [-co CONF] LOG...\n";
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{}, usage},
        {{"s.cb"}, usage},
        {{"s.cb", "t.csv", "-p"}, usage},
        {{"-x", "s.cb", "t.csv"}, usage},
        {{"s.cb", "t.csv"},
         "tovu-accuracy: stream line 2 has no truth row (the truth file has 2)\n"},
        {{"t.csv", "s.cb"},
         "tovu-accuracy: t.csv:2: neither a tovu -l stream (6 fields) nor a sample log (10 "
         "fields)\n"},
        {{"s.cb", "none.csv"}, "tovu-accuracy: cannot open truth file none.csv\n"},
    };
    for (const auto& c : cases) {
        // The expected output labels the case because the argument list can be empty, and back()
        // on an empty vector is undefined.
        SCOPED_TRACE(c.output);
        const prog_result r = run_accuracy(c.args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, c.output);
    }
}

TEST(AccuracyTool, PairsAStreamByTheReplayedLogsTimestamps)
{
    scratch_dir dir;
    // The log starts 5 s into the truth: line n belongs to truth row n + 1.
    write_file(dir.file("late.log"), "0,1735689605000,0,0,0,0,0,0,0,0\n"
                                     "1,1735689610000,0,0,0,0,0,0,0,0\n"
                                     "2,1735689615000,0,0,0,0,0,0,0,0\n");
    write_file(dir.file("s.cb"), "1,3.6,11.0,0.1,3.6,10.0\n2,3.6,13.0,0.1,3.6,10.0\n");
    write_file(dir.file("t.csv"), TRUTH_FOUR);
    const prog_result r = run_accuracy({"-t", "late.log", "s.cb", "t.csv"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.output;
    // Errors +1 (truth 10) and -2 (truth 15).
    EXPECT_NE(r.output.find("all rows                                2  1.581  2.000  -0.500  "
                            "row 2, 2025-01-01 00:00:15 UTC: 13.000 % against 15.000 %\n"),
              std::string::npos)
        << r.output;

    write_file(dir.file("long.cb"), STREAM_THREE);
    const prog_result beyond = run_accuracy({"-t", "late.log", "long.cb", "t.csv"}, dir.path);
    EXPECT_EQ(beyond.status, 1);
    EXPECT_EQ(beyond.output,
              "tovu-accuracy: stream line 3 is beyond the end of late.log (3 rows)\n");
    const prog_result missing = run_accuracy({"-t", "none.log", "s.cb", "t.csv"}, dir.path);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output, "tovu-accuracy: cannot open log none.log\n");
}

// A daemon log against a phone recording's truth: paired by timestamp, and
// times that are no dates are shown as timestamps.
TEST(AccuracyTool, MeasuresASampleLogAgainstAPhoneRecordingsTruth)
{
    scratch_dir dir;
    write_file(dir.file("t.csv"), PHONE_TRUTH);
    write_file(dir.file("p.log"), "0,19979,3.754000,26.500000,0.027,0.0,0.027,3.754,26.5,0\n"
                                  "1,39980,3.751000,25.000000,0.066,0.0,0.066,3.751,25.0,0\n"
                                  "2,59981,3.749000,24.000000,0.12,0.0,0.12,3.749,24.0,0\n");
    // The errors are +0.5, -1 and -1, so the rms is sqrt(2.25 / 3) = 0.866 and the mean -0.5. Rows
    // 1 and 2 tie for the worst and the earlier one is named. No truth is at or below 20 %, hence
    // dashes instead of figures.
    const prog_result r = run_accuracy({"p.log", "t.csv"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "estimates: p.log (sample log), truth: t.csv, 3 rows\n"
              "error = estimated - true charge, in percentage points\n"
              "                                     rows    rms    max    mean  worst row: "
              "estimate against truth\n"
              "all rows                                3  0.866  1.000  -0.500  row 1, "
              "timestamp 39980: 25.000 % against 26.000 %\n"
              "true charge <= 20 %                     0      -      -       -\n"
              "lowest fifth (true <= 25.00 %)          1  1.000  1.000  -1.000  row 2, "
              "timestamp 59981: 24.000 % against 25.000 %\n");
}

// The real replay of a bundled log lines up with its truth file row by row.
TEST(AccuracyTool, MeasuresARealReplayOfTheBundledTinyLog)
{
    scratch_dir dir;
    // The configuration does not exist, so the replay prints a warning ahead of its rows, and the
    // accuracy tool has to cope with a stream captured that way.
    const prog_result replay =
        run_tovu({"-l", examples_dir() + "/tiny.log", "-co", dir.file("none.conf")});
    ASSERT_EQ(replay.status, 0);
    write_file(dir.file("tiny.cb"), replay.output);  // the config warning included
    const prog_result r =
        run_accuracy({dir.file("tiny.cb"), examples_dir() + "/tiny.truth.csv"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("(tovu -l stream)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(", 19 rows\n"), std::string::npos) << r.output;
    // tiny.log runs at 10 %: all 19 rows fall into the low-charge selection.
    EXPECT_NE(r.output.find("true charge <= 20 %                    19 "), std::string::npos)
        << r.output;
}

TEST(AccuracyTool, DrawsAPngWhenAsked)
{
    if (!have_gnuplot())
        GTEST_SKIP() << "gnuplot is not installed";
    scratch_dir dir;
    write_file(dir.file("s.cb"), STREAM_THREE);
    write_file(dir.file("t.csv"), TRUTH_FOUR);
    // The title holds a single quote and double quotes, so it also checks that such a title
    // reaches the picture without breaking the drawing commands.
    const prog_result r =
        run_accuracy({"-p", "acc.png", "-T", "it's \"quoted\"", "s.cb", "t.csv"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("plot: acc.png\n"), std::string::npos);
    unsigned w, h;
    png_size(read_file(dir.file("acc.png")), w, h);
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 720u);
}

// --- tovu-rows end to end -------------------------------------------------------

TEST(RowsTool, GivesEveryRowItsTimeAndLogRowAndItsFields)
{
    // Each output starts with a line giving the kind of file, its field count and 1 or 0 for
    // whether the times are dates. Then come the rows: time in seconds, log row number and the
    // original fields, with infinite and NaN values both written as NaN. The last line counts the
    // rows that were left out because the log given with -t does not reach them.
    scratch_dir dir;
    write_file(dir.file("d.log"), "0,1735689600000,3.9,65.0,0.1,0.0,0.1,3.89,63.0,0\n"
                                  "1,1735689605500,3.9,inf,0.1,0.0,0.1,3.89,63.0,1\r\n");
    write_file(dir.file("p.log"), "0,19979,3.754,26.5,0.027,0.0,0.027,3.754,26.5,0\n");
    write_file(dir.file("s.cb"), "Warning: Failed to open config file x\n" + STREAM_THREE);
    write_file(dir.file("s.lin"), "1,3.9,0.5,0.01\n2,3.9,-nan,0.02\n");
    write_file(dir.file("t.csv"), TRUTH_FOUR);
    write_file(dir.file("p.csv"), PHONE_TRUTH);
    write_file(dir.file("odd"), "1,2,3\n");
    write_file(dir.file("none"), "Warning: only a message\n");
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"d.log"},
         "# log 10 1\n"
         "1735689600.000 0 0 1735689600000 3.9 65.0 0.1 0.0 0.1 3.89 63.0 0\n"
         "1735689605.500 1 1 1735689605500 3.9 NaN 0.1 0.0 0.1 3.89 63.0 1\n"
         "# missing 0\n"},
        // Timestamps counted from a recording's start are no dates.
        {{"p.log"},
         "# log 10 0\n19.979 0 0 19979 3.754 26.5 0.027 0.0 0.027 3.754 26.5 0\n# missing 0\n"},
        {{"s.cb"},
         "# cb 6 0\n"
         "NaN 1 1 3.700000 22.000000 0.100000 3.690000 20.000000\n"
         "NaN 2 2 3.650000 7.000000 0.100000 3.640000 10.000000\n"
         "NaN 3 3 3.680000 15.000000 0.100000 3.670000 15.000000\n"
         "# missing 0\n"},
        // With the replayed log: line n takes row n's time; row 3 is beyond it.
        {{"-t", "d.log", "s.cb"},
         "# cb 6 1\n"
         "1735689605.500 1 1 3.700000 22.000000 0.100000 3.690000 20.000000\n"
         "# missing 2\n"},
        // A -ln line n describes row n - 1.
        {{"-t", "d.log", "s.lin"},
         "# lin 4 1\n"
         "1735689600.000 0 1 3.9 0.5 0.01\n"
         "1735689605.500 1 2 3.9 NaN 0.02\n"
         "# missing 0\n"},
        {{"t.csv"},
         "# truth 5 1\n"
         "1735689600.000 0 1735689600000 50.000000 3.900000 3.890000 0.100000\n"
         "1735689605.000 1 1735689605000 20.000000 3.700000 3.690000 0.100000\n"
         "1735689610.000 2 1735689610000 10.000000 3.650000 3.640000 0.100000\n"
         "1735689615.000 3 1735689615000 15.000000 3.680000 3.670000 0.100000\n"
         "# missing 0\n"},
        {{"p.csv"},
         "# truth 5 0\n"
         "19.979 0 19979 26 3.754 0.027 0\n"
         "39.980 1 39980 26 3.751 0.066 0\n"
         "59.981 2 59981 25 3.749 0.120 1\n"
         "# missing 0\n"},
        {{"odd"}, "# none 3 0\nNaN 0 1 2 3\n# missing 0\n"},
        {{"none"}, "# none 0 0\n# missing 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const prog_result r = run_rows(c.args, dir.path);
        // Status 0 holds for the files of unknown kind too: they are reported as "none" with their
        // field count, and refusing them is left to the caller.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, c.output);
    }
}

// Exactly one input file is accepted, so none and two both print the usage text. An unreadable log
// is called "log" in its message, which tells the user which of the two names was wrong.
TEST(RowsTool, BadUseAndUnreadableFilesEndWithStatusOne)
{
    scratch_dir dir;
    write_file(dir.file("s.cb"), STREAM_THREE);
    write_file(dir.file("bad.log"), "0,1000,0\nx\n");
    const std::string usage = "usage: tovu-rows [-t LOG] FILE\n";
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{}, usage},
        {{"-t"}, usage},
        {{"-x", "s.cb"}, usage},
        {{"s.cb", "s.cb"}, usage},
        {{"none.cb"}, "tovu-rows: cannot open none.cb\n"},
        {{"-t", "none.log", "s.cb"}, "tovu-rows: cannot open log none.log\n"},
        {{"-t", "bad.log", "s.cb"}, "tovu-rows: bad.log:2: not a sample log row\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const prog_result r = run_rows(c.args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, c.output);
    }
}

// --- tovu-plot end to end -------------------------------------------------------

TEST(PlotTool, DrawsEveryKindOfInputAt1280x720)
{
    if (!have_gnuplot())
        GTEST_SKIP() << "gnuplot is not installed";
    scratch_dir dir;
    std::string log;
    for (int i = 0; i < 8; ++i) {
        char row[120];
        std::snprintf(row, sizeof row, "%d,%llu,%f,%f,0.1,0.0,0.1,%f,%f,%d\n", i,
                      1735689600000ULL + 5000ULL * static_cast<unsigned>(i), 3.9 - 0.01 * i,
                      65.0 - i, 3.89 - 0.012 * i, 63.0 - 1.2 * i, i % 2);
        log += row;
    }
    write_file(dir.file("day.log"), log);
    write_file(dir.file("day.cb"), "Warning: Failed to open config file x\n" + STREAM_THREE);
    // A zero net current makes the ratio infinite or NaN: left out, not drawn.
    write_file(dir.file("day.lin"),
               "3,3.9,0.5,0.01\n4,3.9,inf,0.02\n5,3.8,0.7,0.03\n6,3.8,-nan,0.04\n"
               "7,3.7,0.6,0.05\n");
    // The first case gives no -o: the picture's name then comes from the input, day.log to
    // day.png. The streams are drawn both with a log for their times and without one, once with an
    // interval set by -i.
    const struct {
        std::vector<std::string> args;
        std::string png;
    } cases[] = {
        {{"day.log"}, "day.png"},
        {{"-o", "cb.png", "day.cb"}, "cb.png"},
        {{"-t", "day.log", "-o", "cbt.png", "day.cb"}, "cbt.png"},
        {{"-i", "10", "-o", "lin.png", "-T", "lin", "day.lin"}, "lin.png"},
        {{"-t", "day.log", "-o", "lint.png", "day.lin"}, "lint.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.png);
        const prog_result r = run_plot(c.args, dir.path);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "plot: " + c.png + "\n");
        unsigned w, h;
        png_size(read_file(dir.file(c.png)), w, h);
        EXPECT_EQ(w, 1280u);
        EXPECT_EQ(h, 720u);
    }
}

// A phone recording counts its time from its own start: drawn over elapsed
// hours, a stream by the log's timestamps too.
TEST(PlotTool, DrawsTimesThatAreNoDatesAsElapsedHours)
{
    if (!have_gnuplot())
        GTEST_SKIP() << "gnuplot is not installed";
    scratch_dir dir;
    write_file(dir.file("p.log"), "0,19979,3.754,26.5,0.027,0.0,0.027,3.754,26.5,0\n"
                                  "1,39980,3.751,25.0,0.066,0.0,0.066,3.751,25.0,0\n"
                                  "2,59981,3.749,24.0,0.12,0.0,0.12,3.749,24.0,1\n"
                                  "3,79982,3.747,23.0,0.12,0.0,0.12,3.747,23.0,1\n");
    write_file(dir.file("p.cb"), STREAM_THREE);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o", "log.png", "p.log"},
          std::vector<std::string>{"-t", "p.log", "-o", "cb.png", "p.cb"}}) {
        SCOPED_TRACE(args.back());
        const prog_result r = run_plot(args, dir.path);
        ASSERT_EQ(r.status, 0) << r.output;
        // In both argument lists the picture's name stands just before the input file, so it is
        // the second from the end.
        EXPECT_EQ(r.output, "plot: " + args[args.size() - 2] + "\n");
        unsigned w, h;
        png_size(read_file(dir.file(args[args.size() - 2])), w, h);
        EXPECT_EQ(w, 1280u);
        EXPECT_EQ(h, 720u);
    }
}

// A stream that outruns its log is still drawn, with status 0 and a note on how many rows are
// gone. The accuracy tool treats the same mismatch as an error, since its figures would be about
// other rows than the user asked for.
TEST(PlotTool, ReportsStreamRowsTheLogDoesNotCover)
{
    if (!have_gnuplot())
        GTEST_SKIP() << "gnuplot is not installed";
    scratch_dir dir;
    // Rows 0 to 2 only: stream line 3 has no timestamp.
    write_file(dir.file("short.log"), "0,1735689600000,3.9,65.0,0.1,0.0,0.1,3.89,63.0,0\n"
                                      "1,1735689605000,3.9,65.0,0.1,0.0,0.1,3.89,63.0,0\n"
                                      "2,1735689610000,3.8,64.0,0.1,0.0,0.1,3.79,60.0,0\n");
    write_file(dir.file("s.cb"), STREAM_THREE);
    const prog_result r = run_plot({"-t", "short.log", "-o", "s.png", "s.cb"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "tovu-plot: 1 stream rows beyond the end of the log left out\nplot: s.png\n");
}

// There is no skip for a missing gnuplot here: these refusals are expected on any machine, so the
// script has to check its arguments and input before it needs gnuplot. The field counts in the
// last two messages, 3 and 0, are those the row reader reports for files of the same content.
TEST(PlotTool, RefusesWhatItCannotDraw)
{
    scratch_dir dir;
    write_file(dir.file("odd.csv"), "1,2,3\n");
    write_file(dir.file("empty"), "Warning: Failed to open config file x\n");
    write_file(dir.file("s.cb"), STREAM_THREE);
    const std::string usage =
        "usage: tovu-plot [-t LOG] [-i SECONDS] [-o PNG] [-T TITLE] INPUT\n";
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{}, usage},
        {{"-q", "s.cb"}, usage},
        {{"s.cb", "odd.csv"}, usage},
        {{"none.log"}, "tovu-plot: cannot read none.log\n"},
        {{"-t", "none.log", "s.cb"}, "tovu-plot: cannot read none.log\n"},
        {{"-i", "0", "s.cb"}, "tovu-plot: bad interval: 0\n"},
        {{"odd.csv"},
         "tovu-plot: odd.csv: not a sample log, -l or -ln stream (3 fields in its first row)\n"},
        {{"empty"},
         "tovu-plot: empty: not a sample log, -l or -ln stream (0 fields in its first row)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const prog_result r = run_plot(c.args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, c.output);
    }
}

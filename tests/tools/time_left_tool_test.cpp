// tovu-accuracy --time-left run as a user runs it on run-down logs: what it
// scores, how it says what it cannot score, and its bad uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/run_prog.h"

namespace {

const std::string HEADER =
    "time to empty: median absolute error in % of the time that remained,\n"
    "over the last 80 % of each discharge that runs to empty\n"
    "log                                      discharges    rows       tovu  rate-only\n";

const std::string USAGE =
    "usage: tovu-accuracy [-t LOG] [-p PNG] [-T TITLE] ESTIMATES TRUTH\n"
    "       tovu-accuracy --time-left [-co CONF] LOG...\n";

prog_result run_accuracy(const std::vector<std::string>& args, const std::string& cwd)
{
    std::vector<std::string> argv{TOVU_ACCURACY_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_prog(argv, {}, cwd);
}

// A sample log of `rows` rows 10 s apart at a steady 0.5 A (`charging`: the
// charger's current instead), its voltage falling linearly from `from_v` to
// `to_v`.
std::string steady_log(int rows, double from_v, double to_v, bool charging = false)
{
    std::string text;
    char line[256];
    for (int i = 0; i < rows; ++i) {
        const double v = from_v + (to_v - from_v) * i / (rows - 1);
        std::snprintf(line, sizeof line, "%d,%llu,%f,50.000000,%f,%f,%f,%f,50.000000,0\n", i,
                      1735689600000ULL + 10000ULL * static_cast<unsigned long long>(i), v,
                      charging ? -0.5 : 0.5, charging ? 1.6 : 0.0, charging ? 0.0 : 0.5, v);
        text += line;
    }
    return text;
}

// The rows a discharge over samples 1 .. rows-1 (the reader drops row 0) has
// in its last 80 %, its final row left out.
long scored_rows(int rows)
{
    const double duration = 10.0 * (rows - 2);
    long n = 0;
    for (int k = 1; k < rows - 1; ++k)
        n += 10.0 * (rows - 1 - k) <= 0.8 * duration;
    return n;
}

struct score_line {
    std::string name;
    long discharges = -1;
    long rows = -1;
    double tovu = -1.0;
    double rate_only = -1.0;
};

// "NAME DISCHARGES ROWS TOVU % RATE %" as printed.
bool parse_line(const std::string& line, score_line* out)
{
    char name[256];
    if (std::sscanf(line.c_str(), "%255s %ld %ld %lf %% %lf %%", name, &out->discharges,
                    &out->rows, &out->tovu, &out->rate_only) != 5)
        return false;
    out->name = name;
    return true;
}

class TimeLeftTool : public ::testing::Test {
protected:
    void SetUp() override { write_file(dir.file("empty.conf"), ""); }
    scratch_dir dir;
};

TEST_F(TimeLeftTool, ScoresEachRunDownAndAllOfThem)
{
    write_file(dir.file("a.log"), steady_log(720, 4.05, 3.40));
    write_file(dir.file("b.log"), steady_log(400, 3.90, 3.30));
    const prog_result r =
        run_accuracy({"--time-left", "-co", "empty.conf", "a.log", "b.log"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(r.output.compare(0, HEADER.size(), HEADER), 0) << r.output;
    const std::vector<std::string> lines = split_lines(r.output.substr(HEADER.size()));
    ASSERT_EQ(lines.size(), 3u) << r.output;
    score_line a, b, all;
    ASSERT_TRUE(parse_line(lines[0], &a)) << lines[0];
    ASSERT_TRUE(parse_line(lines[1], &b)) << lines[1];
    ASSERT_TRUE(parse_line(lines[2], &all)) << lines[2];
    EXPECT_EQ(a.name, "a.log");
    EXPECT_EQ(b.name, "b.log");
    EXPECT_EQ(all.name, "all");
    EXPECT_EQ(a.discharges, 1);
    EXPECT_EQ(a.rows, scored_rows(720));
    EXPECT_EQ(b.rows, scored_rows(400));
    EXPECT_EQ(all.discharges, 2);
    EXPECT_EQ(all.rows, a.rows + b.rows);
    for (const score_line* s : {&a, &b, &all}) {
        EXPECT_GE(s->tovu, 0.0) << s->name;
        EXPECT_GE(s->rate_only, 0.0) << s->name;
    }
    // The overall median lies between the logs' own.
    EXPECT_GE(all.tovu, std::min(a.tovu, b.tovu));
    EXPECT_LE(all.tovu, std::max(a.tovu, b.tovu));
    // The columns line up under the header's.
    const std::string titles = split_lines(HEADER).back();
    EXPECT_EQ(lines[0].size(), titles.size()) << lines[0];
}

TEST_F(TimeLeftTool, TheBundledLabRunDownThroughItsConfiguration)
{
    const std::string log = examples_dir() + "/lab-rundown.log";
    const prog_result r = run_accuracy(
        {"--time-left", "-co", examples_dir() + "/tovu.conf", log}, dir.path);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines = split_lines(r.output.substr(HEADER.size()));
    ASSERT_EQ(lines.size(), 2u) << r.output;
    score_line s;
    ASSERT_TRUE(parse_line(lines[0], &s)) << lines[0];
    EXPECT_EQ(s.name, log);
    EXPECT_EQ(s.discharges, 1);
    // 1,976 samples 10 s apart: the last 80 % of 19,750 s, its end left out.
    EXPECT_EQ(s.rows, 1580);
}

TEST_F(TimeLeftTool, SettingsLoadAsTovuLoadsThem)
{
    write_file(dir.file("a.log"), steady_log(720, 4.05, 3.40));
    // A table that puts every voltage of the log at 100 %: nothing falls,
    // so tovu's figure is never known.
    write_file(dir.file("high.conf"), "ct=2.0,2.1,2.2,2.3,2.4,2.5,2.6,2.7,2.8\n");
    const prog_result high =
        run_accuracy({"--time-left", "-co", "high.conf", "a.log"}, dir.path);
    ASSERT_EQ(high.status, 0) << high.output;
    EXPECT_NE(high.output.find("\na.log                                             1     574          -          -\n"),
              std::string::npos)
        << high.output;
    EXPECT_NE(high.output.find("574 rows without tovu's figure"), std::string::npos)
        << high.output;
    // A configuration that is not there is said as tovu says it.
    const prog_result missing =
        run_accuracy({"--time-left", "-co", "none.conf", "a.log"}, dir.path);
    ASSERT_EQ(missing.status, 0) << missing.output;
    EXPECT_EQ(missing.output.rfind("Warning: Failed to open config file none.conf\n" + HEADER, 0),
              0u)
        << missing.output;
}

TEST_F(TimeLeftTool, WhatItCannotScoreIsSaid)
{
    // Stops at 3.7 V, charges, or is too short: none runs to empty.
    write_file(dir.file("stops.log"), steady_log(720, 4.05, 3.70));
    write_file(dir.file("charges.log"), steady_log(720, 3.40, 4.10, true));
    write_file(dir.file("short.log"), steady_log(100, 3.60, 3.30));
    write_file(dir.file("a.log"), steady_log(720, 4.05, 3.40));
    const prog_result mixed =
        run_accuracy({"--time-left", "-co", "empty.conf", "stops.log", "a.log"}, dir.path);
    ASSERT_EQ(mixed.status, 0) << mixed.output;
    const std::vector<std::string> lines = split_lines(mixed.output.substr(HEADER.size()));
    ASSERT_EQ(lines.size(), 3u) << mixed.output;
    EXPECT_EQ(lines[0], "stops.log                                no discharge that runs to empty");
    score_line all;
    ASSERT_TRUE(parse_line(lines[2], &all)) << lines[2];
    EXPECT_EQ(all.discharges, 1);

    const prog_result none = run_accuracy(
        {"--time-left", "-co", "empty.conf", "stops.log", "charges.log", "short.log"}, dir.path);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output,
              HEADER +
                  "stops.log                                no discharge that runs to empty\n"
                  "charges.log                              no discharge that runs to empty\n"
                  "short.log                                no discharge that runs to empty\n"
                  "tovu-accuracy: no discharge that runs to empty\n");
}

TEST_F(TimeLeftTool, UnreadableLogsAndBadUseEndWithStatusOne)
{
    write_file(dir.file("a.log"), steady_log(720, 4.05, 3.40));
    write_file(dir.file("junk.log"), "not a row\nnor this\n");
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"--time-left", "-co", "empty.conf", "a.log", "missing.log"},
         "tovu-accuracy: missing.log: cannot open it\n"},
        {{"--time-left", "-co", "empty.conf", "junk.log"}, "tovu-accuracy: junk.log: no whole row\n"},
        {{"--time-left"}, USAGE},
        {{"--time-left", "-co", "empty.conf"}, USAGE},
        {{"--time-left", "a.log", "-co"}, USAGE},
        {{"--time-left", "-p", "x.png", "a.log"}, USAGE},
        {{"--time-left", "--time-left", "a.log"}, USAGE},
        // Elsewhere it is no mode, but an option the first form does not know.
        {{"a.log", "--time-left"}, USAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const prog_result r = run_accuracy(c.args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, c.output);
    }
}

}  // namespace

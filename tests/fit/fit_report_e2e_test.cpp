// tovu -n ... -nd / -nh LOG / -nt MAH through the real binary: the check of
// which fitted values the logs determine on the bundled fits, the held-out
// voltage error, and the capacity the charge count used and where it came
// from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fit/fit_run.h"
#include "tests/support/run_prog.h"

namespace {

std::string example(const std::string& name) { return examples_dir() + "/" + name; }

// The line that starts with `prefix` (empty when none).
std::string line_with(const std::string& out, const std::string& prefix)
{
    std::stringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line;
    }
    return "";
}

class FitReport : public fit_run {};

struct bundled_fit {
    const char* what;
    std::vector<std::string> args;  // after -n
    std::vector<std::string> not_determined;
    bool sleep_error_absorbs;  // fitted outside what a sensor bias can be
};

TEST_F(FitReport, BundledFitsNameWhatTheLogsDoNotDetermine)
{
    const std::string off = "not determined by these logs: the surface branch is off (Rc x Cc = ";
    const bundled_fit cases[] = {
        {"fit-a/b/c", {example("fit-a.log"), example("fit-b.log"), example("fit-c.log"), "-nd"},
         {"Rc", "Cc"}, true},
        // The simulated day that the main job runs the daemon over.
        {"day", {example("day.log"), "-nd"}, {"Cc"}, false},
        // The phone calibration: -nt implies the check.
        {"phone", {example("phone/phone-discharge.log"), "-nt", "3725", "-ns", "100"},
         {"Rc", "Cc"}, true},
    };
    const char* const names[] = {"Rc", "Re", "Cc", "Cb", "CbSlope", "err"};
    for (const bundled_fit& c : cases) {
        std::vector<std::string> args = {"-n"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        prog_result r = run(args);
        ASSERT_EQ(r.status, 0) << c.what << r.output;
        EXPECT_NE(line_with(r.output, "Fit check: cost "), "") << c.what;
        for (const char* name : names) {
            const std::string line = line_with(r.output, std::string(name) + ": ");
            ASSERT_NE(line, "") << c.what << " " << name << r.output;
            bool undetermined = false;
            for (const std::string& u : c.not_determined)
                undetermined = undetermined || u == name;
            const bool absorbs = c.sleep_error_absorbs && std::string(name) == "err";
            if (undetermined)
                EXPECT_NE(line.find(off), std::string::npos) << c.what << ": " << line;
            else if (absorbs)
                EXPECT_NE(line.find(": not a sensor bias: outside 0 to "), std::string::npos)
                    << c.what << ": " << line;
            else
                EXPECT_NE(line.find(": determined (the cost moves by "), std::string::npos)
                    << c.what << ": " << line;
        }
    }

    // Without the new options the output stays as it was: it is the start
    // of the output with -nd, byte for byte (a small log keeps it quick).
    const std::string tiny = example("tiny.log");
    prog_result plain = run({"-n", tiny});
    prog_result checked = run({"-n", tiny, "-nd"});
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.output.find("Fit check"), std::string::npos);
    ASSERT_GT(checked.output.size(), plain.output.size());
    EXPECT_EQ(checked.output.substr(0, plain.output.size()), plain.output);
    EXPECT_EQ(checked.output.compare(plain.output.size(), 11, "Fit check: "), 0);
}

TEST_F(FitReport, HeldOutLogIsScoredAndAMissingOneEndsTheRunBeforeTheFit)
{
    const std::string day = example("day.log");
    prog_result r = run({"-n", example("fit-a.log"), "-nh", day});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("Fit check"), std::string::npos);  // -nh alone: the score only
    const std::string line = line_with(r.output, "Held-out voltage error: ");
    double volts = NAN;
    int samples = 0;
    char path[512] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "Held-out voltage error: %lf V RMS over %d samples of %511s",
                          &volts, &samples, path),
              3)
        << line;
    EXPECT_EQ(samples, 17279);
    EXPECT_EQ(std::string(path), day);
    // The simulated day's sensor noise is 1.5 mV; the fitted model is off by
    // more, the default model by much more.
    EXPECT_GT(volts, 0.0015);
    EXPECT_LT(volts, 0.03);

    const std::string missing = dir.file("missing.log");
    write_file(conf, "cb=70\n");
    prog_result gone = run({"-n", example("fit-a.log"), "-nh", missing, "-wf"});
    EXPECT_EQ(gone.status, 255);
    EXPECT_EQ(gone.output, "Failed to open input file: " + missing + "\n");
    EXPECT_EQ(read_file(conf), "cb=70\n");
    // Also before the charge table's first lines.
    prog_result gone_too = run({"-n", example("phone/phone-discharge.log"), "-nt", "3725", "-ns",
                                "100", "-nh", missing});
    EXPECT_EQ(gone_too.status, 255);
    EXPECT_EQ(gone_too.output, "Failed to open input file: " + missing + "\n");

    write_file(dir.file("empty.log"), "");
    prog_result empty = run({"-n", example("fit-a.log"), "-nh", dir.file("empty.log")});
    EXPECT_EQ(empty.status, 0);
    EXPECT_NE(empty.output.find("Held-out voltage error: no sample in " + dir.file("empty.log") +
                                "\n"),
              std::string::npos);
}

// A 1000 mAh cell drained at 1 A every 10 s from 80 % to empty, its voltage
// the fixed table less 0.1 V: a lab cycle down to the cut-off.
std::string rundown_log()
{
    const double v[] = {3.186, 3.619, 3.673, 3.752, 3.831, 4.005, 4.042, 4.087, 4.171};
    const double p[] = {0, 5, 10, 25, 52.5, 80, 85, 90.5, 100};
    std::string out;
    int row = 0;
    for (double s = 80.0; s >= -1e-9; s -= 10.0 / 36.0, ++row) {
        int j = 0;
        while (j < 7 && s > p[j + 1])
            ++j;
        const double volts = v[j] + (v[j + 1] - v[j]) * (s - p[j]) / (p[j + 1] - p[j]) - 0.1;
        char line[160];
        std::snprintf(line, sizeof line, "%d,%d,0,0,1.0,0.000000,1.000000,%.6f,0,0\n", row,
                      row * 10000, volts);
        out += line;
    }
    return out;
}

TEST_F(FitReport, CapacityIsLearnedFromARunDownOrSaidToBeGiven)
{
    const std::string lab = dir.file("lab.log");
    // The reader drops the first row: the count starts one row (0.28 %) in.
    std::string rows = rundown_log();
    write_file(lab, "0,0,0,0,0,0,0,0,0,0\n" + rows);
    struct capacity_case {
        std::vector<std::string> args;
        std::string capacity_line;
        std::string anchors_line;
    };
    const std::string phone = example("phone/phone-discharge.log");
    const capacity_case cases[] = {
        {{"-n", lab, "-nt", "800", "-ns", "80"},
         "Capacity: 1000 mAh learned from 1 log running down to the cut-off (0 %); 800 mAh given",
         "Charge anchors: 1 log start (-ns 80 %), 1 run-down to the cut-off (0 %)"},
        {{"-n", lab, "-nt", "1200", "-ns", "80"},
         "Capacity: 1000 mAh learned from 1 log running down to the cut-off (0 %); 1200 mAh given",
         "Charge anchors: 1 log start (-ns 80 %), 1 run-down to the cut-off (0 %)"},
        // Far from what the logs give: the given value bounds the learning.
        {{"-n", lab, "-nt", "3000", "-ns", "80"},
         "Capacity: 3000 mAh as given: the 1000 mAh the logs give lies outside half to twice that",
         "Charge anchors: 1 log start (-ns 80 %), 1 run-down to the cut-off (0 %)"},
        // Only the run-down: counted from 0 %, but nothing to learn from.
        {{"-n", lab, "-nt", "1000"},
         "Capacity: 1000 mAh as given: not determined by these logs (none runs down to the "
         "cut-off from a full charge or a -ns start)",
         "Charge anchors: 1 run-down to the cut-off (0 %)"},
        // The phone's discharge stops at 10 %: the design capacity stays.
        {{"-n", phone, "-nt", "4325", "-ns", "100"},
         "Capacity: 4325 mAh as given: not determined by these logs (none runs down to the "
         "cut-off from a full charge or a -ns start)",
         "Charge anchors: 1 log start (-ns 100 %)"},
    };
    for (const capacity_case& c : cases) {
        prog_result r = run(c.args);
        const std::string label = ::testing::PrintToString(c.args);
        ASSERT_EQ(r.status, 0) << label << r.output;
        // Both lines come before the fit starts.
        EXPECT_EQ(r.output.find(c.capacity_line + "\n" + c.anchors_line + "\n"), 0u)
            << label << r.output;
    }

    // The bundled lab cycle of a 1988 mAh cell (its current integrates to
    // 1983-1993 mAh): given 20 % too low or too high, within 5 % of that.
    for (const char* given : {"1590", "2386"}) {
        prog_result r = run({"-n", example("lab-rundown.log"), "-nt", given, "-ns", "80"});
        ASSERT_EQ(r.status, 0) << given << r.output;
        double learned = 0.0;
        ASSERT_EQ(std::sscanf(r.output.c_str(), "Capacity: %lf mAh learned from 1 log", &learned), 1)
            << r.output;
        EXPECT_GE(learned, 1983.0 * 0.95) << given;
        EXPECT_LE(learned, 1993.0 * 1.05) << given;
    }
}

}  // namespace

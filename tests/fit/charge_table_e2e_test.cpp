// tovu -n ... -nt MAH [-ns PERCENT] through the real binary: the printed and
// written table, its accuracy on a real phone held out, the table kept by a
// fit without -nt, and every refusal leaving the configuration as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fit/fit_run.h"
#include "tests/support/run_prog.h"

namespace {

const char* const TABLE_LINE = "Charge table: ";

std::string phone(const std::string& name) { return examples_dir() + "/phone/" + name; }

// The nine volts of the first "Charge table: " line (empty when none).
std::vector<double> printed_table(const std::string& out, std::string* text = nullptr)
{
    size_t at = out.find(TABLE_LINE);
    if (at == std::string::npos)
        return {};
    at += std::string(TABLE_LINE).size();
    const std::string line = out.substr(at, out.find('\n', at) - at);
    if (text != nullptr)
        *text = line;
    std::vector<double> v;
    std::stringstream in(line);
    std::string item;
    while (std::getline(in, item, ','))
        v.push_back(std::stod(item));
    return v;
}

// RMS (percentage points) of a -l stream's bulk percentage against the
// reference column of a truth file: stream line n belongs to log row n.
double rms_against_truth(const std::string& stream, const std::string& truth_path)
{
    std::vector<std::string> truth = split_lines(read_file(truth_path));
    double sum = 0.0;
    int n = 0;
    for (const std::string& line : split_lines(stream)) {
        int row = 0;
        double bulk = 0.0, percent = 0.0;
        if (std::sscanf(line.c_str(), "%d,%lf,%lf", &row, &bulk, &percent) != 3 ||
            row + 1 >= static_cast<int>(truth.size()))
            return NAN;
        double reference = 0.0;
        unsigned long long timestamp = 0;
        if (std::sscanf(truth[row + 1].c_str(), "%llu,%lf", &timestamp, &reference) != 2)
            return NAN;
        sum += (percent - reference) * (percent - reference);
        ++n;
    }
    return n > 0 ? std::sqrt(sum / n) : NAN;
}

class ChargeTableRun : public fit_run {};

TEST_F(ChargeTableRun, PhoneFitFromAStartChargeIsPrintedWrittenAndHoldsOutWell)
{
    prog_result r = run({"-n", phone("phone-discharge.log"), "-nt", "3725", "-ns", "100", "-wf"});
    ASSERT_EQ(r.status, 0) << r.output;
    // After the summary line: the table, then the rows it has from the log.
    const size_t summary = r.output.rfind("Initial voltage: ");
    const size_t table = r.output.find(TABLE_LINE);
    ASSERT_NE(table, std::string::npos) << r.output;
    EXPECT_GT(table, summary);
    std::string text;
    std::vector<double> v = printed_table(r.output, &text);
    ASSERT_EQ(v.size(), 9u) << text;
    for (size_t j = 1; j < v.size(); ++j)
        EXPECT_GT(v[j], v[j - 1]) << text;
    // A 4.4 V class cell: its full is far above the fixed table's 4.171 V.
    EXPECT_GT(v[8], 4.3);
    // The log runs from full down to about 16 %: the lowest rows are not in it.
    EXPECT_NE(r.output.find("Charge table rows from the logs: 10,25,52.5,80,85,90.5,100 %\n"
                            "Charge table rows extrapolated: 0,5 %\n"),
              std::string::npos)
        << r.output;

    std::vector<std::string> written = split_lines(read_file(conf));
    ASSERT_EQ(written.size(), 10u);
    EXPECT_EQ(written[9], "ct=" + text);

    // Held out: the 44-hour recording through the fitted model and table,
    // against the phone's own gauge. The fixed table is 11 points off here.
    prog_result replay = run_tovu({"-l", phone("phone-44h.log"), "-co", conf});
    ASSERT_EQ(replay.status, 0);
    const double rms = rms_against_truth(replay.output, phone("phone-44h.truth.csv"));
    EXPECT_LE(rms, 5.0);
    write_file(dir.file("fixed.conf"), read_file(conf).substr(0, read_file(conf).rfind("ct=")));
    prog_result fixed = run_tovu({"-l", phone("phone-44h.log"), "-co", dir.file("fixed.conf")});
    EXPECT_GT(rms_against_truth(fixed.output, phone("phone-44h.truth.csv")), 10.0);
}

TEST_F(ChargeTableRun, FullChargesInTheLogAnchorTheCount)
{
    prog_result r = run({"-n", examples_dir() + "/hv-charge.log", "-nt", "3000"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<double> v = printed_table(r.output);
    ASSERT_EQ(v.size(), 9u) << r.output;
    EXPECT_GT(v[8], 4.3);  // the simulated cell is charged to 4.4 V
    EXPECT_NE(r.output.find("Charge table rows from the logs: "), std::string::npos);
    EXPECT_NE(r.output.find(",100 %\n"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(conf), "");  // no -wf: nothing written
}

TEST_F(ChargeTableRun, LogWithoutAnchorIsNamedAndLeftOut)
{
    const std::string no_full = phone("phone-charge.log");
    prog_result r = run({"-n", examples_dir() + "/hv-charge.log", no_full, "-nt", "3000"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("No charge anchor in " + no_full + ": left out of the charge table\n" +
                            TABLE_LINE),
              std::string::npos)
        << r.output;
}

TEST_F(ChargeTableRun, FitWithoutCapacityKeepsTheTableOfTheFile)
{
    const std::string table =
        "3.100000000,3.500000000,3.600000000,3.700000000,3.800000000,4.000000000,"
        "4.100000000,4.200000000,4.350000000";
    write_file(conf, "ct=" + table + "\r\n");
    prog_result r = run({"-n", examples_dir() + "/hv-charge.log", "-wf"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find(TABLE_LINE), std::string::npos);
    std::vector<std::string> written = split_lines(read_file(conf));
    ASSERT_EQ(written.size(), 10u);
    EXPECT_EQ(written[9], "ct=" + table);

    // From the command line too; without any, nine lines as before.
    r = run({"-n", examples_dir() + "/hv-charge.log", "-ct", table, "-wf"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(split_lines(read_file(conf)).back(), "ct=" + table);
    write_file(conf, "");
    r = run({"-n", examples_dir() + "/hv-charge.log", "-wf"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(split_lines(read_file(conf)).size(), 9u);
}

struct refusal {
    std::vector<std::string> args;
    std::string output;  // the whole output
};

TEST_F(ChargeTableRun, RefusalsEndWith255AndLeaveTheConfiguration)
{
    const std::string discharge = phone("phone-discharge.log");
    const std::string no_full = phone("phone-charge.log");
    const std::string no_anchor =
        "No charge anchor in the logs: none ends with a charge to full; give the charge at their "
        "start with -ns PERCENT\n";
    const refusal cases[] = {
        {{"-n", discharge, "-nt", "0", "-wf"}, "Failed to parse battery capacity: 0\n"},
        {{"-n", discharge, "-nt", "-3725", "-wf"}, "Failed to parse battery capacity: -3725\n"},
        {{"-n", discharge, "-nt", "abc", "-wf"}, "Failed to parse battery capacity: abc\n"},
        {{"-n", discharge, "-nt", "3725mAh", "-wf"}, "Failed to parse battery capacity: 3725mAh\n"},
        {{"-n", discharge, "-nt", "", "-wf"}, "Failed to parse battery capacity: \n"},
        {{"-n", discharge, "-nt", "inf", "-wf"}, "Failed to parse battery capacity: inf\n"},
        {{"-n", discharge, "-nt", "nan", "-wf"}, "Failed to parse battery capacity: nan\n"},
        {{"-n", discharge, "-nt", "3725", "-ns", "101", "-wf"}, "Failed to parse start charge: 101\n"},
        {{"-n", discharge, "-nt", "3725", "-ns", "-1", "-wf"}, "Failed to parse start charge: -1\n"},
        {{"-n", discharge, "-nt", "3725", "-ns", "full", "-wf"},
         "Failed to parse start charge: full\n"},
        // No charge to full in either log, and none stated: before any stage.
        {{"-n", discharge, no_full, "-nt", "3725", "-wf"}, no_anchor},
        {{"-n", "-nt", "3725", "-wf"}, no_anchor},
        // A start charge, but a log that never moves from it covers one row.
        {{"-n", dir.file("idle.log"), "-nt", "3725", "-ns", "52.5", "-wf"},
         "Charge table not fitted: the logs' charge covers too little of the table\n"},
    };
    std::string idle;
    for (int i = 0; i < 30; ++i)
        idle += std::to_string(i) + "," + std::to_string(1000 * i) +
                ",3.9,0,0,0.000000,0.000000,3.900000,0,0\n";
    write_file(dir.file("idle.log"), idle);
    const std::string before = "cb=70\nct=1,2,3,4,5,6,7,8,9\n";
    for (const refusal& c : cases) {
        write_file(conf, before);
        prog_result r = run(c.args);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.output, c.output) << label;
        EXPECT_EQ(r.status, 255) << label;
        EXPECT_EQ(read_file(conf), before) << label;
    }
}

// The table in force is what every percentage of a replay goes through.
TEST_F(ChargeTableRun, ReplayPercentagesFollowTheTableInForce)
{
    const std::string log = examples_dir() + "/day.log";
    const std::string fixed_table =
        "3.186,3.619,3.673,3.752,3.831,4.005,4.042,4.087,4.171";
    prog_result plain = run({"-l", log});
    ASSERT_EQ(plain.status, 0);
    // The fixed table given explicitly changes no byte.
    EXPECT_EQ(run({"-l", log, "-ct", fixed_table}).output, plain.output);
    write_file(conf, "ct=" + fixed_table + "\n");
    EXPECT_EQ(run({"-l", log}).output, plain.output);

    // The day's voltages (3.65-4.21 V) all lie below a table 2 V higher and
    // above one 1 V lower: 0 % and 100 % in both percentage columns.
    write_file(conf, "ct=5.186,5.619,5.673,5.752,5.831,6.005,6.042,6.087,6.171\n");
    prog_result high = run({"-l", log});
    prog_result low = run({"-l", log, "-ct", "2.186,2.619,2.673,2.752,2.831,3.005,3.042,3.087,3.171"});
    std::vector<std::string> p = split_lines(plain.output), h = split_lines(high.output),
                             l = split_lines(low.output);
    ASSERT_EQ(h.size(), p.size());
    ASSERT_EQ(l.size(), p.size());
    for (size_t i = 0; i < p.size(); i += 97) {
        int n;
        double bulk, bulk_pct, current, volts, volts_pct;
        ASSERT_EQ(std::sscanf(h[i].c_str(), "%d,%lf,%lf,%lf,%lf,%lf", &n, &bulk, &bulk_pct,
                              &current, &volts, &volts_pct),
                  6);
        EXPECT_EQ(bulk_pct, 0.0);
        EXPECT_EQ(volts_pct, 0.0);
        ASSERT_EQ(std::sscanf(l[i].c_str(), "%d,%lf,%lf,%lf,%lf,%lf", &n, &bulk, &bulk_pct,
                              &current, &volts, &volts_pct),
                  6);
        EXPECT_EQ(bulk_pct, 100.0);
        EXPECT_EQ(volts_pct, 100.0);
        // The estimate itself does not depend on the table.
        EXPECT_EQ(h[i].substr(0, h[i].find(',', h[i].find(',') + 1)),
                  p[i].substr(0, p[i].find(',', p[i].find(',') + 1)));
    }
}

}  // namespace

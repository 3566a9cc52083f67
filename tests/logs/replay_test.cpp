// The -l and -ln replays through the real binary, checked against an
// observer written out here with plain doubles, straight from the circuit's
// formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "model/sample.h"
#include "tests/support/run_prog.h"

namespace {

using fields = std::vector<std::string>;

std::vector<fields> parse_rows(const std::string& output)
{
    std::vector<fields> rows;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        fields f;
        std::istringstream cols(line);
        std::string col;
        while (std::getline(cols, col, ','))
            f.push_back(col);
        rows.push_back(f);
    }
    return rows;
}

double num(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// "%lf": optional sign, digits, a point and exactly six decimals.
bool is_fixed6(const std::string& text)
{
    const size_t dot = text.find('.');
    if (dot == std::string::npos || text.size() - dot != 7 || dot == 0)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == dot || (i == 0 && text[i] == '-'))
            continue;
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

struct logged {
    double voltage, charge, discharge;
    int asleep;
};

// Columns 6, 7, 8 and 10 of every row after the first.
std::vector<logged> read_log(const std::string& path)
{
    std::vector<logged> out;
    const std::vector<fields> rows = parse_rows(read_file(path));
    for (size_t i = 1; i < rows.size(); ++i)
        out.push_back({num(rows[i][7]), num(rows[i][5]), num(rows[i][6]),
                       std::atoi(rows[i][9].c_str())});
    return out;
}

struct params {
    double rc = 0.028796, re = 0.130299, cc = 2.06402, cb = 64.21946, slope = 0.0;
    double charge_scale = 0.3125, sleep_error = 0.007, rate = 1e-6;
};

double net(const params& p, const logged& s)
{
    double n = s.discharge - p.charge_scale * s.charge;
    return s.asleep ? n - p.sleep_error : n;
}

// One observer run; returns the bulk estimate after every sample. With
// bulk_follows the bulk capacitance is re-evaluated at the last estimate.
std::vector<double> reference_bulks(const params& p, const std::vector<logged>& log,
                                    bool bulk_follows)
{
    std::vector<double> out;
    if (log.empty())
        return out;
    double x[2] = {log[0].voltage, log[0].voltage};
    double gain[2] = {1e-4, 1e-4};
    double sens[2][2] = {{0, 0}, {0, 0}};
    double bulk_voltage = 4.171;
    for (const logged& s : log) {
        const double S = p.re + p.rc;
        const double kb = ((4.171 - bulk_voltage) * p.slope + p.cb) * S;
        const double kc = p.cc * S;
        const double ad[2][2] = {{1 - 0.05 / kb, 0.05 / kb}, {0.05 / kc, 1 - 0.05 / kc}};
        const double bd[2] = {-0.05 * p.rc / kb, -0.05 * p.re / kc};
        const double c[2] = {p.rc / S, p.re / S};
        const double d = -(p.re * p.rc) / S;
        const double u = net(p, s);
        const double e = s.voltage - (d * u + c[0] * x[0] + c[1] * x[1]);
        const double cad[2] = {c[0] * ad[0][0] + c[1] * ad[1][0], c[0] * ad[0][1] + c[1] * ad[1][1]};
        const double g = 2 * p.rate * e;
        double ln[2];
        for (int j = 0; j < 2; ++j)
            ln[j] = gain[j] + g * (cad[0] * sens[0][j] + cad[1] * sens[1][j]);
        double xn[2], pn[2][2];
        for (int i = 0; i < 2; ++i) {
            xn[i] = ad[i][0] * x[0] + ad[i][1] * x[1] + bd[i] * u + e * ln[i];
            double m[2];
            for (int k = 0; k < 2; ++k)
                m[k] = ad[i][k] - ln[i] * cad[k];
            for (int j = 0; j < 2; ++j)
                pn[i][j] = m[0] * sens[0][j] + m[1] * sens[1][j] + e;
        }
        for (int i = 0; i < 2; ++i) {
            gain[i] = ln[i];
            x[i] = xn[i];
            for (int j = 0; j < 2; ++j)
                sens[i][j] = pn[i][j];
        }
        out.push_back(x[0]);
        if (bulk_follows)
            bulk_voltage = x[0];
    }
    return out;
}

// Printed with six decimals: half a unit of the last place, plus slack for
// the reference's own rounding.
void expect_printed(const std::string& text, double want)
{
    EXPECT_TRUE(is_fixed6(text)) << text;
    EXPECT_NEAR(num(text), want, 1e-6) << text;
}

struct option_set {
    const char* name;
    std::vector<std::string> args;
    params p;
};

std::vector<option_set> option_sets()
{
    params slope;
    slope.slope = 40.0;
    params fast;
    fast.rate = 1e-3;
    fast.charge_scale = 0.5;
    fast.sleep_error = 0.02;
    params circuit;
    circuit.rc = 0.05;
    circuit.re = 0.1;
    circuit.cc = 5.0;
    circuit.cb = 30.0;
    circuit.slope = 3.0;
    return {
        {"defaults", {}, params()},
        {"cb slope", {"-sl", "40"}, slope},
        {"rate and current scaling", {"-lr", "1e-3", "-cf", "0.5", "-se", "0.02"}, fast},
        {"circuit", {"-rc", "0.05", "-re", "0.1", "-cc", "5", "-cb", "30", "-sl", "3"}, circuit},
    };
}

// Every run gets an empty configuration file of its own, so that no
// configuration of the machine leaks in.
struct replay_env {
    scratch_dir dir;
    std::string conf = dir.file("tovu.conf");
    replay_env() { write_file(conf, ""); }
    prog_result run(const std::string& mode, const std::string& log,
                    const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args{mode, log, "-co", conf};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tovu(args);
    }
};

std::string tiny_log() { return examples_dir() + "/tiny.log"; }

TEST(CbStream, EveryRowMatchesTheReferenceObserver)
{
    const std::vector<logged> log = read_log(tiny_log());
    ASSERT_EQ(log.size(), 19u);
    replay_env env;
    for (const option_set& o : option_sets()) {
        SCOPED_TRACE(o.name);
        const prog_result r = env.run("-l", tiny_log(), o.args);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<fields> rows = parse_rows(r.output);
        ASSERT_EQ(rows.size(), log.size());
        const std::vector<double> bulks = reference_bulks(o.p, log, true);
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i + 1);
            ASSERT_EQ(rows[i].size(), 6u);
            EXPECT_EQ(rows[i][0], std::to_string(i + 1));
            expect_printed(rows[i][1], bulks[i]);
            expect_printed(rows[i][2], voltage_to_percent(bulks[i]));
            expect_printed(rows[i][3], net(o.p, log[i]));
            expect_printed(rows[i][4], log[i].voltage);
            expect_printed(rows[i][5], voltage_to_percent(log[i].voltage));
        }
    }
}

// The first row is the state after the first sample, worked out by hand
// from the default circuit: both capacitors start at v, so C x = v and
// Ad x = x, and with P still zero the gain is its initial 1e-4.
TEST(CbStream, FirstRowIsTheStateAfterTheFirstSample)
{
    const double v = 3.785868, u = 0.325272 - 0.3125 * 5.839539;
    const double rc = 0.028796, re = 0.130299, cb = 64.21946;
    const double d = -(re * rc) / (re + rc);
    const double e = -d * u;
    const double bulk = v - 0.05 * rc / (cb * (re + rc)) * u + e * 1e-4;

    replay_env env;
    const std::vector<fields> rows = parse_rows(env.run("-l", tiny_log()).output);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_NEAR(num(rows[0][1]), bulk, 1e-6);
    EXPECT_NE(rows[0][1], "3.785868");  // not the initial state
    EXPECT_EQ(rows[0][3], "-1.499584");
    EXPECT_EQ(rows[0][4], "3.785868");
}

TEST(LinStream, EveryRowMatchesTheReferenceObserver)
{
    const std::vector<logged> log = read_log(tiny_log());
    replay_env env;
    for (const option_set& o : option_sets()) {
        SCOPED_TRACE(o.name);
        const prog_result r = env.run("-ln", tiny_log(), o.args);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<fields> rows = parse_rows(r.output);
        ASSERT_EQ(rows.size(), log.size() - 2);
        // The model's bulk voltage never moves here, whatever the slope.
        const std::vector<double> bulks = reference_bulks(o.p, log, false);
        double ratio = 0.0, current = 0.0;
        for (size_t n = 3; n <= log.size(); ++n) {
            SCOPED_TRACE(n);
            const double last_current = net(o.p, log[n - 2]);
            ratio += ((bulks[n - 1] - bulks[n - 3]) / last_current * 1000.0 - ratio) * 0.002;
            current += (last_current - current) * 0.002;
            const fields& row = rows[n - 3];
            ASSERT_EQ(row.size(), 4u);
            EXPECT_EQ(row[0], std::to_string(n));
            expect_printed(row[1], bulks[n - 2]);
            expect_printed(row[2], ratio);
            expect_printed(row[3], current);
        }
    }
}

// Once a smoothed sum of -ln is NaN it stays that very NaN: the average is
// the first operand of its sum, so when the new term is a NaN of the other
// sign, the average's sign survives (as in the observer's sums), whatever
// operand order the compiler prefers. Each case plants signed zeros and
// NaNs in the currents of the bundled log (row, column, text); before, the
// printed sign flipped when such a NaN met the average.
TEST(LinStream, ANanAverageKeepsItsSignWhenANanOfTheOtherSignMeetsIt)
{
    struct planted {
        size_t row, column;
        const char* text;
    };
    struct nan_case {
        const char* name;
        std::vector<planted> fields;
        size_t column;  // the average that turns NaN first and must then keep it
    };
    const nan_case cases[] = {
        // +0 and -0 currents make the ratio +inf then -inf: the average is
        // the default NaN (negative); a later NaN current brings a positive one.
        {"ratio",
         {{1, 5, "0.000000"}, {1, 6, "0.000000"}, {2, 5, "0.000000"}, {2, 6, "-0.000000"},
          {5, 6, "nan"}},
         2},
        {"current", {{2, 5, "nan"}, {3, 6, "-nan"}}, 3},
    };
    replay_env env;
    for (const nan_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fields> rows = parse_rows(read_file(tiny_log()));
        for (const planted& p : c.fields)
            rows[p.row][p.column] = p.text;
        std::string text;
        for (const fields& f : rows) {
            for (size_t i = 0; i < f.size(); ++i)
                text += (i ? "," : "") + f[i];
            text += "\n";
        }
        const std::string log = env.dir.file(std::string(c.name) + ".log");
        write_file(log, text);
        const prog_result r = env.run("-ln", log);
        ASSERT_EQ(r.status, 0);
        std::string first_nan;
        size_t nan_rows = 0;
        for (const fields& row : parse_rows(r.output)) {
            ASSERT_EQ(row.size(), 4u);
            const std::string& value = row[c.column];
            if (first_nan.empty() && value.find("nan") != std::string::npos)
                first_nan = value;
            if (!first_nan.empty()) {
                EXPECT_EQ(value, first_nan) << "row " << row[0];
                ++nan_rows;
            }
        }
        EXPECT_GE(nan_rows, 10u);
    }
}

// The Cb stream moves the model's bulk voltage, the linearization stream
// does not: row n of -ln shows the bulk estimate that row n-1 of -l shows,
// digit for digit when the slope is zero, and not once the slope matters.
TEST(Streams, AgreeOnTheBulkEstimateOnlyWithoutSlope)
{
    replay_env env;
    for (const char* slope : {"0", "40", "-5"}) {
        SCOPED_TRACE(slope);
        const std::vector<fields> cb = parse_rows(env.run("-l", tiny_log(), {"-sl", slope}).output);
        const std::vector<fields> lin =
            parse_rows(env.run("-ln", tiny_log(), {"-sl", slope}).output);
        ASSERT_EQ(cb.size(), 19u);
        ASSERT_EQ(lin.size(), 17u);
        int differing = 0;
        for (size_t n = 3; n <= 19; ++n)
            differing += lin[n - 3][1] != cb[n - 2][1];
        if (std::string(slope) == "0")
            EXPECT_EQ(differing, 0);
        else
            EXPECT_EQ(differing, 17);
    }
}

TEST(Streams, LogsWithoutASamplePrintNothing)
{
    replay_env env;
    const std::string empty = env.dir.file("empty.log");
    const std::string one = env.dir.file("one.log");
    const std::string two = env.dir.file("two.log");
    write_file(empty, "");
    write_file(one, "0,1,4.0,100.0,0.1,0.0,0.1,4.0,100.0,0\n");
    write_file(two, "0,1,4.0,100.0,0.1,0.0,0.1,4.0,100.0,0\n1,2,4.0,100.0,0.1,0.0,0.1,4.0,100.0,0\n");
    for (const std::string& log : {empty, one}) {
        for (const char* mode : {"-l", "-ln"}) {
            SCOPED_TRACE(log + " " + mode);
            const prog_result r = env.run(mode, log);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.output, "");
        }
    }
    // One sample: one Cb row, still no linearization row.
    EXPECT_EQ(parse_rows(env.run("-l", two).output).size(), 1u);
    EXPECT_EQ(env.run("-ln", two).output, "");
}

// A log as a user or a power cut may hand it over: CR LF line ends, a
// blank row, a row cut short, a NaN voltage and a last row torn before its
// line feed. Every whole row is a sample and nothing else is: the stream on
// standard output keeps one line per sample, and the skipped lines are told
// once, on standard error.
TEST(Streams, DamagedLogsReplayTheirWholeRowsAndReportTheRestOnStandardError)
{
    replay_env env;
    const std::string damaged = env.dir.file("damaged.log");
    std::string text = read_file(tiny_log());
    const std::string intact_text = text;
    text.replace(text.find("\n3,"), 1, "\r\n\n4,5,0,0\n4,6,0,0,0,1,1,nan,0,0\n");
    text.pop_back();
    write_file(damaged, text);
    const std::string err = env.dir.file("stderr");

    for (const char* mode : {"-l", "-ln"}) {
        SCOPED_TRACE(mode);
        const prog_result r = run_prog({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$TOVU_ERR\"",
                                        tovu_binary(), mode, damaged, "-co", env.conf},
                                       {"TOVU_ERR=" + err});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(err), "Skipped lines (not whole rows) in " + damaged + ": 3\n");
        const std::vector<fields> rows = parse_rows(r.output);
        // 20 whole rows after the first, the last tiny row torn: 19 samples.
        if (std::string(mode) == "-l") {
            ASSERT_EQ(rows.size(), 19u);
            EXPECT_EQ(rows[18][0], "19");
            EXPECT_TRUE(is_fixed6(rows[1][1]));
            EXPECT_EQ(rows[1][4], "3.791565");  // row 2, read through its CR LF
            EXPECT_NE(rows[2][1].find("nan"), std::string::npos);  // NaN voltage reaches the state
            EXPECT_NE(rows[18][1].find("nan"), std::string::npos);  // and stays there
        } else {
            EXPECT_EQ(rows.size(), 17u);
        }
    }
    // Without the damage, nothing on standard error, the same streams.
    write_file(damaged, intact_text);
    const prog_result r = run_prog({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$TOVU_ERR\"",
                                    tovu_binary(), "-l", damaged, "-co", env.conf},
                                   {"TOVU_ERR=" + err});
    EXPECT_EQ(read_file(err), "");
    EXPECT_EQ(r.output, env.run("-l", tiny_log()).output);
}

// nls_rate and write_model belong to the identification; a replay neither
// uses the one nor writes the configuration because of the other.
TEST(Streams, IdentificationOptionsHaveNoEffect)
{
    replay_env env;
    for (const char* mode : {"-l", "-ln"}) {
        SCOPED_TRACE(mode);
        const prog_result plain = env.run(mode, tiny_log());
        const prog_result with = env.run(mode, tiny_log(), {"-nr", "0.5", "-wf"});
        EXPECT_EQ(with.status, 0);
        EXPECT_EQ(with.output, plain.output);
        EXPECT_EQ(read_file(env.conf), "");
        EXPECT_NE(env.run(mode, tiny_log(), {"-lr", "1e-2"}).output, plain.output);
    }
}

// -ts at the rows' own interval (the day log's are 5000 ms apart) prints the
// same bytes; at half of it, as many rows with other estimates; a row without
// a timestamp in between still replays.
TEST(Streams, TimeStepAtTheRowsOwnIntervalPrintsTheSameBytes)
{
    replay_env env;
    const std::string day = examples_dir() + "/day.log";
    std::string damaged = read_file(day).substr(0, 20000);
    damaged.insert(damaged.find('\n', 10000) + 1, "garbage\n");
    write_file(env.dir.file("damaged.log"), damaged);
    for (const char* mode : {"-l", "-ln"}) {
        for (const std::string& log : {day, env.dir.file("damaged.log")}) {
            SCOPED_TRACE(std::string(mode) + " " + log);
            const prog_result plain = env.run(mode, log);
            const prog_result same = env.run(mode, log, {"-ts", "5000"});
            EXPECT_EQ(same.status, 0);
            EXPECT_EQ(same.output, plain.output);
            const prog_result half = env.run(mode, log, {"-ts", "2500"});
            EXPECT_EQ(half.status, 0);
            EXPECT_EQ(std::count(half.output.begin(), half.output.end(), '\n'),
                      std::count(plain.output.begin(), plain.output.end(), '\n'));
            EXPECT_NE(half.output, plain.output);
        }
    }
}

TEST(Streams, RowCountsOfTheBundledDayLog)
{
    replay_env env;
    const std::string day = examples_dir() + "/day.log";
    const std::vector<fields> cb = parse_rows(env.run("-l", day).output);
    const std::vector<fields> lin = parse_rows(env.run("-ln", day).output);
    ASSERT_EQ(cb.size(), 17279u);
    ASSERT_EQ(lin.size(), 17277u);
    EXPECT_EQ(cb.front()[0], "1");
    EXPECT_EQ(cb.back()[0], "17279");
    EXPECT_EQ(lin.front()[0], "3");
    EXPECT_EQ(lin.back()[0], "17279");
}

// 64-bit FNV-1a of a replay's output: a digest to hold the bytes of long
// outputs in a table.
uint64_t digest(const std::string& text)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

struct golden_replay {
    const char* mode;
    const char* log;
    size_t lines;
    uint64_t digest;
};

void expect_golden(const replay_env& env, const std::vector<std::string>& args,
                   const golden_replay* cases, size_t count)
{
    for (size_t k = 0; k < count; ++k) {
        const golden_replay& g = cases[k];
        SCOPED_TRACE(std::string(g.mode) + " " + g.log);
        const prog_result r = env.run(g.mode, examples_dir() + "/" + g.log, args);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(static_cast<size_t>(std::count(r.output.begin(), r.output.end(), '\n')), g.lines);
        EXPECT_EQ(digest(r.output), g.digest)
            << std::hex << "digest 0x" << digest(r.output) << ", last line: "
            << r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1);
    }
}

// The replays print the same bytes on every machine the program is built
// for (measured on x86-64, arm64 and armhf), although arm64's matrix library
// fuses its products and so the estimates differ there in their last bits:
// six decimals are far coarser. Held here for the bundled logs, with the
// defaults and with the model the bundled fit gives (a large Cb slope and a
// negative sleep error: the bulk capacitance moves at every sample).
TEST(Streams, BundledLogsPrintTheSameBytesOnEveryMachine)
{
    replay_env env;
    const golden_replay defaults[] = {
        {"-l", "tiny.log", 19u, 0xa99d526175dcdca3ull},
        {"-ln", "tiny.log", 17u, 0xb8295c04e98ce66dull},
        {"-l", "day.log", 17279u, 0x06af8ab64f98e559ull},
        {"-ln", "day.log", 17277u, 0xe46a684913210c28ull},
        {"-l", "fit-a.log", 5759u, 0x57a0bdde30f5baf7ull},
        {"-ln", "fit-a.log", 5757u, 0xc5af0c64313091d0ull},
        {"-l", "fit-b.log", 5759u, 0xce4b42b7a4f2fe59ull},
        {"-ln", "fit-b.log", 5757u, 0xec6a66379b32c953ull},
        {"-l", "fit-c.log", 5759u, 0x365e2c4290d9b876ull},
        {"-ln", "fit-c.log", 5757u, 0x73dc42dd358b0029ull},
    };
    expect_golden(env, {}, defaults, sizeof defaults / sizeof defaults[0]);
    const golden_replay fitted[] = {
        {"-l", "tiny.log", 19u, 0x23c861489c9b27d4ull},
        {"-ln", "tiny.log", 17u, 0x4b149ee4e7478676ull},
        {"-l", "day.log", 17279u, 0x7fc0d1d2fa93772bull},
        {"-ln", "day.log", 17277u, 0x4ab6fdbcd2ed9b07ull},
        {"-l", "fit-a.log", 5759u, 0xd93845f49da75a33ull},
        {"-ln", "fit-a.log", 5757u, 0x57889e41ac43713full},
        {"-l", "fit-b.log", 5759u, 0x4362b2dec0fdd326ull},
        {"-ln", "fit-b.log", 5757u, 0xcf22fc45f5958157ull},
        {"-l", "fit-c.log", 5759u, 0x95e714f58a12a694ull},
        {"-ln", "fit-c.log", 5757u, 0x18105dc1b5e4c492ull},
    };
    expect_golden(env,
                  {"-rc", "25.003811", "-re", "0.089165", "-cc", "1008953638966.447021", "-cb",
                   "186.464067", "-sl", "49.129404", "-se", "-0.011209"},
                  fitted, sizeof fitted / sizeof fitted[0]);
}

}  // namespace

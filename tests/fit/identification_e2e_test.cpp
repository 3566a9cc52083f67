// tovu -n through the real binary: output structure, -wf, failures, and a
// fit to logs made by this program's own model with known parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "logs/sample_log.h"
#include "model/battery_model.h"
#include "model/meschach.h"
#include "tests/fit/fit_run.h"
#include "tests/support/run_prog.h"

namespace {

// Writes a daemon-format log whose voltages come from the model
// (0, 10000, re, 1, cb, 0) driven by a pseudo-random current profile: the
// model class the bulk stages fit. The battery itself loses sleep_error
// while asleep, the amount the err stage has to find. Row 0 is the seed row
// the reader drops.
void write_model_log(const std::string& path, double re, double cb, double sleep_error,
                     unsigned seed, int rows, double v0)
{
    battery_model m(0.0, 10000.0, re, 1.0, cb, 0.0);
    MAT* A = state_matrix(m);
    MAT* B = input_matrix(m);
    MAT* C = output_matrix(m);
    double D = feedthrough(m);
    double x0 = v0, x1 = v0;
    uint32_t state = seed;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / 16777216.0;
    };
    std::string text;
    int left = 0, mode = 0;
    double charge = 0.0, discharge = 0.0;
    for (int i = 0; i < rows; i++) {
        if (i < 60) {
            // Idle and awake at first: no current, so the initial stage (run
            // on the settings' model, not this one) sees the open-circuit voltage.
            left = 1;
            discharge = charge = 0.0;
            mode = 0;
        } else if (left == 0) {
            left = 40 + static_cast<int>(next() * 160);
            mode = static_cast<int>(next() * 3);  // 0 awake, 1 charging, 2 asleep
            // Whole milliamperes, so the log's six decimals hold them exactly.
            discharge = std::round((mode == 2 ? 0.01 + 0.03 * next() : 0.1 + 0.9 * next()) * 1000) / 1000;
            charge = mode == 1 ? std::round((1.0 + 1.5 * next()) * 1000) / 1000 : 0.0;
        }
        left--;
        int asleep = mode == 2 ? 1 : 0;
        double u = discharge - 0.3125 * charge - (asleep ? sleep_error : 0.0);
        double y = C->me[0][0] * x0 + C->me[0][1] * x1 + D * u;
        char row[256];
        std::snprintf(row, sizeof row, TOVU_LOG_ROW_FORMAT, i,
                      static_cast<unsigned long long>(1735689600000ull + 5000ull * i), x0, 0.0,
                      u, charge, discharge, y, 0.0, asleep);
        text += row;
        double n0 = x0 + 0.05 * (A->me[0][0] * x0 + A->me[0][1] * x1) + 0.05 * B->me[0][0] * u;
        double n1 = x1 + 0.05 * (A->me[1][0] * x0 + A->me[1][1] * x1) + 0.05 * B->me[1][0] * u;
        x0 = n0;
        x1 = n1;
    }
    m_free(A);
    m_free(B);
    m_free(C);
    write_file(path, text);
}

struct summary {
    double v0, rc, re, cc, cb, slope, err;
};

bool parse_summary(const std::string& out, summary* s)
{
    size_t at = out.rfind("Initial voltage: ");
    if (at == std::string::npos)
        return false;
    return std::sscanf(out.c_str() + at,
                       "Initial voltage: %lf, Rc: %lf, Re: %lf, Cc: %lf, Cb: %lf CbSlope: %lf: err: %lf\n",
                       &s->v0, &s->rc, &s->re, &s->cc, &s->cb, &s->slope, &s->err) == 7;
}

// A line of one of the three printed forms, re-printed from the values it
// holds: equal only if it has exactly that form.
bool is_first_summary(const std::string& line, int* sets)
{
    double v = 0.0;
    if (std::sscanf(line.c_str(), "Initial voltage: %lf, sets: %d", &v, sets) != 2)
        return false;
    char again[128];
    std::snprintf(again, sizeof again, "Initial voltage: %lf, sets: %d\n", v, *sets);
    return line == again;
}

bool is_search_line(const std::string& line)
{
    double v = 0.0;
    if (std::sscanf(line.c_str(), "Search vector: %lf", &v) != 1)
        return false;
    char again[128];
    std::snprintf(again, sizeof again, "Search vector: %lf\n", v);
    return line == again;
}

bool is_final_summary(const std::string& line)
{
    summary s;
    if (!parse_summary(line, &s))
        return false;
    char again[512];
    std::snprintf(again, sizeof again,
                  "Initial voltage: %lf, Rc: %lf, Re: %lf, Cc: %lf, Cb: %lf CbSlope: %lf: err: %lf\n",
                  s.v0, s.rc, s.re, s.cc, s.cb, s.slope, s.err);
    return line == again;
}

// Reduces the output to events: T a spinner tick (checked to cycle / - \ |),
// I the first summary line, S a search line, E the final backspace, F the
// final summary line. Anything else fails the test.
std::string events(const std::string& out, int expected_sets)
{
    EXPECT_EQ(out.substr(0, 1), "|");
    const std::string frames = "/-\\|";
    std::string ev;
    int tick = 0;
    size_t i = 1;
    while (i < out.size()) {
        if (out[i] == '\b' && i + 1 < out.size() && frames.find(out[i + 1]) != std::string::npos) {
            EXPECT_EQ(out[i + 1], frames[tick % 4]) << "tick " << tick;
            tick++;
            ev += 'T';
            i += 2;
            continue;
        }
        if (out[i] == '\b') {
            ev += 'E';
            i++;
            continue;
        }
        size_t nl = out.find('\n', i);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "unterminated text: " << out.substr(i);
            break;
        }
        std::string line = out.substr(i, nl + 1 - i);
        int sets = -1;
        if (is_first_summary(line, &sets)) {
            EXPECT_EQ(sets, expected_sets);
            ev += 'I';
        } else if (is_search_line(line)) {
            ev += 'S';
        } else if (is_final_summary(line)) {
            ev += 'F';
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
        i = nl + 1;
    }
    return ev;
}

// Length of the run of ticks at ev[*at], moving *at past it.
size_t tick_run(const std::string& ev, size_t* at)
{
    size_t start = *at;
    while (*at < ev.size() && ev[*at] == 'T')
        ++*at;
    return *at - start;
}

// The stdout of a fit over k sets: initial-stage ticks (one per
// evaluation), the first summary, bulk ticks in groups of k, every err
// evaluation as a search line followed by its k ticks, the later stages'
// ticks in groups of k, the final backspace and summary.
void expect_structure(const std::string& out, size_t k)
{
    std::string ev = events(out, static_cast<int>(k));
    size_t at = 0;
    tick_run(ev, &at);
    ASSERT_LT(at, ev.size()) << ev;
    ASSERT_EQ(ev[at++], 'I') << ev;
    size_t bulk = tick_run(ev, &at);
    EXPECT_EQ(k == 0 ? bulk : bulk % k, 0u) << ev;
    size_t searches = 0;
    while (at < ev.size() && ev[at] == 'S') {
        at++;
        searches++;
        size_t ticks = tick_run(ev, &at);
        bool last = at < ev.size() && ev[at] != 'S';
        if (last)
            EXPECT_TRUE(k == 0 ? ticks == 0 : ticks >= k && ticks % k == 0) << ev;
        else
            EXPECT_EQ(ticks, k) << ev;
    }
    EXPECT_GE(searches, 3u);  // the err stage's first bracket alone evaluates three points
    EXPECT_EQ(ev.substr(at), "EF") << ev;
}

class Identification : public fit_run {};

}  // namespace

TEST_F(Identification, NoDataFilesRunsEveryStageOnZeroSets)
{
    prog_result r = run({"-n", "-nr", "1e-5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.substr(0, 36), "|Initial voltage: 0.000000, sets: 0\n");
    expect_structure(r.output, 0u);
    EXPECT_EQ(read_file(conf), "");
}

TEST_F(Identification, TraceSwitchedOnFromTheEnvironment)
{
    prog_result r = run({"-n"}, {"TOVU_POWELL_TEST=1"});
    EXPECT_EQ(r.status, 0);
    // No sets: the initial stage runs no minimisation, the other five one each.
    size_t calls = 0;
    for (size_t at = r.output.find("in powell("); at != std::string::npos;
         at = r.output.find("in powell(", at + 1))
        calls++;
    EXPECT_EQ(calls, 5u);
    EXPECT_NE(r.output.find("in powell(,,2,1e-06,10000,,)\n  iteration 1\n_powell_linmin()\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("out of powell() in good order.\n"), std::string::npos);
    EXPECT_EQ(run({"-n"}).output.find("powell"), std::string::npos);
}

TEST_F(Identification, TwoSetsTickTwicePerEvaluation)
{
    write_model_log(dir.file("a.log"), 0.15, 300.0, 0.012, 1, 300, 3.9);
    write_model_log(dir.file("b.log"), 0.15, 300.0, 0.012, 2, 200, 3.7);
    prog_result r = run({"-n", dir.file("a.log"), dir.file("b.log")});
    EXPECT_EQ(r.status, 0) << r.output;
    expect_structure(r.output, 2u);
    EXPECT_EQ(read_file(conf), "");  // no -wf: nothing written
}

TEST_F(Identification, WriteFlagStoresTheFittedModel)
{
    write_model_log(dir.file("a.log"), 0.15, 300.0, 0.012, 3, 300, 3.9);
    write_file(conf, "lr=0.000002\nxx=1\n");
    prog_result r = run({"-n", dir.file("a.log"), "-wf"});
    ASSERT_EQ(r.status, 0) << r.output;
    expect_structure(r.output, 1u);
    summary s;
    ASSERT_TRUE(parse_summary(r.output, &s));
    std::string text = read_file(conf);
    double cc, cb, rc, re, vf, cf, lr, sl, se;
    int end = 0;
    ASSERT_EQ(std::sscanf(text.c_str(),
                          "cc=%lf\ncb=%lf\nrc=%lf\nre=%lf\nvf=%lf\ncf=%lf\nlr=%lf\nsl=%lf\nse=%lf\n%n",
                          &cc, &cb, &rc, &re, &vf, &cf, &lr, &sl, &se, &end),
              9)
        << text;
    EXPECT_EQ(static_cast<size_t>(end), text.size()) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
    // The printed values are the written ones, rounded to six decimals.
    EXPECT_NEAR(cc, s.cc, 5e-7 * std::max(1.0, std::fabs(s.cc)));
    EXPECT_NEAR(cb, s.cb, 5e-7 * std::max(1.0, std::fabs(s.cb)));
    EXPECT_NEAR(rc, s.rc, 5e-7 * std::max(1.0, std::fabs(s.rc)));
    EXPECT_NEAR(re, s.re, 5e-7);
    EXPECT_NEAR(sl, s.slope, 5e-7 * std::max(1.0, std::fabs(s.slope)));
    EXPECT_NEAR(se, s.err, 5e-7);
    EXPECT_EQ(vf, 1.098);
    EXPECT_EQ(cf, 0.3125);
    EXPECT_EQ(lr, 0.000002);  // the configuration's value, written back
}

// The bulk stages start from their fixed vector (0.1, 400) whatever the
// settings hold; the settings' model serves only the initial stage, which
// fits each log's start voltage under it with the settings' sleep error. So
// the chosen battery is given on the command line for that stage, and the
// stages must find re and cb from their own start and keep the sleep error.
TEST_F(Identification, KnownParametersComeBack)
{
    const double re = 0.12, cb = 100.0, se = 0.03;
    write_model_log(dir.file("a.log"), re, cb, se, 11, 2000, 3.95);
    write_model_log(dir.file("b.log"), re, cb, se, 12, 2000, 3.75);
    prog_result r = run({"-n", dir.file("a.log"), dir.file("b.log"), "-rc", "10000", "-re", "0.12",
                         "-cc", "1", "-cb", "100", "-se", "0.03"});
    ASSERT_EQ(r.status, 0) << r.output;
    summary s;
    ASSERT_TRUE(parse_summary(r.output, &s));
    EXPECT_NEAR(s.v0, 3.95, 1e-3);
    EXPECT_NEAR(s.re, re, 0.01 * re);
    EXPECT_NEAR(s.cb, cb, 0.01 * cb);
    EXPECT_NEAR(s.err, se, 5e-4);
    EXPECT_NEAR(s.slope, 0.0, 0.01);
}

// The bundled logs' fit, as it comes out on x86-64, arm64 and armhf. arm64's
// matrix library fuses its products, so its objective differs in the last
// bits and Powell's searches take other steps (a few more evaluations); the
// fit lands on the same optimum wherever the optimum is well defined: the
// printed initial voltage, Re and sleep error agree to every digit, Rc, Cb
// and the slope to a few parts in a million. The surface capacitance is not
// determined by these logs (the cost is flat once it is large) and runs off
// to 1e12 and beyond, to a different value on arm64.
TEST_F(Identification, BundledLogsFitAlikeOnEveryMachine)
{
    const std::string ex = examples_dir();
    prog_result r = run({"-n", ex + "/fit-a.log", ex + "/fit-b.log", ex + "/fit-c.log"});
    ASSERT_EQ(r.status, 0) << r.output;
    expect_structure(r.output, 3);
    const std::string last = r.output.substr(r.output.rfind("Initial voltage: "));
    EXPECT_EQ(last.substr(0, 34), "Initial voltage: 3.804509, Rc: 25.") << last;
    EXPECT_NE(last.find(", Re: 0.089165, Cc: "), std::string::npos) << last;
    EXPECT_EQ(last.substr(last.size() - 17), ": err: -0.011209\n") << last;
    summary s;
    ASSERT_TRUE(parse_summary(r.output, &s));
    EXPECT_NEAR(s.rc, 25.00384, 25.0 * 2e-5);
    EXPECT_NEAR(s.cb, 186.46407, 186.0 * 1e-6);
    EXPECT_NEAR(s.slope, 49.12940, 49.0 * 1e-5);
    EXPECT_GT(s.cc, 1e11);
}

TEST_F(Identification, NonFiniteStartCostFailsTheInitialStage)
{
    write_file(dir.file("bad.log"), "0,0,0,0,0,0,0,0,0,0\n1,5,0,0,0,0.000000,0.300000,1e200,0,0\n");
    write_file(conf, "cb=70\n");
    prog_result r = run({"-n", dir.file("bad.log"), "-wf"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, "|\b/Initial NLS Failed to reach tolerance\n");
    EXPECT_EQ(read_file(conf), "cb=70\n");
}

TEST_F(Identification, MissingLogEndsTheRunBeforeTheSpinner)
{
    write_model_log(dir.file("a.log"), 0.15, 300.0, 0.012, 5, 50, 3.9);
    std::string missing = dir.file("missing.log");
    prog_result r = run({"-n", dir.file("a.log"), missing, "-wf"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, "Failed to open input file: " + missing + "\n");
    EXPECT_EQ(read_file(conf), "");
}

TEST_F(Identification, EmptyAndOneLineLogsAddNothing)
{
    write_file(dir.file("empty.log"), "");
    write_file(dir.file("one.log"), "0,0,3.9,0,0,0,0,3.9,0,0\n");
    prog_result r = run({"-n", dir.file("empty.log"), dir.file("one.log")});
    EXPECT_EQ(r.status, 0) << r.output;
    expect_structure(r.output, 2u);
    // Same stages and values as with no data at all, only the set count and
    // the ticks differ.
    summary with_sets, without;
    ASSERT_TRUE(parse_summary(r.output, &with_sets));
    ASSERT_TRUE(parse_summary(run({"-n"}).output, &without));
    EXPECT_EQ(with_sets.re, without.re);
    EXPECT_EQ(with_sets.cb, without.cb);
    EXPECT_EQ(with_sets.err, without.err);
    EXPECT_EQ(with_sets.rc, without.rc);
}

// -ts: at the rows' own interval the fit is the fit without it, byte for
// byte, and -wf adds the interval as a tenth line; at another interval the
// fit sees other dynamics and finds another model.
TEST_F(Identification, TimeStepAtTheRowsOwnIntervalChangesNothingButTheWrittenKey)
{
    const std::string tiny = examples_dir() + "/tiny.log";  // rows 5000 ms apart
    prog_result plain = run({"-n", tiny, "-wf"});
    ASSERT_EQ(plain.status, 0) << plain.output;
    const std::string plain_file = read_file(conf);
    write_file(conf, "");
    prog_result clocked = run({"-n", tiny, "-ts", "5000", "-wf"});
    ASSERT_EQ(clocked.status, 0) << clocked.output;
    EXPECT_EQ(clocked.output, plain.output);
    EXPECT_EQ(read_file(conf), plain_file + "ts=5000\n");

    // The key is read as the option: a fit from a file holding ts=2500 is
    // the fit with -ts 2500, and it differs from the one without.
    write_file(conf, plain_file + "ts=2500\n");
    prog_result from_file = run({"-n", tiny});
    write_file(conf, plain_file);
    prog_result from_option = run({"-n", tiny, "-ts", "2500"});
    ASSERT_EQ(from_option.status, 0) << from_option.output;
    EXPECT_EQ(from_file.output, from_option.output);
    write_file(conf, plain_file);
    EXPECT_NE(run({"-n", tiny}).output, from_option.output);
}

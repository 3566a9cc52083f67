// The stages in-process, with a recording observer in place of the real one:
// which model and start state each run gets, on which set, at which rate,
// and which values survive a stage.
#include "fit/identification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "fit/powell.h"
#include "frame/settings.h"
#include "tests/support/run_prog.h"

namespace {

struct run_record {
    state_pair init;
    const battery_model* model;
    double r_series, rc, re, cc, cb, cb_slope, bulk_at_start;
    double rate;
    double sleep_error;
    std::vector<double> voltages;
    double bulk_at_end;
};

std::vector<run_record> runs;

// A smooth bowl in every fitted quantity, so each stage converges quickly;
// the +1 keeps the relative tolerance meaningful.
double bowl_cost(const run_record& r)
{
    double a = r.init.bulk - 3.9, b = r.re - 0.2, c = (r.cb - 350.0) / 100.0;
    double d = (r.sleep_error - 0.01) * 100.0, e = r.cb_slope - 0.3;
    double f = (r.rc - 0.05) * 10.0, g = (r.cc - 420.0) / 10.0;
    return 1.0 + a * a + b * b + c * c + d * d + e * e + f * f + g * g;
}

// Pulls every sample, moves the model's bulk voltage to (voltage - 0.5)
// through the step function, and records what it was given.
double recording_observer(const state_pair* init, battery_model* model, sample_source next,
                          step_function on_step, double rate)
{
    run_record r;
    r.init = *init;
    r.model = model;
    r.r_series = model->r_series();
    r.rc = model->rc();
    r.re = model->re();
    r.cc = model->cc();
    r.cb = model->cb();
    r.cb_slope = model->cb_slope();
    r.bulk_at_start = model->bulk_voltage();
    r.rate = rate;
    r.sleep_error = tovu.sleep_error;
    for (const sample* s = next(); s != nullptr; s = next()) {
        r.voltages.push_back(s->voltage());
        on_step(s->voltage() - 0.5, -1.0);
    }
    r.bulk_at_end = model->bulk_voltage();
    runs.push_back(r);
    return bowl_cost(r);
}

class IdentificationStages : public ::testing::Test {
protected:
    void SetUp() override
    {
        static char name[] = "tovu";
        static char* argv[] = {name, nullptr};
        set_defaults(1, argv);
        tovu.nls_rate = 2.5e-5;
        tovu.cb_slope = 0.0;
        fit_observer = recording_observer;
        runs.clear();
        // Set 0: two samples, set 1: none (its array has no element to
        // read), set 2: one sample.
        sets[0] = set0;
        sets[1] = nullptr;
        sets[2] = set2;
        ::testing::internal::CaptureStdout();
        capturing = true;
    }
    void TearDown() override
    {
        output();
        fit_observer = observer_run_fast;
    }
    std::string output()
    {
        if (!capturing)
            return "";
        capturing = false;
        return ::testing::internal::GetCapturedStdout();
    }

    // Drops what was printed so far and restarts the spinner, so that the
    // next stage's output can be compared whole.
    void restart()
    {
        output();
        ::testing::internal::CaptureStdout();
        capturing = true;
        spinner_start();
    }

    bool capturing = false;

    sample set0[2] = {sample(3.8, 0.0, 0.3, 1, 0), sample(3.7, 0.0, 0.4, 2, 1)};
    sample set2[1] = {sample(4.0, 1.0, 0.1, 3, 0)};
    sample* sets[3];
    int counts[3] = {2, 0, 1};
};

}  // namespace

TEST_F(IdentificationStages, InitialStageRunsEachSetAloneOnTheSettingsModel)
{
    tovu.rc = 0.03;
    tovu.re = 0.12;
    tovu.cc = 2.5;
    tovu.cb = 70.0;
    tovu.cb_slope = 0.75;
    nls_initial(sets, counts, 3);
    output();
    ASSERT_FALSE(runs.empty());
    // One model for the whole stage, built from the settings in constructor
    // order (cc before cb).
    for (const run_record& r : runs) {
        EXPECT_EQ(r.model, runs[0].model);
        EXPECT_EQ(r.r_series, 0.0);
        EXPECT_EQ(r.rc, 0.03);
        EXPECT_EQ(r.re, 0.12);
        EXPECT_EQ(r.cc, 2.5);
        EXPECT_EQ(r.cb, 70.0);
        EXPECT_EQ(r.cb_slope, 0.75);
        EXPECT_EQ(r.rate, 2.5e-5);
        EXPECT_EQ(r.init.bulk, r.init.surface);
    }
    // Set 0 starts from its first voltage, the empty set from 0.0.
    EXPECT_EQ(runs[0].init.bulk, 3.8);
    EXPECT_EQ(runs[0].bulk_at_start, 4.171);
    // Every evaluation starts where the previous one left the model.
    for (size_t k = 1; k < runs.size(); k++)
        ASSERT_EQ(runs[k].bulk_at_start, runs[k - 1].bulk_at_end) << "run " << k;
    // The runs go through the sets in order, one set at a time.
    size_t k = 0;
    while (k < runs.size() && runs[k].voltages.size() == 2)
        k++;
    ASSERT_LT(k, runs.size());
    EXPECT_EQ(runs[k].init.bulk, 0.0);
    EXPECT_TRUE(runs[k].voltages.empty());
    while (k < runs.size() && runs[k].voltages.empty())
        k++;
    ASSERT_LT(k, runs.size());
    EXPECT_EQ(runs[k].init.bulk, 4.0);
    for (; k < runs.size(); k++)
        ASSERT_EQ(runs[k].voltages, std::vector<double>{4.0});
}

TEST_F(IdentificationStages, BulkEvaluationRunsEverySetOnAFreshModel)
{
    nls_initial(sets, counts, 3);
    runs.clear();
    restart();
    nls_bulk(sets, counts, 3);
    std::string out = output();
    ASSERT_GE(runs.size(), 6u);
    ASSERT_EQ(runs.size() % 3, 0u);
    // The first evaluation is the table's start vector.
    EXPECT_EQ(runs[0].re, 0.1);
    EXPECT_EQ(runs[0].cb, 400.0);
    for (size_t k = 0; k < runs.size(); k++) {
        const run_record& r = runs[k];
        EXPECT_EQ(r.r_series, 0.0);
        EXPECT_EQ(r.rc, 10000.0);
        EXPECT_EQ(r.cc, 1.0);
        EXPECT_EQ(r.cb_slope, 0.0);
        EXPECT_EQ(r.rate, 2.5e-5);
        EXPECT_EQ(r.voltages.size(), static_cast<size_t>(counts[k % 3])) << "run " << k;
        if (k % 3 == 0) {
            EXPECT_EQ(r.bulk_at_start, 4.171);  // a new model per evaluation
        } else {
            EXPECT_EQ(r.model, runs[k - 1].model);
            EXPECT_EQ(r.re, runs[k - 1].re);
            EXPECT_EQ(r.cb, runs[k - 1].cb);
            EXPECT_EQ(r.bulk_at_start, runs[k - 1].bulk_at_end);
        }
    }
    // Each set keeps the initial state its own initial stage left.
    for (size_t k = 0; k < runs.size(); k++) {
        EXPECT_EQ(runs[k].init.bulk, runs[k % 3].init.bulk);
        EXPECT_EQ(runs[k].init.surface, runs[k].init.bulk);
    }
    EXPECT_NEAR(runs.back().re, 0.2, 1e-3);
    EXPECT_NEAR(runs.back().cb, 350.0, 1.0);
    // One spinner tick per run and nothing else.
    std::string ticks = "|";
    for (size_t k = 0; k < runs.size(); k++)
        ticks += std::string("\b") + "/-\\|"[k % 4];
    EXPECT_EQ(out, ticks);
}

TEST_F(IdentificationStages, ErrStageSetsSleepErrorBeforeItsRunsAndPrintsIt)
{
    nls_initial(sets, counts, 3);
    nls_bulk(sets, counts, 3);
    double re = runs.back().re, cb = runs.back().cb;
    runs.clear();
    tovu.sleep_error = 0.004;
    restart();
    nls_err(sets, counts, 3);
    std::string out = output();
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[0].sleep_error, 0.004);  // starts from the settings
    std::string expected = "|";
    for (size_t k = 0; k < runs.size(); k++) {
        // The model of the last bulk evaluation, slope held at 0.
        EXPECT_EQ(runs[k].re, re);
        EXPECT_EQ(runs[k].cb, cb);
        EXPECT_EQ(runs[k].rc, 10000.0);
        EXPECT_EQ(runs[k].cb_slope, 0.0);
        if (k % 3 == 0) {
            char line[64];
            std::snprintf(line, sizeof line, "Search vector: %lf\n", runs[k].sleep_error);
            expected += line;
        } else {
            EXPECT_EQ(runs[k].sleep_error, runs[k - 1].sleep_error);
        }
        expected += std::string("\b") + "/-\\|"[k % 4];
    }
    EXPECT_EQ(out, expected);
    // The setting keeps the last evaluated value, not the returned minimum.
    EXPECT_EQ(tovu.sleep_error, runs.back().sleep_error);
}

TEST_F(IdentificationStages, SlopeAndSurfaceUseTheValuesOfEarlierLastEvaluations)
{
    nls_initial(sets, counts, 3);
    nls_bulk(sets, counts, 3);
    double re = runs.back().re, cb = runs.back().cb;
    runs.clear();
    nls_slope(sets, counts, 3);
    EXPECT_EQ(runs[0].cb_slope, 0.1);
    for (const run_record& r : runs) {
        EXPECT_EQ(r.re, re);
        EXPECT_EQ(r.cb, cb);
        EXPECT_EQ(r.rc, 10000.0);
        EXPECT_EQ(r.cc, 1.0);
    }
    double slope = runs.back().cb_slope;
    runs.clear();
    nls_surface(sets, counts, 3);
    output();
    EXPECT_EQ(runs[0].rc, 0.1);
    EXPECT_EQ(runs[0].cc, 400.0);
    for (const run_record& r : runs) {
        EXPECT_EQ(r.re, re);
        EXPECT_EQ(r.cb, cb);
        EXPECT_EQ(r.cb_slope, slope);
    }
}

TEST_F(IdentificationStages, SummaryAndSettingsHoldTheLastEvaluatedPoints)
{
    scratch_dir dir;
    write_file(dir.file("a.log"), "0,0,0,0,0,0,0,0,0,0\n1,5,0,0,0,0.000000,0.300000,3.800000,0,0\n"
                                  "2,10,0,0,0,0.000000,0.400000,3.700000,0,1\n");
    write_file(dir.file("b.log"), "");
    std::string a = dir.file("a.log"), b = dir.file("b.log"), conf = dir.file("tovu.conf");
    tovu.fit_paths[0] = a.c_str();
    tovu.fit_paths[1] = b.c_str();
    tovu.fit_path_count = 2;
    tovu.write_model = 1;
    std::snprintf(tovu.config_path, sizeof tovu.config_path, "%s", conf.c_str());

    EXPECT_EQ(run_identification(), 0);
    std::string out = output();
    tovu.fit_path_count = 0;
    tovu.write_model = 0;

    // The last run of each stage fixes what is reported: the surface stage's
    // runs hold every fitted value at once.
    const run_record& last = runs.back();
    const run_record* first_set = nullptr;
    for (const run_record& r : runs)
        if (r.voltages.size() == 2)
            first_set = &r;
    ASSERT_NE(first_set, nullptr);
    char line[256];
    std::snprintf(line, sizeof line,
                  "\bInitial voltage: %lf, Rc: %lf, Re: %lf, Cc: %lf, Cb: %lf CbSlope: %lf: err: %lf\n",
                  first_set->init.bulk, last.rc, last.re, last.cc, last.cb, last.cb_slope,
                  last.sleep_error);
    ASSERT_GE(out.size(), std::string(line).size());
    EXPECT_EQ(out.substr(out.size() - std::string(line).size()), line);
    EXPECT_EQ(tovu.rc, last.rc);
    EXPECT_EQ(tovu.re, last.re);
    EXPECT_EQ(tovu.cc, last.cc);
    EXPECT_EQ(tovu.cb, last.cb);
    EXPECT_EQ(tovu.cb_slope, last.cb_slope);
    EXPECT_EQ(tovu.sleep_error, last.sleep_error);

    char cfg[512];
    std::snprintf(cfg, sizeof cfg,
                  "cc=%6.9lf\ncb=%6.9lf\nrc=%6.9lf\nre=%6.9lf\nvf=%6.9lf\ncf=%6.9lf\nlr=%6.9lf\n"
                  "sl=%6.9lf\nse=%6.9lf\n",
                  last.cc, last.cb, last.rc, last.re, tovu.voltage_scale, tovu.charge_scale,
                  tovu.observer_rate, last.cb_slope, last.sleep_error);
    EXPECT_EQ(read_file(conf), cfg);
    EXPECT_EQ(out.substr(0, 1), "|");
}

// The table of the stage drivers: n, ftol and the iteration limit as the
// minimiser's entry trace reports them, the start vector as the first
// evaluation and each step as the first trial along its coordinate (the
// line's point at abscissa 1).
struct stage_case {
    const char* name;
    void (*driver)(sample**, int*, int);
    int runs_per_evaluation;  // the initial stage runs one set per evaluation
    std::vector<double> (*point)(const run_record&);
    std::vector<double> start, steps;
    const char* entry_trace;
};

void PrintTo(const stage_case& c, std::ostream* os) { *os << c.name; }

std::vector<double> initial_point(const run_record& r) { return {r.init.bulk}; }
std::vector<double> bulk_point(const run_record& r) { return {r.re, r.cb}; }
std::vector<double> err_point(const run_record& r) { return {r.sleep_error}; }
std::vector<double> slope_point(const run_record& r) { return {r.cb_slope}; }
std::vector<double> surface_point(const run_record& r) { return {r.rc, r.cc}; }

class StageTable : public IdentificationStages,
                   public ::testing::WithParamInterface<stage_case> {};

TEST_P(StageTable, StartStepsToleranceAndLimit)
{
    const stage_case& c = GetParam();
    tovu.sleep_error = 0.004;
    POWELL_TEST = 1;
    c.driver(sets, counts, 3);
    POWELL_TEST = 0;
    std::string out = output();

    // The initial stage runs one minimisation per set: the first is set 0's.
    size_t entry = out.find("in powell(");
    ASSERT_NE(entry, std::string::npos);
    EXPECT_EQ(out.substr(entry, std::string(c.entry_trace).size()), c.entry_trace);

    std::vector<std::vector<double>> evaluated;
    for (size_t k = 0; k < runs.size(); k += c.runs_per_evaluation)
        evaluated.push_back(c.point(runs[k]));
    ASSERT_GE(evaluated.size(), 3u);
    EXPECT_EQ(evaluated[0], c.start);
    for (size_t j = 0; j < c.start.size(); j++) {
        // The first evaluation that moves coordinate j is the line's trial at
        // abscissa 1: the line's base plus the whole step.
        size_t k = 1;
        while (k < evaluated.size() && evaluated[k][j] == c.start[j])
            k++;
        ASSERT_LT(k, evaluated.size()) << "coordinate " << j;
        EXPECT_EQ(evaluated[k][j], c.start[j] + 1.0 * c.steps[j]) << "coordinate " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, StageTable,
    ::testing::Values(
        stage_case{"Initial", nls_initial, 1, initial_point, {3.8}, {1e-4},
                   "in powell(,,1,0.0001,1000,,)\n"},
        stage_case{"Bulk", nls_bulk, 3, bulk_point, {0.1, 400.0}, {0.001, 0.1},
                   "in powell(,,2,1e-06,10000,,)\n"},
        stage_case{"Err", nls_err, 3, err_point, {0.004}, {1e-4},
                   "in powell(,,1,1e-06,10000,,)\n"},
        stage_case{"Slope", nls_slope, 3, slope_point, {0.1}, {0.001},
                   "in powell(,,1,1e-06,10000,,)\n"},
        stage_case{"Surface", nls_surface, 3, surface_point, {0.1, 400.0}, {0.001, 1.0},
                   "in powell(,,2,1e-06,10000,,)\n"}),
    [](const ::testing::TestParamInfo<stage_case>& info) { return std::string(info.param.name); });

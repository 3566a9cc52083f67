// tovu-gate-check: how well the resume test (daemon/state_file.h) tells a
// right state from another one, over a log.
//
//   tovu-gate-check LOG [tovu options, e.g. -co CONF]
//
// Replays LOG as the daemon steps it (the settings as tovu reads them), and
// keeps every step's state, measurement and polarisation branch (-pb) as the
// record a stop would save.
// Then, for records of each layout (2: with the measurement, as the daemon
// writes; 1: without, as older daemons wrote and as they were judged):
//   right    the state after row k - 1 met by row k, the time between as it
//            was: a restart; refused share, row k under a load (|u| >= 0.1 A)
//            and at rest
//   rest     the same after a gap of 2 to 359 rows, all at rest (|u| < 0.05 A)
//   stale    a record up to 60 s older (a save once a minute, then a crash)
//   other    a state >= 20 points of charge away, met at once: a swapped
//            battery; accepted share, the first row under a load and at rest
//   unlogged the same with a later row and the time between (<= 24 h): a
//            long use while no daemon ran
// Pairs of other and unlogged are every 3rd row's with every 3rd (the
// second offset by the first). Prints one line per layout:
//   layout L: right A / B, rest C / D, stale E / F refused; other G / H, unlogged I / J accepted
// (percent under a load / at rest). Exit status 0; 1 on a bad log.
#include <cmath>
#include <cstdio>
#include <vector>

#include "daemon/state_file.h"
#include "frame/fatal.h"
#include "frame/settings.h"
#include "frame/settings_load.h"
#include "logs/sample_log.h"
#include "model/observer.h"

namespace {

constexpr double LOAD_A = 0.1;          // a first measurement under a load
constexpr double REST_A = 0.05;         // rows between a rest gap's ends
constexpr double OTHER_POINTS = 20.0;   // another charge
constexpr int STRIDE = 3;
constexpr int REST_GAP_ROWS = 360;
constexpr double STALE_MS = 60000.0;
constexpr int64_t SAVED_AT_MS = 1766000000000;

struct step_record {
    state_pair state;
    sample measured;
    double percent;
    double branch_volts;  // the polarisation branch's, when on
};

std::vector<step_record> steps;
sample* samples;
int count;
int next_index;
battery_model* model;
observer_gain gain;
polarisation_branch branch;

const sample* next_sample() { return next_index < count ? &samples[next_index++] : nullptr; }

void on_step(double x0, double x1)
{
    steps.push_back({state_pair(x0, x1), samples[next_index - 1], voltage_to_percent(x0), branch.volts});
    model->set_bulk_voltage(x0);
}

bool resumes(const step_record& saved, const step_record& first, double age_ms, bool measured)
{
    saved_state s = {};
    s.bulk = saved.state.bulk;
    s.surface = saved.state.surface;
    s.timestamp = saved.measured.timestamp();
    s.clock_ms = SAVED_AT_MS;
    s.gain = gain;
    s.measured = measured;
    const sample& m = saved.measured;
    s.measurement = {m.voltage(), m.charge_current(), m.discharge_current(), m.asleep()};
    s.has_branch = measured && tovu.branch_tau_s > 0.0;
    s.branch_volts = saved.branch_volts;
    battery_model at(*model);
    at.set_bulk_voltage(saved.state.bulk);
    state_pair out;
    observer_gain g;
    char why[160];
    return resume_saved_state(s, first.measured, at, SAVED_AT_MS + static_cast<int64_t>(age_ms),
                              tovu.time_step_ms, &out, &g, why, sizeof why);
}

struct share {
    long cases[2] = {0, 0};  // under a load, at rest
    long hits[2] = {0, 0};
    void add(const step_record& first, bool hit)
    {
        const int k = std::fabs(net_current(first.measured)) >= LOAD_A ? 0 : 1;
        ++cases[k];
        hits[k] += hit;
    }
    double percent(int k) const { return cases[k] > 0 ? 100.0 * hits[k] / cases[k] : 0.0; }
};

double gap_ms(const step_record& a, const step_record& b)
{
    return static_cast<double>(b.measured.timestamp()) - static_cast<double>(a.measured.timestamp());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        tovu_fatal(1, "usage: tovu-gate-check LOG [tovu options]\n");
    tovu_argc = argc - 1;
    tovu_argv = argv + 1;
    load_settings(argc - 1, argv + 1);
    log_read read = {};
    if (read_whole_rows(argv[1], &read) != LOG_READ_OK || read.count < 2)
        tovu_fatal(1, "tovu-gate-check: cannot read %s\n", argv[1]);
    samples = read.samples;
    count = read.count;
    model = new battery_model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
    // Seeded as the daemon seeds; the gain of a run well under way.
    const double seed = samples[0].voltage() + net_current(samples[0]) * tovu.re;
    const state_pair start(seed, seed);
    model->set_bulk_voltage(seed);
    next_index = 1;
    observer_gain_out = &gain;
    polarisation_out = &branch;
    observer_run_fast(&start, model, next_sample, on_step, tovu.observer_rate);
    const int n = static_cast<int>(steps.size());

    for (int layout = 2; layout >= 1; --layout) {
        const bool measured = layout == 2;
        share right, rest, stale, other, unlogged;
        for (int k = 1; k < n; ++k) {
            right.add(steps[k], !resumes(steps[k - 1], steps[k], gap_ms(steps[k - 1], steps[k]), measured));
            for (int i = k - 2; i >= 0 && gap_ms(steps[i], steps[k]) <= STALE_MS; --i)
                stale.add(steps[k], !resumes(steps[i], steps[k], gap_ms(steps[i], steps[k]), measured));
        }
        for (int i = 0; i < n; ++i) {
            for (int k = i + 2; k < n && k < i + REST_GAP_ROWS; ++k) {
                if (std::fabs(net_current(steps[k - 1].measured)) >= REST_A)
                    break;
                if ((k - i) % 7 == 2)
                    rest.add(steps[k], !resumes(steps[i], steps[k], gap_ms(steps[i], steps[k]), measured));
            }
        }
        for (int i = 0; i < n; i += STRIDE) {
            for (int k = (i * 7) % STRIDE; k < n; k += STRIDE) {
                if (std::fabs(steps[i].percent - steps[k].percent) < OTHER_POINTS)
                    continue;
                other.add(steps[k], resumes(steps[i], steps[k], 0.0, measured));
                const double gap = gap_ms(steps[i], steps[k]);
                if (k > i && gap <= static_cast<double>(STATE_MAX_AGE_MS))
                    unlogged.add(steps[k], resumes(steps[i], steps[k], gap, measured));
            }
        }
        std::printf("layout %d: right %.2f / %.2f, rest %.2f / %.2f, stale %.2f / %.2f refused; "
                    "other %.2f / %.2f, unlogged %.2f / %.2f accepted\n",
                    layout, right.percent(0), right.percent(1), rest.percent(0), rest.percent(1),
                    stale.percent(0), stale.percent(1), other.percent(0), other.percent(1),
                    unlogged.percent(0), unlogged.percent(1));
    }
    return 0;
}

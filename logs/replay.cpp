// Offline replays of one sample log through the observer.
//
// The observer's callbacks take no context argument, so each replay keeps its
// state in one static record. Each mode runs at most once per process, so the
// records start at the static zero and are never reset.
#include "logs/replay.h"

#include <cstdio>

#include "frame/settings.h"
#include "logs/number_format.h"
#include "logs/sample_log.h"
#include "model/battery_model.h"
#include "model/observer.h"
#include "model/ordered_ops.h"
#include "model/sample.h"

namespace {

// Smoothing constant of both linearization averages, per sample.
constexpr double lin_smoothing = 0.002;
// The ratio is printed in millivolts per unit of current.
constexpr double millivolts_per_volt = 1000.0;

struct cb_stream_state {
    int cb_stream_index;            // samples handed out so far
    int cb_stream_count;            // samples in the log
    sample* cb_stream_samples;      // from read_sample_log, kept to the end
    battery_model* cb_stream_model;  // kept to the end
};

struct lin_state {
    int lin_index;                 // samples handed out so far
    int lin_count;                 // samples in the log
    sample* lin_samples;           // from read_sample_log, kept to the end
    double lin_last_current;       // net current of the previous sample
    double lin_ratio_avg;          // smoothed d(bulk)/current, mV per unit
    double lin_bulk_before_last;   // bulk estimate two samples back, V
    double lin_current_avg;        // smoothed net current
    double lin_last_bulk;          // bulk estimate after the previous sample, V
};

cb_stream_state cb_stream;
lin_state lin;

// One stream line at most: an int and five reals with their separators.
constexpr size_t STREAM_LINE_CAPACITY = INT_MAX_CHARS + 5 * (FIXED6_MAX_CHARS + 1) + 1;
// Off the stack: the lines are made one at a time.
char stream_line[STREAM_LINE_CAPACITY];

char* put_fixed6_after_comma(char* at, double value)
{
    *at++ = ',';
    return put_fixed6(at, value);
}

// Through stdout's own buffer, so that the observer's NaN reports keep their
// place among the lines; the program has one thread, so no lock is needed.
void put_stream_line(const char* end)
{
    fwrite_unlocked(stream_line, 1, static_cast<size_t>(end - stream_line), stdout);
}

// The run starts from the first measured voltage on both capacitors. With
// no sample the observer makes no step and never looks at the state, and
// the array holds nothing to read.
state_pair initial_state(const sample* samples, int count)
{
    if (count <= 0)
        return state_pair();
    return state_pair(samples[0].voltage(), samples[0].voltage());
}

const sample* cb_stream_next_sample()
{
    if (cb_stream.cb_stream_index >= cb_stream.cb_stream_count)
        return nullptr;
    return &cb_stream.cb_stream_samples[cb_stream.cb_stream_index++];
}

void cb_stream_on_step(double bulk, double /*surface*/)
{
    const int n = cb_stream.cb_stream_index;
    const sample& s = cb_stream.cb_stream_samples[n - 1];
    // "%d,%lf,%lf,%lf,%lf,%lf\n"
    char* at = put_int(stream_line, n);
    at = put_fixed6_after_comma(at, bulk);
    at = put_fixed6_after_comma(at, voltage_to_percent(bulk));
    at = put_fixed6_after_comma(at, net_current(s));
    at = put_fixed6_after_comma(at, s.voltage());
    at = put_fixed6_after_comma(at, voltage_to_percent(s.voltage()));
    *at++ = '\n';
    put_stream_line(at);
    // After printing: the next sample's bulk capacitance follows this
    // estimate, as it does in the daemon.
    cb_stream.cb_stream_model->set_bulk_voltage(bulk);
}

const sample* lin_next_sample()
{
    if (lin.lin_index >= lin.lin_count)
        return nullptr;
    return &lin.lin_samples[lin.lin_index++];
}

void lin_on_step(double bulk, double /*surface*/)
{
    const int n = lin.lin_index;
    // The ratio spans two samples, so the first row needs three.
    if (n > 2) {
        const double r = (bulk - lin.lin_bulk_before_last) / lin.lin_last_current
                         * millivolts_per_volt;
        // In source order, as the observer's sums: when both terms are NaN
        // the average's own NaN (its sign) is the one that survives, not
        // whichever operand the compiler happened to put first.
        lin.lin_ratio_avg = ordered::add(
            lin.lin_ratio_avg, ordered::mul(r - lin.lin_ratio_avg, lin_smoothing));
        lin.lin_current_avg = ordered::add(
            lin.lin_current_avg,
            ordered::mul(lin.lin_last_current - lin.lin_current_avg, lin_smoothing));
        // "%d,%lf,%lf,%lf\n"
        char* at = put_int(stream_line, n);
        at = put_fixed6_after_comma(at, lin.lin_last_bulk);
        at = put_fixed6_after_comma(at, lin.lin_ratio_avg);
        at = put_fixed6_after_comma(at, lin.lin_current_avg);
        *at++ = '\n';
        put_stream_line(at);
    }
    lin.lin_bulk_before_last = lin.lin_last_bulk;
    lin.lin_last_bulk = bulk;
    lin.lin_last_current = net_current(lin.lin_samples[n - 1]);
}

}  // namespace

void run_cb_stream()
{
    // Skipped lines are reported on standard error: standard output is the
    // stream, one line per sample.
    cb_stream.cb_stream_count =
        read_sample_log(tovu.cb_stream_path, &cb_stream.cb_stream_samples, stderr);
    cb_stream.cb_stream_model =
        new battery_model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
    const state_pair start = initial_state(cb_stream.cb_stream_samples, cb_stream.cb_stream_count);
    observer_run_fast(&start, cb_stream.cb_stream_model, cb_stream_next_sample,
                      cb_stream_on_step, tovu.observer_rate);
}

void run_lin_stream()
{
    lin.lin_count = read_sample_log(tovu.lin_path, &lin.lin_samples, stderr);
    // Never moved: this replay runs at the constant bulk capacitance cb.
    battery_model model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
    const state_pair start = initial_state(lin.lin_samples, lin.lin_count);
    observer_run_fast(&start, &model, lin_next_sample, lin_on_step, tovu.observer_rate);
}

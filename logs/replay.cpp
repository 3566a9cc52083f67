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
    battery_model* cb_stream_model;  // kept to the end
};

struct lin_state {
    int lin_index;                 // samples handed out so far
    double lin_last_current;       // net current of the previous sample
    double lin_ratio_avg;          // smoothed d(bulk)/current, mV per unit
    double lin_bulk_before_last;   // bulk estimate two samples back, V
    double lin_current_avg;        // smoothed net current
    double lin_last_bulk;          // bulk estimate after the previous sample, V
};

// The replayed log, read one whole row at a time: memory stays the same
// whatever the log's length. One replay runs per process, so one input.
struct replay_input {
    const char* path;
    log_cursor cursor;
    sample current;    // the sample handed out last, or the first one read ahead
    bool read_ahead;   // current is the first sample, not yet handed out
    int capacity;      // samples the file had room for (int range)
};

cb_stream_state cb_stream;
lin_state lin;
replay_input input;

// Opens the log, ending the process as the log reader does when it cannot be
// read, and reads the first sample ahead: the run starts from its voltage.
void open_input(const char* path)
{
    input.path = path;
    const log_read_status status = log_cursor_open(path, &input.cursor);
    log_read_fatal(path, status, input.cursor.lines);
    input.capacity = log_cursor_capacity(&input.cursor);
    input.read_ahead = input.capacity > 0 && log_cursor_next(&input.cursor, &input.current);
}

// The next sample, counted in *handed; null at the end.
const sample* next_input(int* handed)
{
    if (*handed >= input.capacity)
        return nullptr;  // the file grew since the count pass: not past it
    if (input.read_ahead)
        input.read_ahead = false;
    else if (!log_cursor_next(&input.cursor, &input.current))
        return nullptr;
    ++*handed;
    return &input.current;
}

// Reads the rest, ends the process if the log turned out unreadable, and
// tells the skipped lines on standard error, after the whole stream: their
// number is known only now.
void close_input()
{
    const log_read_status status = log_cursor_close(&input.cursor);
    std::fflush(stdout);
    log_read_fatal(input.path, status, input.cursor.lines);
    report_skipped_lines(input.path, input.cursor.skipped, stderr);
}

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
// no sample the observer makes no step and never looks at the state.
state_pair initial_state()
{
    if (!input.read_ahead)
        return state_pair();
    return state_pair(input.current.voltage(), input.current.voltage());
}

const sample* cb_stream_next_sample()
{
    return next_input(&cb_stream.cb_stream_index);
}

void cb_stream_on_step(double bulk, double /*surface*/)
{
    const int n = cb_stream.cb_stream_index;
    const sample& s = input.current;  // the sample just processed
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
    return next_input(&lin.lin_index);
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
    lin.lin_last_current = net_current(input.current);  // the sample just processed
}

}  // namespace

void run_cb_stream()
{
    open_input(tovu.cb_stream_path);
    cb_stream.cb_stream_model =
        new battery_model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
    const state_pair start = initial_state();
    observer_run_fast(&start, cb_stream.cb_stream_model, cb_stream_next_sample,
                      cb_stream_on_step, tovu.observer_rate);
    close_input();
}

void run_lin_stream()
{
    open_input(tovu.lin_path);
    // Never moved: this replay runs at the constant bulk capacitance cb.
    battery_model model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
    const state_pair start = initial_state();
    observer_run_fast(&start, &model, lin_next_sample, lin_on_step, tovu.observer_rate);
    close_input();
}

/*
 * Replays a log through the battery observer and the time-left estimator, and scores the predicted
 * times to empty against the time that really remained. The observer pulls samples and reports
 * steps through callbacks that share one file-level replay state, so only one replay can run at a
 * time. The resulting rows are cut into discharges that reach empty, which serve both to derive
 * the full energy and to score. That energy needs a finished replay, so a caller replays once with
 * NAN and again with the figure found.
 */
#include "tools/report/time_left_score.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "frame/settings.h"
#include "model/battery_model.h"
#include "model/observer.h"
#include "timeleft/time_left.h"

namespace {

constexpr double ms_per_s = 1000.0;
constexpr double percent_per_unit = 100.0;
constexpr double joules_per_wh = 3600.0;

// The observer's callbacks take no context: the replay in progress.
struct time_left_replay {
    const sample* samples;
    int count;
    int handed;  // samples handed out so far
    battery_model* model;
    double full_energy_wh;
    time_left_state estimator;
    std::vector<time_left_row>* out;
};
time_left_replay replay;

const sample* replay_next()
{
    if (replay.handed >= replay.count)
        return nullptr;
    return &replay.samples[replay.handed++];
}

void replay_step(double bulk, double /*surface*/)
{
    // The sample handed out last is the one this step belongs to, so a step must follow its fetch
    // before the next one.
    const sample& s = replay.samples[replay.handed - 1];
    const double percent = voltage_to_percent(bulk);
    const time_left_input in = {s.timestamp(), percent, net_current(s), s.voltage(),
                                replay.full_energy_wh};
    const time_left_result r = time_left_step(&replay.estimator, in);
    replay.out->push_back({s.timestamp(), s.charge_current(), in.net_current_a, s.voltage(),
                           percent, r.to_empty_s, r.rate_only_to_empty_s});
    // As the daemon and the -l replay do: the next step's bulk capacitance
    // follows this estimate.
    replay.model->set_bulk_voltage(bulk);
}

double seconds_between(uint64_t from_ms, uint64_t to_ms)
{
    // The timestamps are unsigned, so the smaller is subtracted from the larger and the sign added
    // afterwards: 5000 to 3000 gives -2 s, not a huge number.
    return to_ms >= from_ms ? static_cast<double>(to_ms - from_ms) / ms_per_s
                            : -static_cast<double>(from_ms - to_ms) / ms_per_s;
}

// `truth` must be above zero, as it is the divisor. An estimate of 90 s against 120 s adds 25; a
// NaN or infinite one is only counted, which keeps the median's input finite.
void add_error(double estimate, double truth, std::vector<double>* errors, long* unknown)
{
    if (std::isfinite(estimate))
        errors->push_back(std::fabs(estimate - truth) / truth * percent_per_unit);
    else
        ++*unknown;
}

}  // namespace

std::vector<time_left_row> replay_time_left(const sample* samples, int count,
                                            double full_energy_wh)
{
    std::vector<time_left_row> rows;
    if (count <= 0)
        return rows;
    rows.reserve(static_cast<size_t>(count));
    battery_model model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
    replay = time_left_replay();
    replay.samples = samples;
    replay.count = count;
    replay.model = &model;
    replay.full_energy_wh = full_energy_wh;
    replay.out = &rows;
    time_left_start(&replay.estimator, time_left_defaults);
    // The -l replay's start: the first measured voltage on both capacitors.
    const state_pair start(samples[0].voltage(), samples[0].voltage());
    observer_run_fast(&start, &model, replay_next, replay_step, tovu.observer_rate);
    // Drops the pointers to the local model and rows before they go out of scope.
    replay = time_left_replay();
    return rows;
}

std::vector<discharge_span> find_discharges(const std::vector<time_left_row>& rows)
{
    std::vector<discharge_span> spans;
    size_t i = 0;
    while (i < rows.size()) {
        if (rows[i].charge_current > 0.0) {
            ++i;
            continue;
        }
        size_t j = i;
        // Rows at rest stay in the span; only a charging row ends it.
        while (j + 1 < rows.size() && !(rows[j + 1].charge_current > 0.0))
            ++j;
        const bool long_enough =
            seconds_between(rows[i].timestamp_ms, rows[j].timestamp_ms) >= min_discharge_s;
        if (long_enough && rows[j].voltage_v <= empty_voltage_v)
            spans.push_back({i, j});
        i = j + 1;
    }
    return spans;
}

double full_energy_shown(const std::vector<time_left_row>& rows,
                         const std::vector<discharge_span>& spans)
{
    double joules = 0.0;
    double fall = 0.0;
    for (const discharge_span& d : spans) {
        for (size_t k = d.first + 1; k <= d.last; ++k) {
            const double dt = seconds_between(rows[k - 1].timestamp_ms, rows[k].timestamp_ms);
            // Each interval takes the power of its later row; repeated or backward timestamps add
            // nothing.
            if (dt > 0.0)
                joules += rows[k].net_current_a * rows[k].voltage_v * dt;
        }
        fall += rows[d.first].percent - rows[d.last].percent;
    }
    if (!(joules > 0.0) || !(fall > 0.0))
        return NAN;
    // For example, 108000 J is 30 Wh; over a fall of 60 points that makes 50 Wh for the full
    // battery.
    return joules / joules_per_wh / (fall / percent_per_unit);
}

// Adds to `out` without clearing it, so several logs can be pooled in one result.
void score_discharges(const std::vector<time_left_row>& rows,
                      const std::vector<discharge_span>& spans, time_left_errors* out)
{
    for (const discharge_span& d : spans) {
        const uint64_t end_ms = rows[d.last].timestamp_ms;
        const double duration = seconds_between(rows[d.first].timestamp_ms, end_ms);
        for (size_t k = d.first; k < d.last; ++k) {
            const double remaining = seconds_between(rows[k].timestamp_ms, end_ms);
            // With a fraction of 0.8 and a discharge of 10000 s, rows with more than 8000 s left
            // are skipped.
            if (!(remaining > 0.0) || remaining > scored_fraction * duration)
                continue;
            ++out->rows;
            add_error(rows[k].tovu_s, remaining, &out->tovu, &out->tovu_unknown);
            add_error(rows[k].rate_only_s, remaining, &out->rate_only, &out->rate_only_unknown);
        }
    }
}

double median_of(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    const size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2 == 1)
        return upper;
    // nth_element leaves nothing larger than `upper` before `mid`, so the largest there is the
    // other middle value: 4, 1, 3, 2 gives 3 and 2, hence 2.5.
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<long>(mid));
    return (lower + upper) / 2.0;
}

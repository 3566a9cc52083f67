// Which fitted values the logs determine. Powell's method reports a point,
// not how well the cost pins it down: a value the logs cannot see (the
// surface branch pushed out of the way, a current offset that only soaks up
// model error) comes out as an arbitrary, often absurd, number. Moving each
// value by a tenth with the others held and watching the cost tells the two
// kinds apart at the price of two evaluations per value.
#include "fit/fit_report.h"

#include <cmath>
#include <cstdio>

#include "frame/settings.h"
#include "logs/sample_log.h"
#include "model/battery_model.h"
#include "model/observer.h"

namespace {

constexpr double relative_step = 0.1;        // each value moved by 10 % either way
constexpr double determined_share = 1e-4;   // ... must move the cost by 0.01 %
constexpr double off_factor = 100.0;        // surface time constant against the longest log
constexpr double error_weight = 1000.0;     // the observer's cost per volt squared
// Steps for values that may sit at zero: farad per volt, ampere.
constexpr double least_slope_step = 1e-3;
constexpr double least_current_step = 1e-4;
constexpr double least_resistance_step = 1e-4;  // ohm: a branch R may sit at zero

sample* score_samples;
int score_count;
int score_index;
battery_model* score_model;

const sample* score_next_sample()
{
    if (score_index >= score_count)
        return nullptr;
    return &score_samples[score_index++];
}

// As the -l replay's step.
void score_on_step(double bulk, double /*surface*/)
{
    score_model->set_bulk_voltage(bulk);
}

// The branch's two come last, listed only while it is on.
enum which {
    rc_value, re_value, cc_value, cb_value, slope_value, err_value, branch_r_value, branch_tau_value,
    value_count
};
const char* const names[value_count] = {"Rc", "Re", "Cc", "Cb", "CbSlope", "err", "BranchR", "BranchTau"};

// The field of value `w`: read through a const model, written through another.
template <typename Model>
auto& value_of(Model& m, int w)
{
    switch (w) {
    case rc_value: return m.rc;
    case re_value: return m.re;
    case cc_value: return m.cc;
    case cb_value: return m.cb;
    case slope_value: return m.cb_slope;
    case branch_r_value: return m.branch_r_ohm;
    case branch_tau_value: return m.branch_tau_s;
    default: return m.sleep_error;
    }
}

// The largest relative change of the cost for the value moved by a tenth
// (or by its least step) up and down; NaN when a cost is not finite.
double sensitivity(const fitted_model& found, int w, double base, model_cost_function cost)
{
    const double x = value_of(found, w);
    double step = std::fabs(x) * relative_step;
    if (w == slope_value && step < least_slope_step)
        step = least_slope_step;
    if (w == err_value && step < least_current_step)
        step = least_current_step;
    if (w == branch_r_value && step < least_resistance_step)
        step = least_resistance_step;
    double largest = 0.0;
    for (int sign = -1; sign <= 1; sign += 2) {
        fitted_model moved = found;
        value_of(moved, w) = x + sign * step;
        const double c = cost(moved);
        if (!std::isfinite(c))
            return NAN;
        largest = std::fmax(largest, std::fabs(c - base) / base);
    }
    return largest;
}

}  // namespace

void fit_score_prepare()
{
    if (tovu.fit_score_path[0] != '\0')
        score_count = read_sample_log(tovu.fit_score_path, &score_samples);
}

void report_fit(const fitted_model& found, sample** sets, const int* counts, int set_count,
                model_cost_function cost)
{
    const bool check = tovu.fit_report || tovu.fit_capacity_mah > 0.0;
    if (check) {
        int longest = 0;
        int asleep = 0;
        double asleep_current = 0.0;
        for (int i = 0; i < set_count; ++i) {
            longest = counts[i] > longest ? counts[i] : longest;
            for (int k = 0; k < counts[i]; ++k) {
                if (sets[i][k].asleep()) {
                    ++asleep;
                    asleep_current += sets[i][k].discharge_current();
                }
            }
        }
        const double base = cost(found);
        std::printf("Fit check: cost %g over %d set%s; each value moved by 10 %% with the "
                    "others held\n",
                    base, set_count, set_count == 1 ? "" : "s");
        // The surface branch is off when its time constant (in samples: the
        // model steps once per sample) dwarfs every log.
        const double surface_samples = found.rc * found.cc;
        const bool surface_off = !(surface_samples <= off_factor * longest);
        const int listed = found.branch_tau_s > 0.0 ? value_count : branch_r_value;
        for (int w = 0; w < listed; ++w) {
            const double x = value_of(found, w);
            const double moved = base > 0.0 ? sensitivity(found, w, base, cost) : 0.0;
            std::printf("%s: %g: ", names[w], x);
            if (std::isnan(moved)) {
                std::printf("not judged: a moved value gives a cost that is not finite\n");
            } else if (moved < determined_share) {
                std::printf("not determined by these logs: ");
                if (base <= 0.0)
                    std::printf("the cost is 0\n");
                else if ((w == rc_value || w == cc_value) && surface_off)
                    std::printf("the surface branch is off (Rc x Cc = %g samples, the longest "
                                "log has %d)\n",
                                surface_samples, longest);
                else if (w == err_value && asleep == 0)
                    std::printf("no sample is asleep\n");
                else
                    std::printf("the cost moves by %.2g %%\n", moved * 100.0);
            } else if (w == err_value && asleep > 0 &&
                       !(x >= 0.0 && x <= asleep_current / asleep)) {
                // A bias of the sensor lies between nothing and all it reads.
                std::printf("not a sensor bias: outside 0 to %g A, the mean current measured "
                            "asleep; it absorbs model error (the cost moves by %.2g %%)\n",
                            asleep_current / asleep, moved * 100.0);
            } else {
                std::printf("determined (the cost moves by %.2g %%)\n", moved * 100.0);
            }
        }
    }
    if (tovu.fit_score_path[0] == '\0')
        return;
    if (found.rc < 0.0 || found.re < 0.0) {
        std::printf("Held-out voltage error: not scored, the fitted model has a negative "
                    "resistance\n");
        return;
    }
    // The -l replay of the held-out log: both capacitors at its first
    // voltage, the replays' rate; the cost is 1000 e^2 per sample.
    score_index = 0;
    score_model = new battery_model(0.0, found.rc, found.re, found.cc, found.cb, found.cb_slope);
    const double saved_sleep_error = tovu.sleep_error;
    tovu.sleep_error = found.sleep_error;
    double total = 0.0;
    if (score_count > 0) {
        const state_pair start(score_samples[0].voltage(), score_samples[0].voltage());
        total = observer_run_fast(&start, score_model, score_next_sample, score_on_step,
                                  tovu.observer_rate);
    }
    tovu.sleep_error = saved_sleep_error;
    delete score_model;
    score_model = nullptr;
    if (score_count <= 0) {
        std::printf("Held-out voltage error: no sample in %s\n", tovu.fit_score_path);
        return;
    }
    std::printf("Held-out voltage error: %.6f V RMS over %d samples of %s\n",
                std::sqrt(total / error_weight / score_count), score_count, tovu.fit_score_path);
}

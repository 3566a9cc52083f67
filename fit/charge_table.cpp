// Fitting the charge table: coulomb counting gives the charge, a replay with
// the fitted model gives the bulk voltage, and a linear least-squares fit of
// the nine volts joins the two.
//
// The table maps volts to percent piecewise linearly, so its inverse, percent
// to volts, is piecewise linear with knots at the fixed percentages: the
// bulk voltage of a sample at charge s is sum_j V_j h_j(s) with the hat
// functions h_j of the knots. Fitting the V_j is therefore linear. The first
// pass weighs every pair alike; the later passes weigh each pair by the
// square of the slope 1 / (dV/d%) of its segment in the pass before, so that
// what is minimised is the error in percentage points, which is what the
// table is for: a few millivolts on a flat part of the curve are many points.
#include "fit/charge_table.h"

#include <cmath>
#include <cstdio>

#include "frame/fatal.h"
#include "model/battery_model.h"
#include "model/observer.h"

namespace {

constexpr double charging_c = 0.02;       // below -0.02 C a sample charges
constexpr double tapered_c = 0.1;         // a charge to full ends below 0.1 C
constexpr double top_margin_volt = 0.05;  // ... within 50 mV of the top voltage
constexpr double ms_per_second = 1000.0;
constexpr double coulomb_per_mah = 3.6;
constexpr double ma_per_ampere = 1000.0;
constexpr double full_percent = 100.0;
constexpr double min_row_share = 0.01;  // of the pairs near a row fitted from data
constexpr int weighted_passes = 3;      // one plain, two in percentage points
constexpr double singular_ratio = 1e-12;  // pivot against the largest element

// The hat functions of the knots `grid` (ascending percentages) at s, which
// lies in [grid[0], grid[n-1]]: segment q and the weight 1-t of knot q and t
// of knot q+1.
void hat_weights(const double* grid, int n, double s, int* q, double* t)
{
    int k = 0;
    while (k + 2 < n && s > grid[k + 1])
        ++k;
    *q = k;
    *t = (s - grid[k]) / (grid[k + 1] - grid[k]);
}

// Solves the n x n system a x = b (row-major) by Gaussian elimination with
// partial pivoting; false when it is singular to working precision.
bool solve_linear(std::vector<double> a, std::vector<double> b, int n, double* x)
{
    double largest = 0.0;
    for (double v : a)
        largest = std::fmax(largest, std::fabs(v));
    const double tiny = largest * singular_ratio;
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r) {
            if (std::fabs(a[r * n + c]) > std::fabs(a[pivot * n + c]))
                pivot = r;
        }
        if (!(std::fabs(a[pivot * n + c]) > tiny))
            return false;
        if (pivot != c) {
            for (int k = 0; k < n; ++k)
                std::swap(a[c * n + k], a[pivot * n + k]);
            std::swap(b[c], b[pivot]);
        }
        for (int r = c + 1; r < n; ++r) {
            const double f = a[r * n + c] / a[c * n + c];
            for (int k = c; k < n; ++k)
                a[r * n + k] -= f * a[c * n + k];
            b[r] -= f * b[c];
        }
    }
    for (int r = n - 1; r >= 0; --r) {
        double sum = b[r];
        for (int k = r + 1; k < n; ++k)
            sum -= a[r * n + k] * x[k];
        x[r] = sum / a[r * n + r];
    }
    return true;
}

struct charge_pair {
    double percent;
    double volts;
};

enum class knot_fit { ok, singular, descending };

// The least-squares volts at the knots `grid` (n of them) over the pairs
// within the grid's span. With `descending`, *where is the first k whose
// x[k + 1] is not above x[k].
knot_fit fit_knots(const std::vector<charge_pair>& pairs, const double* grid, int n, double* x,
                   int* where)
{
    for (int pass = 0; pass < weighted_passes; ++pass) {
        std::vector<double> a(n * n, 0.0);
        std::vector<double> b(n, 0.0);
        for (const charge_pair& p : pairs) {
            if (p.percent < grid[0] || p.percent > grid[n - 1])
                continue;
            int q;
            double t;
            hat_weights(grid, n, p.percent, &q, &t);
            double w = 1.0;
            if (pass > 0) {
                const double percent_per_volt = (grid[q + 1] - grid[q]) / (x[q + 1] - x[q]);
                w = percent_per_volt * percent_per_volt;
            }
            const double h[2] = {1.0 - t, t};
            for (int i = 0; i < 2; ++i) {
                b[q + i] += w * h[i] * p.volts;
                for (int j = 0; j < 2; ++j)
                    a[(q + i) * n + q + j] += w * h[i] * h[j];
            }
        }
        if (!solve_linear(a, b, n, x))
            return knot_fit::singular;
        for (int k = 0; k + 1 < n; ++k) {
            // Also refuses non-finite values, which compare false.
            if (!(x[k + 1] > x[k]) || !(std::fabs(x[k]) < INFINITY) ||
                !(std::fabs(x[k + 1]) < INFINITY)) {
                *where = k;
                return knot_fit::descending;
            }
        }
    }
    return knot_fit::ok;
}

const char* const too_little_message =
    "Charge table not fitted: the logs' charge covers too little of the table\n";

// How much data each row has: the sum of its hat function over the charges
// within 0..100 % (`weight`). Marks the rows that at least min_row_share of
// those charges lie nearer to than to a neighbour, and returns how many.
int rows_with_data(const std::vector<double>& percent, double* weight, bool* fitted)
{
    double pairs = 0.0;
    double nearest[TOVU_CHARGE_ROWS] = {};
    for (int j = 0; j < nelem; ++j)
        weight[j] = 0.0;
    for (double p : percent) {
        if (!(p >= 0.0 && p <= full_percent))
            continue;
        int q;
        double t;
        hat_weights(percentages, nelem, p, &q, &t);
        weight[q] += 1.0 - t;
        weight[q + 1] += t;
        nearest[t < 0.5 ? q : q + 1] += 1.0;
        pairs += 1.0;
    }
    // Counted by nearness, not by weight: charges that only touch the far
    // end of a row's hat (a log from 10 to 12 % and the 25 % row) would
    // pin the row by extrapolating the data, not by data.
    int count = 0;
    for (int j = 0; j < nelem; ++j) {
        fitted[j] = pairs > 0.0 && nearest[j] >= min_row_share * pairs;
        count += fitted[j];
    }
    return count;
}

}  // namespace

std::vector<charge_anchor> find_full_charges(const sample* samples, int count,
                                             double capacity_mah, double sleep_error)
{
    const double one_c = capacity_mah / ma_per_ampere;
    std::vector<double> current(count > 0 ? count : 0, 0.0);
    std::vector<char> charging(count > 0 ? count : 0, 0);
    double top = -INFINITY;
    for (int k = 0; k < count; ++k) {
        current[k] = net_current(samples[k], sleep_error);
        charging[k] = current[k] < -charging_c * one_c;
        if (charging[k] && samples[k].voltage() > top)
            top = samples[k].voltage();
    }
    // The charger's termination: the current tapered off at the top of the
    // voltage range, then the charging stopped. A charge cut short at a
    // lower voltage, or while the current is still high, is not full.
    std::vector<charge_anchor> anchors;
    for (int k = 1; k < count; ++k) {
        if (charging[k - 1] && !charging[k] && -current[k - 1] <= tapered_c * one_c &&
            samples[k - 1].voltage() >= top - top_margin_volt)
            anchors.push_back({k, full_percent});
    }
    return anchors;
}

std::vector<double> count_charge(const sample* samples, int count, double capacity_mah,
                                 double sleep_error, const std::vector<charge_anchor>& anchors)
{
    std::vector<double> percent(count > 0 ? count : 0, std::nan(""));
    if (count <= 0 || anchors.empty())
        return percent;
    // Charge moved since the first sample (%) and time elapsed (s).
    const double percent_per_coulomb = full_percent / (capacity_mah * coulomb_per_mah);
    std::vector<double> moved(count, 0.0);
    std::vector<double> elapsed(count, 0.0);
    for (int k = 1; k < count; ++k) {
        double dt = 0.0;
        if (samples[k].timestamp() > samples[k - 1].timestamp())
            dt = static_cast<double>(samples[k].timestamp() - samples[k - 1].timestamp()) /
                 ms_per_second;
        // The current of a sample holds until the next one.
        moved[k] = moved[k - 1] - net_current(samples[k - 1], sleep_error) * dt *
                                      percent_per_coulomb;
        elapsed[k] = elapsed[k - 1] + dt;
    }
    // The nearest anchor in time: the count drifts with every hour.
    for (int k = 0; k < count; ++k) {
        const charge_anchor* best = nullptr;
        double best_distance = INFINITY;
        for (const charge_anchor& a : anchors) {
            const double d = std::fabs(elapsed[k] - elapsed[a.index]);
            if (d < best_distance) {
                best_distance = d;
                best = &a;
            }
        }
        percent[k] = best->percent + (moved[k] - moved[best->index]);
    }
    return percent;
}

bool solve_charge_table(const std::vector<double>& charge, const std::vector<double>& bulk,
                        charge_table_fit* out)
{
    std::vector<charge_pair> pairs;
    for (size_t i = 0; i < charge.size() && i < bulk.size(); ++i) {
        if (charge[i] >= 0.0 && charge[i] <= full_percent && std::isfinite(bulk[i]))
            pairs.push_back({charge[i], bulk[i]});
    }

    bool fitted[TOVU_CHARGE_ROWS];
    std::vector<double> percent;
    for (const charge_pair& p : pairs)
        percent.push_back(p.percent);
    double weight[TOVU_CHARGE_ROWS];
    rows_with_data(percent, weight, fitted);

    // Fit the rows with data on their own grid; a row that would not ascend
    // leaves the grid and is interpolated instead.
    int rows[TOVU_CHARGE_ROWS];
    double grid[TOVU_CHARGE_ROWS];
    double x[TOVU_CHARGE_ROWS];
    int n = 0;
    for (;;) {
        n = 0;
        for (int j = 0; j < nelem; ++j) {
            if (fitted[j]) {
                rows[n] = j;
                grid[n] = percentages[j];
                ++n;
            }
        }
        if (n < 2)
            return false;
        int k = 0;
        const knot_fit result = fit_knots(pairs, grid, n, x, &k);
        if (result == knot_fit::ok)
            break;
        if (result == knot_fit::descending) {
            // The less covered of the two rows where the order breaks.
            fitted[weight[rows[k]] < weight[rows[k + 1]] ? rows[k] : rows[k + 1]] = false;
        } else {
            // Too few distinct charges for the rows: the least covered goes.
            int least = 0;
            for (int i = 1; i < n; ++i) {
                if (weight[rows[i]] < weight[rows[least]])
                    least = i;
            }
            fitted[rows[least]] = false;
        }
    }

    for (int j = 0; j < nelem; ++j)
        out->source[j] = row_source::interpolated;
    for (int i = 0; i < n; ++i) {
        out->voltages[rows[i]] = x[i];
        out->source[rows[i]] = row_source::data;
    }
    for (int i = 0; i + 1 < n; ++i) {
        for (int j = rows[i] + 1; j < rows[i + 1]; ++j) {
            const double t = (percentages[j] - grid[i]) / (grid[i + 1] - grid[i]);
            out->voltages[j] = x[i] + (x[i + 1] - x[i]) * t;
        }
    }
    // Beyond the data, the fixed table's steps, scaled by how the fitted
    // span compares with the fixed table's over the same rows: positive, so
    // the table keeps ascending.
    const int lo = rows[0];
    const int hi = rows[n - 1];
    const double scale = (x[n - 1] - x[0]) / (voltages[hi] - voltages[lo]);
    for (int j = lo - 1; j >= 0; --j) {
        out->voltages[j] = out->voltages[j + 1] - (voltages[j + 1] - voltages[j]) * scale;
        out->source[j] = row_source::extrapolated;
    }
    for (int j = hi + 1; j < nelem; ++j) {
        out->voltages[j] = out->voltages[j - 1] + (voltages[j] - voltages[j - 1]) * scale;
        out->source[j] = row_source::extrapolated;
    }
    return true;
}

namespace {

// Process-wide state of the identification's part: the observer's callbacks
// take no context argument.
std::vector<std::vector<double>> set_charge;  // per set, from charge_table_prepare
const sample* replay_samples;
int replay_count;
int replay_index;
battery_model* replay_model;
std::vector<double>* replay_bulk;

const sample* replay_next_sample()
{
    if (replay_index >= replay_count)
        return nullptr;
    return &replay_samples[replay_index++];
}

// As the -l replay's step: the next sample's bulk capacitance follows the
// estimate.
void replay_on_step(double bulk, double /*surface*/)
{
    replay_bulk->push_back(bulk);
    replay_model->set_bulk_voltage(bulk);
}

bool has_anchor(int set)
{
    for (double p : set_charge[set]) {
        if (!std::isnan(p))
            return true;
    }
    return false;
}

void print_rows(const char* label, const charge_table_fit& fit, row_source which)
{
    bool any = false;
    for (int j = 0; j < nelem; ++j) {
        if (fit.source[j] != which)
            continue;
        std::printf("%s%g", any ? "," : label, percentages[j]);
        any = true;
    }
    if (any)
        std::printf(" %%\n");
}

}  // namespace

void charge_table_prepare(sample** sets, const int* counts, int set_count)
{
    const double mah = tovu.fit_capacity_mah;
    set_charge.assign(set_count > 0 ? set_count : 0, std::vector<double>());
    bool any = false;
    std::vector<double> all;
    for (int i = 0; i < set_count; ++i) {
        std::vector<charge_anchor> anchors;
        if (tovu.fit_start_set) {
            if (counts[i] > 0)
                anchors.push_back({0, tovu.fit_start_percent});
        } else {
            anchors = find_full_charges(sets[i], counts[i], mah, tovu.sleep_error);
        }
        set_charge[i] = count_charge(sets[i], counts[i], mah, tovu.sleep_error, anchors);
        any = any || !anchors.empty();
        all.insert(all.end(), set_charge[i].begin(), set_charge[i].end());
    }
    if (!any)
        tovu_fatal(-1, "No charge anchor in the logs: none ends with a charge to full; give the "
                       "charge at their start with -ns PERCENT\n");
    // The coverage does not depend on the model: better said before the
    // stages than after them.
    double weight[TOVU_CHARGE_ROWS];
    bool fitted[TOVU_CHARGE_ROWS];
    if (rows_with_data(all, weight, fitted) < 2)
        tovu_fatal(-1, "%s", too_little_message);
}

void charge_table_finish(sample** sets, const int* counts, int set_count)
{
    std::vector<double> charge;
    std::vector<double> bulk;
    for (int i = 0; i < set_count; ++i) {
        if (!has_anchor(i)) {
            std::printf("No charge anchor in %s: left out of the charge table\n",
                        tovu.fit_paths[i]);
            continue;
        }
        // The -l replay: a fresh model from the settings, both capacitors
        // at the first measured voltage, the observer rate of the replays.
        // The fast observer gives the same bits as the replay's.
        replay_samples = sets[i];
        replay_count = counts[i];
        replay_index = 0;
        replay_model = new battery_model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
        std::vector<double> set_bulk;
        replay_bulk = &set_bulk;
        const state_pair start(sets[i][0].voltage(), sets[i][0].voltage());
        observer_run_fast(&start, replay_model, replay_next_sample, replay_on_step,
                          tovu.observer_rate);
        delete replay_model;
        replay_model = nullptr;
        charge.insert(charge.end(), set_charge[i].begin(), set_charge[i].end());
        bulk.insert(bulk.end(), set_bulk.begin(), set_bulk.end());
    }
    charge_table_fit fit;
    if (!solve_charge_table(charge, bulk, &fit))
        tovu_fatal(-1, "%s", too_little_message);
    std::printf("Charge table: %s\n", format_charge_table(fit.voltages).c_str());
    print_rows("Charge table rows from the logs: ", fit, row_source::data);
    print_rows("Charge table rows interpolated: ", fit, row_source::interpolated);
    print_rows("Charge table rows extrapolated: ", fit, row_source::extrapolated);
    for (int j = 0; j < nelem; ++j)
        tovu.charge_table[j] = fit.voltages[j];
    tovu.charge_table_set = 1;
}

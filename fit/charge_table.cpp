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
constexpr double gap_ms = 30.0 * 60.0 * 1000.0;  // rows further apart: the count breaks
constexpr double knee_near_share = 0.01;  // of the capacity: the cut-off's recent past
constexpr double knee_far_from_share = 0.05;  // ... against 5 % to 15 % before the end
constexpr double knee_far_to_share = 0.15;
constexpr double knee_ratio = 2.5;        // volts per charge near the end, against before
constexpr double knee_current_share = 0.25;  // comparable loads: within 25 % of the last
constexpr double lowest_margin_volt = 0.005;  // the cut-off is the log's lowest voltage
constexpr double min_span_percent = 20.0;  // known charge above the cut-off to learn from
constexpr double capacity_bound = 2.0;     // learned within half to twice the given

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

std::vector<int> count_segments(const sample* samples, int count)
{
    std::vector<int> segment(count > 0 ? count : 0, 0);
    for (int k = 1; k < count; ++k) {
        const uint64_t before = samples[k - 1].timestamp();
        const uint64_t now = samples[k].timestamp();
        // Time that went back or stood still, or a long silence (the phone
        // was off, or the service was): what the charge did then is unknown.
        const bool broken = now <= before || static_cast<double>(now - before) > gap_ms;
        segment[k] = segment[k - 1] + (broken ? 1 : 0);
    }
    return segment;
}

std::vector<double> count_charge(const sample* samples, int count, double capacity_mah,
                                 double sleep_error, const std::vector<charge_anchor>& anchors)
{
    std::vector<double> percent(count > 0 ? count : 0, std::nan(""));
    if (count <= 0 || anchors.empty())
        return percent;
    const std::vector<int> segment = count_segments(samples, count);
    // Charge moved since the first sample (%) and time elapsed (s), both
    // within a segment only.
    const double percent_per_coulomb = full_percent / (capacity_mah * coulomb_per_mah);
    std::vector<double> moved(count, 0.0);
    std::vector<double> elapsed(count, 0.0);
    for (int k = 1; k < count; ++k) {
        if (segment[k] != segment[k - 1])
            continue;
        const double dt =
            static_cast<double>(samples[k].timestamp() - samples[k - 1].timestamp()) /
            ms_per_second;
        // The current of a sample holds until the next one.
        moved[k] = moved[k - 1] - net_current(samples[k - 1], sleep_error) * dt *
                                      percent_per_coulomb;
        elapsed[k] = elapsed[k - 1] + dt;
    }
    // The nearest anchor in time within the sample's segment: the count
    // drifts with every hour, and does not cross a break at all.
    for (int k = 0; k < count; ++k) {
        const charge_anchor* best = nullptr;
        double best_distance = INFINITY;
        for (const charge_anchor& a : anchors) {
            if (a.index < 0 || a.index >= count || segment[a.index] != segment[k])
                continue;
            const double d = std::fabs(elapsed[k] - elapsed[a.index]);
            if (d < best_distance) {
                best_distance = d;
                best = &a;
            }
        }
        if (best != nullptr)
            percent[k] = best->percent + (moved[k] - moved[best->index]);
    }
    return percent;
}

bool ends_at_cutoff(const sample* samples, int count, double capacity_mah, double sleep_error)
{
    if (count < 3)
        return false;
    const int e = count - 1;
    const double one_c = capacity_mah / ma_per_ampere;
    const double last = net_current(samples[e], sleep_error);
    if (!(last > charging_c * one_c))
        return false;  // a shutdown comes under load
    double lowest = INFINITY;
    for (int k = 0; k < count; ++k)
        lowest = std::fmin(lowest, samples[k].voltage());
    if (!(samples[e].voltage() <= lowest + lowest_margin_volt))
        return false;
    // Back from the end, within the last segment: the charge drawn since
    // each sample (share of the capacity), and the voltage under a load
    // like the last one at the first such sample past each window.
    const std::vector<int> segment = count_segments(samples, count);
    const double share_per_coulomb = 1.0 / (capacity_mah * coulomb_per_mah);
    double drawn = 0.0;
    double near_volt = NAN, near_drawn = 0.0;
    double from_volt = NAN, from_drawn = 0.0;
    for (int k = e - 1; k >= 0 && segment[k] == segment[e]; --k) {
        const double dt =
            static_cast<double>(samples[k + 1].timestamp() - samples[k].timestamp()) /
            ms_per_second;
        const double current = net_current(samples[k], sleep_error);
        drawn += current * dt * share_per_coulomb;
        if (!(std::fabs(current - last) <= knee_current_share * last))
            continue;
        if (std::isnan(near_volt) && drawn >= knee_near_share) {
            near_volt = samples[k].voltage();
            near_drawn = drawn;
        }
        if (std::isnan(from_volt) && drawn >= knee_far_from_share) {
            from_volt = samples[k].voltage();
            from_drawn = drawn;
        }
        if (!std::isnan(near_volt) && !std::isnan(from_volt) && drawn >= knee_far_to_share) {
            // The knee of an empty cell: the voltage under the same load
            // falls much faster per charge drawn at the very end.
            const double slope_end = (near_volt - samples[e].voltage()) / near_drawn;
            const double slope_before = (samples[k].voltage() - from_volt) / (drawn - from_drawn);
            return slope_before > 0.0 && slope_end >= knee_ratio * slope_before;
        }
    }
    return false;
}

bool capacity_from_cutoff(const sample* samples, int count,
                          const std::vector<charge_anchor>& anchors, double sleep_error,
                          double* drawn_mah, double* span_percent)
{
    if (count < 2)
        return false;
    const int e = count - 1;
    const std::vector<int> segment = count_segments(samples, count);
    // The latest anchor above the cut-off that the count reaches the end from.
    const charge_anchor* from = nullptr;
    for (const charge_anchor& a : anchors) {
        if (a.index >= 0 && a.index < e && segment[a.index] == segment[e] &&
            a.percent >= min_span_percent && (from == nullptr || a.index > from->index))
            from = &a;
    }
    if (from == nullptr)
        return false;
    double coulombs = 0.0;
    for (int k = from->index; k < e; ++k) {
        const double dt =
            static_cast<double>(samples[k + 1].timestamp() - samples[k].timestamp()) /
            ms_per_second;
        coulombs += net_current(samples[k], sleep_error) * dt;
    }
    const double mah = coulombs / coulomb_per_mah;
    if (!(mah > 0.0) || !std::isfinite(mah))
        return false;
    *drawn_mah = mah;
    *span_percent = from->percent;
    return true;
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
double used_capacity_mah;  // what the count used: learned or given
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
    const double given = tovu.fit_capacity_mah;
    const int n = set_count > 0 ? set_count : 0;
    std::vector<std::vector<charge_anchor>> anchors(n);
    std::vector<char> cutoff(n, 0);
    for (int i = 0; i < n; ++i) {
        if (tovu.fit_start_set) {
            if (counts[i] > 0)
                anchors[i].push_back({0, tovu.fit_start_percent});
        } else {
            anchors[i] = find_full_charges(sets[i], counts[i], given, tovu.sleep_error);
        }
        cutoff[i] = ends_at_cutoff(sets[i], counts[i], given, tovu.sleep_error);
    }

    // The capacity: the charge drawn from a known charge down to the
    // cut-off, over the logs that have both. The given capacity (often the
    // design capacity of a worn battery) only bounds it.
    double drawn = 0.0;
    double span = 0.0;
    int learned_from = 0;
    for (int i = 0; i < n; ++i) {
        double mah = 0.0;
        double percent = 0.0;
        if (cutoff[i] &&
            capacity_from_cutoff(sets[i], counts[i], anchors[i], tovu.sleep_error, &mah, &percent)) {
            drawn += mah;
            span += percent;
            ++learned_from;
        }
    }
    // Said only once the run is known to go on: a refusal prints its one line.
    double capacity = given;
    double learned = NAN;
    if (learned_from > 0) {
        learned = drawn / (span / full_percent);
        if (learned >= given / capacity_bound && learned <= given * capacity_bound)
            capacity = learned;
    }
    used_capacity_mah = capacity;

    set_charge.assign(n, std::vector<double>());
    int full = 0;
    int starts = 0;
    int ends = 0;
    std::vector<double> all;
    for (int i = 0; i < n; ++i) {
        // The charger's taper is judged in C: with the capacity learned.
        if (!tovu.fit_start_set && capacity != given)
            anchors[i] = find_full_charges(sets[i], counts[i], capacity, tovu.sleep_error);
        (tovu.fit_start_set ? starts : full) += static_cast<int>(anchors[i].size());
        if (cutoff[i]) {
            anchors[i].push_back({counts[i] - 1, 0.0});
            ++ends;
        }
        set_charge[i] = count_charge(sets[i], counts[i], capacity, tovu.sleep_error, anchors[i]);
        all.insert(all.end(), set_charge[i].begin(), set_charge[i].end());
    }
    if (full + starts + ends == 0)
        tovu_fatal(-1, "No charge anchor in the logs: none ends with a charge to full; give the "
                       "charge at their start with -ns PERCENT\n");
    // The coverage does not depend on the model: better said before the
    // stages than after them.
    double weight[TOVU_CHARGE_ROWS];
    bool fitted[TOVU_CHARGE_ROWS];
    if (rows_with_data(all, weight, fitted) < 2)
        tovu_fatal(-1, "%s", too_little_message);

    if (learned_from == 0)
        std::printf("Capacity: %.0f mAh as given: not determined by these logs (none runs down "
                    "to the cut-off from a full charge or a -ns start)\n",
                    given);
    else if (capacity == learned)
        std::printf("Capacity: %.0f mAh learned from %d log%s running down to the cut-off "
                    "(0 %%); %.0f mAh given\n",
                    capacity, learned_from, learned_from == 1 ? "" : "s", given);
    else
        std::printf("Capacity: %.0f mAh as given: the %.0f mAh the logs give lies outside half "
                    "to twice that\n",
                    given, learned);
    std::printf("Charge anchors:");
    const char* sep = " ";
    if (full > 0) {
        std::printf("%s%d full charge%s (100 %%)", sep, full, full == 1 ? "" : "s");
        sep = ", ";
    }
    if (starts > 0) {
        std::printf("%s%d log start%s (-ns %g %%)", sep, starts, starts == 1 ? "" : "s",
                    tovu.fit_start_percent);
        sep = ", ";
    }
    if (ends > 0)
        std::printf("%s%d run-down%s to the cut-off (0 %%)", sep, ends, ends == 1 ? "" : "s");
    std::printf("\n");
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

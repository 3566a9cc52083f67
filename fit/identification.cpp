// The staged least-squares fit of the battery model to sample logs.
//
// Neither the minimiser's objectives nor the observer's callbacks carry a
// context argument, so everything they share lives in the file-scope state
// below. Each objective leaves the values it was called with in that state:
// what a stage hands on is the minimiser's last evaluated point, not the
// minimum it returns, and the stages depend on that.
#include "fit/identification.h"

#include <cstdio>

#include "fit/charge_table.h"
#include "fit/fit_report.h"
#include "fit/powell.h"
#include "frame/config.h"
#include "frame/fatal.h"
#include "frame/settings.h"
#include "logs/sample_log.h"

observer_function fit_observer = observer_run_fast;

namespace {

sample** fit_sets;
int* fit_counts;
int fit_set_count;
int fit_set_index;
int fit_sample_index;
state_pair initial_states[FIT_MAX_SETS];
double fitted_rc;
double fitted_re;
double fitted_cc;
double fitted_cb;
double fitted_cb_slope;
battery_model* model;
int ntick;

// The stages 2 to 5 hold the surface branch out of the way: with rc this
// large and cc this small the model is in effect cb behind re.
constexpr double held_rc_ohm = 10000.0;
constexpr double held_cc_farad = 1.0;

void use_sets(sample** sets, int* counts, int set_count)
{
    fit_sets = sets;
    fit_counts = counts;
    fit_set_count = set_count;
    fit_set_index = 0;
    fit_sample_index = 0;
}

// Status 0 returns; anything else ends the mode before the settings are
// touched, so a failed fit never reaches the configuration file.
void check_stage(int status, const char* word)
{
    if (status == 0)
        return;
    if (status == 1)
        tovu_fatal(-1, "%s NLS Failed to reach tolerance\n", word);
    tovu_fatal(-1, "%s NLS Error\n", word);
}

void replace_model(double rc, double re, double cc, double cb, double cb_slope)
{
    delete model;
    model = new battery_model(0.0, rc, re, cc, cb, cb_slope);
}

// One observer run per set on the current model, from each set's initial
// state. The model is not rebuilt between sets, so a set starts from the
// bulk voltage the previous set left.
double run_all_sets()
{
    double cost = 0.0;
    for (fit_set_index = 0; fit_set_index < fit_set_count; fit_set_index++) {
        fit_sample_index = 0;
        cost += fit_observer(&initial_states[fit_set_index], model, fit_next_sample, fit_on_step,
                             tovu.nls_rate);
        spinner_tick();
    }
    return cost;
}

// The cost of a whole model over every set, as the surface stage scores it,
// without the spinner; the settings' sleep_error is the one changed for it
// and comes back afterwards.
double model_cost(const fitted_model& m)
{
    const double saved_sleep_error = tovu.sleep_error;
    const double saved_branch_r = tovu.branch_r_ohm, saved_branch_tau = tovu.branch_tau_s;
    tovu.sleep_error = m.sleep_error;
    tovu.branch_r_ohm = m.branch_r_ohm;
    tovu.branch_tau_s = m.branch_tau_s;
    replace_model(m.rc, m.re, m.cc, m.cb, m.cb_slope);
    double cost = 0.0;
    for (fit_set_index = 0; fit_set_index < fit_set_count; fit_set_index++) {
        fit_sample_index = 0;
        cost += fit_observer(&initial_states[fit_set_index], model, fit_next_sample, fit_on_step,
                             tovu.nls_rate);
    }
    tovu.sleep_error = saved_sleep_error;
    tovu.branch_r_ohm = saved_branch_r;
    tovu.branch_tau_s = saved_branch_tau;
    return cost;
}

int minimise(double* p, double* steps, int n, double ftol, int limit, powell_objective f)
{
    int iter = limit;
    double fret = 0.0;
    return powell(p, steps, n, ftol, &iter, &fret, f);
}

}  // namespace

void spinner_start()
{
    ntick = 0;
    std::printf("|");
    std::fflush(nullptr);
}

void spinner_tick()
{
    static const char* const frames[4] = {"\b/", "\b-", "\b\\", "\b|"};
    int taken = ntick++;
    std::printf("%s", frames[taken % 4]);
    std::fflush(nullptr);
}

void spinner_end()
{
    std::printf("\b");
    std::fflush(nullptr);
}

const sample* fit_next_sample()
{
    if (fit_sample_index >= fit_counts[fit_set_index])
        return nullptr;
    return &fit_sets[fit_set_index][fit_sample_index++];
}

void fit_on_step(double bulk, double /*surface*/)
{
    model->set_bulk_voltage(bulk);
}

double oracle_initial(const double* p)
{
    int i = fit_set_index;
    fit_sample_index = 0;
    initial_states[i] = state_pair(p[0], p[0]);
    double cost = fit_observer(&initial_states[i], model, fit_next_sample, fit_on_step,
                               tovu.nls_rate);
    spinner_tick();
    return cost;
}

double oracle_bulk(const double* p)
{
    replace_model(held_rc_ohm, p[0], held_cc_farad, p[1], 0.0);
    double cost = run_all_sets();
    fitted_re = p[0];
    fitted_cb = p[1];
    return cost;
}

double oracle_err(const double* p)
{
    delete model;
    model = nullptr;
    std::printf("Search vector: %lf\n", p[0]);
    replace_model(held_rc_ohm, fitted_re, held_cc_farad, fitted_cb, 0.0);
    // The net current reads sleep_error from the settings: that is how this
    // parameter reaches the model, so it must be set before the runs.
    tovu.sleep_error = p[0];
    return run_all_sets();
}

double oracle_slope(const double* p)
{
    replace_model(held_rc_ohm, fitted_re, held_cc_farad, fitted_cb, p[0]);
    double cost = run_all_sets();
    fitted_cb_slope = p[0];
    return cost;
}

// With the polarisation branch on, the surface stage fits its R and tau
// too (p[2], p[3]). Values below its range run at the range's edge, and the
// distance is added to the cost, as negative resistances are penalised.
static bool fit_branch;
constexpr double branch_lowest_tau_s = 1.0;
constexpr double branch_range_penalty = 1e4;  // cost per ohm or second outside

double oracle_surface(const double* p)
{
    replace_model(p[0], fitted_re, p[1], fitted_cb, fitted_cb_slope);
    double outside = 0.0;
    if (fit_branch) {
        tovu.branch_r_ohm = p[2] < 0.0 ? 0.0 : p[2];
        tovu.branch_tau_s = p[3] < branch_lowest_tau_s ? branch_lowest_tau_s : p[3];
        outside = (tovu.branch_r_ohm - p[2]) + (tovu.branch_tau_s - p[3]);
    }
    double cost = run_all_sets();
    if (fit_branch)
        cost += outside * branch_range_penalty;
    fitted_rc = p[0];
    fitted_cc = p[1];
    return cost;
}

void nls_initial(sample** sets, int* counts, int set_count)
{
    use_sets(sets, counts, set_count);
    // One model from the settings for every set and evaluation: each run
    // starts from the bulk voltage the run before it left.
    replace_model(tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
    for (int i = 0; i < set_count; i++) {
        fit_set_index = i;
        // A set without samples adds 0.0 to every cost, so any finite start
        // serves; its array holds no sample to read.
        double p[1] = {counts[i] > 0 ? sets[i][0].voltage() : 0.0};
        double steps[1] = {1e-4};
        check_stage(minimise(p, steps, 1, 1e-4, 1000, oracle_initial), "Initial");
    }
}

void nls_bulk(sample** sets, int* counts, int set_count)
{
    use_sets(sets, counts, set_count);
    double p[2] = {0.1, 400.0};
    double steps[2] = {0.001, 0.1};
    check_stage(minimise(p, steps, 2, 1e-6, 10000, oracle_bulk), "Bulk");
}

void nls_err(sample** sets, int* counts, int set_count)
{
    use_sets(sets, counts, set_count);
    double p[1] = {tovu.sleep_error};
    double steps[1] = {1e-4};
    check_stage(minimise(p, steps, 1, 1e-6, 10000, oracle_err), "Err");
}

void nls_slope(sample** sets, int* counts, int set_count)
{
    use_sets(sets, counts, set_count);
    double p[1] = {0.1};
    double steps[1] = {0.001};
    check_stage(minimise(p, steps, 1, 1e-6, 10000, oracle_slope), "Slope");
}

void nls_surface(sample** sets, int* counts, int set_count)
{
    use_sets(sets, counts, set_count);
    fit_branch = tovu.branch_tau_s > 0.0;
    double p[4] = {0.1, 400.0, tovu.branch_r_ohm, tovu.branch_tau_s};
    double steps[4] = {0.001, 1.0, 0.005, 30.0};
    check_stage(minimise(p, steps, fit_branch ? 4 : 2, 1e-6, 10000, oracle_surface), "Surface");
}

int run_identification()
{
    // The set table lives for the whole mode; the arrays until the process ends.
    static sample* sets[FIT_MAX_SETS];
    static int counts[FIT_MAX_SETS];
    int set_count = tovu.fit_path_count;
    if (set_count > FIT_MAX_SETS)
        set_count = FIT_MAX_SETS;  // the command line never hands over more

    // Every log is read before any output: a missing one ends the mode here.
    // A log of lines without one whole row (a power cut in a run's first
    // seconds leaves one) is skipped like an empty one while another log
    // has a whole row; alone, it is refused as ever.
    static bool torn[FIT_MAX_SETS];
    int torn_first = -1;
    bool any_whole = false;
    for (int i = 0; i < set_count; i++) {
        log_read got;
        const log_read_status status = read_whole_rows(tovu.fit_paths[i], &got);
        if (status == LOG_READ_NO_WHOLE_ROW) {
            torn_first = torn_first < 0 ? i : torn_first;
            torn[i] = true;
            sets[i] = new sample[1];  // as an empty log's array
            counts[i] = 0;
            continue;
        }
        log_read_fatal(tovu.fit_paths[i], status, got.lines);
        report_skipped_lines(tovu.fit_paths[i], got.skipped, stdout);
        sets[i] = got.samples;
        counts[i] = got.count;
        any_whole = any_whole || got.count > 0;
    }
    if (torn_first >= 0) {
        if (!any_whole)
            log_read_fatal(tovu.fit_paths[torn_first], LOG_READ_NO_WHOLE_ROW, 0);
        for (int i = 0; i < set_count; i++) {
            if (torn[i])
                std::printf("Skipped input file: %s: no whole row\n", tovu.fit_paths[i]);
        }
    }
    // Logs without a charge to count from end the mode before the stages.
    const bool fit_table = tovu.fit_capacity_mah > 0.0;
    fit_score_prepare();
    if (fit_table)
        charge_table_prepare(sets, counts, set_count);

    spinner_start();
    nls_initial(sets, counts, set_count);
    std::printf("Initial voltage: %lf, sets: %d\n", initial_states[0].bulk, tovu.fit_path_count);
    nls_bulk(sets, counts, set_count);
    nls_err(sets, counts, set_count);
    nls_bulk(sets, counts, set_count);
    nls_slope(sets, counts, set_count);
    nls_surface(sets, counts, set_count);
    spinner_end();
    std::printf("Initial voltage: %lf, Rc: %lf, Re: %lf, Cc: %lf, Cb: %lf CbSlope: %lf: err: %lf\n",
                initial_states[0].bulk, fitted_rc, fitted_re, fitted_cc, fitted_cb,
                fitted_cb_slope, tovu.sleep_error);
    if (fit_branch)
        std::printf("Polarisation branch: R %lf ohm, tau %lf s\n", tovu.branch_r_ohm,
                    tovu.branch_tau_s);

    // sleep_error already holds the err stage's value.
    tovu.rc = fitted_rc;
    tovu.re = fitted_re;
    tovu.cc = fitted_cc;
    tovu.cb = fitted_cb;
    tovu.cb_slope = fitted_cb_slope;
    // Replays with the model just fitted, so only now.
    if (fit_table)
        charge_table_finish(sets, counts, set_count);
    {
        use_sets(sets, counts, set_count);
        const fitted_model found = {fitted_rc, fitted_re, fitted_cc, fitted_cb, fitted_cb_slope,
                                    tovu.sleep_error, tovu.branch_r_ohm, tovu.branch_tau_s};
        report_fit(found, sets, counts, set_count, model_cost);
    }
    if (tovu.write_model) {
        // With no sample in any set every cost is 0.0 and the stages end at
        // their start vectors: a model fitted to nothing must not replace the
        // configuration the daemon runs on. Ends like a failed fit.
        bool any_sample = false;
        for (int i = 0; i < set_count; i++)
            any_sample = any_sample || counts[i] > 0;
        if (!any_sample)
            tovu_fatal(-1, "No samples to fit: config file not written\n");
        write_config();
    }
    return 0;
}

#include "timeleft/time_left.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

constexpr double ms_per_s = 1000.0;
constexpr double full_percent = 100.0;
constexpr double joules_per_wh = 3600.0;

// Exponential averages as sum / weight: with the weight kept beside the sum a
// fresh average is the plain mean of its first values instead of being
// dragged toward zero by its start.
void average_in(double* sum, double* weight, double alpha, double value)
{
    *sum = *sum * (1.0 - alpha) + alpha * value;
    *weight = *weight * (1.0 - alpha) + alpha;
}

double average_of(double sum, double weight)
{
    return weight > 0.0 ? sum / weight : NAN;
}

// The share a step of dt seconds takes in an average of time constant tau:
// dt / (tau + dt), which tends to dt / tau for short steps and to 1 for a
// step far longer than tau (a suspend), without an exponential.
double share(double dt_s, double tau_s)
{
    return dt_s / (tau_s + dt_s);
}

// Seconds for `amount` at `rate` (both in the same unit, per second); 0 for
// nothing left, NaN when the rate is not positive or either is not finite.
double time_for(double amount, double rate)
{
    if (std::isfinite(amount) && amount <= 0.0)
        return 0.0;
    if (!std::isfinite(amount) || !std::isfinite(rate) || !(rate > 0.0))
        return NAN;
    return amount / rate;
}

void push_slot(time_left_state* st)
{
    const int at = (st->first + st->count) % TIME_LEFT_SLOTS;
    st->slot_time_s[at] = st->span_s;
    st->slot_charge_as[at] = st->charge_as;
    if (st->count < TIME_LEFT_SLOTS)
        ++st->count;
    else
        st->first = (st->first + 1) % TIME_LEFT_SLOTS;
}

int newest_slot(const time_left_state* st)
{
    return (st->first + st->count - 1) % TIME_LEFT_SLOTS;
}

// A charger plugged in or out: what the window holds says nothing now.
void restart_direction(time_left_state* st, int direction, double percent)
{
    st->direction = direction;
    st->span_s = 0.0;
    st->charge_as = 0.0;
    st->first = 0;
    st->count = 0;
    st->cc_current_a = 0.0;
    st->start_percent = percent;
    st->start_charge_as = 0.0;
    push_slot(st);
}

// The time the window's load, repeated from its start, takes to draw
// `needed` (A s): whole windows first, then the window's own course up to
// the rest, its points the slots and now. NaN when the window drew nothing.
double replay_time(const time_left_state* st, double window_s, double charge_then,
                   double needed)
{
    const double window_charge = st->charge_as - charge_then;
    if (!(needed > 0.0))
        return 0.0;
    if (!(window_charge > 0.0) || !(window_s > 0.0))
        return NAN;
    const double whole = std::floor(needed / window_charge);
    const double rest = needed - whole * window_charge;
    const double start_s = st->span_s - window_s;
    double at_s = start_s;
    double drawn = 0.0;
    for (int k = 0; k <= st->count; ++k) {
        const int slot = (st->first + k) % TIME_LEFT_SLOTS;
        const double t = k < st->count ? st->slot_time_s[slot] : st->span_s;
        const double q = (k < st->count ? st->slot_charge_as[slot] : st->charge_as) - charge_then;
        if (!(t > at_s))
            continue;
        if (q >= rest) {
            const double step = q - drawn;
            const double in_step = step > 0.0 ? (rest - drawn) / step : 0.0;
            return whole * window_s + (at_s - start_s) + in_step * (t - at_s);
        }
        at_s = t;
        drawn = q;
    }
    return whole * window_s + window_s;
}

bool finite_input(const time_left_input& in)
{
    return std::isfinite(in.percent) && std::isfinite(in.net_current_a) &&
           std::isfinite(in.voltage_v);
}

}  // namespace

void time_left_start(time_left_state* state, const time_left_params& params)
{
    *state = time_left_state();
    state->params = params;
}

double time_left_to_full(const time_left_params& p, double percent, double per_charge,
                         double current_a, double cc_current_a, double mean_current_a)
{
    if (percent >= full_percent)
        return 0.0;
    if (!std::isfinite(percent) || !(per_charge > 0.0) || !(current_a > 0.0) ||
        !(cc_current_a > 0.0) || !std::isfinite(per_charge * cc_current_a))
        return NAN;
    const double f = p.taper_end_fraction;
    const double end_a = f * cc_current_a;
    const double left = full_percent - percent;
    if (percent >= p.taper_start_percent || current_a < p.taper_detect_fraction * cc_current_a) {
        // In the taper: the current decays exponentially to end_a, and what
        // it puts in on the way is what is missing, which sets the decay.
        if (current_a <= end_a)
            return left / (per_charge * current_a);
        const double tau = left / (per_charge * (current_a - end_a));
        return tau * std::log(current_a / end_a);
    }
    // At constant current up to the taper's start, then the whole taper
    // from the constant current down to end_a.
    const double knee = p.taper_start_percent;
    const double tau = (full_percent - knee) / (per_charge * cc_current_a * (1.0 - f));
    return time_for(knee - percent, per_charge * mean_current_a) + tau * std::log(1.0 / f);
}

time_left_result time_left_step(time_left_state* st, const time_left_input& in)
{
    const time_left_params& p = st->params;
    time_left_result r = {NAN, NAN, NAN, NAN};
    if (!finite_input(in))
        return r;
    double dt_s = 0.0;
    if (in.timestamp_ms != 0) {
        if (st->have_last && in.timestamp_ms > st->last_ms)
            dt_s = static_cast<double>(in.timestamp_ms - st->last_ms) / ms_per_s;
        // A clock stepped back starts the reckoning again from here.
        st->last_ms = in.timestamp_ms;
        st->have_last = true;
    }

    if (dt_s > 0.0 || st->current_weight == 0.0) {
        // The first measurement is the average's whole content.
        const double fast = dt_s > 0.0 ? share(dt_s, p.fast_smoothing_s) : 1.0;
        const double slow = dt_s > 0.0 ? share(dt_s, p.power_smoothing_s) : 1.0;
        average_in(&st->current_sum, &st->current_weight, fast, in.net_current_a);
        average_in(&st->power_sum, &st->power_weight, slow, in.net_current_a * in.voltage_v);
        const double minute_current = average_of(st->current_sum, st->current_weight);
        int direction = st->direction;
        if (minute_current >= p.rest_current_a)
            direction = 1;
        else if (minute_current <= -p.rest_current_a)
            direction = -1;
        if (direction != st->direction) {
            restart_direction(st, direction, in.percent);
        } else if (direction != 0) {
            st->span_s += dt_s;
            st->charge_as += in.net_current_a * dt_s;
            // A percentage held at a bound (a cell above the table's top
            // reads 100 % for a while) tells nothing of the capacity yet:
            // the count starts where it moves off it.
            if (in.percent >= full_percent || in.percent <= 0.0) {
                st->start_percent = in.percent;
                st->start_charge_as = st->charge_as;
            }
            // The constant-current phase's current: the charge's strongest
            // minute so far.
            if (direction < 0)
                st->cc_current_a = std::max(st->cc_current_a, -minute_current);
            if (st->span_s - st->slot_time_s[newest_slot(st)] >= p.slot_s)
                push_slot(st);
            // The window's start lies between the two oldest slots.
            while (st->count > 2 &&
                   st->span_s - st->slot_time_s[(st->first + 1) % TIME_LEFT_SLOTS] >= p.window_s) {
                st->first = (st->first + 1) % TIME_LEFT_SLOTS;
                --st->count;
            }
        }
    }

    if (st->direction == 0 || st->span_s < p.warm_up_s)
        return r;
    // The charge drawn over the window, its start interpolated between the
    // slots around it (the current taken as steady within a slot).
    double window = st->span_s - st->slot_time_s[st->first];
    double charge_then = st->slot_charge_as[st->first];
    if (window > p.window_s && st->count >= 2) {
        const int next = (st->first + 1) % TIME_LEFT_SLOTS;
        const double t0 = st->slot_time_s[st->first];
        const double share_in = (st->span_s - p.window_s - t0) / (st->slot_time_s[next] - t0);
        charge_then += (st->slot_charge_as[next] - charge_then) * share_in;
        window = p.window_s;
    }
    if (!(window > 0.0))
        return r;
    const double window_current = (st->charge_as - charge_then) / window;
    const double whole_current = st->charge_as / st->span_s;
    const double mean_current =
        p.window_share * window_current + (1.0 - p.window_share) * whole_current;
    // The percentage's fall per charge drawn over the whole discharge (or
    // charge) so far, at the window's current: the capacity as tovu's
    // percentage has shown it, at the recent load.
    const double drawn = st->charge_as - st->start_charge_as;
    const double per_charge =
        drawn != 0.0 ? (st->start_percent - in.percent) / drawn : NAN;  // %/(A s)
    const double fall_rate = per_charge > 0.0 ? per_charge * mean_current : NAN;  // %/s
    const double minute_current = average_of(st->current_sum, st->current_weight);
    const double power = average_of(st->power_sum, st->power_weight);
    const double full_j = in.full_energy_wh * joules_per_wh;

    if (st->direction > 0) {
        if (window_current >= p.rest_current_a) {
            r.to_empty_s = time_for(in.percent, fall_rate);
            if (p.replay_share > 0.0 && in.percent > 0.0 && std::isfinite(r.to_empty_s)) {
                const double replayed =
                    replay_time(st, window, charge_then, in.percent / per_charge);
                r.to_empty_s = p.replay_share * replayed + (1.0 - p.replay_share) * r.to_empty_s;
            }
        }
        if (minute_current >= p.rest_current_a)
            r.rate_only_to_empty_s = time_for(in.percent / full_percent * full_j, power);
    } else {
        if (window_current <= -p.rest_current_a)
            r.to_full_s = time_left_to_full(p, in.percent, per_charge, -minute_current,
                                            st->cc_current_a, -mean_current);
        if (minute_current <= -p.rest_current_a)
            r.rate_only_to_full_s =
                time_for((full_percent - in.percent) / full_percent * full_j, -power);
    }
    for (double* figure : {&r.to_empty_s, &r.to_full_s, &r.rate_only_to_empty_s,
                           &r.rate_only_to_full_s})
        if (*figure > p.longest_s)
            *figure = NAN;
    return r;
}

// The fixed-size observer keeps A, B, C, D, Ad and Bd from one sample to the
// next while the model fields they come from keep their bits. These tests
// change the model under a running observer (as a step function may) and
// demand the reference's bits: every field alone, zeros of the other sign,
// NaN with another payload, and a bulk voltage that moves effective_cb at
// every sample. They also check the kept matrices against the builders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "model/observer.h"
#include "model/observer_step.h"
#include "model/observer_work.h"
#include "stream_fixture.h"

namespace {

using stream_fixture::bits;
using stream_fixture::nan_with;

constexpr double rc0 = 0.028796, re0 = 0.130299, cc0 = 2.06402, cb0 = 64.21946;
const double inf = std::numeric_limits<double>::infinity();


struct params {
    double r_series, rc, re, cc, cb, cb_slope;
    battery_model make() const { return battery_model(r_series, rc, re, cc, cb, cb_slope); }
};

// After sample `after`, the model is replaced by `next` (same object, so the
// observer sees new fields at the next sample).
struct change {
    size_t after;
    params next;
};

// A run whose step function records the state, applies the scheduled model
// changes and, if asked, moves the bulk voltage to the bulk estimate.
struct scripted_run {
    static inline const std::vector<sample>* samples = nullptr;
    static inline size_t index = 0;
    static inline std::vector<double> states;  // x0, x1 per step
    static inline battery_model* model = nullptr;
    static inline const std::vector<change>* changes = nullptr;
    static inline bool move_bulk = false;

    static const sample* next()
    {
        if (index >= samples->size())
            return nullptr;
        return &(*samples)[index++];
    }

    static void step(double x0, double x1)
    {
        states.push_back(x0);
        states.push_back(x1);
        const size_t done = index - 1;
        for (const change& c : *changes) {
            if (c.after == done) {
                const double bulk = model->bulk_voltage();
                *model = c.next.make();
                model->set_bulk_voltage(bulk);
            }
        }
        if (move_bulk)
            model->set_bulk_voltage(x0);
    }

    struct result {
        double cost;
        std::vector<double> states;
    };

    static result go(observer_function run, const std::vector<sample>& s, const params& first,
                     const std::vector<change>& c, bool move, state_pair initial, double rate)
    {
        battery_model m = first.make();
        samples = &s;
        index = 0;
        states.clear();
        model = &m;
        changes = &c;
        move_bulk = move;
        result r;
        r.cost = run(&initial, &m, next, step, rate);
        r.states = states;
        return r;
    }
};

class ObserverCache : public ::testing::Test, protected stream_fixture::observer_settings {
protected:

    static std::vector<sample> stream(size_t n, unsigned seed)
    {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> volts(3.6, 4.2), amps(0.0, 1.5), unit(0.0, 1.0);
        std::vector<sample> out;
        for (size_t i = 0; i < n; ++i)
            out.push_back(sample(volts(rng), amps(rng), amps(rng), i, unit(rng) < 0.3));
        return out;
    }

    // Fast against reference, bit for bit, states and cost.
    static void expect_identical(const std::vector<sample>& s, const params& first,
                                 const std::vector<change>& c, bool move, const std::string& what,
                                 state_pair initial = state_pair(3.9, 3.9), double rate = 1e-5)
    {
        SCOPED_TRACE(what);
        const auto ref = scripted_run::go(observer_run, s, first, c, move, initial, rate);
        const auto fast = scripted_run::go(observer_run_fast, s, first, c, move, initial, rate);
        ASSERT_EQ(fast.states.size(), ref.states.size());
        for (size_t i = 0; i < ref.states.size(); ++i)
            ASSERT_EQ(bits(fast.states[i]), bits(ref.states[i]))
                << (i % 2 ? "surface" : "bulk") << " at sample " << i / 2 << ": " << fast.states[i]
                << " vs " << ref.states[i];
        EXPECT_EQ(bits(fast.cost), bits(ref.cost)) << fast.cost << " vs " << ref.cost;
    }
};

const params base{0.0, rc0, re0, cc0, cb0, 0.0};

// Every field on its own, mid-run, with and without a moving bulk voltage:
// a kept element must be made again whenever a field it depends on changes.
TEST_F(ObserverCache, EachFieldChangedMidRun)
{
    const auto s = stream(60, 1);
    struct named {
        const char* what;
        params p;
    };
    const named changed[] = {
        {"r_series", {0.05, rc0, re0, cc0, cb0, 0.0}},
        {"rc", {0.0, rc0 * 1.5, re0, cc0, cb0, 0.0}},
        {"re", {0.0, rc0, re0 * 0.5, cc0, cb0, 0.0}},
        {"cc", {0.0, rc0, re0, cc0 * 3.0, cb0, 0.0}},
        {"cb", {0.0, rc0, re0, cc0, cb0 * 0.25, 0.0}},
        {"cb_slope", {0.0, rc0, re0, cc0, cb0, 30.0}},
        {"rc and re swapped", {0.0, re0, rc0, cc0, cb0, 0.0}},
    };
    for (const named& n : changed)
        for (bool move : {false, true}) {
            // Changed at one sample, and changed back later.
            expect_identical(s, base, {{10, n.p}, {30, base}}, move,
                             std::string(n.what) + (move ? ", moving bulk" : ""));
            expect_identical(s, n.p, {{0, base}}, move, std::string(n.what) + " first");
        }
}

// Bits that compare equal but are not the same: -0.0 against +0.0 gives
// infinities of the other sign, and NaN payloads travel into the states.
TEST_F(ObserverCache, EqualComparingFieldsWithOtherBits)
{
    const auto s = stream(40, 2);
    const double nan_a = nan_with(false, 0x1234), nan_b = nan_with(false, 0x777),
                 nan_c = nan_with(true, 0x1234);
    struct pair_case {
        const char* what;
        params from, to;
    };
    const pair_case cases[] = {
        {"cc +0 to -0", {0.0, rc0, re0, 0.0, cb0, 0.0}, {0.0, rc0, re0, -0.0, cb0, 0.0}},
        {"cc -0 to +0", {0.0, rc0, re0, -0.0, cb0, 0.0}, {0.0, rc0, re0, 0.0, cb0, 0.0}},
        {"cb +0 to -0", {0.0, rc0, re0, cc0, 0.0, 0.0}, {0.0, rc0, re0, cc0, -0.0, 0.0}},
        {"rc +0 to -0", {0.0, 0.0, re0, cc0, cb0, 0.0}, {0.0, -0.0, re0, cc0, cb0, 0.0}},
        {"re +0 to -0", {0.0, rc0, 0.0, cc0, cb0, 0.0}, {0.0, rc0, -0.0, cc0, cb0, 0.0}},
        {"r_series +0 to -0", {0.0, 0.0, re0, cc0, cb0, 0.0}, {-0.0, 0.0, re0, cc0, cb0, 0.0}},
        {"cc NaN payloads", {0.0, rc0, re0, nan_a, cb0, 0.0}, {0.0, rc0, re0, nan_b, cb0, 0.0}},
        {"cc NaN signs", {0.0, rc0, re0, nan_a, cb0, 0.0}, {0.0, rc0, re0, nan_c, cb0, 0.0}},
        {"cb NaN payloads", {0.0, rc0, re0, cc0, nan_a, 0.0}, {0.0, rc0, re0, cc0, nan_b, 0.0}},
        {"rc NaN payloads", {0.0, nan_a, re0, cc0, cb0, 0.0}, {0.0, nan_b, re0, cc0, cb0, 0.0}},
        {"r_series NaN payloads", {nan_a, rc0, re0, cc0, cb0, 0.0}, {nan_b, rc0, re0, cc0, cb0, 0.0}},
        {"same NaN kept", {0.0, rc0, re0, nan_a, cb0, 0.0}, {0.0, rc0, re0, nan_a, cb0, 0.0}},
    };
    tovu.print_nan = 0;
    for (const pair_case& c : cases)
        for (bool move : {false, true})
            expect_identical(s, c.from, {{5, c.to}, {12, c.from}, {20, c.to}}, move,
                             std::string(c.what) + (move ? ", moving bulk" : ""));
}

// With a slope the bulk estimate moves effective_cb at every sample; with a
// slope of zero it does not, even though the bulk voltage moves (unless the
// product with it is NaN or changes the sign of a zero).
TEST_F(ObserverCache, BulkVoltageMovingEffectiveCb)
{
    const auto s = stream(300, 3);
    const params sloped[] = {
        {0.0, rc0, re0, cc0, cb0, 3.5},
        {0.0, 10000.0, 0.1, 1.0, 400.0, 3.5},
        {0.0, rc0, re0, cc0, 0.0, 1.0},     // effective_cb crosses zero with the bulk voltage
        {0.0, rc0, re0, cc0, -0.0, 0.0},    // the sign of a zero from (4.171 - bulk) * 0
        {0.0, rc0, re0, cc0, cb0, -0.0},
        {0.0, rc0, re0, cc0, cb0, inf},     // inf * 0 at the top of the charge
    };
    for (const params& p : sloped)
        for (double v0 : {3.7, 4.171, 4.3}) {
            const std::string what = "slope " + std::to_string(p.cb_slope) + " cb " +
                                     std::to_string(p.cb) + " from " + std::to_string(v0);
            expect_identical(s, p, {}, true, what, state_pair(v0, v0));
            // The slope switched on and off while the bulk voltage moves.
            params flat = p;
            flat.cb_slope = 0.0;
            expect_identical(s, flat, {{50, p}, {150, flat}, {151, p}}, true, what + ", switched",
                             state_pair(v0, v0));
        }
}

// Random models changed at random samples, some into degenerate ones.
TEST_F(ObserverCache, RandomChangesUnderARunningObserver)
{
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double odd[] = {0.0, -0.0, inf, -inf, nan_with(false, 3), nan_with(true, 8), -0.02};
    std::uniform_int_distribution<int> pick(0, sizeof odd / sizeof odd[0] - 1);
    auto random_params = [&]() {
        params p{unit(rng) < 0.3 ? unit(rng) * 0.1 : 0.0, 0.01 + unit(rng) * 0.2,
                 0.01 + unit(rng) * 0.3, 0.5 + unit(rng) * 5.0, 10.0 + unit(rng) * 500.0,
                 unit(rng) < 0.5 ? 0.0 : unit(rng) * 20.0};
        double* fields[] = {&p.r_series, &p.rc, &p.re, &p.cc, &p.cb, &p.cb_slope};
        if (unit(rng) < 0.3)
            *fields[static_cast<int>(unit(rng) * 6)] = odd[pick(rng)];
        return p;
    };
    for (int round = 0; round < 30; ++round) {
        const auto s = stream(200, 100 + round);
        std::vector<change> changes;
        for (size_t i = 0; i < s.size(); ++i)
            if (unit(rng) < 0.05)
                changes.push_back({i, random_params()});
        expect_identical(s, random_params(), changes, round % 3 != 0,
                         "round " + std::to_string(round));
    }
}

// Zeros of either sign everywhere: the finite path's products that may give
// -0.0 for +0.0 must only be those whose zeros' signs cannot show.
TEST_F(ObserverCache, SignedZerosThroughTheStep)
{
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> coin(0, 1);
    const params models[] = {base, {0.0, rc0, re0, cc0, cb0, 2.0}, {0.0, 0.0, re0, cc0, cb0, 0.0},
                             {0.0, rc0, re0, cc0, inf, 0.0}, {-0.0, rc0, 0.0, cc0, cb0, 0.0}};
    for (const params& p : models)
        for (int round = 0; round < 20; ++round) {
            std::vector<sample> s;
            for (int i = 0; i < 12; ++i)
                s.push_back(sample(coin(rng) ? 0.0 : -0.0, coin(rng) ? 0.0 : -0.0,
                                   coin(rng) ? 0.0 : -0.0, 0, 0));
            if (round % 2)
                s.push_back(sample(3.9, 0.5, 0.0, 0, 0));  // then away from zero and back
            for (int i = 0; i < 6; ++i)
                s.push_back(sample(-0.0, 0.0, -0.0, 0, 0));
            const double z0 = coin(rng) ? 0.0 : -0.0, z1 = coin(rng) ? 0.0 : -0.0;
            expect_identical(s, p, {}, round % 3 == 0, "round " + std::to_string(round),
                             state_pair(z0, z1), round % 4 == 1 ? 0.0 : 1e-5);
        }
}

// What the workspace keeps is what the builders and the library make for the
// model as it is now, after every kind of change.
TEST_F(ObserverCache, KeptMatricesAreTheBuildersOnes)
{
    observer_detail::fixed_work w;
    w.start(state_pair(3.9, 3.9));
    const double nan_a = nan_with(true, 0x55);
    const params sequence[] = {
        base,
        base,
        {0.0, rc0, re0, cc0, cb0, 3.5},
        {0.0, rc0, re0, cc0, cb0, 3.5},  // only the bulk voltage moves below
        {0.0, rc0 * 2.0, re0, cc0, cb0, 3.5},
        {0.0, rc0 * 2.0, re0, cc0, cb0, 3.5},
        {0.0, rc0, re0, -0.0, cb0, 0.0},
        {0.0, rc0, re0, 0.0, cb0, 0.0},
        {0.0, rc0, re0, nan_a, cb0, 0.0},
        {0.1, rc0, re0, nan_a, cb0, 0.0},
        {0.1, rc0, re0, cc0, -cb0, 1.0},
    };
    MAT* I = m_get(2, 2);
    I->me[0][0] = I->me[1][1] = 1.0;
    double bulk = 3.95;
    for (size_t k = 0; k < sizeof sequence / sizeof sequence[0]; ++k) {
        SCOPED_TRACE("model " + std::to_string(k));
        battery_model m = sequence[k].make();
        bulk -= 0.01;
        m.set_bulk_voltage(bulk);
        w.build(m);
        MAT* A = state_matrix(m);
        MAT* B = input_matrix(m);
        MAT* C = output_matrix(m);
        MAT* Ad = m_get(2, 2);
        MAT* Bd = m_get(2, 1);
        sm_mlt(0.05, A, Ad);
        m_add(Ad, I, Ad);
        sm_mlt(0.05, B, Bd);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(bits(w.B.me[i][0]), bits(B->me[i][0])) << "B " << i;
            EXPECT_EQ(bits(w.C.me[0][i]), bits(C->me[0][i])) << "C " << i;
            EXPECT_EQ(bits(w.discrete.Bd.me[i][0]), bits(Bd->me[i][0])) << "Bd " << i;
            for (int j = 0; j < 2; ++j) {
                EXPECT_EQ(bits(w.A.me[i][j]), bits(A->me[i][j])) << "A " << i << j;
                EXPECT_EQ(bits(w.discrete.Ad.me[i][j]), bits(Ad->me[i][j])) << "Ad " << i << j;
            }
        }
        EXPECT_EQ(bits(w.D), bits(feedthrough(m)));
        m_free(A);
        m_free(B);
        m_free(C);
        m_free(Ad);
        m_free(Bd);
    }
    m_free(I);
    w.finish();
}

// The cheaper product and finiteness test are for the finite path only: the
// exact operations, and the library's, never take them; nor does the finite
// path where the library's products fuse.
static_assert(observer_detail::has_signless_zero_product<observer_detail::fixed_finite_ops>::value ==
                  !TOVU_MESCHACH_FUSED,
              "the finite path uses the product without the +0.0 start, unless products fuse");
static_assert(!observer_detail::has_signless_zero_product<observer_detail::fixed_ops>::value,
              "the exact fixed-size path keeps the library's product");
static_assert(!observer_detail::has_signless_zero_product<observer_detail::meschach_ops>::value,
              "the reference keeps the library's product");

}  // namespace

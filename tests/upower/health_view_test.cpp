// The battery's health (Capacity): the calibrator's learned capacity over
// the design where the record has it, else the power supply's own figures.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upower/settings.h"
#include "upower/view.h"

namespace {

// Only the three capacities vary between cases; the other fields set here stay fixed, so a
// different health result can come only from them.
result_record record(double full_mah, double design_mah, double learned_mah)
{
    result_record r = empty_result_record();
    r.capacity = 54;
    r.percent = 54.25;
    r.bulk_voltage = 3.8;
    r.timestamp_ms = 1735689600123ULL;
    r.pid = 4321;
    r.state = RESULT_STATE_DISCHARGING;
    r.charge_full_mah = full_mah;
    r.charge_full_design_mah = design_mah;
    r.learned_capacity_mah = learned_mah;
    return r;
}

TEST(PublisherHealth, TheLearnedCapacityWinsWhereTheDesignIsKnown)
{
    // NaN marks a capacity the record does not know. The table also expects a learned capacity of
    // 0 to count as unknown.
    const double none = std::nan("");
    struct health_case {
        const char* name;
        double full, design, learned;
        health_source source;
        double percent;
    };
    // Percentages are capacity over design: 2790 / 3000 gives 93, and 2700 / 3000 gives 90 when
    // nothing is learned. A learned 3300 would give 110 and is held to 100. Without a design there
    // is nothing to divide by, so even a learned 2790 yields unknown and 0.
    for (const health_case& c : std::vector<health_case>{
             {"learned over design", 2700, 3000, 2790, HEALTH_LEARNED, 93.0},
             {"learned without charge_full", none, 3000, 2400, HEALTH_LEARNED, 80.0},
             {"no learned: the power supply's", 2700, 3000, none, HEALTH_POWER_SUPPLY, 90.0},
             {"learned 0 is not known", 2700, 3000, 0.0, HEALTH_POWER_SUPPLY, 90.0},
             {"learned above design: at most 100", 2700, 3000, 3300, HEALTH_LEARNED, 100.0},
             {"no design: unknown", 2700, none, 2790, HEALTH_UNKNOWN, 0.0},
             {"nothing", none, none, none, HEALTH_UNKNOWN, 0.0},
         }) {
        SCOPED_TRACE(c.name);
        const result_record r = record(c.full, c.design, c.learned);
        const battery_health h = health_of(r);
        EXPECT_EQ(h.source, c.source);
        EXPECT_DOUBLE_EQ(h.percent, c.percent);
        // The cap applies to the percentage alone: the row with 3300 learned still expects
        // full_mah to be 3300.
        if (c.source == HEALTH_LEARNED) {
            EXPECT_EQ(h.full_mah, c.learned);
        }
        // The published Capacity is the same figure; a stale estimate shows none.
        supply_snapshot supply;
        supply.battery = {"battery", "Li-ion", "ACME", "Cell 1", "0042", 3.91, 123};
        const publisher_settings s = default_publisher_settings();
        const publisher_view v = compose_view({ESTIMATE_FRESH, r, 1735689700, true}, supply, s);
        EXPECT_DOUBLE_EQ(v.battery.p.capacity, c.percent);
        // Same record, supply and settings as above; only the estimate's state differs, so
        // staleness alone must bring the capacity to 0.
        const publisher_view old = compose_view({ESTIMATE_STALE, r, 1735689700, true}, supply, s);
        EXPECT_EQ(old.battery.p.capacity, 0.0);
    }
}

}  // namespace

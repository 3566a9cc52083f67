// The state file's rules at their edges: the plausible voltages of a record,
// a stop before the first step (which has nothing to save), and the gain a
// resume hands to its first run only.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/state_file.h"
#include "frame/settings.h"
#include "logs/sample_log.h"
#include "model/battery_model.h"
#include "model/observer.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 60000;

std::string pinned_state()
{
    return read_file(std::string(TOVU_SOURCE_DIR) + "/tests/daemon/golden/tiny.state");
}

std::string record_of(const saved_state& s)
{
    char text[512];
    const int n = format_saved_state(s, text, sizeof text);
    return std::string(text, static_cast<size_t>(n > 0 ? n : 0));
}

// Both voltages of a record lie in [1.5 V, 5.5 V], each bound itself
// included: a capacitor voltage outside is no state of a Li-ion cell.
TEST(StateBounds, VoltagesOutsideOnePointFiveToFivePointFiveAreRefused)
{
    const struct {
        const char* name;
        double bulk, surface;
        bool plausible;
    } cases[] = {
        {"both at the lowest", STATE_LOWEST_V, STATE_LOWEST_V, true},
        {"both at the highest", STATE_HIGHEST_V, STATE_HIGHEST_V, true},
        {"bulk below", std::nextafter(STATE_LOWEST_V, 0.0), 3.7, false},
        {"surface below", 3.7, std::nextafter(STATE_LOWEST_V, 0.0), false},
        {"bulk above", std::nextafter(STATE_HIGHEST_V, 9.0), 3.7, false},
        {"surface above", 3.7, std::nextafter(STATE_HIGHEST_V, 9.0), false},
        {"bulk far above", 12.0, 3.7, false},
        {"surface infinite", 3.7, INFINITY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        saved_state s = {};
        s.bulk = c.bulk;
        s.surface = c.surface;
        s.timestamp = 1735689605000ull;
        s.clock_ms = 1766000000000;
        s.gain = {{3.1e-3, 2.9e-3}, {{0.25, -0.5}, {1e-7, 4.0}}};
        const std::string text = record_of(s);
        ASSERT_FALSE(text.empty());
        saved_state back = {};
        const char* reason = nullptr;
        EXPECT_EQ(parse_saved_state(text.data(), static_cast<int>(text.size()), &back, &reason),
                  c.plausible);
        if (!c.plausible) {
            EXPECT_STREQ(reason, "implausible voltages");
        }
    }
}

class StateRules : public daemon_test {
protected:
    // tiny.raw's last measurement 20 s after the pinned record was saved,
    // then tiny.raw's rows again, 5 s apart: a stream the record resumes.
    std::vector<raw_line> continuation() const
    {
        const std::vector<raw_line> t = read_raw_stream(tiny());
        std::vector<raw_line> c = {t.back()};
        c.insert(c.end(), t.begin() + 1, t.end());
        for (size_t i = 0; i < c.size(); ++i)
            c[i].timestamp = t.back().timestamp + 20000 + 5000 * i;
        return c;
    }

    std::string raw = dir.file("stream.raw");
    std::string state = dir.file("tovu.state");
};

// A stop that comes before the first step (here during the first request)
// has no estimate of its own to save: the file keeps what it held, whether
// the start resumed from it or not. Before, the seed and a fresh gain
// replaced a good record.
TEST_F(StateRules, StopBeforeTheFirstStepLeavesTheStateFileAsItWas)
{
    // Another charge: a record without its measurement (the first layout),
    // whose state the stream's first measurement is far from.
    saved_state far = {};
    const char* reason = nullptr;
    ASSERT_TRUE(load_state_file(
        (std::string(TOVU_SOURCE_DIR) + "/tests/daemon/golden/tiny-layout1.state").c_str(), &far,
        &reason));
    far.bulk = far.surface = 3.0;  // the stream starts near 3.8 V
    const struct {
        const char* name;
        std::string record;
        const char* said;
    } cases[] = {
        {"resumed", pinned_state(), "Tovu: resuming from state file "},
        {"not resumed", record_of(far), "Tovu: state file "},
    };
    write_raw_stream(raw, continuation());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(state, c.record);
        remove(out.c_str());
        daemon_processes p = start_daemon(
            args({"-sf", state}),
            env(raw, {"TOVU_EMU_CLOCK=stream", "TOVU_EMU_SIGNAL=get_data:1:" + std::to_string(SIGTERM)}),
            out);
        ASSERT_EQ(p.foreground_status, 0);
        EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
        EXPECT_NE(read_file(out).find(c.said + state), std::string::npos) << read_file(out);
        EXPECT_EQ(read_file(log), "");  // no step
        EXPECT_EQ(read_file(state), c.record);
    }
}

// --- The reference: the observer's runs as the daemon makes them ----------

std::vector<raw_line> ref_lines;
size_t ref_next, ref_end;
sample ref_current;
battery_model* ref_model;
state_pair ref_last;
int ref_index;
std::string ref_rows;

const sample* ref_source()
{
    if (ref_next >= ref_end)
        return nullptr;
    ref_current = sample_from_raw(ref_lines[ref_next++]);
    return &ref_current;
}

void ref_step(double x0, double x1)
{
    const sample& s = ref_current;
    char row[1024];
    std::snprintf(row, sizeof row, TOVU_LOG_ROW_FORMAT, ref_index++,
                  static_cast<unsigned long long>(s.timestamp()), x0, voltage_to_percent(x0),
                  net_current(s), s.charge_current(), s.discharge_current(), s.voltage(),
                  voltage_to_percent(s.voltage()), s.asleep());
    ref_rows += row;
    ref_model->set_bulk_voltage(x0);
    ref_last = state_pair(x0, x1);
}

// Rows of a run resumed from `saved` over `stream` (its first line only
// checked against the state), reloaded before row `reload`: the first run
// starts from the saved gain, the run after the reload from a fresh one.
std::string resumed_rows(const saved_state& saved, const std::vector<raw_line>& stream,
                         size_t reload)
{
    ref_lines = stream;
    ref_rows.clear();
    ref_index = 0;
    ref_next = 1;
    for (int run = 0; run < 2; ++run) {
        ref_model = new battery_model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
        state_pair from = run == 0 ? state_pair(saved.bulk, saved.surface) : ref_last;
        ref_model->set_bulk_voltage(from.bulk);
        observer_gain_in = run == 0 ? &saved.gain : nullptr;
        ref_end = run == 0 ? 1 + reload : stream.size();
        observer_run(&from, ref_model, ref_source, ref_step, tovu.observer_rate);
        observer_gain_in = nullptr;
        delete ref_model;
        ref_model = nullptr;
    }
    return ref_rows;
}

// The gain a resume carries over goes to the run it resumes and no
// further: a reload starts a fresh gain, as a reload always has, from the
// state reached (a stale saved gain would correct the new run as if it
// were the saved one).
TEST_F(StateRules, ReloadAfterAResumeStartsAFreshGain)
{
    const std::string record = pinned_state();
    saved_state saved = {};
    const char* reason = nullptr;
    ASSERT_TRUE(parse_saved_state(record.data(), static_cast<int>(record.size()), &saved, &reason));
    write_file(state, record);
    std::vector<raw_line> stream = continuation();
    write_raw_stream(raw, stream);
    // SIGHUP during request 6: row 4 is logged, then the reload.
    daemon_processes p = start_daemon(
        args({"-sf", state}),
        env(raw, {"TOVU_EMU_CLOCK=stream", "TOVU_EMU_SIGNAL=get_data:6:" + std::to_string(SIGHUP)}),
        out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    signal_daemon(p.background, SIGTERM);
    ASSERT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    ASSERT_NE(read_file(out).find("Tovu: resuming from state file " + state + "\n"),
              std::string::npos)
        << read_file(out);
    EXPECT_EQ(count_text(read_file(out), RELOAD_LINE), 1);

    stream.push_back(stream.back());  // the repeat the stop lets through
    EXPECT_EQ(read_file(log), resumed_rows(saved, stream, 5));
}

}  // namespace

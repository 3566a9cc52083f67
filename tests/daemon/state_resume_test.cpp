// Resuming from the state file under a load: a right state is resumed at the
// start of a charge, under a discharge pulse and at rest, a state of another
// charge is refused, and gains no run reaches are never resumed. The real
// binary runs on the device emulator over stretches of the bundled phone
// recording, with the model fitted to its discharge slice.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/state_file.h"
#include "frame/settings.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 60000;
constexpr double VOLTAGE_SCALE = 1.098;

// The fit of phone-discharge.log (-nt 3725 -ns 100 -ts 20000): its surface
// branch is off, so the model's whole drop under a load is re's.
const char PHONE_CONF[] =
    "cc=419.314134213\ncb=34.495754531\nrc=5618679743213.135742188\nre=0.083420786\n"
    "vf=1.098000000\ncf=0.312500000\nlr=0.000001000\nsl=24.477248776\nse=-0.020846558\n"
    "ct=2.876002161,3.523158557,3.603866283,3.701905087,3.897261058,4.135096484,4.189293248,"
    "4.243079211,4.348170867\nts=20000\n";

// Field k (from 0) of a comma-separated row.
std::string field(const std::string& row, int k)
{
    size_t start = 0;
    for (int i = 0; i < k; ++i)
        start = row.find(',', start) + 1;
    return row.substr(start, row.find(',', start) - start);
}

// The phone recording's rows as the driver would deliver them.
std::vector<raw_line> phone_stream()
{
    std::vector<raw_line> lines;
    for (const std::string& row : split_lines(read_file(examples_dir() + "/phone/phone-44h.log"))) {
        raw_line r;
        r.voltage = static_cast<int32_t>(std::lround(std::stod(field(row, 7)) / VOLTAGE_SCALE * 65536.0));
        r.charge_current = static_cast<int32_t>(std::lround(std::stod(field(row, 5)) * 65536.0));
        r.discharge_current = static_cast<int32_t>(std::lround(std::stod(field(row, 6)) * 65536.0));
        r.timestamp = std::stoull(field(row, 1));
        r.asleep = std::stoi(field(row, 9));
        lines.push_back(r);
    }
    return lines;
}

class StateResume : public daemon_test {
protected:
    // One run on `stream` to a clean stop, with the state file or without:
    // with `stop_after_all` the stop comes with the last line's request (no
    // line is repeated), otherwise at the end of the stream. Returns the
    // log's rows; the console output is in `out`.
    std::vector<std::string> run(const std::vector<raw_line>& stream, bool with_state,
                                 bool stop_after_all = false)
    {
        write_raw_stream(raw, stream);
        std::remove(log.c_str());
        std::remove(out.c_str());
        std::remove(trace.c_str());
        std::vector<std::string> extra;
        if (stop_after_all)
            extra.push_back("TOVU_EMU_SIGNAL=get_data:" + std::to_string(stream.size()) + ":15");
        daemon_processes p = start_daemon(with_state ? args({"-sf", state}) : args(), env(raw, extra), out);
        EXPECT_EQ(p.foreground_status, 0);
        if (!stop_after_all) {
            EXPECT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
            signal_daemon(p.background, SIGTERM);
        }
        EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
        return split_lines(read_file(log));
    }

    // Lines [first, last) of the recording.
    std::vector<raw_line> lines(size_t first, size_t last) const
    {
        return std::vector<raw_line>(phone.begin() + static_cast<long>(first),
                                     phone.begin() + static_cast<long>(last));
    }

    // A stop after line k - 1 of a run that began at `from`, and a start
    // on lines k onward (line k seeds or meets the gate), against the run
    // that went on: the largest gap in percentage points over the next
    // `count` rows, with the state file and seeding; `printed` gets the
    // start's console output.
    struct gaps {
        double resumed;
        double seeded;
        std::string printed;
    };
    gaps restart_at(size_t from, size_t k, size_t count)
    {
        std::map<std::string, double> went_on;  // percentage by timestamp
        for (const std::string& row : run(lines(from, k + count + 1), false))
            went_on.emplace(field(row, 1), std::stod(field(row, 3)));
        std::remove(state.c_str());
        run(lines(from, k), true, true);
        gaps g = {0.0, 0.0, ""};
        const std::vector<std::string> resumed = run(lines(k, k + count + 1), true);
        g.printed = read_file(out);
        const std::vector<std::string> seeded = run(lines(k, k + count + 1), false);
        EXPECT_EQ(resumed.size(), seeded.size());
        EXPECT_GE(resumed.size(), count);
        for (size_t i = 0; i < count && i < resumed.size() && i < seeded.size(); ++i) {
            const double want = went_on.at(field(resumed[i], 1));
            g.resumed = std::fmax(g.resumed, std::fabs(std::stod(field(resumed[i], 3)) - want));
            g.seeded = std::fmax(g.seeded, std::fabs(std::stod(field(seeded[i], 3)) - want));
        }
        return g;
    }

    void SetUp() override
    {
        daemon_test::SetUp();
        write_file(conf, PHONE_CONF);
        phone = phone_stream();
        ASSERT_EQ(phone.size(), 6904u);
    }

    std::string raw = dir.file("stream.raw");
    std::string state = dir.file("tovu.state");
    std::vector<raw_line> phone;
};

// Rows of the recording: a 2 A charge under way (the gate meets it 0.12 V
// above the model's prediction), the start of a 1.7 A pulse after a rest
// (0.11 V below), and a rest at 40 %.
constexpr size_t CHARGE_ROW = 3268;
constexpr size_t PULSE_ROW = 3519;
constexpr size_t REST_ROW = 3617;
constexpr size_t HOUR_ROWS = 180;  // about an hour at the recording's 20 s

TEST_F(StateResume, RightStateIsResumedUnderAChargeAPulseAndAtRest)
{
    const std::string resuming = "Tovu: resuming from state file " + state + "\n";
    const struct {
        const char* what;
        size_t row;
        double seeded_at_least;  // how far a seed is off: what resuming saves
    } cases[] = {
        {"charge", CHARGE_ROW, 10.0},
        {"pulse", PULSE_ROW, 10.0},
        {"rest", REST_ROW, 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const gaps g = restart_at(c.row - 400, c.row, HOUR_ROWS);
        EXPECT_NE(g.printed.find(resuming), std::string::npos) << g.printed;
        EXPECT_LT(g.resumed, 1.0);
        EXPECT_GE(g.seeded, c.seeded_at_least);
    }
}

TEST_F(StateResume, StateOfAnotherChargeIsRefusedAtRestAndUnderACharge)
{
    // A fully charged battery's state (the recording at 100 %), met by the
    // battery at 40 % at rest and at 20 % on the charger: the measurement
    // seeds, exactly as without a state file.
    for (size_t row : {REST_ROW, CHARGE_ROW}) {
        SCOPED_TRACE(row);
        run(lines(1000, 1100), false);
        std::remove(state.c_str());
        run(lines(1000, 1100), true, true);
        saved_state full;
        const char* reason = nullptr;
        ASSERT_TRUE(load_state_file(state.c_str(), &full, &reason)) << reason;
        ASSERT_GT(full.bulk, 4.3);
        const std::vector<std::string> seeded = run(lines(row, row + 30), false);
        EXPECT_EQ(run(lines(row, row + 30), true), seeded);
        const std::string printed = read_file(out);
        EXPECT_NE(printed.find("Tovu: state file " + state + " not used (the first measurement is -0."),
                  std::string::npos)
            << printed;
    }
}

TEST_F(StateResume, GainsNoRunReachesAreRefused)
{
    // Records in the daemon's own format with a right check line: resumed,
    // these ran the estimate to NaN within the stream.
    write_file(conf, "");
    const std::vector<raw_line> stream = read_raw_stream(tiny());
    const std::vector<std::string> seeded = run(stream, false);
    ASSERT_EQ(seeded.size(), 21u);
    const double first_volts = sample_from_raw(stream[0]).voltage();
    struct planted {
        const char* what;
        observer_gain gain;
    };
    const planted cases[] = {
        {"huge gain", {{1e300, 1e300}, {{0.0, 0.0}, {0.0, 0.0}}}},
        {"negative gain", {{-1.0, -1.0}, {{-5.0, 0.0}, {0.0, -5.0}}}},
        {"huge sensitivity", {{1e-4, 1e-4}, {{1e200, 0.0}, {0.0, 1e200}}}},
        {"gain past the limit", {{1.5, 1e-4}, {{0.0, 0.0}, {0.0, 0.0}}}},
        {"zero gain", {{0.0, 0.0}, {{0.0, 0.0}, {0.0, 0.0}}}},
    };
    for (const planted& c : cases) {
        SCOPED_TRACE(c.what);
        saved_state s = {};
        s.bulk = s.surface = first_volts;
        s.timestamp = 1;
        s.clock_ms = wall_clock_ms();
        s.gain = c.gain;
        char text[512];
        const int n = format_saved_state(s, text, sizeof text);
        ASSERT_GT(n, 0);
        write_file(state, std::string(text, static_cast<size_t>(n)));
        const std::vector<std::string> rows = run(stream, true);
        EXPECT_EQ(rows, seeded);
        const std::string printed = read_file(out);
        EXPECT_NE(printed.find("Tovu: state file " + state + " not used (implausible gain)"),
                  std::string::npos)
            << printed;
    }
    // A gain a run reaches is resumed.
    saved_state s = {};
    s.bulk = s.surface = first_volts;
    s.timestamp = 1;
    s.clock_ms = wall_clock_ms();
    s.gain = {{7.4e-3, 7.4e-3}, {{-28.8, 41.6}, {13.7, -7.6}}};
    char text[512];
    const int n = format_saved_state(s, text, sizeof text);
    write_file(state, std::string(text, static_cast<size_t>(n)));
    const std::vector<std::string> rows = run(stream, true);
    EXPECT_NE(read_file(out).find("Tovu: resuming from state file " + state + "\n"), std::string::npos);
    ASSERT_EQ(rows.size(), seeded.size());
    for (const std::string& row : rows)
        EXPECT_EQ(row.find("nan"), std::string::npos) << row;
}

TEST(StateResumeGate, ToleranceGrowsWithTheLoadThroughTheBulkResistance)
{
    char name[] = "tovu";
    char* argv[] = {name, nullptr};
    set_defaults(1, argv);  // the net current's charge scale and sleep error
    battery_model model(0.0, 0.028796, 0.130299, 2.06402, 64.21946, 0.0);
    const int64_t now = 1766000000000;
    saved_state s = {};
    s.bulk = s.surface = 3.80;
    s.timestamp = 1;
    s.clock_ms = now;
    s.gain = {{1e-4, 1e-4}, {{0.0, 0.0}, {0.0, 0.0}}};
    // u = discharge - 0.3125 x charge; allowed 0.1 V + |u| x 0.130299.
    const struct {
        double charge, discharge;  // A, as the driver reports them
        double off;                // V, measured minus predicted
        const char* why;           // null: resumed
    } cases[] = {
        {6.4, 0.0, 0.35, nullptr},  // a 2 A charge: 0.361 V allowed
        {6.4, 0.0, -0.35, nullptr},
        {6.4, 0.0, 0.37, "the first measurement is 0.370 V from its prediction"},
        {0.0, 1.5, -0.29, nullptr},  // a 1.5 A pulse: 0.295 V allowed
        {0.0, 1.5, -0.30, "the first measurement is -0.300 V from its prediction"},
        {0.0, 0.007, 0.099, nullptr},  // asleep at rest: 0.1 V as ever
        {0.0, 0.007, -0.101, "the first measurement is -0.101 V from its prediction"},
    };
    for (const auto& c : cases) {
        const bool asleep = c.discharge == 0.007;
        const sample probe(0.0, c.charge, c.discharge, 0, asleep);
        const double u = net_current(probe);
        const double predicted = model_element::prediction(
            model_element::d(model), u, model_element::c0(model) * s.bulk + model_element::c1(model) * s.surface);
        const sample first(predicted + c.off, c.charge, c.discharge, 0, asleep);
        state_pair out;
        observer_gain gain;
        char why[160] = "";
        const bool resumed = resume_saved_state(s, first, model, now, 0, &out, &gain, why, sizeof why);
        EXPECT_EQ(resumed, c.why == nullptr) << c.off << " " << why;
        if (c.why != nullptr) {
            EXPECT_STREQ(why, c.why);
        }
    }
}

TEST(StateResumeGate, RecordsWithGainsNoRunReachesDoNotParse)
{
    saved_state s = {};
    s.bulk = s.surface = 3.8;
    s.timestamp = 1;
    s.clock_ms = 1766000000000;
    const observer_gain refused[] = {
        {{1e300, 1e300}, {{0.0, 0.0}, {0.0, 0.0}}},
        {{1e-4, -1.01}, {{0.0, 0.0}, {0.0, 0.0}}},
        {{1e-4, 1e-4}, {{0.0, 1e200}, {0.0, 0.0}}},
        {{1e-4, 1e-4}, {{0.0, 0.0}, {-1.0001e4, 0.0}}},
    };
    for (const observer_gain& g : refused) {
        s.gain = g;
        char text[512];
        const int n = format_saved_state(s, text, sizeof text);
        saved_state back;
        const char* reason = nullptr;
        EXPECT_FALSE(parse_saved_state(text, n, &back, &reason)) << text;
        EXPECT_STREQ(reason, "implausible gain");
    }
    s.gain = {{1.0, -1.0}, {{1e4, -1e4}, {0.0, 0.0}}};  // the limits themselves
    char text[512];
    const int n = format_saved_state(s, text, sizeof text);
    saved_state back;
    const char* reason = nullptr;
    EXPECT_TRUE(parse_saved_state(text, n, &back, &reason)) << reason;
}

}  // namespace

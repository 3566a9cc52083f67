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

    // The record at `state`, read back.
    saved_state saved_record()
    {
        saved_state s = {};
        const char* reason = nullptr;
        EXPECT_TRUE(load_state_file(state.c_str(), &s, &reason)) << reason;
        return s;
    }

    // Writes `s` as the record at `state`.
    void write_record(const saved_state& s)
    {
        char text[512];
        const int n = format_saved_state(s, text, sizeof text);
        ASSERT_GT(n, 0);
        write_file(state, std::string(text, static_cast<size_t>(n)));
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

// Near empty under a heavy use the cell drops several times what the
// model's re carries (0.28 V at 1 A at row 3048); the saved measurement
// shows it, and a state that follows it is resumed. Judged without its
// measurement (a record of the first layout, as older daemons wrote), the
// same state is refused and seeds about 0.3 V low.
constexpr size_t NEAR_EMPTY_ROW = 3048;

TEST_F(StateResume, RightStateNearEmptyUnderHeavyUseIsResumedThroughItsMeasurement)
{
    const gaps g = restart_at(NEAR_EMPTY_ROW - 400, NEAR_EMPTY_ROW, HOUR_ROWS);
    EXPECT_NE(g.printed.find("Tovu: resuming from state file " + state + "\n"), std::string::npos)
        << g.printed;
    EXPECT_LT(g.resumed, 1.0);
    EXPECT_GE(g.seeded, 5.0);

    // The same restart from the same state without its measurement.
    std::remove(state.c_str());
    run(lines(NEAR_EMPTY_ROW - 400, NEAR_EMPTY_ROW), true, true);
    saved_state s = saved_record();
    ASSERT_TRUE(s.measured);
    s.measured = false;
    write_record(s);
    const std::vector<std::string> seeded = run(lines(NEAR_EMPTY_ROW, NEAR_EMPTY_ROW + 30), false);
    EXPECT_EQ(run(lines(NEAR_EMPTY_ROW, NEAR_EMPTY_ROW + 30), true), seeded);
    const std::string printed = read_file(out);
    EXPECT_NE(printed.find("Tovu: state file " + state + " not used (the first measurement is -0."),
              std::string::npos)
        << printed;
}

TEST_F(StateResume, StateOfAnotherChargeUnderALoadIsRefusedAsNotFollowingItsMeasurement)
{
    // Saved at one charge, met by the battery at another, both under a
    // load: each is within what the load allows of its prediction, but the
    // first measurement does not follow the saved one. The measurement
    // seeds, exactly as without a state file.
    const struct {
        const char* what;
        size_t saved_row, first_row;
    } cases[] = {
        {"charging at 71 %, then charging at 38 %", 102, 3402},
        {"at rest at 88 %, then a 3.5 A load at 56 %", 452, 2452},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(state.c_str());
        run(lines(c.saved_row > 100 ? c.saved_row - 100 : 0, c.saved_row + 1), true, true);
        ASSERT_TRUE(saved_record().measured);
        const std::vector<std::string> seeded = run(lines(c.first_row, c.first_row + 30), false);
        EXPECT_EQ(run(lines(c.first_row, c.first_row + 30), true), seeded);
        const std::string printed = read_file(out);
        EXPECT_NE(printed.find("Tovu: state file " + state +
                               " not used (the first measurement does not follow the saved one ("),
                  std::string::npos)
            << printed;
    }
}

TEST_F(StateResume, FirstLayoutRecordIsResumedAndTheNextSaveHoldsTheMeasurement)
{
    // A record as older daemons wrote it, byte for byte, with the state the
    // run reaches at the rest row: it is read and resumed, and the stop
    // writes the second layout, with the last measurement.
    std::remove(state.c_str());
    run(lines(REST_ROW - 400, REST_ROW), true, true);
    const saved_state s = saved_record();
    char text[512];
    const int n = std::snprintf(text, sizeof text,
                                "tovu state 1\nbulk=%.17g\nsurface=%.17g\ngain=%.17g,%.17g\n"
                                "sensitivity=%.17g,%.17g,%.17g,%.17g\ntimestamp=%llu\nclock=%lld\n",
                                s.bulk, s.surface, s.gain.gain[0], s.gain.gain[1],
                                s.gain.sensitivity[0][0], s.gain.sensitivity[0][1],
                                s.gain.sensitivity[1][0], s.gain.sensitivity[1][1],
                                static_cast<unsigned long long>(s.timestamp),
                                static_cast<long long>(s.clock_ms));
    uint32_t h = 2166136261u;  // FNV-1a, as the record's check line
    for (int i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(text[i]);
        h *= 16777619u;
    }
    char check[32];
    std::snprintf(check, sizeof check, "check=%08x\n", static_cast<unsigned>(h));
    write_file(state, std::string(text, static_cast<size_t>(n)) + check);
    const std::vector<std::string> rows = run(lines(REST_ROW, REST_ROW + 30), true);
    EXPECT_NE(read_file(out).find("Tovu: resuming from state file " + state + "\n"), std::string::npos)
        << read_file(out);
    EXPECT_EQ(rows.size(), 30u);
    const std::string written = read_file(state);
    EXPECT_EQ(written.rfind("tovu state 2\n", 0), 0u) << written;
    const saved_state after = saved_record();
    ASSERT_TRUE(after.measured);
    // The last line of the stream, as the daemon scaled it.
    const sample last = sample_from_raw(phone[REST_ROW + 29]);
    EXPECT_EQ(after.measurement.voltage, last.voltage());
    EXPECT_EQ(after.measurement.charge_current, last.charge_current());
    EXPECT_EQ(after.measurement.discharge_current, last.discharge_current());
    EXPECT_EQ(after.measurement.asleep, last.asleep());
}

TEST(StateResumeGate, FirstMeasurementMustFollowTheSavedOne)
{
    char name[] = "tovu";
    char* argv[] = {name, nullptr};
    set_defaults(1, argv);  // the net current's charge scale and sleep error
    battery_model model(0.0, 0.028796, 0.130299, 2.06402, 64.21946, 0.0);
    const double D = model_element::d(model);
    const double c0 = model_element::c0(model), c1 = model_element::c1(model);
    const int64_t now = 1766000000000;
    saved_state s = {};
    s.bulk = s.surface = 3.80;
    s.timestamp = 1;
    s.clock_ms = now;
    s.gain = {{1e-4, 1e-4}, {{0.0, 0.0}, {0.0, 0.0}}};
    s.measured = true;
    const double at_rest = c0 * s.bulk + c1 * s.surface;
    // Currents as the driver reports them: discharge, or charge (net -0.3125 x).
    const struct {
        const char* what;
        double last_discharge, last_excess;  // the saved measurement: its current, its excess (V)
        double discharge, excess;            // the first one
        const char* why;                     // null: resumed
    } cases[] = {
        {"rest, the same excess", 0.0, 0.03, 0.0, 0.05, nullptr},
        {"rest, past the saved excess", 0.0, -0.06, 0.0, 0.045, "the first measurement does not follow the saved one (0.105 V apart)"},
        {"rest, the other way", 0.0, 0.06, 0.0, -0.045, "the first measurement does not follow the saved one (-0.105 V apart)"},
        {"held load, the excess persists", 1.0, -0.30, 1.0, -0.30, nullptr},
        {"load halved, the excess scales", 1.0, -0.30, 0.5, -0.15, nullptr},
        {"load halved, half relaxed", 1.0, -0.30, 0.5, -0.22, nullptr},
        {"load doubled, twice the excess", 1.0, -0.20, 2.0, -0.40, nullptr},
        {"load doubled, beyond the span", 1.0, -0.20, 2.0, -0.51, "the first measurement does not follow the saved one (-0.110 V apart)"},
        {"a pulse from rest", 0.0, -0.02, 1.7, -0.11, nullptr},
        {"from rest, a jump the load does not make", 0.0, 0.0, 1.7, -0.101, "the first measurement does not follow the saved one (-0.101 V apart)"},
        // Below STATE_RESISTANCE_CURRENT_A the excess is not read per ampere.
        {"a small load, then a big one", 0.2, -0.05, 2.0, -0.30, "the first measurement does not follow the saved one (-0.250 V apart)"},
        // At rest the prediction bounds it as ever, whatever the saved excess.
        {"at rest, an excess kept", 0.0, -0.25, 0.0, -0.25, "the first measurement is -0.250 V from its prediction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const sample last_probe(0.0, 0.0, c.last_discharge, 0, 0);
        const double u_last = net_current(last_probe);
        s.measurement = {D * u_last + at_rest + c.last_excess, 0.0, c.last_discharge, 0};
        const sample probe(0.0, 0.0, c.discharge, 0, 0);
        const double u = net_current(probe);
        const sample first(D * u + at_rest + c.excess, 0.0, c.discharge, 0, 0);
        state_pair out;
        observer_gain gain;
        char why[160] = "";
        EXPECT_EQ(resume_saved_state(s, first, model, now, 0, &out, &gain, why, sizeof why), c.why == nullptr)
            << why;
        if (c.why != nullptr) {
            EXPECT_STREQ(why, c.why);
        }
    }
    // A measurement that is no number refuses, whatever the rest.
    s.measurement = {std::nan(""), 0.0, 0.0, 0};
    state_pair out;
    observer_gain gain;
    char why[160] = "";
    EXPECT_FALSE(resume_saved_state(s, sample(at_rest, 0.0, 0.0, 0, 0), model, now, 0, &out, &gain, why,
                                    sizeof why));
    EXPECT_STREQ(why, "the first measurement does not follow the saved one (nan V apart)");
}

TEST(StateResumeGate, BothLayoutsReadBackExactlyAndNoMixOfThem)
{
    saved_state s = {};
    s.bulk = 3.8123456789;
    s.surface = 3.79;
    s.timestamp = 1735689605000ull;
    s.clock_ms = 1766000000000;
    s.gain = {{3.1e-3, 2.9e-3}, {{0.25, -0.5}, {1e-7, 4.0}}};
    s.measured = true;
    s.measurement = {3.7012345678901234, 6.4, 0.0078125, 1};
    char text[512];
    const int n = format_saved_state(s, text, sizeof text);
    const std::string second(text, static_cast<size_t>(n));
    EXPECT_EQ(second.rfind("tovu state 2\n", 0), 0u) << second;
    EXPECT_NE(second.find("\ntimestamp=1735689605000\nmeasured=3.7012345678901233,6.4000000000000004,"
                          "0.0078125,1\nclock=1766000000000\ncheck="),
              std::string::npos)
        << second;
    saved_state back = {};
    const char* reason = nullptr;
    ASSERT_TRUE(parse_saved_state(second.data(), n, &back, &reason)) << reason;
    EXPECT_TRUE(back.measured);
    EXPECT_EQ(back.measurement.voltage, s.measurement.voltage);
    EXPECT_EQ(back.measurement.charge_current, 6.4);
    EXPECT_EQ(back.measurement.discharge_current, 0.0078125);
    EXPECT_EQ(back.measurement.asleep, 1);
    EXPECT_EQ(back.clock_ms, s.clock_ms);

    s.measured = false;
    const int m = format_saved_state(s, text, sizeof text);
    const std::string first(text, static_cast<size_t>(m));
    EXPECT_EQ(first.rfind("tovu state 1\n", 0), 0u) << first;
    EXPECT_EQ(first.find("measured="), std::string::npos) << first;
    ASSERT_TRUE(parse_saved_state(first.data(), m, &back, &reason)) << reason;
    EXPECT_FALSE(back.measured);

    // One layout's header on the other's lines is neither (its check
    // recomputed, so that only the layout is wrong).
    auto rechecked = [](std::string body) {
        body = body.substr(0, body.find("check="));
        uint32_t h = 2166136261u;
        for (unsigned char ch : body) {
            h ^= ch;
            h *= 16777619u;
        }
        char check[32];
        std::snprintf(check, sizeof check, "check=%08x\n", static_cast<unsigned>(h));
        return body + check;
    };
    const std::string mixed[] = {
        rechecked("tovu state 1\n" + second.substr(13)),
        rechecked("tovu state 2\n" + first.substr(13)),
        rechecked(second.substr(0, second.find("measured=")) + second.substr(second.find("clock="))),
        rechecked(std::string(second).replace(second.find(",1\nclock"), 2, ",1.5")),
    };
    for (const std::string& t : mixed) {
        reason = nullptr;
        EXPECT_FALSE(parse_saved_state(t.data(), static_cast<int>(t.size()), &back, &reason)) << t;
        EXPECT_STREQ(reason, "torn or damaged") << t;
    }
}

// The polarisation branch (-pb) is the cell's, not the observer's: it goes
// on across a reload and a restart as in the run that went on.
TEST_F(StateResume, PolarisationBranchGoesOnAcrossAReloadAndARestart)
{
    // A reload with no adaptation (lr=0, so that a fresh gain is the same
    // gain) and a step per row (no ts): only the branch could tell a reload
    // from a run that went on, and every row is the same.
    std::string still(PHONE_CONF);
    still.replace(still.find("lr=0.000001000"), 14, "lr=0");
    still.replace(still.find("ts=20000\n"), 9, "pb=0.02,300\n");
    write_file(conf, still);
    const std::vector<raw_line> stream = lines(CHARGE_ROW - 60, CHARGE_ROW + 60);
    const std::vector<std::string> went_on = run(stream, false, true);
    ASSERT_EQ(went_on.size(), stream.size() - 1);
    write_raw_stream(raw, stream);
    std::remove(log.c_str());
    daemon_processes p = start_daemon(
        args(), env(raw, {"TOVU_EMU_SIGNAL=get_data:60:1,get_data:" + std::to_string(stream.size()) + ":15"}),
        out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    EXPECT_NE(read_file(out).find("HUP received. reread config\n"), std::string::npos) << read_file(out);
    EXPECT_EQ(split_lines(read_file(log)), went_on);

    // A restart as the charge goes on: the branch's voltage is saved with
    // the state and resumed, relaxed over the time between; without the
    // branch the line is not written.
    std::string with_branch(PHONE_CONF);
    with_branch += "pb=0.2,900\n";
    write_file(conf, with_branch);
    const gaps g = restart_at(CHARGE_ROW - 400, CHARGE_ROW, HOUR_ROWS);
    EXPECT_NE(g.printed.find("Tovu: resuming from state file " + state + "\n"), std::string::npos)
        << g.printed;
    // Restarted at rest the branch would leave 0.12 points; what remains is
    // the restart's own (its first step is a nominal one).
    EXPECT_LT(g.resumed, 0.09);
    const saved_state s = saved_record();
    EXPECT_TRUE(s.has_branch);
    EXPECT_NE(read_file(state).find("\nbranch="), std::string::npos);
    write_file(conf, PHONE_CONF);
    std::remove(state.c_str());
    run(lines(CHARGE_ROW - 10, CHARGE_ROW), true, true);
    EXPECT_FALSE(saved_record().has_branch);
    EXPECT_EQ(read_file(state).find("branch="), std::string::npos);
}

TEST(StateResumeGate, BranchLineOnlyInTheSecondLayoutAndWithinReach)
{
    saved_state s = {};
    s.bulk = s.surface = 3.8;
    s.timestamp = 1;
    s.clock_ms = 1766000000000;
    s.gain = {{1e-4, 1e-4}, {{0.0, 0.0}, {0.0, 0.0}}};
    s.measured = true;
    s.measurement = {3.7, 0.0, 1.0, 0};
    s.has_branch = true;
    s.branch_volts = 0.0421;
    char text[512];
    const int n = format_saved_state(s, text, sizeof text);
    const std::string record(text, static_cast<size_t>(n));
    EXPECT_NE(record.find("\nmeasured=3.7000000000000002,0,1,0\nbranch=0.042099999999999999\nclock="),
              std::string::npos)
        << record;
    saved_state back = {};
    const char* reason = nullptr;
    ASSERT_TRUE(parse_saved_state(record.data(), n, &back, &reason)) << reason;
    EXPECT_TRUE(back.has_branch);
    EXPECT_EQ(back.branch_volts, 0.0421);

    saved_state far = s;
    far.branch_volts = -5.6;
    const int m = format_saved_state(far, text, sizeof text);
    EXPECT_FALSE(parse_saved_state(text, m, &back, &reason));
    EXPECT_STREQ(reason, "implausible voltages");
    saved_state first_layout = s;
    first_layout.measured = false;
    EXPECT_EQ(format_saved_state(first_layout, text, sizeof text), 0);
}

TEST(StateResumeGate, SavedBranchIsHandedOnRelaxedAndLeftOutOfTheTest)
{
    char name[] = "tovu";
    char* argv[] = {name, nullptr};
    set_defaults(1, argv);
    tovu.branch_r_ohm = 0.1;
    tovu.branch_tau_s = 600.0;
    battery_model model(0.0, 0.028796, 0.130299, 2.06402, 64.21946, 0.0);
    const double at_rest = model_element::c0(model) * 3.8 + model_element::c1(model) * 3.8;
    const int64_t saved_at = 1766000000000;
    saved_state s = {};
    s.bulk = s.surface = 3.8;
    s.timestamp = 1;
    s.clock_ms = saved_at;
    s.gain = {{1e-4, 1e-4}, {{0.0, 0.0}, {0.0, 0.0}}};
    s.measured = true;
    s.measurement = {at_rest - 0.03, 0.0, 0.0, 0};
    s.has_branch = true;
    s.branch_volts = 0.2;
    // Ten minutes later the branch has relaxed to 0.2 / e.
    const int64_t now = saved_at + 600000;
    const struct {
        double excess;  // of the first measurement over the capacitors' prediction
        const char* why;
    } cases[] = {
        {-0.05, nullptr},
        {-0.135, "the first measurement is -0.135 V from its prediction"},
        {0.075, "the first measurement does not follow the saved one (0.105 V apart)"},
    };
    for (const auto& c : cases) {
        const sample first(at_rest + c.excess, 0.0, 0.0, 0, 0);
        state_pair out;
        observer_gain gain;
        char why[160] = "";
        for (bool with_branch : {true, false}) {
            SCOPED_TRACE(with_branch);
            s.has_branch = with_branch;
            double branch = -1.0;
            EXPECT_EQ(resume_saved_state(s, first, model, now, 0, &out, &gain, why, sizeof why, &branch),
                      c.why == nullptr)
                << why;
            if (c.why == nullptr)
                EXPECT_NEAR(branch, with_branch ? 0.2 * std::exp(-1.0) : 0.0, 1e-12);
            else
                EXPECT_STREQ(why, c.why);
        }
    }
    // With the branch off the line is not taken.
    tovu.branch_tau_s = 0.0;
    s.has_branch = true;
    state_pair out;
    observer_gain gain;
    char why[160] = "";
    double branch = -1.0;
    EXPECT_TRUE(resume_saved_state(s, sample(at_rest, 0.0, 0.0, 0, 0), model, now, 0, &out, &gain, why,
                                   sizeof why, &branch))
        << why;
    EXPECT_EQ(branch, 0.0);
    set_defaults(1, argv);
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

// The daemon's state file: the record and the decision to resume, then the
// real binary stopped and started again on the device emulator, and files
// that must never be trusted.
#include <sys/stat.h>
#include <unistd.h>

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

saved_state a_state(int64_t clock_ms)
{
    saved_state s = {};
    s.bulk = 3.812345678901234;
    s.surface = 3.79;
    s.timestamp = 1735689605000ull;
    s.clock_ms = clock_ms;
    s.gain = {{3.1e-3, 2.9e-3}, {{0.25, -0.5}, {1e-7, 4.0}}};
    return s;
}

std::string record_of(const saved_state& s)
{
    char text[512];
    const int n = format_saved_state(s, text, sizeof text);
    return std::string(text, static_cast<size_t>(n));
}

TEST(StateRecord, ReadsBackExactlyAndRefusesAnythingElse)
{
    const saved_state s = a_state(1766000000000);
    const std::string text = record_of(s);
    ASSERT_EQ(text.rfind("tovu state 1\nbulk=3.812345678901234\nsurface=3.79\n", 0), 0u) << text;
    saved_state back = {};
    const char* reason = nullptr;
    ASSERT_TRUE(parse_saved_state(text.data(), static_cast<int>(text.size()), &back, &reason));
    EXPECT_EQ(back.bulk, s.bulk);
    EXPECT_EQ(back.surface, s.surface);
    EXPECT_EQ(back.timestamp, s.timestamp);
    EXPECT_EQ(back.clock_ms, s.clock_ms);
    EXPECT_EQ(back.gain.gain[1], s.gain.gain[1]);
    EXPECT_EQ(back.gain.sensitivity[1][0], s.gain.sensitivity[1][0]);

    std::string edited = text;
    edited[edited.find("3.79") + 2] = '8';  // one digit: the check no longer matches
    saved_state nan_state = s;
    nan_state.bulk = std::nan("");
    saved_state low = s;
    low.surface = 0.4;
    saved_state wild_gain = s;
    wild_gain.gain.sensitivity[0][1] = INFINITY;
    const struct {
        std::string text;
        const char* reason;
    } bad[] = {
        {"", "not a state file"},
        {"cc=2.0\ncb=60\n", "not a state file"},
        {text.substr(0, text.size() - 1), "torn or damaged"},  // cut before its last byte
        {text.substr(0, text.find("timestamp=")), "torn or damaged"},
        {text + "\n", "torn or damaged"},
        {edited, "torn or damaged"},
        {std::string(text).replace(text.find("bulk="), 5, "bulk= "), "torn or damaged"},
        {record_of(nan_state), "implausible voltages"},
        {record_of(low), "implausible voltages"},
        {record_of(wild_gain), "implausible gain"},
    };
    for (const auto& b : bad) {
        reason = nullptr;
        EXPECT_FALSE(parse_saved_state(b.text.data(), static_cast<int>(b.text.size()), &back, &reason))
            << b.text;
        EXPECT_STREQ(reason, b.reason) << b.text;
    }
}

TEST(StateRecord, ResumesOnlyWhenRecentAndConsistent)
{
    battery_model model(0.0, 0.028796, 0.130299, 2.06402, 64.21946, 0.0);
    const int64_t now = 1766000000000;
    saved_state s = a_state(now - 60000);
    s.bulk = 3.85;
    s.surface = 3.80;
    // A measurement that the saved state predicts to the volt: no load.
    const double c0 = model_element::c0(model), c1 = model_element::c1(model);
    const double at_rest = c0 * s.bulk + c1 * s.surface;
    const sample agreeing(at_rest + 0.05, 0.0, 0.007, 0, 1);  // asleep: no net current
    state_pair out;
    observer_gain gain = {};
    char why[128] = "";

    // Without -ts the state is taken as it was, the gain with it.
    ASSERT_TRUE(resume_saved_state(s, agreeing, model, now, 0, &out, &gain, why, sizeof why)) << why;
    EXPECT_EQ(out.bulk, 3.85);
    EXPECT_EQ(out.surface, 3.80);
    EXPECT_EQ(gain.gain[0], s.gain.gain[0]);
    EXPECT_EQ(gain.sensitivity[1][1], s.gain.sensitivity[1][1]);

    // With -ts the minute between is rest: the surface moves towards the
    // bulk, which barely moves, and the sensitivity moves as the state does.
    ASSERT_TRUE(resume_saved_state(s, agreeing, model, now, 1000, &out, &gain, why, sizeof why)) << why;
    EXPECT_GT(out.surface, 3.80);
    EXPECT_LT(out.surface, out.bulk);
    EXPECT_LT(3.85 - out.bulk, 0.01);
    EXPECT_NE(gain.sensitivity[0][1], s.gain.sensitivity[0][1]);
    EXPECT_EQ(gain.gain[1], s.gain.gain[1]);

    struct refusal {
        int64_t now;
        double volts;
        const char* why;
    };
    const refusal refusals[] = {
        {s.clock_ms - 1, at_rest, "saved in the future"},
        {s.clock_ms + STATE_MAX_AGE_MS + 1, at_rest, "older than 24 h"},
        {now, at_rest + 0.11, "the first measurement is 0.110 V from its prediction"},
        {now, at_rest - 0.3, "the first measurement is -0.300 V from its prediction"},
        {now, std::nan(""), "the first measurement is nan V from its prediction"},
    };
    for (const refusal& r : refusals) {
        EXPECT_FALSE(resume_saved_state(s, sample(r.volts, 0.0, 0.007, 0, 1), model, r.now, 0, &out,
                                        &gain, why, sizeof why));
        EXPECT_STREQ(why, r.why);
    }
    // The age limit itself still resumes.
    EXPECT_TRUE(resume_saved_state(s, agreeing, model, s.clock_ms + STATE_MAX_AGE_MS, 0, &out, &gain,
                                   why, sizeof why));
}

class StateFileDaemon : public daemon_test {
protected:
    std::vector<std::string> args(bool with_state) const
    {
        return with_state ? daemon_test::args({"-sf", state}) : daemon_test::args();
    }

    // One run on `stream` to a clean stop: with `stop_at` > 0 a SIGTERM
    // raised as request `stop_at` of get_data begins (the run ends after
    // that measurement), otherwise at the end of the stream. Returns the
    // log's rows; the console output is in `out`.
    std::vector<std::string> run(const std::vector<raw_line>& stream, bool with_state, int stop_at = 0)
    {
        write_raw_stream(raw, stream);
        std::remove(log.c_str());
        std::remove(out.c_str());
        std::remove(trace.c_str());
        std::vector<std::string> extra;
        if (stop_at > 0)
            extra.push_back("TOVU_EMU_SIGNAL=get_data:" + std::to_string(stop_at) + ":15");
        daemon_processes p = start_daemon(args(with_state), env(raw, extra), out);
        EXPECT_EQ(p.foreground_status, 0);
        if (stop_at == 0) {
            EXPECT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
            signal_daemon(p.background, SIGTERM);
        }
        EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
        return split_lines(read_file(log));
    }

    std::string raw = dir.file("stream.raw");
    std::string state = dir.file("tovu.state");
};

// Field k (from 0) of a log row.
std::string field(const std::string& row, int k)
{
    size_t start = 0;
    for (int i = 0; i < k; ++i)
        start = row.find(',', start) + 1;
    return row.substr(start, row.find(',', start) - start);
}

TEST_F(StateFileDaemon, StartAgainGoesOnFromTheSavedStateNotFromASeed)
{
    // The tiny stream charges from its first line; the restart comes ten
    // measurements in, on the charger, where a seed from the terminal
    // voltage reads high.
    const std::vector<raw_line> stream = read_raw_stream(examples_dir() + "/tiny.raw");
    ASSERT_EQ(stream.size(), 21u);
    const std::vector<raw_line> first(stream.begin(), stream.begin() + 10);
    const std::vector<raw_line> rest(stream.begin() + 10, stream.end());

    std::map<std::string, double> uninterrupted;  // bulk by timestamp
    for (const std::string& row : run(stream, false))
        uninterrupted.emplace(field(row, 1), std::stod(field(row, 2)));

    // The first run ends after its tenth measurement and leaves the state
    // of its last row.
    const std::vector<std::string> a = run(first, true, 10);
    ASSERT_EQ(a.size(), 9u);
    saved_state saved;
    const char* reason = nullptr;
    ASSERT_TRUE(load_state_file(state.c_str(), &saved, &reason)) << reason;
    EXPECT_EQ(std::to_string(saved.timestamp), field(a.back(), 1));
    char bulk[32];
    std::snprintf(bulk, sizeof bulk, "%lf", saved.bulk);
    EXPECT_EQ(bulk, field(a.back(), 2));
    EXPECT_NEAR(static_cast<double>(saved.clock_ms), static_cast<double>(wall_clock_ms()), 60000.0);
    // The gain the run reached, not a fresh one.
    EXPECT_TRUE(saved.gain.gain[0] != 1e-4 && saved.gain.gain[0] != 0.0) << saved.gain.gain[0];
    EXPECT_NE(saved.gain.sensitivity[0][0], 0.0);
    EXPECT_NE(read_file(out).find("Tovu: state file " + state + " not used (missing)"),
              std::string::npos)
        << read_file(out);  // none yet

    const std::vector<std::string> resumed = run(rest, true);
    EXPECT_NE(read_file(out).find("Tovu: resuming from state file " + state + "\n"), std::string::npos)
        << read_file(out);
    const std::vector<std::string> seeded = run(rest, false);
    ASSERT_EQ(resumed.size(), seeded.size());
    ASSERT_GE(resumed.size(), 10u);
    double resumed_off = 0.0, seeded_off = 0.0;
    for (size_t i = 0; i + 1 < resumed.size(); ++i) {  // the last repeats at the stop
        const double want = uninterrupted.at(field(resumed[i], 1));
        resumed_off = std::fmax(resumed_off, std::fabs(std::stod(field(resumed[i], 2)) - want));
        seeded_off = std::fmax(seeded_off, std::fabs(std::stod(field(seeded[i], 2)) - want));
    }
    EXPECT_LT(resumed_off, 0.002);
    EXPECT_GT(seeded_off, 5 * resumed_off);
}

TEST_F(StateFileDaemon, ClockedDaemonOnItsOwnIntervalLogsTheSameRows)
{
    // tiny.raw's measurements are 5000 ms apart: -ts 5000 changes no byte of
    // the log, another interval changes the estimates and nothing else.
    const std::vector<raw_line> stream = read_raw_stream(examples_dir() + "/tiny.raw");
    const std::vector<std::string> plain = run(stream, false);
    ASSERT_EQ(plain.size(), 21u);
    write_file(conf, "ts=5000\n");
    EXPECT_EQ(run(stream, false), plain);
    write_file(conf, "ts=2500\n");
    const std::vector<std::string> other = run(stream, false);
    ASSERT_EQ(other.size(), plain.size());
    EXPECT_NE(other, plain);
    for (size_t i = 0; i < other.size(); ++i) {
        EXPECT_EQ(field(other[i], 1), field(plain[i], 1));
        EXPECT_EQ(field(other[i], 7), field(plain[i], 7));  // the measured voltage
    }
}

TEST_F(StateFileDaemon, MissingTornForeignOrStaleFilesAreNeverTrusted)
{
    const std::vector<raw_line> stream = read_raw_stream(examples_dir() + "/tiny.raw");
    const std::vector<std::string> seeded = run(stream, false);
    ASSERT_EQ(seeded.size(), 21u);
    const std::string valid = record_of(a_state(wall_clock_ms()));
    saved_state far = a_state(wall_clock_ms());
    far.bulk = far.surface = 3.0;  // tiny.raw starts near 3.9 V
    struct planted {
        const char* what;
        std::string content;  // written to the path unless special
        const char* reason;
    };
    const planted cases[] = {
        {"missing", "", "missing"},
        {"empty", "", "not a state file"},
        {"foreign", "cc=2.06\ncb=64.2\n", "not a state file"},
        {"torn", valid.substr(0, valid.size() / 2), "torn or damaged"},
        {"stale", record_of(a_state(wall_clock_ms() - STATE_MAX_AGE_MS - 3600000)), "older than 24 h"},
        {"future", record_of(a_state(wall_clock_ms() + 3600000)), "saved in the future"},
        {"far", record_of(far), "the first measurement is "},
        {"fifo", "", "not a regular file"},
        {"folder", "", "not a regular file"},
    };
    for (const planted& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(state.c_str());
        rmdir(state.c_str());
        const std::string kind = c.what;
        if (kind == "fifo")
            ASSERT_EQ(mkfifo(state.c_str(), 0600), 0);
        else if (kind == "folder")
            ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
        else if (kind != "missing")
            write_file(state, c.content);

        // Seeded exactly as without a state file, saying why.
        EXPECT_EQ(run(stream, true), seeded);
        const std::string printed = read_file(out);
        EXPECT_NE(printed.find("Tovu: state file " + state + " not used (" + c.reason), std::string::npos)
            << printed;
        EXPECT_NE(printed.find("): seeding from the measurement\n"), std::string::npos) << printed;

        // The stop leaves a good record in the place of one of ours (torn,
        // stale, empty) or of nothing; another's file (a foreign one, a
        // FIFO, a folder) stays as it was, said once, and the run goes on.
        saved_state saved;
        const char* reason = nullptr;
        if (kind == "folder" || kind == "fifo" || kind == "foreign") {
            struct stat st;
            ASSERT_EQ(lstat(state.c_str(), &st), 0);
            const char* why = kind == "foreign" ? "not a state file" : "not a regular file";
            EXPECT_EQ(count_text(printed, "Tovu: state file " + state + " not replaced (" + why +
                                              "): the state is not saved\n"),
                      1)
                << printed;
            if (kind == "folder") {
                EXPECT_TRUE(S_ISDIR(st.st_mode));
            } else if (kind == "fifo") {
                EXPECT_TRUE(S_ISFIFO(st.st_mode));
            } else {
                EXPECT_EQ(read_file(state), c.content);
            }
            rmdir(state.c_str());
        } else {
            EXPECT_TRUE(load_state_file(state.c_str(), &saved, &reason)) << reason;
            EXPECT_EQ(std::to_string(saved.timestamp), field(seeded.back(), 1));
        }
    }
}

}  // namespace

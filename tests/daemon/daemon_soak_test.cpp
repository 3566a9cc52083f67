// Soak: the real daemon on the emulator at full speed over 100,000
// measurements, 200 SIGHUPs at random moments (some in bursts, landing during
// a reload), then SIGTERM. Every row must be there once, in order, each run
// after a reload continuing from the state before it, one result report per
// row, and the memory in use must not grow.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/settings.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int MEASUREMENTS = 100000;
constexpr int SIGHUPS = 200;
constexpr int TIMEOUT_MS = 300000;

// A synthetic day-like stream: slow voltage swings, current bursts, sleep
// periods, timestamps 5 s apart.
std::vector<raw_line> synthetic_stream(int rows)
{
    std::vector<raw_line> lines;
    std::mt19937 rng(12345);
    std::normal_distribution<double> noise(0.0, 0.0015);
    for (int i = 0; i <= rows; ++i) {
        double phase = static_cast<double>(i) / 4000.0;
        bool asleep = (i / 700) % 3 == 1;
        bool charging = (i / 9000) % 4 == 3;
        double discharge = asleep ? 0.012 : 0.15 + 0.4 * std::fabs(std::sin(phase * 7.0));
        double charge = charging ? 2.4 : 0.0;
        double volts = 3.85 + 0.25 * std::sin(phase) + noise(rng);
        lines.push_back({static_cast<int32_t>(std::lround(volts / 1.098 * 65536.0)),
                         static_cast<int32_t>(std::lround(charge * 65536.0)),
                         static_cast<int32_t>(std::lround(discharge * 65536.0)),
                         1735689600000ULL + 5000ULL * static_cast<uint64_t>(i), asleep ? 1 : 0});
    }
    return lines;
}

off_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

bool ends_with_line(const std::string& path, const std::string& line)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    off_t size = lseek(fd, 0, SEEK_END);
    std::string tail(line.size(), '\0');
    bool ok = size >= static_cast<off_t>(line.size()) &&
              pread(fd, &tail[0], line.size(), size - static_cast<off_t>(line.size())) ==
                  static_cast<ssize_t>(line.size()) &&
              tail == line;
    close(fd);
    return ok;
}

// kB figures of the memory in use, named as in /proc/PID/status: VmData
// (writable private mappings), VmRSS (resident pages), RssAnon (anonymous
// pages), summed over /proc/PID/smaps with the stack left out, as VmData
// leaves it out. A SIGHUP that lands deeper in a reload than any before
// touches one more stack page (the emulator's signal frames, with aarch64's
// SVE registers, are larger still): no growth of the memory in use.
struct memory_use {
    long vm_data = 0;
    long vm_rss = 0;
    long rss_anon = 0;
};

// Under emulation only the mappings in the emulated address space count (the
// emulator's own memory, its translated code above all, grows as new paths
// run), and the stack is the mapping of the emulated stack's size.
memory_use memory_of(pid_t pid)
{
    const emulated_layout emulated = emulated_memory();
    memory_use m;
    bool counted = false;
    for (const std::string& line : split_lines(read_file("/proc/" + std::to_string(pid) + "/smaps"))) {
        unsigned long long from, to;
        char perms[5];
        long kb;
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) == 3) {
            if (emulated.size > 0)
                counted = from >= emulated.base && to <= emulated.base + emulated.size &&
                          to - from != emulated.stack_size;
            else
                counted = line.find("[stack]") == std::string::npos;
            if (counted && perms[1] == 'w' && perms[3] == 'p')
                m.vm_data += static_cast<long>((to - from) / 1024);
        } else if (counted && std::sscanf(line.c_str(), "Rss: %ld", &kb) == 1) {
            m.vm_rss += kb;
        } else if (counted && std::sscanf(line.c_str(), "Anonymous: %ld", &kb) == 1) {
            m.rss_anon += kb;
        }
    }
    return m;
}

void sleep_us(long us)
{
    timespec t{0, us * 1000L};
    nanosleep(&t, nullptr);
}

TEST(DaemonSoak, HundredThousandMeasurementsTwoHundredReloads)
{
    char name[] = "tovu";
    char* argv0[] = {name, nullptr};
    set_defaults(1, argv0);
    // A non-zero Cb slope makes the bulk voltage carried into each new model
    // matter as well as the state.
    tovu.cb_slope = 3.0;

    scratch_dir dir;
    const std::string stream_path = dir.file("soak.raw");
    const std::string log = dir.file("tovu.log");
    const std::string trace = dir.file("trace");
    const std::string out = dir.file("out");
    const std::string conf = dir.file("tovu.conf");
    const std::string dev = dir.file("tovu0");
    std::vector<raw_line> stream = synthetic_stream(MEASUREMENTS);
    write_raw_stream(stream_path, stream);
    // Lines of no key make each reload take a while, so that SIGHUPs of a
    // burst arrive while the settings are being read.
    std::string settings_text = "sl=3\n";
    for (int i = 0; i < 2000; ++i)
        settings_text += "note=reloads take longer with this line\n";
    write_file(conf, settings_text);

    const unsigned seed = static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937 rng(seed);
    std::printf("soak: SIGHUP schedule seed %u\n", seed);

    auto started = std::chrono::steady_clock::now();
    daemon_processes p = start_daemon({"-d", "-df", dev, "-lf", log, "-co", conf},
                                      emulator_env(dev, stream_path, trace), out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_GT(p.background, 0);

    // Memory after the first thousand rows.
    const off_t row_bytes = 80;  // a little under a typical row
    while (file_size(log) < 1000 * row_bytes)
        sleep_us(50);
    memory_use early = memory_of(p.background);
    ASSERT_GT(early.rss_anon, 0) << "no memory figures of the daemon";

    // SIGHUPs at random points of the log's growth; one in five comes as a
    // burst of two or three, the later ones arriving during the reload.
    std::uniform_real_distribution<double> where(0.02, 0.95);
    std::vector<off_t> targets;
    for (int sent = 0; sent < SIGHUPS;)
        targets.push_back(static_cast<off_t>(where(rng) * MEASUREMENTS * row_bytes)), ++sent;
    std::sort(targets.begin(), targets.end());
    std::uniform_int_distribution<int> burst(0, 9);
    int sent = 0;
    for (size_t i = 0; i < targets.size();) {
        while (file_size(log) < targets[i] && !ends_with_line(trace, "get_data end\n"))
            sleep_us(20);
        int n = burst(rng) < 2 ? 2 + burst(rng) % 2 : 1;
        std::uniform_int_distribution<int> gap_us(0, 120);
        for (int k = 0; k < n && i < targets.size(); ++k, ++i, ++sent) {
            if (k > 0)
                sleep_us(gap_us(rng));
            signal_daemon(p.background, SIGHUP);
        }
    }
    EXPECT_EQ(sent, SIGHUPS);

    for (int waited = 0; !ends_with_line(trace, "get_data end\n"); ++waited) {
        ASSERT_LT(waited, TIMEOUT_MS) << "stream never ended";
        sleep_us(1000);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    sleep_us(20000);
    memory_use late = memory_of(p.background);
    signal_daemon(p.background, SIGTERM);
    ASSERT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);

    // What the emulator delivered, from its trace: every stream line once, in
    // order, then the repeats it gave at the end.
    std::vector<raw_line> delivered;
    long next_line = 0;
    int repeats = 0;
    for (const std::string& line : trace_lines(trace, "get_data line=")) {
        long k = std::strtol(line.c_str() + std::strlen("get_data line="), nullptr, 10);
        if (line.find("repeat") != std::string::npos) {
            ++repeats;
        } else {
            ASSERT_EQ(k, next_line) << "measurement delivered out of order";
            ++next_line;
        }
        delivered.push_back(stream[static_cast<size_t>(k)]);
    }
    ASSERT_EQ(next_line, MEASUREMENTS + 1);

    // Where the reloads happened, from the console: the number of rows
    // printed before each reload line.
    std::vector<int> reloads;
    int console_rows = 0;
    int exits = 0;
    int empty_runs = 0;
    for (const std::string& line : split_lines(read_file(out))) {
        if (line == "HUP received. reread config") {
            empty_runs += !reloads.empty() && reloads.back() == console_rows;
            reloads.push_back(console_rows);
        }
        else if (line == "TOVU daemon exiting")
            ++exits;
        else if (!line.empty() && line[0] >= '0' && line[0] <= '9')
            ++console_rows;
    }
    EXPECT_EQ(exits, 1);

    // Rows 0..N-1, each once, each run after a reload continuing from the
    // state (and bulk voltage) of the row before it: the log must be exactly
    // what the observer computes with reloads at those places.
    const size_t rows = delivered.size() - 1;
    expected_run want = expected_daemon_rows(delivered, reloads);
    std::vector<std::string> got = split_lines(read_file(log));
    ASSERT_EQ(got.size(), rows);
    EXPECT_EQ(console_rows, static_cast<int>(rows));
    size_t mismatches = 0;
    for (size_t i = 0; i < rows; ++i) {
        if (got[i] + "\n" != want.rows[i] && mismatches++ < 5)
            ADD_FAILURE() << "row " << i << ": " << got[i] << " expected " << want.rows[i];
        int index = -1;
        std::sscanf(got[i].c_str(), "%d,", &index);
        if (index != static_cast<int>(i) && mismatches++ < 5)
            ADD_FAILURE() << "row " << i << " has index " << index;
    }
    EXPECT_EQ(mismatches, 0u);

    std::vector<std::string> results = trace_lines(trace, "set_result");
    ASSERT_EQ(results.size(), rows);
    for (size_t i = 0; i < rows; ++i) {
        std::string line = "set_result percent=" + std::to_string(want.results[i].first) +
                           " volts=" + std::to_string(want.results[i].second);
        if (results[i] != line) {
            ADD_FAILURE() << "report " << i << ": " << results[i];
            break;
        }
    }
    EXPECT_EQ(trace_lines(trace, "set_update").size(), reloads.size() + 1);

    std::printf("soak: %zu rows in %.2f s (%.0f rows/s), %d SIGHUPs sent, %zu reloads "
                "(%d of them without a row), %d repeated measurements at the end\n",
                rows, seconds, static_cast<double>(rows) / seconds, sent, reloads.size(),
                empty_runs, repeats);
    std::printf("soak: memory after 1000 rows VmData %ld kB, VmRSS %ld kB, RssAnon %ld kB; "
                "at the end VmData %ld kB, VmRSS %ld kB, RssAnon %ld kB\n",
                early.vm_data, early.vm_rss, early.rss_anon, late.vm_data, late.vm_rss,
                late.rss_anon);
    EXPECT_GT(reloads.size(), 100u);
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer's quarantine holds freed blocks back, so its
    // build grows by design.)
    EXPECT_EQ(late.vm_data, early.vm_data);
    // The mapped data may not grow at all. Of the anonymous pages, one that
    // was mapped all along may become resident late (now and then a reload's
    // allocations land on a heap page not touched before), which is no
    // growth; a leak of 110 bytes per reload, or of one byte per
    // measurement, would exceed this slack of four pages.
    const long touched_late_kb = 16;
    EXPECT_LE(late.rss_anon, early.rss_anon + touched_late_kb);
#endif
}

}  // namespace

// The shipped systemd unit: its exposure as systemd rates it, and the
// daemon run within what the unit allows. There is no systemd to start it
// under here, so the run is the equivalent: no capabilities, no new
// privileges, no network, and every system call it makes checked against
// the unit's system-call filter.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

const std::string UNIT = std::string(TOVU_SOURCE_DIR) + "/dist/tovu.service";

// The program's path as the shell finds it; empty when it is not installed.
std::string path_of(const std::string& program)
{
    const prog_result r = run_prog({"/bin/sh", "-c", "command -v " + program});
    if (r.status != 0 || r.output.empty() || r.output[0] != '/')
        return "";
    return r.output.substr(0, r.output.find('\n'));
}

bool have(const std::string& program) { return !path_of(program).empty(); }

// The system calls of a filter group, its nested groups expanded.
void expand_group(const std::string& group, std::set<std::string>* calls)
{
    expand_syscall_group(path_of("systemd-analyze"), group, calls);
}

TEST(ServiceUnit, ExposureIsRatedAtMostTwoAndAHalf)
{
    if (!have("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed";
    const prog_result r =
        run_prog({path_of("systemd-analyze"), "security", "--offline=yes", "--no-pager", UNIT});
    const std::string marker = "Overall exposure level for tovu.service: ";
    const size_t at = r.output.find(marker);
    ASSERT_NE(at, std::string::npos) << r.output;
    const double exposure = std::atof(r.output.c_str() + at + marker.size());
    EXPECT_LE(exposure, 2.5) << r.output.substr(at);
    EXPECT_GT(exposure, 0.0);  // read as a number
}

// What the daemon needs is in the unit: its default device, log folder and
// runtime folder, and the start limits that end a loop of failed starts.
TEST(ServiceUnit, NamesWhatTheDaemonNeeds)
{
    const std::string unit = read_file(UNIT);
    for (const char* line :
         {"\nDeviceAllow=/dev/tovu0 r\n", "\nReadWritePaths=-/sdcard\n",
          "\nRuntimeDirectory=tovu\n", "\nStartLimitBurst=5\n", "\nStartLimitIntervalSec=300\n",
          "\nProtectSystem=strict\n", "\nPrivateNetwork=yes\n", "\nNoNewPrivileges=yes\n",
          "\nCapabilityBoundingSet=\n", "\nSystemCallFilter=@system-service\n",
          "\nSystemCallFilter=~@privileged @resources\n", "\nRestart=on-failure\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
}

// A whole run (rotation, log creation, rows, syncs, a reload, a device
// failure at the end) without capabilities, new privileges or a network, traced: every
// system call it makes is one the unit's filter allows.
TEST(ServiceUnit, DaemonRunsWithinTheUnitsRestrictions)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime makes calls of its own";
#endif
    if (emulated_memory().size != 0)
        GTEST_SKIP() << "under emulation the emulator's calls would be traced";
    if (!have("systemd-analyze") || !have("strace") || !have("setpriv"))
        GTEST_SKIP() << "needs systemd-analyze, strace and setpriv";
    std::set<std::string> allowed, denied;
    expand_group("@system-service", &allowed);
    expand_group("@privileged", &denied);
    expand_group("@resources", &denied);
    for (const std::string& call : denied)
        allowed.erase(call);
    ASSERT_GT(allowed.count("ioctl"), 0u);

    scratch_dir dir;
    const std::string dev = dir.file("tovu0"), log = dir.file("tovu.log"),
                      conf = dir.file("tovu.conf"), calls = dir.file("calls"),
                      trace = dir.file("trace");
    write_file(conf, "");
    write_file(log, "0,1,4,100,0,0,0,4,100,0\n");  // to be rotated
    // The emulator is preloaded into the daemon only, not into strace.
    std::vector<std::string> env, preload;
    for (const std::string& e :
         emulator_env(dev, examples_dir() + "/tiny.raw", trace,
                      {"TOVU_EMU_AT_END=fail", "TOVU_EMU_SIGNAL=get_data:5:1"})) {
        if (e.rfind("LD_PRELOAD=", 0) == 0)
            preload = {"-E", e};
        else
            env.push_back(e);
    }
    std::vector<std::string> argv{path_of("setpriv"), "--no-new-privs", "--bounding-set=-all",
                                  "--inh-caps=-all", "--", path_of("strace"), "-f", "-qq", "-o",
                                  calls};
    argv.insert(argv.end(), preload.begin(), preload.end());
    argv.insert(argv.end(), {"--", tovu_binary(), "-d", "-df", dev, "-lf", log, "-co", conf});
    // A network namespace of its own where this process may make one.
    if (have("unshare") && run_prog({path_of("unshare"), "--net", "/bin/true"}).status == 0)
        argv.insert(argv.begin(), {path_of("unshare"), "--net", "--"});
    const prog_result r = run_prog(argv, env);
    ASSERT_EQ(r.status, 0) << r.output;  // strace ends when the daemon has
    EXPECT_NE(r.output.find("ioctl_tovu_get_data failed:-1\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("HUP received. reread config\n"), std::string::npos) << r.output;
    EXPECT_EQ(split_lines(read_file(log)).size(), 20u);
    EXPECT_TRUE(file_exists(log + ".1"));

    const std::set<std::string> made = traced_call_names(read_file(calls));
    EXPECT_GT(made.count("fsync"), 0u);  // the folder after the rotation
    for (const std::string& call : made)
        EXPECT_GT(allowed.count(call), 0u) << call << " is outside the unit's filter";
}

}  // namespace

// The publisher as shipped: its systemd unit, its bus policy, its install.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_prog.h"
#include "tests/upower/bus_harness.h"

namespace {

// Checks what is shipped around the program: the unit by its text and its exposure rating, the bus
// policy by loading it into a private bus, the system call filter by tracing a real run, the
// install component in a scratch prefix, and the manual page against the usage text. The tests
// share no running state; those that need a folder or a bus make their own. Where outside tools or
// root rights are needed, a test skips itself, so a run without failures may still have left some
// checks out.
const std::string UNIT = std::string(TOVU_SOURCE_DIR) + "/dist/tovu-upower.service";
const std::string POLICY = std::string(TOVU_SOURCE_DIR) + "/dist/tovu-upower.conf";

TEST(PublisherUnit, ExposureIsRatedAtMostTwoAndAHalf)
{
    const std::string analyze = program_path("systemd-analyze");
    if (analyze.empty())
        GTEST_SKIP() << "systemd-analyze is not installed";
    // The offline mode rates the unit file at the given path, so the service need not be installed
    // or running.
    const prog_result r = run_prog({analyze, "security", "--offline=yes", "--no-pager", UNIT});
    const std::string marker = "Overall exposure level for tovu-upower.service: ";
    const size_t at = r.output.find(marker);
    ASSERT_NE(at, std::string::npos) << r.output;
    // atof reads up to the first character that is not part of the number and gives 0 if there is
    // none. The lower bound below therefore catches output that was not understood, which would
    // otherwise pass as a very good rating.
    const double exposure = std::atof(r.output.c_str() + at + marker.size());
    EXPECT_LE(exposure, 2.5) << r.output.substr(at);
    EXPECT_GT(exposure, 0.0);
}

TEST(PublisherUnit, ABusServiceInPlaceOfTheDistributions)
{
    const std::string unit = read_file(UNIT);
    // The newlines on both sides make each entry match a whole line. "CapabilityBoundingSet=" is
    // thus found only with an empty value, and a commented-out or longer line does not count.
    for (const char* line :
         {"\nType=dbus\n", "\nBusName=org.freedesktop.UPower\n", "\nConflicts=upower.service\n",
          "\nExecStart=/usr/bin/tovu-upower --log /var/lib/tovu/tovu.log\n", "\nProtectSystem=strict\n",
          "\nRestrictAddressFamilies=AF_UNIX\n", "\nCapabilityBoundingSet=\n",
          "\nNoNewPrivileges=yes\n", "\nSystemCallFilter=@system-service\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
}

// Under a bus that takes the shipped policy (and denies the rest), root owns
// the name and serves it, any user reads the battery, and no other user may
// take the name.
TEST(PublisherPolicy, RootOwnsTheNameAndEveryoneReads)
{
    if (program_path("dbus-daemon").empty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    if (getuid() != 0 || program_path("setpriv").empty())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    scratch_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // the other user reaches the socket
    private_bus bus;
    bus.folder = dir.path;
    // start_with takes a configuration written by the test, so the socket path is set by hand here
    // and used again in the <listen> element; the two have to agree.
    bus.socket = dir.file("bus");
    // Among rules of the same context the last match wins in D-Bus, so the shipped policy is
    // included after the default one. Placed before it, its default-context permissions would be
    // overridden by the general denials.
    write_file(dir.file("bus.conf"),
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path=" + bus.socket + "</listen>\n"
               "<auth>EXTERNAL</auth>\n"
               // A system bus's usual defaults: calls denied unless a
               // policy allows them, replies and signals let through.
               "<policy context=\"default\"><allow user=\"*\"/><deny own=\"*\"/>"
               "<deny send_type=\"method_call\"/><allow send_type=\"signal\"/>"
               "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
               "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
               "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
               "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
               "<allow send_destination=\"org.freedesktop.DBus\"/></policy>\n"
               "<include>" + POLICY + "</include></busconfig>\n");
    ASSERT_TRUE(bus.start_with(dir.file("bus.conf")));
    const std::vector<std::string> env{bus.env()};
    // Changing the user and group IDs alone would leave root's supplementary groups in place, and
    // a rule for a group could then still match.
    const std::vector<std::string> nobody{program_path("setpriv"), "--reuid=65534",
                                          "--regid=65534", "--clear-groups"};
    std::vector<std::string> take = nobody;
    for (const char* a : {"/usr/bin/python3", "-c",
                          "import dbus, sys\n"
                          "try:\n"
                          "    dbus.SystemBus().request_name('org.freedesktop.UPower')\n"
                          "    print('owned')\n"
                          "except dbus.exceptions.DBusException as e:\n"
                          "    print(e.get_dbus_name())\n"})
        take.push_back(a);
    // Tried before the publisher starts, while the name is still free: a refusal can then come
    // only from the policy and not from the name being taken.
    const prog_result taken = run_prog(take, env);
    EXPECT_NE(taken.output.find("AccessDenied"), std::string::npos) << taken.output;
    // An empty record file and a missing supply folder are enough here, because the publisher
    // serves its objects without an estimate too.
    write_file(dir.file("status"), "");
    // Runs with the test's own user, which is root here, so it also shows that the policy lets
    // root take the name.
    child_process publisher = spawn_child(
        {TOVU_UPOWER, "--result-file", dir.file("status"), "--supply", dir.file("none")}, env,
        dir.file("publisher.out"));
    const bool serving = wait_until(
        [&] {
            return read_file(dir.file("publisher.out")).find("serving") != std::string::npos ||
                   !child_running(&publisher);
        },
        60000);
    // Not a fatal check, so that the child and the bus are still ended below when it fails.
    EXPECT_TRUE(serving && child_running(&publisher)) << read_file(dir.file("publisher.out"));
    std::vector<std::string> read = nobody;
    for (const char* a : {"/usr/bin/busctl", "--system", "get-property", "org.freedesktop.UPower",
                          "/org/freedesktop/UPower", "org.freedesktop.UPower", "OnBattery"})
        read.push_back(a);
    const prog_result got = run_prog(read, env);
    EXPECT_EQ(got.status, 0) << got.output;
    // busctl prints the type's signature before the value. With no estimate and no charger folder
    // the state is unknown, which does not count as running on battery.
    EXPECT_EQ(got.output, "b false\n");
    end_child(&publisher, SIGTERM, 60000);
    bus.stop();
}

// The system calls of a filter group, its nested groups expanded.
void expand_group(const std::string& group, std::set<std::string>* calls)
{
    expand_syscall_group(program_path("systemd-analyze"), group, calls);
}

// A run traced from its start to SIGTERM (the bus, a record, a client's
// calls, the daemon's end seen through its pidfd, the staleness timer): every
// system call it makes is one the unit's filter allows.
TEST(PublisherUnit, RunsWithinTheUnitsSystemCallFilter)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime makes calls of its own";
#endif
    if (emulated_memory().size != 0)
        GTEST_SKIP() << "under emulation the emulator's calls would be traced";
    if (program_path("systemd-analyze").empty() || program_path("strace").empty() ||
        program_path("dbus-daemon").empty() || program_path("gdbus").empty())
        GTEST_SKIP() << "needs systemd-analyze, strace, dbus-daemon and gdbus";
    std::set<std::string> allowed, denied;
    // The filter's groups are written out here and not read from the unit, so a change to the
    // unit's filter needs the same change in this test. A call that is in both the allowed and a
    // denied group ends up denied.
    expand_group("@system-service", &allowed);
    expand_group("@privileged", &denied);
    expand_group("@resources", &denied);
    for (const std::string& call : denied)
        allowed.erase(call);

    scratch_dir dir;
    private_bus bus;
    bus.folder = dir.path;
    ASSERT_TRUE(bus.start());
    const std::vector<std::string> env{bus.env()};
    // The record needs the PID of a live process, which the test can later end to play the
    // daemon's exit.
    child_process holder = spawn_child({"/bin/sleep", "600"}, {}, dir.file("holder.out"));
    result_record r = empty_result_record();
    r.percent = 41.5;
    r.capacity = 41;
    r.pid = holder.pid;
    r.timestamp_ms = 1;  // long past: stale at once, then fresh ones follow
    r.interval_ms = 600000;  // the fresh ones stay fresh on a loaded machine
    write_record(dir.file("status"), r);
    const std::string calls = dir.file("calls");
    // Following forks and threads puts their calls into the trace as well. The trace goes to a
    // file of its own, which leaves publisher.out with the messages the waits below look for.
    child_process tracer = spawn_child(
        {program_path("strace"), "-f", "-qq", "-o", calls, TOVU_UPOWER, "--result-file",
         dir.file("status"), "--supply", dir.file("none"), "--log", dir.file("none.log")},
        env, dir.file("publisher.out"));
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(dir.file("publisher.out")).find("serving") != std::string::npos ||
                   !child_running(&tracer);
        },
        60000))
        << read_file(dir.file("publisher.out"));
    const std::string gdbus = program_path("gdbus");
    // The common start of each call; the loop adds the method and its arguments to a copy. The
    // path ends in battery_tovu because there is no battery folder to take a name from.
    const std::vector<std::string> get{gdbus, "call", "--system", "--dest",
                                       "org.freedesktop.UPower", "--object-path",
                                       "/org/freedesktop/UPower/devices/battery_tovu", "--method"};
    for (int i = 0; i < 3; ++i) {
        // Whole seconds turned into milliseconds: the stamp is up to 999 ms old, far inside the
        // record's deadline.
        r.timestamp_ms = static_cast<uint64_t>(time(nullptr)) * 1000;
        write_record(dir.file("status"), r);
        std::vector<std::string> argv = get;
        argv.insert(argv.end(), {"org.freedesktop.UPower.Device.GetHistory", "charge", "0", "10"});
        EXPECT_EQ(run_prog(argv, env).status, 0);
    }
    // The last record is still fresh by its time, so only the end of this process can make the
    // publisher drop the estimate.
    end_child(&holder, SIGTERM, 60000);
    // Waiting for the message makes sure the publisher has handled the process's end before it is
    // stopped; otherwise those calls could be absent from the trace.
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(dir.file("publisher.out")).find("daemon not running") !=
                   std::string::npos;
        },
        60000));
    // The publisher is the tracer's child: it gets the SIGTERM, the tracer
    // ends with it.
    pid_t traced = -1;
    // The kernel lists a thread's children as PIDs separated by blanks, and atol takes the first.
    // The main thread's ID equals the process ID, hence the same number twice in the path.
    const std::string children = read_file("/proc/" + std::to_string(tracer.pid) + "/task/" +
                                           std::to_string(tracer.pid) + "/children");
    traced = static_cast<pid_t>(std::atol(children.c_str()));
    // An empty list reads as 0, and kill with PID 0 would signal the test's whole process group.
    // PID 1 is ruled out as well.
    ASSERT_GT(traced, 1) << children;
    kill(traced, SIGTERM);
    // strace ends with the exit status of the program it traced, so 0 here means that the
    // publisher itself exited normally on SIGTERM.
    EXPECT_EQ(wait_child(&tracer, 60000), 0) << read_file(dir.file("publisher.out"));
    end_child(&tracer, SIGKILL, 60000);
    bus.stop();

    const std::set<std::string> made = traced_call_names(read_file(calls));
    // An empty or unparsed trace would pass the loop below without checking anything. These two
    // calls show that the process watch and the file watch were really traced.
    EXPECT_GT(made.count("pidfd_open"), 0u);
    EXPECT_GT(made.count("inotify_add_watch"), 0u);
    for (const std::string& call : made)
        EXPECT_GT(allowed.count(call), 0u) << call << " is outside the unit's filter";
}

TEST(PublisherInstall, TheComponentPutsProgramUnitAndPolicyInPlace)
{
    scratch_dir prefix;
    const prog_result r = run_prog({TOVU_CMAKE_COMMAND, "--install", TOVU_BUILD_DIR, "--prefix",
                                    prefix.path, "--component", "upower"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(access(prefix.file("bin/tovu-upower").c_str(), X_OK), 0);
    EXPECT_TRUE(file_exists(prefix.file("share/dbus-1/system.d/tovu-upower.conf")));
    const std::string unit = read_file(prefix.file("lib/systemd/system/tovu-upower.service"));
    // The source unit names /usr/bin, so this also checks that installing writes the chosen prefix
    // into the command line.
    EXPECT_NE(unit.find("\nExecStart=" + prefix.path + "/bin/tovu-upower --log /var/lib/tovu/tovu.log\n"), std::string::npos)
        << unit;
    EXPECT_TRUE(file_exists(prefix.file("share/man/man1/tovu-upower.1")));
    EXPECT_FALSE(file_exists(prefix.file("bin/tovu"))) << "the daemon is another component's";
}

// The manual page's options are the ones the program's usage lists.
TEST(PublisherManual, OptionsAreTheUsagesOptions)
{
    // An unknown option makes the program print its usage and exit with 2. The message may repeat
    // the bad option, so it is taken out of the set below.
    const prog_result usage = run_prog({TOVU_UPOWER, "--no-such-option"});
    ASSERT_EQ(usage.status, 2) << usage.output;
    const auto options = [](std::string text) {
        std::set<std::string> found;
        // Manual pages write a literal hyphen as \-, so "\-\-low" has to become "--low" before the
        // search. The text is taken by value because it is changed here.
        for (size_t at = 0; (at = text.find("\\-", at)) != std::string::npos;)
            text.replace(at, 2, "-");
        for (size_t at = 0; (at = text.find("--", at)) != std::string::npos;) {
            // A name runs over lower-case letters and hyphens: "--stale-after MS" gives
            // "--stale-after". A bare "--" has nothing after it and is left out.
            size_t end = at + 2;
            while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                         text[end] == '-'))
                ++end;
            if (end > at + 2)
                found.insert(text.substr(at, end - at));
            at = end;
        }
        return found;
    };
    std::set<std::string> listed = options(usage.output);
    listed.erase("--no-such-option");
    const std::string page = read_file(std::string(TOVU_SOURCE_DIR) + "/doc/tovu-upower.1");
    // Only the part from the synopsis to the exit status is compared, so options named in later
    // sections neither help nor harm.
    const size_t from = page.find("\n.SH SYNOPSIS\n");
    const size_t to = page.find("\n.SH EXIT STATUS\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(options(page.substr(from, to - from)), listed);
    // Two empty sets would be equal as well; the lower bound shows that options were really found.
    EXPECT_GE(listed.size(), 10u);
}

}  // namespace

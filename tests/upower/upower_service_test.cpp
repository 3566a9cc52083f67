// The publisher as shipped: its systemd unit, its bus policy, its install.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_prog.h"
#include "tests/upower/bus_harness.h"

namespace {

const std::string UNIT = std::string(TOVU_SOURCE_DIR) + "/dist/tovu-upower.service";
const std::string POLICY = std::string(TOVU_SOURCE_DIR) + "/dist/tovu-upower.conf";

TEST(PublisherUnit, ExposureIsRatedAtMostTwoAndAHalf)
{
    const std::string analyze = program_path("systemd-analyze");
    if (analyze.empty())
        GTEST_SKIP() << "systemd-analyze is not installed";
    const prog_result r = run_prog({analyze, "security", "--offline=yes", "--no-pager", UNIT});
    const std::string marker = "Overall exposure level for tovu-upower.service: ";
    const size_t at = r.output.find(marker);
    ASSERT_NE(at, std::string::npos) << r.output;
    const double exposure = std::atof(r.output.c_str() + at + marker.size());
    EXPECT_LE(exposure, 2.5) << r.output.substr(at);
    EXPECT_GT(exposure, 0.0);
}

TEST(PublisherUnit, ABusServiceInPlaceOfTheDistributions)
{
    const std::string unit = read_file(UNIT);
    for (const char* line :
         {"\nType=dbus\n", "\nBusName=org.freedesktop.UPower\n", "\nConflicts=upower.service\n",
          "\nExecStart=/usr/bin/tovu-upower\n", "\nProtectSystem=strict\n",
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
    bus.socket = dir.file("bus");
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
    const prog_result taken = run_prog(take, env);
    EXPECT_NE(taken.output.find("AccessDenied"), std::string::npos) << taken.output;
    write_file(dir.file("status"), "");
    child_process publisher = spawn_child(
        {TOVU_UPOWER, "--result-file", dir.file("status"), "--supply", dir.file("none")}, env,
        dir.file("publisher.out"));
    const bool serving = wait_until(
        [&] {
            return read_file(dir.file("publisher.out")).find("serving") != std::string::npos ||
                   !child_running(&publisher);
        },
        60000);
    EXPECT_TRUE(serving && child_running(&publisher)) << read_file(dir.file("publisher.out"));
    std::vector<std::string> read = nobody;
    for (const char* a : {"/usr/bin/busctl", "--system", "get-property", "org.freedesktop.UPower",
                          "/org/freedesktop/UPower", "org.freedesktop.UPower", "OnBattery"})
        read.push_back(a);
    const prog_result got = run_prog(read, env);
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_EQ(got.output, "b false\n");
    end_child(&publisher, SIGTERM, 60000);
    bus.stop();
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
    EXPECT_NE(unit.find("\nExecStart=" + prefix.path + "/bin/tovu-upower\n"), std::string::npos)
        << unit;
    EXPECT_FALSE(file_exists(prefix.file("bin/tovu"))) << "the daemon is another component's";
}

}  // namespace

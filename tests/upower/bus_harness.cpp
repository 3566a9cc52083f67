/*
 * Starts programs as child processes, polls them until they end or a deadline passes, and runs a
 * D-Bus daemon on top of that for the tests. A child is tracked by its pid alone: spawn_child sets
 * it, and the waiting functions put it back to -1 once the child is reaped, so later calls on that
 * child return at once. The private bus needs `folder` set first; start() derives the socket path
 * and configuration from it and hands over to start_with(), and stop() ends the daemon. The
 * remaining helpers write result records, pick fields out of printed text and locate programs.
 */
#include "tests/upower/bus_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "frame/atomic_file.h"

namespace {

constexpr int POLL_MS = 3;
constexpr int BUS_START_MS = 60000;

// Folds both ways of ending into one number, as a shell does: exit code 3 gives 3, death by
// SIGTERM (15) gives 143.
int status_of(int wstatus)
{
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Whether something accepts connections on the socket.
bool listening(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // Only a successful connect counts, since a socket file can exist with nobody listening behind
    // it.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

child_process spawn_child(const std::vector<std::string>& argv_given,
                          const std::vector<std::string>& env_given, const std::string& output)
{
    const launch_command launch = make_launch(argv_given, env_given);
    child_process c;
    c.output = output;
    const pid_t pid = fork();
    if (pid < 0)
        return c;
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        // Standard output and error share this one open description in append mode, so neither
        // overwrites the other and a second run adds to the file.
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // _exit skips the exit handlers and buffered output copied from the parent; the parent
        // sees status 127.
        if (in < 0 || out < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        exec_launch(launch);
    }
    c.pid = pid;
    return c;
}

bool child_running(child_process* c)
{
    if (c->pid <= 0)
        return false;
    int wstatus = 0;
    const pid_t r = waitpid(c->pid, &wstatus, WNOHANG);
    if (r == c->pid) {
        // Once reaped, the pid may be reused by the system, so it is forgotten lest a later kill
        // hit a stranger.
        c->pid = -1;
        return false;
    }
    return r == 0;
}

int wait_child(child_process* c, int timeout_ms)
{
    if (c->pid <= 0)
        return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wstatus = 0;
        const pid_t r = waitpid(c->pid, &wstatus, WNOHANG);
        if (r == c->pid) {
            c->pid = -1;
            return status_of(wstatus);
        }
        // EINTR just leads to another round; other errors mean no status can be had.
        if (r < 0 && errno != EINTR) {
            c->pid = -1;
            return -1;
        }
        // Checked after waitpid, so even a timeout of 0 looks once. The pid stays set here, which
        // tells a timeout from a lost child.
        if (std::chrono::steady_clock::now() >= until)
            return -1;
        usleep(POLL_MS * 1000);
    }
}

int end_child(child_process* c, int sig, int timeout_ms)
{
    if (c->pid <= 0)
        return -1;
    if (!child_running(c))
        return -1;
    kill(c->pid, sig);
    const int status = wait_child(c, timeout_ms);
    if (status >= 0)
        return status;
    // A pid still set after -1 means the wait timed out, so the child is killed outright and
    // reaped.
    if (c->pid > 0) {
        kill(c->pid, SIGKILL);
        return wait_child(c, 60000);
    }
    return -1;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        usleep(POLL_MS * 1000);
    }
}

bool private_bus::start()
{
    socket = folder + "/system_bus_socket";
    const std::string config = folder + "/system-bus.conf";
    // Anyone may own and call anything: the bus is the test's alone.
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>system</type>\n"
               "  <listen>unix:path=" + socket + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");
    return start_with(config);
}

bool private_bus::start_with(const std::string& config)
{
    daemon = spawn_child({program_path("dbus-daemon"), "--config-file=" + config, "--nofork",
                          "--nopidfile"},
                         {}, folder + "/dbus-daemon.out");
    if (daemon.pid <= 0)
        return false;
    // A daemon that dies early, say on a bad configuration, ends the wait at once; the second
    // child_running then turns that into false.
    return wait_until([&] { return listening(socket) || !child_running(&daemon); },
                      BUS_START_MS) &&
           child_running(&daemon);
}

void private_bus::stop()
{
    end_child(&daemon, SIGTERM, 60000);
    // A daemon that had to be killed leaves its socket file behind.
    unlink(socket.c_str());
}

void write_record(const std::string& path, const result_record& r)
{
    char text[RESULT_RECORD_CAPACITY];
    const int n = format_result_record(r, text, sizeof text);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(write_file_whole(path.c_str(), text, static_cast<size_t>(n)));
}

std::string field_of(const std::string& text, const std::string& key)
{
    for (const std::string& line : split_lines(text)) {
        const size_t at = line.find_first_not_of(' ');
        // The colon is part of the comparison, so "state" does not match "state-x:".
        if (at == std::string::npos || line.compare(at, key.size() + 1, key + ":") != 0)
            continue;
        const std::string rest = line.substr(at + key.size() + 1);
        const size_t from = rest.find_first_not_of(" \t");
        const size_t to = rest.find_last_not_of(" \t");
        // For "  state:  full " and key "state", rest is "  full ", from 2, to 5, giving "full". A
        // blank value gives "", just like a missing key.
        return from == std::string::npos ? "" : rest.substr(from, to - from + 1);
    }
    return "";
}

std::string program_path(const char* name)
{
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
        const std::string path = std::string(folder) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

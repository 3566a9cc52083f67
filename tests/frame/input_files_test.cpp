// The readers through the real binary, given what is not an ordinary file:
// FIFOs with and without a writer, a device node, a socket, a line of more
// than 2 GiB (a sparse file), a sample array that does not fit in memory,
// and logs without a single sample for -n -wf.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/run_prog.h"

namespace {

// Three rows of a daemon log: two samples.
const std::string THREE_ROWS =
    "0,1735689600000,3.673000,10.000000,-1.502007,5.912430,0.345627,3.776436,33.506119,0\n"
    "1,1735689605000,3.673520,10.098663,-1.499584,5.839539,0.325272,3.785868,36.789615,0\n"
    "2,1735689610000,3.674037,10.196956,-1.470416,5.753036,0.327408,3.791565,38.772542,0\n";

const std::string OLD_CONFIG = "cb=70\n";

// A run that would block for ever is ended after this long: well beyond
// the few seconds a 2 GiB line takes to read under emulation on a loaded
// machine, so that only a run that hangs meets it.
const char* const GIVE_UP_SECONDS = "60";

prog_result run_tovu_bounded(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"/usr/bin/timeout", "-s", "KILL", GIVE_UP_SECONDS, tovu_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_prog(argv);
}

std::string open_failure(const std::string& path)
{
    return "Failed to open input file: " + path + "\n";
}

// A writer of a FIFO in a child process: it opens the FIFO for writing
// (which waits for a reader), writes `content`, and either closes or keeps
// it open until it is ended. Always ended and reaped by the destructor.
struct fifo_writer {
    fifo_writer(const std::string& path, const std::string& content, bool keep_open)
    {
        pid = fork();
        if (pid == 0) {
            int fd = open(path.c_str(), O_WRONLY);
            if (fd >= 0) {
                ssize_t ignored = write(fd, content.data(), content.size());
                (void)ignored;
                if (keep_open)
                    pause();
                close(fd);
            }
            _exit(0);
        }
    }
    ~fifo_writer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
};

// One kind of file that is not a regular one, planted at `path`; false when
// this machine cannot make it (the test is then skipped).
enum class planted { fifo_no_writer, fifo_fed_once, fifo_never_ending, device, socket };

struct planted_file {
    planted_file(planted kind, const std::string& path) : path(path)
    {
        switch (kind) {
        case planted::fifo_no_writer:
            made = mkfifo(path.c_str(), 0600) == 0;
            break;
        case planted::fifo_fed_once:
        case planted::fifo_never_ending:
            made = mkfifo(path.c_str(), 0600) == 0;
            if (made)
                writer.reset(new fifo_writer(path, THREE_ROWS + THREE_ROWS,
                                             kind == planted::fifo_never_ending));
            break;
        case planted::device:
            // The null device's numbers, in the scratch folder: it opens and
            // reads as empty, as a FIFO whose writer is gone does.
            made = mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
            break;
        case planted::socket: {
            sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            made = sock >= 0 && path.size() < sizeof addr.sun_path;
            if (made) {
                std::strcpy(addr.sun_path, path.c_str());
                made = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            }
            break;
        }
        }
    }
    ~planted_file()
    {
        if (sock >= 0)
            close(sock);
    }
    std::string path;
    bool made = false;
    int sock = -1;
    std::unique_ptr<fifo_writer> writer;
};

const char* kind_name(planted kind)
{
    switch (kind) {
    case planted::fifo_no_writer: return "FIFO without a writer";
    case planted::fifo_fed_once: return "FIFO fed once";
    case planted::fifo_never_ending: return "FIFO that never ends";
    case planted::device: return "character device";
    case planted::socket: return "socket";
    }
    return "?";
}

const planted ALL_KINDS[] = {planted::fifo_no_writer, planted::fifo_fed_once,
                             planted::fifo_never_ending, planted::device, planted::socket};

// Every reading mode refuses the planted file at once with the message of a
// missing log, and -wf leaves the configuration alone: before, a FIFO
// blocked -l in open or read for ever, or read as an empty log whose fit to
// nothing replaced the configuration with status 0.
TEST(NonRegularLog, IsRefusedByEveryModeWithTheOpenMessage)
{
    const std::vector<std::vector<std::string>> modes = {{"-l"}, {"-ln"}, {"-n"}};
    for (planted kind : ALL_KINDS) {
        for (const std::vector<std::string>& mode : modes) {
            scratch_dir dir;
            const std::string conf = dir.file("tovu.conf");
            write_file(conf, OLD_CONFIG);
            planted_file log(kind, dir.file("in.log"));
            if (!log.made)
                continue;
            std::vector<std::string> args = mode;
            args.push_back(log.path);
            args.insert(args.end(), {"-wf", "-co", conf});
            prog_result r = run_tovu_bounded(args);
            EXPECT_EQ(r.output, open_failure(log.path)) << kind_name(kind) << " " << mode[0];
            EXPECT_EQ(r.status, 255) << kind_name(kind) << " " << mode[0];
            EXPECT_EQ(read_file(conf), OLD_CONFIG) << kind_name(kind) << " " << mode[0];
        }
    }
}

// A configuration path holding any of them reads as a file that cannot be
// opened: the warning, the built-in values, and start-up goes on. Before, a
// FIFO held start-up (every mode, -v included) in open or read for ever.
TEST(NonRegularConfiguration, WarnsAndStartsWithTheBuiltInValues)
{
    for (planted kind : ALL_KINDS) {
        scratch_dir dir;
        planted_file conf(kind, dir.file("tovu.conf"));
        if (!conf.made)
            continue;
        prog_result r = run_tovu_bounded({"-co", conf.path, "-v"});
        EXPECT_EQ(r.output, "Warning: Failed to open config file " + conf.path + "\n0.04.a\n")
            << kind_name(kind);
        EXPECT_EQ(r.status, 0) << kind_name(kind);
    }
}

// A sparse file: rows, one line of 2^31 + 1 bytes (a hole of NULs and its
// line feed), more rows. Before, the reader took the line that it could not
// store for the end of the file and replayed the first rows with status 0.
std::string plant_log_with_huge_line(const scratch_dir& dir, int rows_each_side)
{
    const std::string path = dir.file("huge-line.log");
    std::string head;
    for (int i = 0; i < rows_each_side; ++i)
        head += THREE_ROWS.substr(0, THREE_ROWS.find('\n') + 1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const off_t hole = off_t{1} << 31;
    EXPECT_EQ(lseek(fd, hole, SEEK_CUR), static_cast<off_t>(head.size()) + hole);
    const std::string tail = "\n" + head;
    EXPECT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    close(fd);
    return path;
}

TEST(HugeLine, EndsEveryReadingModeWithAMessage)
{
    scratch_dir dir;
    const std::string log = plant_log_with_huge_line(dir, 100);
    const std::string conf = dir.file("tovu.conf");
    write_file(conf, OLD_CONFIG);
    for (const char* mode : {"-l", "-n"}) {
        prog_result r = run_tovu_bounded({mode, log, "-wf", "-co", conf});
        EXPECT_EQ(r.output, "Failed to read input file: " + log +
                                ": a line longer than 2147483647 bytes\n")
            << mode;
        EXPECT_EQ(r.status, 255) << mode;
        EXPECT_EQ(read_file(conf), OLD_CONFIG) << mode;
    }
}

// In a configuration the same line makes the file unreadable: nothing of
// it applies (not even cb=70 before the line), the warning, status 0.
// Before, cb=70 applied and every key after the line was silently lost.
TEST(HugeLine, MakesAConfigurationUnreadableAsAWhole)
{
    scratch_dir dir;
    const std::string conf = dir.file("tovu.conf");
    int fd = open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string head = "cb=70\n";
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(lseek(fd, off_t{1} << 31, SEEK_CUR), static_cast<off_t>(head.size()) + (off_t{1} << 31));
    const std::string tail = "\ncc=5\n";
    ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    close(fd);
    prog_result r = run_tovu_bounded({"-co", conf, "-h"});
    const std::string warning = "Warning: Failed to open config file " + conf + "\n";
    ASSERT_EQ(r.output.substr(0, warning.size()), warning);
    EXPECT_NE(r.output.find("set Cb value def:(64.219460000)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("set Cc value def:(2.064020000)"), std::string::npos) << r.output;
    EXPECT_EQ(r.status, 0);
}

// Four million blank lines need a sample array of 160 MB; with 100 MB of
// address space it cannot be had. Before, std::bad_alloc aborted the run.
// The identification reads its logs into arrays; a replay reads one row at
// a time, needs no array, and finds that the file holds no whole row.
TEST(HugeLog, ArrayThatDoesNotFitEndsWithAMessage)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs more address space than the limit";
#endif
    scratch_dir dir;
    const std::string log = dir.file("blank.log");
    const size_t lines = 4000000;
    write_file(log, std::string(lines, '\n'));
    const std::string warning = "Warning: Failed to open config file " + dir.file("none.conf") + "\n";
    const struct {
        const char* mode;
        std::string message;
    } cases[] = {
        {"-n", "no memory for " + std::to_string(lines) + " samples"},
        {"-l", "no whole row"},
        {"-ln", "no whole row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const launch_command limited = address_space_limited(
            {tovu_binary(), c.mode, log, "-co", dir.file("none.conf")}, 100000);
        prog_result r = run_prog(limited.argv, limited.env);
        EXPECT_EQ(r.output, warning + "Failed to read input file: " + log + ": " + c.message + "\n");
        EXPECT_EQ(r.status, 255);
    }
}

// -n -wf with no sample in any log: the stages run and print as without
// -wf, then the configuration is kept and the run ends like a failed fit.
// Before, the fit to nothing (re 0.1, cb 400, ...) replaced it, status 0.
TEST(FitWithoutSamples, WritesNoConfiguration)
{
    const std::vector<std::vector<std::string>> cases = {
        {},                             // -n with no file at all
        {"empty.log"},                  // an empty log
        {"one.log"},                    // a log of its first row only
        {"empty.log", "one.log"},
    };
    for (const std::vector<std::string>& logs : cases) {
        scratch_dir dir;
        const std::string conf = dir.file("tovu.conf");
        write_file(conf, OLD_CONFIG);
        write_file(dir.file("empty.log"), "");
        write_file(dir.file("one.log"), THREE_ROWS.substr(0, THREE_ROWS.find('\n') + 1));
        std::vector<std::string> args{"-n"};
        for (const std::string& name : logs)
            args.push_back(dir.file(name));
        args.insert(args.end(), {"-co", conf});
        const prog_result without_wf = run_tovu(args);
        args.push_back("-wf");
        const prog_result r = run_tovu(args);
        EXPECT_EQ(r.output, without_wf.output + "No samples to fit: config file not written\n")
            << logs.size();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(without_wf.status, 0);
        EXPECT_EQ(read_file(conf), OLD_CONFIG);
    }
    // One sample is enough for the configuration to be written.
    scratch_dir dir;
    const std::string conf = dir.file("tovu.conf");
    write_file(dir.file("two.log"), THREE_ROWS.substr(0, THREE_ROWS.rfind('\n', THREE_ROWS.size() - 2) + 1));
    write_file(conf, OLD_CONFIG);
    prog_result r = run_tovu({"-n", dir.file("two.log"), "-wf", "-co", conf});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(conf).substr(0, 3), "cc=");
}

}  // namespace

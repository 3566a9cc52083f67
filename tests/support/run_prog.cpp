/*
 * Starts programs as child processes for end-to-end tests, and reads, writes and picks apart the
 * files and text those tests look at. A command goes through make_launch, which in an emulated
 * build may put the emulator in front of it, and then through exec_launch in a forked child, while
 * run_prog in the parent drains one pipe to its end before it reaps the child. The address
 * constants feed both the emulator's options and emulated_memory(), so the two agree.
 */
#include "tests/support/run_prog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#if defined(TOVU_TARGET_EMULATOR)
// The emulated process's address space is a fixed reservation of the
// emulator's (qemu -B base, with -R size for a 64-bit target; a 32-bit one
// gets its whole 4 GiB reserved anyway), far from where the host maps
// anything, so that its memory can be told from the emulator's own.
constexpr unsigned long long EMULATED_BASE = 0x4000000000ULL;  // 256 GiB: within 39-bit hosts too
constexpr unsigned long long EMULATED_SIZE = 0x100000000ULL;  // 4 GiB
// The emulated stack (qemu -s), a size no other mapping has, so that it can
// be found: 8 MiB, as a native stack, and 64 KiB.
constexpr unsigned long long EMULATED_STACK = 0x810000ULL;

// The ELF machine of a file; -1 when it is no ELF file.
static int elf_machine(const std::string& path)
{
    // Twenty bytes reach just past e_machine: 16 of e_ident, 2 of e_type and 2 of e_machine, at
    // offsets 18 and 19 in 32-bit and 64-bit files alike.
    unsigned char head[20];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "\177ELF", 4) != 0)
        return -1;
    // e_machine, in the file's byte order (e_ident[EI_DATA]: 1 little, 2 big).
    return head[5] == 2 ? head[18] << 8 | head[19] : head[19] << 8 | head[18];
}

// True when `path` is an executable ELF file for the machine of this test
// (which the emulator shows as /proc/self/exe). Only regular files are
// opened: an argument may name a FIFO, which an open would wait on.
static bool is_target_program(const std::string& path)
{
    // Read once, on the first call. The check for -1 below matters: without it a script, also -1,
    // would count as a match whenever this lookup had failed.
    static const int own_machine = elf_machine("/proc/self/exe");
    struct stat st;
    return own_machine >= 0 && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0 && elf_machine(path) == own_machine;
}
#endif

launch_command make_launch(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env)
{
#if defined(TOVU_TARGET_EMULATOR)
    // The program itself, or the one a wrapper runs ("timeout ... tovu",
    // "sh -c '... exec \"$0\" \"$@\"' tovu ..."): the emulator goes in front
    // of it.
    size_t at = 0;
    // The first match wins: for {"timeout", "5", "/x/tovu"} `at` ends at 2, and it equals
    // argv.size() when there is no target program.
    while (at < argv.size() && !is_target_program(argv[at]))
        ++at;
    if (at < argv.size()) {
        char base[32], size[32], stack[32];
        std::snprintf(base, sizeof base, "%#llx", EMULATED_BASE);
        std::snprintf(size, sizeof size, "%#llx", EMULATED_SIZE);
        std::snprintf(stack, sizeof stack, "%#llx", EMULATED_STACK);
        launch_command l{{TOVU_TARGET_EMULATOR, "-B", base, "-s", stack}, {}};
        if (sizeof(void*) > 4) {
            l.argv.push_back("-R");
            l.argv.push_back(size);
        }
        // These options must be in place before the program's path is appended, since qemu takes
        // what follows the path as the program's own arguments.
        for (const std::string& e : env) {
            if (e.compare(0, 3, "LD_") == 0) {
                l.argv.push_back("-E");
                l.argv.push_back(e);
            } else {
                l.env.push_back(e);
            }
        }
        // With `at` 2 the result is: timeout 5, the emulator and its options, then the program and
        // its arguments.
        l.argv.insert(l.argv.begin(), argv.begin(), argv.begin() + static_cast<long>(at));
        l.argv.insert(l.argv.end(), argv.begin() + static_cast<long>(at), argv.end());
        return l;
    }
#endif
    return {argv, env};
}

launch_command address_space_limited(const std::vector<std::string>& argv, long kb)
{
#if defined(TOVU_TARGET_EMULATOR)
    // When make_launch gets these entries, it turns the LD_PRELOAD one into an -E option and
    // leaves the other in the ordinary environment, which the emulated process inherits through
    // the emulator.
    return {argv,
            {"LD_PRELOAD=" TOVU_ADDRESS_SPACE_LIMIT_LIBRARY,
             "TOVU_TEST_ADDRESS_SPACE_KB=" + std::to_string(kb)}};
#else
    // sh -c takes the first operand after the script as $0, here the program's path. The && keeps
    // the program from starting without its limit, and exec lets it replace the shell, so its exit
    // status or signal arrives unchanged.
    std::vector<std::string> shell{"/bin/sh", "-c",
                                   "ulimit -v " + std::to_string(kb) + " && exec \"$0\" \"$@\""};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return {shell, {}};
#endif
}

emulated_layout emulated_memory()
{
#if defined(TOVU_TARGET_EMULATOR)
    return {EMULATED_BASE, EMULATED_SIZE, EMULATED_STACK};
#else
    return {0, 0, 0};
#endif
}

void exec_launch(const launch_command& launch)
{
    // putenv keeps the pointer it is given, so each entry needs a copy that outlives the loop; the
    // copies are not freed because the process is about to be replaced.
    for (const std::string& e : launch.env)
        putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : launch.argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path, and it returns only on failure. _exit
    // then skips the exit handlers and stdio buffers copied from the parent, which would otherwise
    // run or be written twice.
    execv(args[0], args.data());
    _exit(127);
}

prog_result run_prog(const std::vector<std::string>& argv_given,
                     const std::vector<std::string>& env_given, const std::string& cwd)
{
    const launch_command launch = make_launch(argv_given, env_given);
    int out[2];
    // The status -1 cannot be mistaken for a program's own, which is 0 or more.
    if (pipe(out) != 0)
        return {"pipe failed", -1};
    pid_t pid = fork();
    if (pid < 0)
        return {"fork failed", -1};
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // Both streams share one pipe, so output and errors arrive in the order they were written.
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        exec_launch(launch);
    }
    // The parent's copy of the write end must go first, or the read below would never see end of
    // file.
    close(out[1]);
    std::string output;
    char buf[65536];
    // Reading comes before waitpid because a child that fills the pipe blocks until someone reads.
    // The end comes once every process holding the write end, grandchildren included, has closed
    // it.
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(out[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A program killed by SIGKILL (9) gives 137, as in a shell.
    int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return {output, status};
}

prog_result run_tovu(const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& cwd)
{
    std::vector<std::string> argv{tovu_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_prog(argv, env, cwd);
}

scratch_dir::scratch_dir()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/tovu-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer with its own terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
        path = buf.data();
}

scratch_dir::~scratch_dir()
{
    // An empty path means that mkdtemp failed and there is nothing to remove.
    if (!path.empty()) {
        std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened gives an empty string, just as an empty file does.
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string& content)
{
    std::vector<std::string> lines;
    std::istringstream in(content);
    // "a\n\nb" gives "a", "" and "b": empty lines are kept, and a last line needs no line feed.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string key_value(const std::string& text, const std::string& key)
{
    // The comparison includes the "=", so the key "rate" does not match "rate_only=5".
    for (const std::string& line : split_lines(text))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return "";
}

std::set<std::string> traced_call_names(const std::string& trace)
{
    std::set<std::string> made;
    for (const std::string& line : split_lines(trace)) {
        const size_t start = line.find(' ');
        if (start == std::string::npos)
            continue;
        const size_t name_start = line.find_first_not_of(' ', start);
        const size_t paren = line.find('(', name_start);
        // The first test guards the indexing after it. The signs stand for "--- SIGCHLD", "+++
        // exited" and "<... resumed" lines.
        if (name_start == std::string::npos || paren == std::string::npos ||
            line[name_start] == '-' || line[name_start] == '+' || line[name_start] == '<')
            continue;
        // In "12 openat(..." the name starts at 3 and the parenthesis is at 9, which gives the six
        // letters of "openat".
        made.insert(line.substr(name_start, paren - name_start));
    }
    return made;
}

void expand_syscall_group(const std::string& analyze, const std::string& group,
                          std::set<std::string>* calls)
{
    const prog_result r = run_prog({analyze, "syscall-filter", "--no-pager", group});
    // ASSERT_EQ returns from this function alone, so after a failed nested listing the outer call
    // goes on with its next line.
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines = split_lines(r.output);
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t start = lines[i].find_first_not_of(' ');
        if (start == std::string::npos || lines[i][start] == '#')
            continue;
        const std::string name = lines[i].substr(start);
        if (name[0] == '@')
            expand_syscall_group(analyze, name, calls);
        else
            calls->insert(name);
    }
}

std::vector<std::string> folder_entries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    // readdir promises no order, so sorting makes the result comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

std::string examples_dir() { return TOVU_EXAMPLES_DIR; }
std::string tovu_binary() { return TOVU_BINARY; }

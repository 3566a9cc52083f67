// End-to-end helpers: run the real tovu binary (or any program) as a user
// would, capture its standard output and exit status, always reap it.
#pragma once

#include <set>
#include <string>
#include <vector>

struct prog_result {
    std::string output;  // everything written to standard output (and error)
    int status;          // exit status 0..255, or 128 + signal number
};

// Runs `argv` (argv[0] is the program path) in `cwd` (empty: current) with
// extra environment entries "NAME=value"; stdin is /dev/null. Waits for it.
prog_result run_prog(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {},
                     const std::string& cwd = "");

// How a program is started on this machine. In a cross build's tests, which
// run under qemu-user without binfmt, a program built for the target (an ELF
// file for the machine of this test) cannot be executed directly: it goes
// through the emulator, also where it is the program that a wrapper in front
// of it runs (timeout, sh -c 'exec "$0" "$@"'), and the entries of `env` that
// the dynamic loader reads (LD_PRELOAD and the other LD_ variables) go to the
// emulated process, not to the emulator or the wrapper. Its memory then lies
// in emulated_memory(). Anything else, and everything in a native build,
// starts as given.
struct launch_command {
    std::vector<std::string> argv;  // argv[0] is the program to execute
    std::vector<std::string> env;   // "NAME=value" entries to add
};
launch_command make_launch(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env);
// In a forked child: adds `launch.env` to the environment and executes
// `launch.argv`; exits with status 127 when that fails. Never returns.
[[noreturn]] void exec_launch(const launch_command& launch);

// Where an emulated process's own memory lies in the emulator's address space:
// [base, base + size), its stack there one mapping of stack_size bytes. size
// 0: programs run natively.
struct emulated_layout {
    unsigned long long base;
    unsigned long long size;
    unsigned long long stack_size;
};
emulated_layout emulated_memory();

// The command and environment that run `argv` (argv[0] a program built for
// this machine) with at most `kb` kB of address space, as `ulimit -v` sets
// it: natively through a shell's ulimit; under emulation, which ignores a
// program's own limit (and one on the emulator would limit the emulator), a
// preloaded library takes the address space beyond it before main.
launch_command address_space_limited(const std::vector<std::string>& argv, long kb);

// run_prog on the tovu binary under test with the given arguments.
prog_result run_tovu(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {},
                     const std::string& cwd = "");

// A fresh private directory, removed with its content by the destructor.
struct scratch_dir {
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// The lines of `content`, without their line feeds.
std::vector<std::string> split_lines(const std::string& content);
// The value after "`key`=" on the first line of `text` that starts so;
// empty when no line does.
std::string key_value(const std::string& text, const std::string& key);
// The names of the system calls in strace's output `trace` (lines "PID
// name(args) = result"); signals, exits and resumptions are no calls.
std::set<std::string> traced_call_names(const std::string& trace);
// Adds to `calls` the system calls of systemd's filter group `group` (such as
// "@system-service"), its nested groups expanded, as `analyze` (the path of
// systemd-analyze) lists them. A failed listing fails the calling test.
void expand_syscall_group(const std::string& analyze, const std::string& group,
                          std::set<std::string>* calls);
// The names in folder `path` but "." and "..", sorted; none when it cannot be read.
std::vector<std::string> folder_entries(const std::string& path);

// The bundled sample data folder and the binary under test.
std::string examples_dir();
std::string tovu_binary();

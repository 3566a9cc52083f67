// Helpers of the frame tests: an owned argument vector, and running a piece
// of the program in a child process when it may end the process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "tests/support/run_prog.h"

// argv for the parsers; argv[0] is "tovu". The strings live as long as the
// object, as fit_paths and the other references point into them.
struct arg_vector {
    explicit arg_vector(std::vector<std::string> args) : text(std::move(args))
    {
        text.insert(text.begin(), "tovu");
        for (std::string& s : text)
            pointers.push_back(&s[0]);
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> text;
    std::vector<char*> pointers;
};

// Every field of the block as text, for whole-block comparisons (a memcmp
// would also compare padding).
inline std::string describe(const settings& s)
{
    std::string text;
    char line[600];
    std::snprintf(line, sizeof line, "v%d h%d n%d c%d nr%a cbm%d cbp%p lr%a rc%a re%a cc%a cb%a pn%d d%d ",
                  s.want_version, s.want_help, s.fit_mode, s.fit_path_count, s.nls_rate,
                  s.cb_stream_mode, static_cast<const void*>(s.cb_stream_path), s.observer_rate,
                  s.rc, s.re, s.cc, s.cb, s.print_nan, s.daemon_mode);
    text += line;
    std::snprintf(line, sizeof line, "s%d w%d lf[%s] df[%s] ln%d lp%p cf%a vf%a co[%s] wf%d sl%a se%a",
                  s.sleep_interval, s.wake_interval, s.log_path, s.device_path, s.lin_mode,
                  static_cast<const void*>(s.lin_path), s.charge_scale, s.voltage_scale,
                  s.config_path, s.write_model, s.cb_slope, s.sleep_error);
    text += line;
    std::snprintf(line, sizeof line, " ct%d nt%a ns%d:%a", s.charge_table_set, s.fit_capacity_mah,
                  s.fit_start_set, s.fit_start_percent);
    text += line;
    std::snprintf(line, sizeof line, " rf%d[%s]", s.result_path_set, s.result_path);
    text += line;
    for (double v : s.charge_table) {
        std::snprintf(line, sizeof line, " %a", v);
        text += line;
    }
    for (int k = 0; k < TOVU_MAX_FIT_PATHS; ++k) {
        std::snprintf(line, sizeof line, " %p", static_cast<const void*>(s.fit_paths[k]));
        text += line;
    }
    return text;
}

// The block as at process start.
inline void reset_settings() { tovu = settings{}; }

// The block as at process start, then filled with the defaults an empty
// command line gives: the starting point of the parser and config tests.
inline void reset_to_defaults()
{
    reset_settings();
    arg_vector none({});
    set_defaults(none.argc(), none.argv());
}

// Runs `body` in a forked child with standard output captured; the child
// ends with status 0 when `body` returns.
inline prog_result run_in_child(const std::function<void()>& body)
{
    std::fflush(stdout);
    int out[2];
    if (pipe(out) != 0)
        return {"pipe failed", -1};
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return {"fork failed", -1};
    }
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        close(out[1]);
        body();
        std::fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    std::string output;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return {output, status};
}

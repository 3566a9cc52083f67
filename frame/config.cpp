#include "frame/config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/fatal.h"
#include "frame/linereader.h"
#include "frame/settings.h"

struct config_key {
    const char* key;
    double settings::*field;
};

static const config_key CONFIG_KEYS[] = {
    {"cc", &settings::cc},
    {"cb", &settings::cb},
    {"re", &settings::re},
    {"rc", &settings::rc},
    {"cf", &settings::charge_scale},
    {"vf", &settings::voltage_scale},
    {"lr", &settings::observer_rate},
    {"sl", &settings::cb_slope},
    {"se", &settings::sleep_error},
};

// A REAL value as the whole rest of its line: blanks before the number (as
// the formatted conversion always skipped them), blanks and the line end
// after it, nothing else. A number cut by a torn write ("3" of "3.5") still
// converts, so the line end is what proves the value whole; one too large
// for a double (5000 nines) is refused rather than read as infinity.
// Written infinities and NaN still read, as before.
static bool whole_real_value(const char* value, double* out)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(value, &end);
    if (end == value || (errno == ERANGE && std::isinf(v)))
        return false;
    end += std::strspn(end, " \t");
    if (std::strcmp(end, "\n") != 0 && std::strcmp(end, "\r\n") != 0)
        return false;
    *out = v;
    return true;
}

// The value without its line end and the blanks around it, as every known
// key's value is read (a number's blanks were always skipped).
static char* trimmed_value(char* value)
{
    value += std::strspn(value, " \t");
    size_t length = std::strcspn(value, "\r\n");
    while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t'))
        --length;
    value[length] = '\0';
    return value;
}

// Whether the value is one word between blanks and the line end, as a
// number's value is (a CR inside the line does not end it).
static bool whole_word_value(const char* value)
{
    const char* rest = value + std::strspn(value, " \t");
    rest += std::strcspn(rest, " \t\r\n");
    rest += std::strspn(rest, " \t");
    return std::strcmp(rest, "\n") == 0 || std::strcmp(rest, "\r\n") == 0;
}

// A path as the whole value but its line end and the blanks around it; one
// too long to store does not read, since a reload must not end on it.
static bool whole_path_value(char* value, char (&field)[TOVU_PATH_CAPACITY])
{
    value = trimmed_value(value);
    if (std::strlen(value) >= TOVU_PATH_CAPACITY)
        return false;
    copy_path_setting(field, value);
    return true;
}

// Applies one line to `tovu`; false when a recognised key's value does not
// read. Keys of other names (those of later versions included) are ignored.
static bool apply_config_line(char* line)
{
    // The key ends at the first '=', CR or LF; the value keeps the rest of
    // the line, its line end included.
    size_t key_end = std::strcspn(line, "=\r\n");
    char* value = line + key_end;
    if (*value != '\0') {
        *value = '\0';
        ++value;
    }
    for (const config_key& k : CONFIG_KEYS) {
        if (std::strcmp(line, k.key) == 0)
            return whole_real_value(value, &(tovu.*k.field));
    }
    if (std::strcmp(line, "ct") == 0) {
        if (!charge_table_converts(value, tovu.charge_table))
            return false;
        tovu.charge_table_set = 1;
    }
    if (std::strcmp(line, "rf") == 0) {
        if (!whole_path_value(value, tovu.result_path))
            return false;
        tovu.result_path_set = 1;
    }
    // The clock-following step and the state file.
    if (std::strcmp(line, "ts") == 0)
        return whole_word_value(value) && time_step_converts(trimmed_value(value),
                                                             &tovu.time_step_ms);
    if (std::strcmp(line, "sf") == 0)
        return whole_path_value(value, tovu.state_path);
    if (std::strcmp(line, "pb") == 0)
        return polarisation_branch_converts(value, &tovu.branch_r_ohm, &tovu.branch_tau_s);
    // The learned capacity: a number a health figure can be divided by.
    if (std::strcmp(line, "lc") == 0) {
        double mah = 0.0;
        if (!whole_real_value(value, &mah) || !std::isfinite(mah) || !(mah > 0.0))
            return false;
        tovu.learned_capacity_mah = mah;
        return true;
    }
    // The daemon's scheduled log generations.
    if (std::strcmp(line, "lt") == 0)
        return whole_word_value(value) && time_step_converts(trimmed_value(value),
                                                             &tovu.log_rotate_ms);
    if (std::strcmp(line, "lb") == 0)
        return whole_word_value(value) && time_step_converts(trimmed_value(value),
                                                             &tovu.log_rotate_bytes);
    return true;
}

std::string learned_capacity_line(double mah)
{
    char line[64];
    std::snprintf(line, sizeof line, "lc=%.9g\n", mah);
    return line;
}

int read_config(const char* path)
{
    // A file that is no regular file, or that cannot be read to its end, is
    // treated as one that cannot be opened: the warning, and the values of
    // the earlier layer stay. A line too long to store is found before any
    // memory is spent on it.
    FILE* file = open_text_file(path);
    line_census census;
    if (file != nullptr &&
        count_lines(file, UINT64_MAX, LINE_MAX_BYTES, &census) != CENSUS_OK) {
        std::fclose(file);
        file = nullptr;
    }
    if (file == nullptr) {
        std::printf("Warning: Failed to open config file %s\n", path);
        return 0;
    }
    std::rewind(file);

    // Whole configurations only: a power cut or a full disk leaves a file cut
    // anywhere, and a cut value still converts ("cb=3" of "cb=3.5"). A
    // configuration is applied only when every line reads, the last one
    // ended by its line feed, as every writer of this file ends it; else
    // the settings stay exactly as they were before the file. The whole
    // block is kept, so keys added later are covered too.
    const settings earlier = tovu;
    int bad_line = 0;
    int number = 0;
    size_t length = 0;
    char* line;
    while ((line = fgetln(file, &length)) != nullptr) {
        ++number;
        if (bad_line != 0)
            continue;  // read to the end all the same: the buffer is released there
        const bool ended = length > 0 && line[length - 1] == '\n';
        // A NUL byte (what a lost block reads as) ends the text early.
        if (!ended || std::strlen(line) != length || !apply_config_line(line))
            bad_line = number;
    }
    const bool whole = std::feof(file) != 0;
    std::fclose(file);
    if (!whole) {
        tovu = earlier;
        std::printf("Warning: Failed to open config file %s\n", path);
        return 0;
    }
    if (bad_line != 0)
        tovu = earlier;
    return bad_line;
}

// Links followed at most, as the kernel does before it reports ELOOP.
static const int MAX_LINK_HOPS = 40;

static std::string directory_of(const std::string& path)
{
    return path.substr(0, path.find_last_of('/') + 1);
}

// The file that opening `path` for writing would write: the end of a chain
// of symbolic links, and for a dangling link the name it points at, which
// is created through it so that the link stays. False, errno set, for a
// path that such an open refuses (a loop, a name that cannot be resolved).
// A missing folder is found by the caller, when the temporary file cannot
// be made there.
static bool replacement_target(const char* path, std::string* target)
{
    std::string at = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return false;
            break;  // a file to be created
        }
        if (!S_ISLNK(st.st_mode))
            break;
        if (hops == MAX_LINK_HOPS) {
            errno = ELOOP;
            return false;
        }
        char text[PATH_MAX];
        ssize_t n = readlink(at.c_str(), text, sizeof text - 1);
        if (n <= 0)
            return false;
        text[n] = '\0';
        at = text[0] == '/' ? std::string(text) : directory_of(at) + text;
    }
    if (at.empty() || at.back() == '/') {
        errno = EISDIR;
        return false;
    }
    *target = at;
    return true;
}

// A mkstemp pattern beside `target` whose name fits the folder's file-name
// limit: the target's name plus ".XXXXXX", its name shortened (to whole
// UTF-8 characters) where that would be too long.
static std::string temporary_pattern(const std::string& target)
{
    static const std::string suffix = ".XXXXXX";
    const std::string directory = directory_of(target);
    const std::string name = target.substr(directory.size());
    long name_max = pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
    if (name_max <= 0)
        name_max = NAME_MAX;
    size_t keep = name.size();
    if (keep + suffix.size() > static_cast<size_t>(name_max)) {
        keep = static_cast<size_t>(name_max) > suffix.size() ? name_max - suffix.size() : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
            --keep;
    }
    return directory + name.substr(0, keep) + suffix;
}

// Signals that would end the process while the temporary file exists are
// held from its creation until it has been renamed or removed, then take
// their usual effect. Faults the process raises itself stay deliverable.
static void hold_signals(sigset_t* previous)
{
    sigset_t held;
    sigfillset(&held);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&held, fault);
    sigprocmask(SIG_BLOCK, &held, previous);
}

static void release_signals(const sigset_t* previous, bool write_failed)
{
    // A write past the file-size limit raises SIGXFSZ as well as failing:
    // the failure is reported as a failed write, not as the signal's kill.
    sigset_t pending;
    if (write_failed && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1 &&
        sigismember(previous, SIGXFSZ) == 0) {
        sigset_t xfsz;
        sigemptyset(&xfsz);
        sigaddset(&xfsz, SIGXFSZ);
        const struct timespec no_wait = {0, 0};
        sigtimedwait(&xfsz, nullptr, &no_wait);
    }
    sigprocmask(SIG_SETMASK, previous, nullptr);
}

// Writes the nine lines (ten with a charge table) into the open temporary
// file and makes them durable.
// Every step is checked: a short write must not become the configuration.
static bool write_config_lines(FILE* out, mode_t mode)
{
    bool ok = std::fprintf(out, "cc=%6.9lf\n", tovu.cc) >= 0;
    ok = ok && std::fprintf(out, "cb=%6.9lf\n", tovu.cb) >= 0;
    ok = ok && std::fprintf(out, "rc=%6.9lf\n", tovu.rc) >= 0;
    ok = ok && std::fprintf(out, "re=%6.9lf\n", tovu.re) >= 0;
    ok = ok && std::fprintf(out, "vf=%6.9lf\n", tovu.voltage_scale) >= 0;
    ok = ok && std::fprintf(out, "cf=%6.9lf\n", tovu.charge_scale) >= 0;
    ok = ok && std::fprintf(out, "lr=%6.9lf\n", tovu.observer_rate) >= 0;
    ok = ok && std::fprintf(out, "sl=%6.9lf\n", tovu.cb_slope) >= 0;
    ok = ok && std::fprintf(out, "se=%6.9lf\n", tovu.sleep_error) >= 0;
    // Only a table in force is written: without one the file stays nine
    // lines, as older versions wrote it (and they ignore the key anyway).
    if (tovu.charge_table_set)
        ok = ok &&
             std::fprintf(out, "ct=%s\n", format_charge_table(tovu.charge_table).c_str()) >= 0;
    // Likewise the step's interval: the fitted model holds at it alone.
    if (tovu.time_step_ms > 0)
        ok = ok && std::fprintf(out, "ts=%d\n", tovu.time_step_ms) >= 0;
    // And the polarisation branch, only when on.
    if (tovu.branch_tau_s > 0.0)
        ok = ok && std::fprintf(out, "pb=%.9g,%.9g\n", tovu.branch_r_ohm, tovu.branch_tau_s) >= 0;
    // And the learned capacity, only when known: it belongs to the model in force.
    if (tovu.learned_capacity_mah > 0.0)
        ok = ok && std::fputs(learned_capacity_line(tovu.learned_capacity_mah).c_str(), out) >= 0;
    ok = ok && std::fflush(out) == 0;
    ok = ok && fchmod(fileno(out), mode) == 0;
    ok = ok && fsync(fileno(out)) == 0;
    return ok;
}

void write_config()
{
    // The new content goes to a temporary file beside the old one and is
    // renamed over it only when complete: a reader (a daemon reload) sees
    // either the old file or the new one, never a half-written one.
    std::string target;
    if (!replacement_target(tovu.config_path, &target))
        tovu_fatal(-3, "Could not open config file for writing!\n");
    std::string temp = temporary_pattern(target);

    // The replacement keeps the old file's permission bits; a new file gets
    // what creating it directly would have given.
    mode_t mode;
    struct stat old_state;
    if (stat(target.c_str(), &old_state) == 0) {
        mode = old_state.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }

    sigset_t previous_mask;
    hold_signals(&previous_mask);
    bool ok = false;
    int fd = mkstemp(&temp[0]);
    if (fd >= 0) {
        FILE* out = fdopen(fd, "w");
        if (out == nullptr) {
            close(fd);
        } else {
            ok = write_config_lines(out, mode);
            ok = (std::fclose(out) == 0) && ok;
        }
        ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
        if (!ok)
            std::remove(temp.c_str());
    }
    release_signals(&previous_mask, !ok);
    if (!ok)
        tovu_fatal(-3, "Could not open config file for writing!\n");

    // Make the rename itself durable. The new file is already in place, so
    // a failure here does not undo the write.
    std::string directory = directory_of(target);
    if (directory.empty())
        directory = ".";
    int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
}

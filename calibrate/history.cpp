/*
 * Turns calibration runs into comma-separated lines and back. Formatting replaces separators
 * inside texts, so a line splits into the same fields it was built from; parsing relies on that
 * fixed count and rejects a line as a whole rather than in part. Reading passes each complete line
 * through the parser and skips those it refuses, the header among them. Appending formats one
 * entry, writes and syncs it, and on failure cuts the file back to its earlier length.
 */
#include "calibrate/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

const char HISTORY_HEADER[] =
    "time,generations,samples,hours,capacity_mah,capacity_source,in_force_rms_v,"
    "candidate_rms_v,decision,reason,determined,in_force_points,candidate_points\n";

namespace {

// Must match the columns of HISTORY_HEADER and of format_history_line: a line with another count
// is refused.
constexpr int HISTORY_FIELDS = 13;

std::string without_commas(std::string text)
{
    for (char& c : text) {
        if (c == ',' || c == '\n' || c == '\r')
            c = ';';
    }
    return text;
}

std::string fixed(double v, int decimals)
{
    // Infinities become "nan" too; strtod reads that word back as NaN, so an unscored value
    // survives the round trip.
    if (!std::isfinite(v))
        return "nan";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string volts(double v) { return fixed(v, 6); }

bool whole_number(const std::string& text, double* out)
{
    // On an empty text strtod stops at the terminator, so the test below would accept it as 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    return *end == '\0';
}

}  // namespace

std::string format_history_line(const history_entry& e)
{
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%d,%ld,%.1f,%.1f", e.generations, e.samples, e.hours,
                  e.capacity_mah);
    return without_commas(e.time) + "," + numbers + "," + without_commas(e.capacity_source) +
           "," + volts(e.in_force_rms_v) + "," + volts(e.candidate_rms_v) + "," +
           (e.installed ? "installed" : "kept") + "," + without_commas(e.reason) + "," +
           without_commas(e.determined) + "," + fixed(e.in_force_points, 2) + "," +
           fixed(e.candidate_points, 2) + "\n";
}

bool parse_history_line(const std::string& line, history_entry* e)
{
    std::string text = line;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    else
        return false;  // a torn last line
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        // Empty fields are kept: "a,,b" gives three, the middle one empty.
        f.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    if (f.size() != HISTORY_FIELDS || f[0] == "time")
        return false;
    // Filled apart from *e, which stays untouched when a field is refused.
    history_entry got;
    double generations, samples;
    if (!whole_number(f[1], &generations) || !whole_number(f[2], &samples) ||
        !whole_number(f[3], &got.hours) || !whole_number(f[4], &got.capacity_mah) ||
        !whole_number(f[6], &got.in_force_rms_v) || !whole_number(f[7], &got.candidate_rms_v) ||
        !whole_number(f[11], &got.in_force_points) || !whole_number(f[12], &got.candidate_points))
        return false;
    if (f[8] != "installed" && f[8] != "kept")
        return false;
    got.time = f[0];
    got.generations = static_cast<int>(generations);
    got.samples = static_cast<long>(samples);
    got.capacity_source = f[5];
    got.installed = f[8] == "installed";
    got.reason = f[9];
    got.determined = f[10];
    *e = got;
    return true;
}

std::vector<history_entry> read_history(const std::string& path)
{
    std::vector<history_entry> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof())
            break;  // no line end: torn
        history_entry e;
        if (parse_history_line(line + "\n", &e))
            entries.push_back(e);
    }
    return entries;
}

bool append_history(const std::string& path, const history_entry& e)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    struct stat st;
    std::string text = format_history_line(e);
    // Header and first line go out as one text, so a failed first append removes both.
    if (fstat(fd, &st) == 0 && st.st_size == 0)
        text = HISTORY_HEADER + text;
    // -1 means the size is unknown, and then nothing is cut back.
    const off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        // A short write goes on from the first unwritten byte.
        done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    // Saved here because ftruncate and close may overwrite the errno the caller is to see.
    const int error = errno;
    if (!ok && before >= 0 && done > 0)
        (void)ftruncate(fd, before);  // no half line for the next run to read
    close(fd);
    errno = error;
    return ok;
}

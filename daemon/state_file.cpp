#include "daemon/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/atomic_file.h"
#include "frame/settings.h"
#include "model/time_step.h"

namespace {

constexpr int STATE_RECORD_CAPACITY = 512;  // bytes; a record is at most about 300
// The first layout has no measured line; both read, the second is written.
const char STATE_HEADER_1[] = "tovu state 1\n";
const char STATE_HEADER_2[] = "tovu state 2\n";
constexpr int STATE_HEADER_LENGTH = static_cast<int>(sizeof STATE_HEADER_1 - 1);
static_assert(sizeof STATE_HEADER_1 == sizeof STATE_HEADER_2, "one header length");

uint32_t fnv1a(const char* data, int length)
{
    // The standard 32-bit FNV-1a start value; the multiplication below wraps modulo 2^32, which
    // the hash relies on.
    uint32_t h = 2166136261u;
    for (int i = 0; i < length; ++i) {
        // Without the cast, a byte above 127 would be sign-extended where char is signed and
        // change the upper bits of the hash.
        h ^= static_cast<unsigned char>(data[i]);
        h *= 16777619u;
    }
    return h;
}

// The body (everything before the check line).
int format_body(const saved_state& s, char* out, int capacity)
{
    const int n = std::snprintf(out, static_cast<size_t>(capacity),
                                "%sbulk=%.17g\nsurface=%.17g\ngain=%.17g,%.17g\n"
                                "sensitivity=%.17g,%.17g,%.17g,%.17g\ntimestamp=%" PRIu64 "\n",
                                s.measured ? STATE_HEADER_2 : STATE_HEADER_1, s.bulk, s.surface,
                                s.gain.gain[0], s.gain.gain[1], s.gain.sensitivity[0][0],
                                s.gain.sensitivity[0][1], s.gain.sensitivity[1][0],
                                s.gain.sensitivity[1][1], s.timestamp);
    if (n <= 0 || n >= capacity)
        return 0;
    int at = n;
    if (s.measured) {
        const saved_measurement& m = s.measurement;
        const int k = std::snprintf(out + at, static_cast<size_t>(capacity - at),
                                    "measured=%.17g,%.17g,%.17g,%d\n", m.voltage, m.charge_current,
                                    m.discharge_current, m.asleep);
        if (k <= 0 || k >= capacity - at)
            return 0;
        at += k;
    }
    if (s.has_branch) {
        // The branch line belongs to the second layout alone.
        if (!s.measured)
            return 0;
        const int k = std::snprintf(out + at, static_cast<size_t>(capacity - at), "branch=%.17g\n",
                                    s.branch_volts);
        if (k <= 0 || k >= capacity - at)
            return 0;
        at += k;
    }
    const int k = std::snprintf(out + at, static_cast<size_t>(capacity - at), "clock=%" PRId64 "\n",
                                s.clock_ms);
    return k > 0 && k < capacity - at ? at + k : 0;
}

bool plausible(double v)
{
    return std::isfinite(v) && v >= STATE_LOWEST_V && v <= STATE_HIGHEST_V;
}

}  // namespace

int format_saved_state(const saved_state& s, char* out, int capacity)
{
    const int body = format_body(s, out, capacity);
    if (body == 0)
        return 0;
    // The check line takes 15 bytes, so a 285-byte body gives a 300-byte record. The hash covers
    // the body only, as the line cannot include itself.
    const int n = std::snprintf(out + body, static_cast<size_t>(capacity - body), "check=%08" PRIx32 "\n",
                                fnv1a(out, body));
    return n > 0 && body + n < capacity ? body + n : 0;
}

bool parse_saved_state(const char* text, int length, saved_state* out, const char** reason)
{
    const int header = STATE_HEADER_LENGTH;
    const bool second = length >= header && std::memcmp(text, STATE_HEADER_2, static_cast<size_t>(header)) == 0;
    if (!second && (length < header || std::memcmp(text, STATE_HEADER_1, static_cast<size_t>(header)) != 0)) {
        *reason = "not a state file";
        return false;
    }
    if (length >= STATE_RECORD_CAPACITY || std::memchr(text, '\0', static_cast<size_t>(length))) {
        *reason = "torn or damaged";
        return false;
    }
    char copy[STATE_RECORD_CAPACITY];
    std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    saved_state s = {};
    unsigned long long timestamp = 0;
    long long clock = 0;
    observer_gain& g = s.gain;
    int at = 0;
    int rest = 0;
    bool whole = std::sscanf(copy + header,
                             "bulk=%lf\nsurface=%lf\ngain=%lf,%lf\nsensitivity=%lf,%lf,%lf,%lf\n"
                             "timestamp=%llu\n%n",
                             &s.bulk, &s.surface, &g.gain[0], &g.gain[1], &g.sensitivity[0][0],
                             &g.sensitivity[0][1], &g.sensitivity[1][0], &g.sensitivity[1][1],
                             &timestamp, &at) == 9 &&
                 at > 0;
    at += header;
    if (whole && second) {
        saved_measurement& m = s.measurement;
        rest = 0;
        whole = std::sscanf(copy + at, "measured=%lf,%lf,%lf,%d\n%n", &m.voltage, &m.charge_current,
                            &m.discharge_current, &m.asleep, &rest) == 4 &&
                rest > 0;
        at += rest;
        s.measured = true;
        rest = 0;
        if (whole && std::sscanf(copy + at, "branch=%lf\n%n", &s.branch_volts, &rest) == 1 && rest > 0) {
            at += rest;
            s.has_branch = true;
        }
    }
    if (!whole || std::sscanf(copy + at, "clock=%lld\n", &clock) != 1) {
        *reason = "torn or damaged";
        return false;
    }
    s.timestamp = timestamp;
    s.clock_ms = clock;
    // Only the exact text of these values, with its check, is a record:
    // anything cut short, edited or written by something else is not.
    char again[STATE_RECORD_CAPACITY];
    const int n = format_saved_state(s, again, sizeof again);
    if (n != length || std::memcmp(again, text, static_cast<size_t>(n)) != 0) {
        *reason = "torn or damaged";
        return false;
    }
    if (!plausible(s.bulk) || !plausible(s.surface) ||
        (s.has_branch && !(std::fabs(s.branch_volts) <= STATE_HIGHEST_V))) {
        *reason = "implausible voltages";
        return false;
    }
    // Also false for non-finite values.
    bool reachable = std::fabs(g.gain[0]) <= STATE_GAIN_LIMIT && std::fabs(g.gain[1]) <= STATE_GAIN_LIMIT;
    for (const auto& row : g.sensitivity)
        reachable = reachable && std::fabs(row[0]) <= STATE_SENSITIVITY_LIMIT_V &&
                    std::fabs(row[1]) <= STATE_SENSITIVITY_LIMIT_V;
    if (!reachable) {
        *reason = "implausible gain";
        return false;
    }
    *out = s;
    return true;
}

bool save_state_file(const char* path, const saved_state& s)
{
    char text[STATE_RECORD_CAPACITY];
    const int n = format_saved_state(s, text, sizeof text);
    return n > 0 && write_file_whole(path, text, static_cast<size_t>(n));
}

bool load_state_file(const char* path, saved_state* out, const char** reason)
{
    // Non-blocking, so that a FIFO planted at the path cannot hold the start.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *reason = errno == ENOENT ? "missing" : "cannot be opened";
        return false;
    }
    struct stat st;
    // Asked of the open descriptor, not the path, so the file examined is the one read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *reason = "not a regular file";
        return false;
    }
    char text[STATE_RECORD_CAPACITY];
    int length = 0;
    for (;;) {
        // One read may return less than the whole file, so the loop appends until end of file.
        const ssize_t got = read(fd, text + length, sizeof text - static_cast<size_t>(length));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close(fd);
            *reason = "cannot be read";
            return false;
        }
        if (got == 0)
            break;
        length += static_cast<int>(got);
        // Stopping at a full buffer also keeps the next read from asking for 0 bytes, whose result
        // of 0 would look like end of file.
        if (length == static_cast<int>(sizeof text)) {
            close(fd);
            *reason = "not a state file";
            return false;
        }
    }
    close(fd);
    return parse_saved_state(text, length, out, reason);
}

bool resume_saved_state(const saved_state& saved, const sample& first, const battery_model& model,
                        int64_t now_ms, int time_step_ms, state_pair* out, observer_gain* gain,
                        char* reason_text, int capacity, double* branch_volts)
{
    const int64_t age = now_ms - saved.clock_ms;
    if (age < 0) {
        std::snprintf(reason_text, static_cast<size_t>(capacity), "saved in the future");
        return false;
    }
    if (age > STATE_MAX_AGE_MS) {
        std::snprintf(reason_text, static_cast<size_t>(capacity), "older than %" PRId64 " h",
                      STATE_MAX_AGE_MS / 3600000);
        return false;
    }
    battery_model m = model;
    m.set_bulk_voltage(saved.bulk);
    double x0 = saved.bulk, x1 = saved.surface;
    observer_gain g = saved.gain;
    // The time the daemon was away, as rest: the wall clock's, since the
    // device's timestamps may start again at a boot.
    if (time_step_ms > 0 && age > 0) {
        const double A[2][2] = {{model_element::a00(m), model_element::a01(m)},
                                {model_element::a10(m), model_element::a11(m)}};
        const double B[2] = {model_element::b0(m), model_element::b1(m)};
        double Ad[2][2], Bd[2];
        discretise_span(A, B, span_of_gap(static_cast<uint64_t>(age), time_step_ms), Ad, Bd);
        const double r0 = Ad[0][0] * x0 + Ad[0][1] * x1;
        const double r1 = Ad[1][0] * x0 + Ad[1][1] * x1;
        x0 = r0;
        x1 = r1;
        // With no measurement the sensitivity moves as the state does.
        const double (&P)[2][2] = saved.gain.sensitivity;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                g.sensitivity[i][j] = Ad[i][0] * P[0][j] + Ad[i][1] * P[1][j];
    }
    // The gain acts on the output error through C: with 1 - C L outside
    // (-1, 1) every correction grows the error, which no run keeps.
    const double loop = model_element::c0(m) * g.gain[0] + model_element::c1(m) * g.gain[1];
    if (!(loop > 0.0 && loop < 2.0)) {
        std::snprintf(reason_text, static_cast<size_t>(capacity), "implausible gain");
        return false;
    }
    const double u = net_current(first);
    const double off =
        first.voltage() - model_element::prediction(model_element::d(m), u,
                                                    model_element::c0(m) * x0 + model_element::c1(m) * x1);
    // What the model does not carry at the save, and the resistance it
    // shows beyond the model when it was under a load.
    double excess = 0.0, beyond = 0.0;
    bool loaded = false;
    if (saved.measured) {
        const saved_measurement& k = saved.measurement;
        const sample last(k.voltage, k.charge_current, k.discharge_current, saved.timestamp, k.asleep);
        const double u_last = net_current(last);
        excess = last.voltage() -
                 model_element::prediction(model_element::d(m), u_last,
                                           model_element::c0(m) * saved.bulk + model_element::c1(m) * saved.surface);
        loaded = std::fabs(u_last) >= STATE_RESISTANCE_CURRENT_A;
        if (loaded)
            beyond = excess / u_last;
    }
    // What a swapped cell or a long unlogged use moves is the charge; the
    // load moves the terminal voltage too, by more than the model carries.
    const double allowed = STATE_VOLTAGE_TOLERANCE_V +
                           STATE_LOAD_ALLOWANCE * std::fabs(u) * (std::fabs(m.re()) + std::fabs(beyond));
    // Also false for a NaN measurement or model: nothing to compare with.
    if (!(std::fabs(off) <= allowed)) {
        std::snprintf(reason_text, static_cast<size_t>(capacity),
                      "the first measurement is %.3f V from its prediction", off);
        return false;
    }
    if (saved.measured) {
        // The excess persists or follows the current: the span between.
        const double scaled = loaded ? beyond * u : excess;
        const double low = std::fmin(excess, scaled), high = std::fmax(excess, scaled);
        // Written so that a NaN anywhere refuses.
        if (!(off >= low - STATE_VOLTAGE_TOLERANCE_V && off <= high + STATE_VOLTAGE_TOLERANCE_V)) {
            std::snprintf(reason_text, static_cast<size_t>(capacity),
                          "the first measurement does not follow the saved one (%.3f V apart)",
                          off < low ? off - low : off - high);
            return false;
        }
    }
    *out = state_pair(x0, x1);
    *gain = g;
    // The polarisation branch, when on, goes on from its saved voltage,
    // relaxed over the time between as over rest.
    if (branch_volts != nullptr) {
        const bool branch_on = tovu.branch_tau_s > 0.0 && saved.has_branch;
        *branch_volts =
            branch_on ? saved.branch_volts * std::exp(-(static_cast<double>(age) / 1000.0) / tovu.branch_tau_s)
                      : 0.0;
    }
    return true;
}

bool state_file_replaceable(const char* path, const char** reason)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        *reason = "cannot be looked at";
        return errno == ENOENT;
    }
    if (!plain_own_file(st, reason))
        return false;
    // An empty file holds nothing anyone could lose.
    saved_state ignored;
    const char* why = nullptr;
    if (st.st_size == 0 || load_state_file(path, &ignored, &why))
        return true;
    // A record of ours that no longer reads whole still starts as one.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    char head[STATE_HEADER_LENGTH];
    const bool ours = fd >= 0 && read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                      (std::memcmp(head, STATE_HEADER_1, sizeof head) == 0 ||
                       std::memcmp(head, STATE_HEADER_2, sizeof head) == 0);
    if (fd >= 0)
        close(fd);
    *reason = "not a state file";
    return ours;
}

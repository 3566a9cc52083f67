/*
 * Turns the attribute files of one battery folder into one cell's volts and a charge or discharge
 * current. ps_choose_battery settles the folder, ps_reader_init prepares a ps_reader for it, and
 * each ps_reader_measure checks the folder, reads presence, voltage, current and status, and then
 * applies the cell count, the sign votes and the charge counter. The ps_reader carries what lasts
 * between calls, such as open files, names known to be missing, votes and the last counter
 * reading, so ps_reader_init has to come before the calls that use it. When the counter passes its
 * checks, its change over time replaces the sampled current.
 */
#include "daemon/ps_reader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Indexed by the PS_ attribute constants: the order of the names must follow the order of those
// values, or one attribute would be read from another's file.
const char* const ATTRIBUTE_FILES[PS_ATTRIBUTE_COUNT] = {
    "present",        "voltage_now", "voltage_avg", "current_now", "current_avg", "power_now",
    "status",         "charge_counter", "charge_now", "energy_now", "temp",        "capacity",
    "charge_full",    "charge_full_design", "energy_full", "energy_full_design",
    "voltage_min_design"};

constexpr long SYSFS_MAGIC_NUMBER = 0x62656572;
constexpr double MICRO_PER_UNIT = 1e6;         // µV per V, µA per A
constexpr double SECONDS_PER_HOUR = 3600.0;
constexpr double MS_PER_S = 1000.0;

void set_fault(const ps_reader* r, ps_fault* f, int a, const char* reason)
{
    std::snprintf(f->path, sizeof f->path, "%s/%s", r->folder, ATTRIBUTE_FILES[a]);
    std::snprintf(f->reason, sizeof f->reason, "%s", reason);
}

// Reads attribute `a` as an integer. PS_READ_MISSING leaves the fault unset.
ps_read_result read_number(ps_reader* r, int a, long long* value, ps_fault* f)
{
    // A name found missing is not tried again until check_folder reports a change, which spares an
    // open at each measurement. A name marked absent stays so until the reader is initialised
    // again.
    if (r->absent[a] || (r->missing[a] && !r->folder_changed))
        return PS_READ_MISSING;
    char path[PS_FILE_PATH_CAPACITY];
    ps_reader_path(r, a, path);
    char text[PS_ATTRIBUTE_CAPACITY];
    size_t length = 0;
    const char* reason = nullptr;
    const ps_read_result got = ps_file_read(&r->files[a], path, text, &length, &reason);
    r->missing[a] = got == PS_READ_MISSING;
    if (got == PS_READ_FAILED)
        set_fault(r, f, a, reason);
    if (got != PS_READ_OK)
        return got;
    if (!parse_ps_integer(text, length, value)) {
        set_fault(r, f, a, "not a number");
        return PS_READ_FAILED;
    }
    return PS_READ_OK;
}

// The first of `choices` that exists: its index in *which.
ps_read_result read_first(ps_reader* r, std::initializer_list<int> choices, long long* value,
                          int* which, ps_fault* f)
{
    for (int a : choices) {
        const ps_read_result got = read_number(r, a, value, f);
        // Only a missing file passes the turn to the next choice. One that exists but cannot be
        // read ends the search, so a broken voltage_now is reported and not quietly replaced by
        // voltage_avg.
        if (got != PS_READ_MISSING) {
            *which = a;
            return got;
        }
    }
    return PS_READ_MISSING;
}

// Whether a current of `amperes` (the driver's sign) under `status` drains
// the battery (ps_reader.h states the rule), then the sample's vote.
bool drains(ps_reader* r, double amperes, ps_status status)
{
    const long long votes = r->sign_votes;
    const bool settled = votes >= PS_SIGN_SETTLED_VOTES || votes <= -PS_SIGN_SETTLED_VOTES;
    // The leading convention: +1 a positive discharge, -1 the kernel's.
    const int convention = votes > 0 ? 1 : (votes < 0 ? -1 : 0);
    const bool by_sign = convention >= 0 ? amperes > 0.0 : amperes < 0.0;
    const bool by_kernel = amperes < 0.0;
    bool drain = false;
    // Until the votes settle, the status word decides for Charging and Discharging; afterwards the
    // sign does, even against the word. For other states the leading convention is used at once,
    // or the kernel's sign when the votes are level. With no votes, +0.5 A under Discharging
    // drains and casts a vote of +1; a following +0.2 A under Full then drains too, because a
    // positive current now leads as discharge.
    if (amperes == 0.0)
        drain = false;
    else if (status == PS_STATUS_CHARGING)
        drain = settled && by_sign;
    else if (status == PS_STATUS_DISCHARGING)
        drain = !settled || by_sign;
    else
        drain = convention != 0 ? by_sign : by_kernel;
    // The vote comes after the decision, so a sample never backs its own reading. Only Discharging
    // votes, since there the direction is known from the word.
    if (r->voting && status == PS_STATUS_DISCHARGING && amperes != 0.0)
        r->sign_votes += amperes > 0.0 ? 1 : -1;
    return drain;
}

// Cells in series from the design voltages or a measured one (volts).
int cells_for(double volts, double per_cell)
{
    // Finds the smallest count that brings one cell's share down to per_cell. For 8.7 V at 4.5 V
    // per cell, one cell gives 8.7 and two give 4.35, so the answer is 2. Zero means that even
    // PS_MAX_CELLS cells leave too much for each.
    for (int n = 1; n <= PS_MAX_CELLS; ++n)
        if (volts / n <= per_cell)
            return n;
    return 0;
}

// A design voltage (µV) of the folder, read once, outside the kept files.
bool design_volts(const ps_reader* r, const char* name, double* volts)
{
    char path[PS_FILE_PATH_CAPACITY];
    std::snprintf(path, sizeof path, "%s/%s", r->folder, name);
    ps_file file;
    ps_file_reset(&file);
    char text[PS_ATTRIBUTE_CAPACITY];
    size_t length = 0;
    const char* reason = nullptr;
    long long micro = 0;
    const bool ok = ps_file_read(&file, path, text, &length, &reason) == PS_READ_OK &&
                    parse_ps_integer(text, length, &micro) && micro > 0 &&
                    static_cast<double>(micro) / MICRO_PER_UNIT <= PS_MAX_PACK_VOLTS;
    ps_file_close(&file);
    if (ok)
        *volts = static_cast<double>(micro) / MICRO_PER_UNIT;
    return ok;
}

// Fixes the cell count once, from the most telling source available: the design maximum against a
// full cell, then the design minimum against a nominal cell, then the voltage just measured. The
// measured one comes last because a pack low on charge can look like one with fewer cells.
void count_cells(ps_reader* r, double first_volts)
{
    double volts = 0.0;
    int n = 0;
    if (design_volts(r, "voltage_max_design", &volts) &&
        (n = cells_for(volts, PS_CELL_FULL_VOLTS)) > 0) {
        r->cells_from = "voltage_max_design";
    } else if (design_volts(r, "voltage_min_design", &volts) &&
               (n = cells_for(volts, PS_CELL_NOMINAL_VOLTS)) > 0) {
        r->cells_from = "voltage_min_design";
    } else {
        n = cells_for(first_volts, PS_CELL_FULL_VOLTS);
        r->cells_from = "the first voltage";
    }
    r->cells = n > 0 ? n : PS_MAX_CELLS;
}

// The folder's own identity; a folder replaced or gone closes every file,
// so that each is looked for by name again.
void check_folder(ps_reader* r)
{
    if (!r->plain) {
        r->folder_changed = true;  // only `absent` holds files back
        return;
    }
    struct stat st;
    const bool there = stat(r->folder, &st) == 0;
    // A file moved out of the folder keeps its link, so only the folder
    // tells: any change of its entries (its modification time, which the
    // file system may keep coarser than the changes come) opens every file
    // by name again, and so does every PS_PLAIN_REOPEN_EVERY-th measurement.
    r->folder_changed = !there || st.st_mtim.tv_sec != r->listed_at.tv_sec ||
                        st.st_mtim.tv_nsec != r->listed_at.tv_nsec ||
                        ++r->kept_for >= PS_PLAIN_REOPEN_EVERY;
    if (there)
        r->listed_at = st.st_mtim;
    // The identity is compared even when the modification time is unchanged, so a different folder
    // put at the same path with an equal time is still noticed.
    if (!r->folder_changed && r->have_identity && st.st_dev == r->dev && st.st_ino == r->ino)
        return;
    r->folder_changed = true;
    r->kept_for = 0;
    // Open descriptors would go on reading the files of the old folder. Closing them makes
    // ps_file_read open each one by its path again.
    for (ps_file& file : r->files)
        ps_file_close(&file);
    r->have_identity = there;
    if (there) {
        r->dev = st.st_dev;
        r->ino = st.st_ino;
    }
}

// The counter's reading in µAh, or false (`why` set when it exists but
// cannot be used).
bool read_counter(ps_reader* r, double pack_volts, int* which, double* uah, const char** why)
{
    long long value = 0;
    ps_fault f;
    const ps_read_result got =
        read_first(r, {PS_CHARGE_COUNTER, PS_CHARGE_NOW, PS_ENERGY_NOW}, &value, which, &f);
    *why = nullptr;
    // A missing counter leaves `why` null, which use_counter takes as nothing to report; an
    // existing one that fails gets a reason and counts as a fault.
    if (got == PS_READ_MISSING)
        return false;
    if (got == PS_READ_FAILED) {
        *why = "cannot be read";
        return false;
    }
    // µWh over V is µAh.
    *uah = *which == PS_ENERGY_NOW ? static_cast<double>(value) / pack_volts
                                   : static_cast<double>(value);
    return true;
}

// The counter's interval mean (A, positive: charge) into *amperes, or the
// sampled `sampled` (A, positive: charge) kept.
void use_counter(ps_reader* r, double pack_volts, double sampled, int64_t now_ms, double* amperes,
                 ps_measurement* out)
{
    int which = PS_CHARGE_COUNTER;
    double uah = 0.0;
    const char* why = nullptr;
    const bool read = read_counter(r, pack_volts, &which, &uah, &why);
    if (!read && why == nullptr) {
        r->counter_anchored = false;
        return;  // no counter: nothing to say
    }
    // A difference makes sense only between two readings of the same attribute. If charge_counter
    // vanishes and charge_now takes over, their zero points may differ, so the new one starts a
    // fresh interval.
    const bool anchored = r->counter_anchored && r->counter_attribute == which && read;
    const double moved_uah = anchored ? uah - r->counter_uah : 0.0;
    const int64_t elapsed_ms = anchored ? now_ms - r->counter_at_ms : 0;
    // The new reading is stored before any of the returns below, so the next interval starts here
    // even when this one is rejected or skipped.
    r->counter_anchored = read;
    r->counter_attribute = which;
    r->counter_uah = uah;
    r->counter_at_ms = now_ms;
    if (read && (!anchored || elapsed_ms <= 0))
        return;  // the first reading, or no time between: the sampled current

    // µAh over ms: 1 µAh = 3.6e-3 A s.
    const double seconds = static_cast<double>(elapsed_ms) / MS_PER_S;
    // A fall of 500 µAh in 5 s gives -500 / 1e6 * 3600 / 5 = -0.36 A. A failed read has no elapsed
    // time, and the test of `read` keeps it from dividing by zero.
    const double mean = read ? moved_uah / MICRO_PER_UNIT * SECONDS_PER_HOUR / seconds : 0.0;
    // The charge the sampled current should have moved: 0.36 A over 5 s is 500 µAh. A counter that
    // stands still is called stalled only when this reaches PS_COUNTER_STALL_UAH, because a small
    // current may not fill one step of a coarse counter.
    const double expected_uah = std::fabs(sampled) * seconds / SECONDS_PER_HOUR * MICRO_PER_UNIT;
    if (read && why == nullptr) {
        if (std::fabs(mean) > PS_MAX_AMPERES)
            why = "jumps or resets";
        else if (moved_uah == 0.0 && expected_uah >= PS_COUNTER_STALL_UAH)
            why = "stalls";
        else if (std::fabs(mean) > PS_COUNTER_AGAINST_AMPERES &&
                 std::fabs(sampled) > PS_COUNTER_AGAINST_AMPERES && (mean > 0.0) != (sampled > 0.0))
            why = "moves against the current";
    }
    if (why != nullptr) {
        // The event is raised only on the change from used to unused, so a counter that stays bad
        // is announced once.
        if (!r->counter_unused) {
            out->counter_event = PS_COUNTER_DROPPED;
            out->counter_reason = why;
        }
        r->counter_unused = true;
        r->counter_skip_next = true;
        return;
    }
    // After a fault, the first interval without one only clears this flag and the sampled current
    // stands. The counter is taken up again at the next good interval, so one that fails every
    // other time does not switch back and forth.
    if (r->counter_skip_next) {
        r->counter_skip_next = false;
        return;
    }
    if (r->counter_unused) {
        out->counter_event = PS_COUNTER_RESUMED;
        r->counter_unused = false;
    }
    if (moved_uah == 0.0)
        return;  // too small a current to move it: the sampled one
    *amperes = mean;
    out->from_counter = true;
}

}  // namespace

// Relies on the folder state found by the latest measurement: in a plain folder, a file that was
// missing then and has appeared since is reported as missing until the next measurement looks at
// the folder.
bool ps_reader_number(ps_reader* r, int a, long long* value)
{
    ps_fault ignored;
    return read_number(r, a, value, &ignored) == PS_READ_OK;
}

void ps_reader_path(const ps_reader* r, int a, char (&path)[PS_FILE_PATH_CAPACITY])
{
    std::snprintf(path, sizeof path, "%s/%s", r->folder, ATTRIBUTE_FILES[a]);
}

void ps_reader_init(ps_reader* r, const char* folder, bool want_gauge)
{
    std::memset(r, 0, sizeof *r);
    std::snprintf(r->folder, sizeof r->folder, "%s", folder);
    // Without a trailing slash, so that messages name files plainly.
    size_t length = std::strlen(r->folder);
    while (length > 1 && r->folder[length - 1] == '/')
        r->folder[--length] = '\0';
    // The memset leaves every descriptor at 0, which is a valid one. Without this reset the first
    // check of a plain folder would close descriptor 0.
    for (ps_file& file : r->files)
        ps_file_reset(&file);
    struct statfs fs;
    // A folder whose file system cannot be asked counts as plain, which costs extra checks but
    // does not miss a replaced file.
    r->plain = !(statfs(r->folder, &fs) == 0 && static_cast<long>(fs.f_type) == SYSFS_MAGIC_NUMBER);
    r->want_gauge = want_gauge;
    if (!r->plain) {
        // A driver's attributes are fixed while it is bound: those it does
        // not offer are not looked for at every measurement.
        for (int a = 0; a < PS_ATTRIBUTE_COUNT; ++a) {
            char path[PS_FILE_PATH_CAPACITY];
            ps_reader_path(r, a, path);
            struct stat st;
            r->absent[a] = stat(path, &st) != 0;
        }
    }
}

void ps_reader_close(ps_reader* r)
{
    for (ps_file& file : r->files)
        ps_file_close(&file);
}

// check_folder comes first because read_number depends on folder_changed. Each return of false
// lies before the cell count, the votes and the counter are touched, so a bad reading leaves no
// trace in them.
static bool measure(ps_reader* r, int64_t boottime_ms, ps_measurement* out, ps_fault* f)
{
    check_folder(r);
    long long present = 1;
    // The file is optional: when it is missing, `present` keeps its 1 and the battery counts as
    // present.
    if (read_number(r, PS_PRESENT, &present, f) == PS_READ_FAILED)
        return false;
    if (present == 0) {
        set_fault(r, f, PS_PRESENT, "battery not present");
        return false;
    }

    long long microvolts = 0;
    int voltage_from = PS_VOLTAGE_NOW;
    ps_read_result got = read_first(r, {PS_VOLTAGE_NOW, PS_VOLTAGE_AVG}, &microvolts,
                                    &voltage_from, f);
    // read_number leaves the fault unset for a missing file, so it is filled in here, under the
    // name of the preferred attribute.
    if (got == PS_READ_MISSING)
        set_fault(r, f, PS_VOLTAGE_NOW, std::strerror(ENOENT));
    if (got != PS_READ_OK)
        return false;
    const double pack_volts = static_cast<double>(microvolts) / MICRO_PER_UNIT;
    // Also the power's divisor: no battery reads zero volts.
    if (microvolts <= 0 || pack_volts > PS_MAX_PACK_VOLTS) {
        set_fault(r, f, voltage_from, "not a battery voltage");
        return false;
    }
    // Before the count is fixed, a provisional one from this voltage serves the range check.
    // r->cells itself stays 0 until a whole measurement has succeeded.
    const int cells = r->cells > 0 ? r->cells : cells_for(pack_volts, PS_CELL_FULL_VOLTS);
    if (cells == 0 || pack_volts / cells > PS_MAX_CELL_VOLTS) {
        set_fault(r, f, voltage_from, "not a battery voltage");
        return false;
    }

    long long micro = 0;
    int current_from = PS_CURRENT_NOW;
    got = read_first(r, {PS_CURRENT_NOW, PS_CURRENT_AVG, PS_POWER_NOW}, &micro, &current_from, f);
    if (got == PS_READ_MISSING)
        set_fault(r, f, PS_CURRENT_NOW, "neither current_now, current_avg nor power_now");
    if (got != PS_READ_OK)
        return false;
    // µW over µV is amperes.
    const double amperes = current_from == PS_POWER_NOW
                               ? static_cast<double>(micro) / static_cast<double>(microvolts)
                               : static_cast<double>(micro) / MICRO_PER_UNIT;
    if (!(std::fabs(amperes) <= PS_MAX_AMPERES)) {
        set_fault(r, f, current_from,
                  current_from == PS_POWER_NOW ? "not a battery power" : "not a battery current");
        return false;
    }

    if (r->absent[PS_STATUS]) {
        set_fault(r, f, PS_STATUS, std::strerror(ENOENT));
        return false;
    }
    char path[PS_FILE_PATH_CAPACITY];
    ps_reader_path(r, PS_STATUS, path);
    char text[PS_ATTRIBUTE_CAPACITY];
    size_t length = 0;
    const char* reason = nullptr;
    // The status is a word, so it bypasses read_number and its memory of missing files; here a
    // missing file is a fault like any other.
    if (ps_file_read(&r->files[PS_STATUS], path, text, &length, &reason) != PS_READ_OK) {
        set_fault(r, f, PS_STATUS, reason);
        return false;
    }
    const ps_status status = parse_ps_status(text, length);
    // Indexed by ps_status, so the entries must keep the order of that enum. An unknown status
    // gives an absent state but does not fail the measurement.
    static const result_state STATES[] = {RESULT_STATE_ABSENT, RESULT_STATE_CHARGING,
                                          RESULT_STATE_DISCHARGING, RESULT_STATE_NOT_CHARGING,
                                          RESULT_STATE_FULL};
    out->state = STATES[status];

    // Every reading is good: the measurement is taken.
    if (r->cells == 0)
        count_cells(r, pack_volts);
    const double size = std::fabs(amperes);
    double signed_amperes = drains(r, amperes, status) ? -size : size;  // positive: charge
    // The sampled current goes in by value and the same variable is the output, so it simply stays
    // when the counter is not used.
    use_counter(r, pack_volts, signed_amperes, boottime_ms, &signed_amperes, out);
    // Only the voltage is divided: cells in series share it, while the same current flows through
    // each of them.
    out->volts = pack_volts / r->cells;
    out->charge_amperes = signed_amperes > 0.0 ? signed_amperes : 0.0;
    out->discharge_amperes = signed_amperes < 0.0 ? -signed_amperes : 0.0;

    if (r->want_gauge) {
        ps_fault ignored;
        long long value = 0;
        // A gauge value that is missing, unreadable or out of range only clears its flag. The
        // limits are tenths of a degree, -100.0 to 200.0 °C.
        out->have_temp = read_number(r, PS_TEMP, &value, &ignored) == PS_READ_OK &&
                         value >= -1000 && value <= 2000;
        out->temp_decidegrees = out->have_temp ? value : 0;
        out->have_capacity = read_number(r, PS_CAPACITY, &value, &ignored) == PS_READ_OK &&
                             value >= 0 && value <= 100;
        out->capacity_percent = out->have_capacity ? value : 0;
    }
    return true;
}

bool ps_reader_measure(ps_reader* r, int64_t boottime_ms, ps_measurement* out, ps_fault* f)
{
    *out = ps_measurement();
    if (measure(r, boottime_ms, out, f))
        return true;
    // The interval from the last good reading spans the skipped ones.
    r->counter_anchored = false;
    return false;
}

// A folder with a readable type file is judged as a supply itself. Otherwise its entries are
// searched, and exactly one present battery that does not belong to a peripheral must remain; none
// or several give a refusal that lists what was found.
bool ps_choose_battery(const char* given, char (&chosen)[TOVU_PATH_CAPACITY], char* message,
                       int capacity)
{
    std::string folder = given;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // Leaves *word untouched on failure, so callers that ignore the result see their empty string.
    auto word_of = [](const std::string& path, std::string* word) {
        ps_file file;
        ps_file_reset(&file);
        char text[PS_ATTRIBUTE_CAPACITY];
        size_t length = 0;
        const char* reason = nullptr;
        const bool ok = ps_file_read(&file, path.c_str(), text, &length, &reason) == PS_READ_OK;
        ps_file_close(&file);
        if (ok)
            *word = std::string(text, std::strcspn(text, "\r\n"));
        return ok;
    };
    auto choose = [&](const std::string& path) {
        // A path that does not fit is refused, because a cut one could name another folder.
        if (path.size() >= sizeof chosen)
            return false;
        std::snprintf(chosen, sizeof chosen, "%s", path.c_str());
        return true;
    };
    std::string type;
    if (word_of(folder + "/type", &type)) {
        if (type == "Battery" && choose(folder))
            return true;
        std::snprintf(message, static_cast<size_t>(capacity), "Not a battery: %s (type %s)\n",
                      folder.c_str(), type.c_str());
        return false;
    }
    // A folder of supply folders: each entry with a type file.
    std::vector<std::string> supplies;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            std::string t;
            if (name != "." && name != ".." && word_of(folder + "/" + name + "/type", &t))
                supplies.push_back(name);
        }
        closedir(d);
    }
    if (supplies.empty())
        return choose(folder);  // a folder of plain files standing for one battery
    // readdir promises no order; sorting keeps the lists in the messages the same from run to run.
    std::sort(supplies.begin(), supplies.end());
    std::vector<std::string> batteries;
    std::string others;
    for (const std::string& name : supplies) {
        const std::string at = folder + "/" + name;
        std::string t, scope, present;
        word_of(at + "/type", &t);
        // A missing scope or present file does not exclude a supply: only the exact words "Device"
        // and "0" do.
        const bool device = word_of(at + "/scope", &scope) && scope == "Device";
        const bool absent = word_of(at + "/present", &present) && present == "0";
        if (t == "Battery" && !device && !absent) {
            batteries.push_back(name);
            continue;
        }
        // Builds entries such as "ac (Mains), mouse (Battery, scope Device)", so the refusal shows
        // why each supply was passed over.
        others += (others.empty() ? "" : ", ") + name + " (" + t +
                  (device ? ", scope Device" : "") + (absent ? ", not present" : "") + ")";
    }
    if (batteries.size() == 1 && choose(folder + "/" + batteries[0]))
        return true;
    if (batteries.empty()) {
        std::snprintf(message, static_cast<size_t>(capacity),
                      "No system battery in %s: %s\n", folder.c_str(), others.c_str());
        return false;
    }
    std::string names;
    for (const std::string& name : batteries)
        names += (names.empty() ? "" : ", ") + name;
    std::snprintf(message, static_cast<size_t>(capacity),
                  "Several batteries in %s: %s; name one with -df %s/NAME\n", folder.c_str(),
                  names.c_str(), folder.c_str());
    return false;
}

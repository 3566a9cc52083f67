/*
 * Turns the power supply folder's small text files into a supply_snapshot and keeps it current.
 * scan_supply_folder picks the battery and the line powers and reads what stays fixed, then hands
 * over to refresh_supply for the values that move, which can also be called alone on an existing
 * snapshot. supply_listing_changed keeps its own state in the caller's supply_listing, an open
 * descriptor and the last names, and only tells whether the set of folders differs.
 * rescan_supply_folder then builds a new snapshot and carries over the old times. Attribute files
 * are all read through read_supply_attribute, and a failed read becomes an empty or unknown value,
 * not an error.
 */
#include "upower/supply.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t ATTRIBUTE_MAX_BYTES = 256;
constexpr double MICRO_PER_UNIT = 1e6;  // µV per V

// A file that cannot be read and an empty one both give "", so callers cannot tell them apart.
std::string attribute(const std::string& folder, const char* name)
{
    std::string text;
    return read_supply_attribute(folder + "/" + name, &text) ? text : std::string();
}

bool integer_attribute(const std::string& folder, const char* name, long long* value)
{
    std::string text;
    // Empty text must be refused here: strtoll would stop at once on the final '\0', set no error
    // and pass it off as 0.
    if (!read_supply_attribute(folder + "/" + name, &text) || text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a number that fits: "12x" leaves 'x' at end, and an overflow sets
    // errno to ERANGE. *value is untouched on failure.
    if (*end != '\0' || errno != 0)
        return false;
    *value = v;
    return true;
}

void read_dynamic(const std::string& folder, battery_info* b)
{
    long long v = 0;
    // Zero or a negative reading counts as unknown, like a missing file. 3850000 gives 3.85 V.
    b->voltage_v = integer_attribute(folder, "voltage_now", &v) && v > 0
                       ? static_cast<double>(v) / MICRO_PER_UNIT
                       : std::nan("");
    // The upper bound also keeps the cast to int from losing anything.
    b->cycle_count = integer_attribute(folder, "cycle_count", &v) && v >= 0 && v <= 1000000
                         ? static_cast<int>(v)
                         : -1;
}

}  // namespace

bool read_supply_attribute(const std::string& path, std::string* text)
{
    // Non-blocking: a FIFO planted in the folder must not hold the service
    // (its read then fails or finds nothing; a folder's fails).
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    // One byte more than the limit: a full buffer proves the file is over 256 bytes, which the
    // loop refuses instead of cutting the text short.
    char buffer[ATTRIBUTE_MAX_BYTES + 1];
    size_t length = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR)
            continue;
        // n is 0 at the end of the file, so an empty file succeeds with empty text; below 0 it is
        // a read error.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        length += static_cast<size_t>(n);
        if (length == sizeof buffer) {
            ok = false;
            break;
        }
        // An attribute comes whole in one read: a short one is its end.
        if (static_cast<size_t>(n) < sizeof buffer - (length - static_cast<size_t>(n)))
            break;
    }
    close(fd);
    if (!ok)
        return false;
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == ' ' ||
                          buffer[length - 1] == '\t' || buffer[length - 1] == '\r'))
        --length;
    text->assign(buffer, length);
    return true;
}

supply_snapshot scan_supply_folder(const publisher_settings& s, uint64_t now_s)
{
    supply_snapshot out;
    out.battery.voltage_v = std::nan("");
    out.battery.cycle_count = -1;
    // readdir promises no order, so the names are gathered and sorted first; this makes "the first
    // battery" the same one at every scan and leaves line_powers sorted.
    std::vector<std::string> names;
    if (DIR* d = opendir(s.supply_folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string folder = s.supply_folder + "/" + name;
        const std::string type = attribute(folder, "type");
        // A peripheral's battery (scope Device: a mouse, a headset) is not the phone's.
        const bool phone_battery = type == "Battery" && attribute(folder, "scope") != "Device";
        // A name from the settings is taken whatever the folder's type or scope says.
        const bool chosen = s.battery_name.empty() ? phone_battery : name == s.battery_name;
        // Only the first match is kept. Later folders of type Battery fall through both branches
        // and are left out, and a folder chosen as the battery is never listed as a line power
        // too.
        if (chosen && out.battery.name.empty()) {
            out.battery.name = name;
            out.battery.technology = attribute(folder, "technology");
            out.battery.manufacturer = attribute(folder, "manufacturer");
            out.battery.model_name = attribute(folder, "model_name");
            out.battery.serial_number = attribute(folder, "serial_number");
        } else if (type == "Mains" || type == "USB") {
            out.line_powers.push_back({name, type, false, now_s});
        }
    }
    // The line powers were entered as offline since now_s, so whichever way online reads, since_s
    // comes out as now_s.
    refresh_supply(s, &out, now_s);
    return out;
}

void refresh_supply(const publisher_settings& s, supply_snapshot* snapshot, uint64_t now_s,
                    bool battery_too)
{
    if (battery_too && !snapshot->battery.name.empty())
        read_dynamic(s.supply_folder + "/" + snapshot->battery.name, &snapshot->battery);
    for (line_power_info& p : snapshot->line_powers) {
        const bool online = attribute(s.supply_folder + "/" + p.name, "online") == "1";
        // The time moves only on a flip, so it must be compared before online is overwritten. A
        // missing online file reads as offline.
        if (online != p.online)
            p.since_s = now_s;
        p.online = online;
    }
}

bool supply_listing_changed(const publisher_settings& s, supply_listing* l)
{
    bool read_ok = false;
    // The second attempt runs only when a descriptor was opened but reading it failed; a folder
    // that cannot be opened ends the loop at once.
    for (int attempt = 0; attempt < 2 && !read_ok; ++attempt) {
        if (l->fd < 0)
            l->fd = open(s.supply_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (l->fd < 0)
            break;
        l->scratch.clear();
        // The descriptor stays open between looks, at the end of the listing, so each look must
        // rewind.
        read_ok = lseek(l->fd, 0, SEEK_SET) == 0;
        alignas(dirent64) char buffer[4096];
        while (read_ok) {
            const ssize_t n = getdents64(l->fd, buffer, sizeof buffer);
            if (n < 0) {
                read_ok = false;
                break;
            }
            for (ssize_t at = 0; at < n;) {
                const dirent64* e = reinterpret_cast<const dirent64*>(buffer + at);
                if (e->d_name[0] != '.')
                    l->scratch.append(e->d_name, std::strlen(e->d_name) + 1);
                at += e->d_reclen;
            }
            // A read that left room for the longest entry read to the end
            // (as it does on sysfs): one read per look, not two.
            if (n == 0 || sizeof buffer - static_cast<size_t>(n) >= sizeof(dirent64))
                break;
        }
        if (!read_ok) {
            // Opened again once: the folder may have been replaced.
            supply_listing_close(l);
        }
    }
    // A failed look counts as an empty folder: it reports a change if there were entries before,
    // and nothing on further failures.
    if (!read_ok)
        l->scratch.clear();
    // The entries in the folder's own order, as last time: nothing changed.
    if (l->scratch == l->entries)
        return false;
    // Swapping keeps both strings' storage for the next look.
    l->entries.swap(l->scratch);
    std::vector<std::string> names;
    for (size_t at = 0; at < l->entries.size();) {
        const size_t end = l->entries.find('\0', at);
        names.push_back(l->entries.substr(at, end - at));
        at = end + 1;
    }
    // The same names in another order change entries but are no change to the caller, so the
    // sorted lists decide.
    std::sort(names.begin(), names.end());
    if (names == l->names)
        return false;
    l->names.swap(names);
    return true;
}

void supply_listing_close(supply_listing* l)
{
    if (l->fd >= 0)
        close(l->fd);
    l->fd = -1;
}

supply_snapshot rescan_supply_folder(const publisher_settings& s, const supply_snapshot& before,
                                     uint64_t now_s)
{
    supply_snapshot out = scan_supply_folder(s, now_s);
    // The scan stamped every line power with now_s. One with the same name and online value gets
    // its earlier time back; a new or flipped one keeps now_s.
    for (line_power_info& p : out.line_powers) {
        for (const line_power_info& q : before.line_powers) {
            if (q.name == p.name && q.online == p.online)
                p.since_s = q.since_s;
        }
    }
    return out;
}

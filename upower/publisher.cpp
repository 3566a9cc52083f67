/*
 * Turns the daemon's result file into a battery view, serves it on the bus and asks for the
 * configured action when the charge falls low enough. One event loop drives the service: the
 * handlers for the folder, the process, the deadline and a refresh lead to update(), which reads
 * the record afresh instead of relying on what the event said. They share one publisher object,
 * handed to the callbacks as userdata. Losing the bus leaves the loop and these watches running
 * while the connection is rebuilt. print_status() takes the same read and compose steps once, with
 * no loop and no bus.
 */
#include "upower/publisher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "upower/bus.h"
#include "upower/history.h"
#include "upower/supply.h"

namespace {

constexpr long long DEFAULT_INTERVAL_MS = 5000;  // the daemon's default wake interval
constexpr long long SHORTEST_INTERVAL_MS = 1000; // a deadline never comes sooner than this
// Two late writes are forgiven: a record with a 5000 ms wait goes stale at 15000 ms.
constexpr int STALE_INTERVALS = 3;
constexpr uint64_t US_PER_MS = 1000;
// While the bus's socket has just appeared, the daemon behind it may not
// listen yet: a few tries, 20 ms apart.
constexpr int RECONNECT_TRIES = 100;
constexpr useconds_t RECONNECT_PAUSE_US = 20000;
// A file renamed into place raises IN_MOVED_TO, so a reader woken by it finds a whole file;
// writing the file in place raises none of these events. The two SELF events tell that the folder
// itself went, and IN_ONLYDIR makes the watch fail on anything but a folder.
constexpr uint32_t FOLDER_EVENTS = IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;
// IN_ATTRIB is here because a socket can be created first and get its permissions afterwards; the
// second event gives another chance to connect.
constexpr uint32_t APPEARING_EVENTS = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;

// Wall time, to compare with the record's timestamp and a file's modification time. It jumps when
// the clock is set, so the timer runs on monotonic_us() instead.
long long wall_ms()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

uint64_t monotonic_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

// "/run/tovu/status" gives "/run/tovu", "/status" gives "/", and a bare "status" gives ".", so the
// result can always be handed to a watch.
std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The record at the result path and where it stands, the daemon's process
// aside; remaining_ms: the time left to its staleness deadline.
struct reading {
    estimate_input in;
    std::string detail;      // the reader's reason, for the journal
    long long remaining_ms;  // when fresh
};

// has_history: whether the log is known to be there (looked for again when
// a new daemon appears), so that an estimate costs no look at eleven files.
reading read_record(const publisher_settings& s, bool has_history)
{
    reading out;
    // The early returns below leave this empty record in place, so a caller never sees figures
    // from a file that was not accepted.
    out.in.record = empty_result_record();
    const long long now = wall_ms();
    out.in.read_time_s = static_cast<uint64_t>(now / 1000);
    out.in.has_history = has_history;
    out.remaining_ms = 0;
    const char* why = "";
    result_record r;
    switch (read_result_file(s.result_path.c_str(), &r, &why)) {
    case RESULT_FILE_MISSING:
        out.in.status = ESTIMATE_MISSING;
        break;
    case RESULT_FILE_UNREADABLE:
        out.in.status = ESTIMATE_UNREADABLE;
        break;
    case RESULT_FILE_FOREIGN:
        out.in.status = ESTIMATE_FOREIGN;
        break;
    case RESULT_FILE_TORN:
        out.in.status = ESTIMATE_TORN;
        break;
    case RESULT_FILE_OK:
        out.in.status = ESTIMATE_FRESH;
        break;
    }
    out.detail = why;
    if (out.in.status != ESTIMATE_FRESH)
        return out;
    out.in.record = r;
    // A record without a percentage is still a real one: it is kept, since update() needs its PID
    // to follow the daemon, but it gets no deadline.
    if (std::isnan(r.percent)) {
        out.in.status = ESTIMATE_NO_NUMBER;
        return out;
    }
    // A power supply's record carries the wall clock and its wait; any
    // other's age is the file's own.
    long long stamp_ms = static_cast<long long>(r.timestamp_ms);
    // If the file is gone again by the time of the stat, its age counts as 0, and the record just
    // read is still used.
    if (r.interval_ms == RESULT_INT_ABSENT) {
        struct stat st;
        stamp_ms = stat(s.result_path.c_str(), &st) == 0
                       ? static_cast<long long>(st.st_mtim.tv_sec) * 1000 +
                             st.st_mtim.tv_nsec / 1000000
                       : now;
    }
    // An explicit --stale-after is taken as it is, without the floor. Otherwise the record's own
    // wait decides: 200 ms is raised to 1000 and gives 3000 ms, while an absent wait counts as
    // 5000 and gives 15000 ms.
    long long stale_ms = s.stale_after_ms;
    if (stale_ms <= 0) {
        long long interval = r.interval_ms == RESULT_INT_ABSENT ? DEFAULT_INTERVAL_MS
                                                                : r.interval_ms;
        if (interval < SHORTEST_INTERVAL_MS)
            interval = SHORTEST_INTERVAL_MS;
        stale_ms = STALE_INTERVALS * interval;
    }
    // A stamp in the future, as after the clock was set back, counts as age 0 rather than adding
    // time. With a limit of 15000 ms, a record 4000 ms old has 11000 ms left.
    const long long age = now > stamp_ms ? now - stamp_ms : 0;
    out.remaining_ms = stale_ms - age;
    // Past this point a fresh status means remaining_ms is above 0, which arm_deadline() relies on
    // when it casts to unsigned.
    if (out.remaining_ms <= 0) {
        out.in.status = ESTIMATE_STALE;
        out.detail = "older than " + std::to_string(stale_ms) + " ms";
    }
    return out;
}

// -1: the process is gone; 0: it cannot be watched (no pidfd: an older
// kernel, an emulator, a filter), taken as running; otherwise a pidfd (owned
// by the caller). Without a pidfd a process already gone is still told by a
// probe that sends no signal; its end later is left to the deadline.
// `why`, when given, gets pidfd_open's errno.
int open_pidfd(long pid, int* why = nullptr)
{
    if (pid <= 0) {
        if (why != nullptr)
            *why = EINVAL;
        return 0;  // names no single process: never probed
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd == 0) {
        // Standard input was closed: 0 means "cannot be watched" here.
        fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
        // The duplicate was asked for at 3 or above, clear of all three standard streams; the
        // first descriptor has to be closed or it would leak.
        close(0);
        // Set after close(), which may change errno itself. EMFILE is not ESRCH, so a failed
        // duplicate goes on to the probe below instead of counting as a dead process.
        if (fd < 0)
            errno = EMFILE;
    }
    if (fd > 0)
        return fd;
    if (why != nullptr)
        *why = errno;
    if (errno == ESRCH)
        return -1;
    // Only ESRCH proves the process gone. A refusal such as EPERM means it exists but belongs to
    // another user, so it counts as running.
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH ? -1 : 0;
}

// The service's whole state, living on run_publisher()'s stack. The event sources and the bus link
// hold its address, so it must be neither copied nor moved once they are set up. The source
// pointers are owned references, null when there is no such source.
struct publisher {
    publisher_settings settings;
    sd_event* event = nullptr;
    bus_link link{};
    supply_snapshot supply;
    supply_listing listing;
    // The last input shown. Its has_history is handed to the next read, so once the log was found
    // it is not looked for again.
    estimate_input in{};
    publisher_view view{};
    bool have_view = false;
    std::string detail;
    // At most one of folder_watch and parent_watch is set: the parent is watched only while the
    // folder cannot be.
    sd_event_source* folder_watch = nullptr;
    sd_event_source* parent_watch = nullptr;
    sd_event_source* pid_source = nullptr;
    long watched_pid = 0;
    // Belongs to watched_pid and is cleared only by watch_pid(), so the dead daemon's last record
    // cannot turn fresh again.
    bool watched_pid_gone = false;
    sd_event_source* stale_timer = nullptr;
    sd_event_source* socket_watch = nullptr;
    // Set while closing a lost connection is still pending, which keeps a second report from
    // scheduling it twice.
    sd_event_source* lost_defer = nullptr;
    // One request per discharge: set once the request was sent, cleared by a fresh estimate that
    // is not on battery.
    bool action_taken = false;
    bool refresh_all = true;   // the next update reads the slow facts too
    int logged_status = -1;
    // Set when another connection owns the name; reconnect() tells by it whether to give up or go
    // on waiting.
    int exit_status = 0;
};

void update(publisher* p);
void watch_result_folder(publisher* p);

// Writes a line only when the status changes, so a steady run of fresh estimates does not fill the
// journal. A new percentage or a new detail under the same status is not logged.
void journal_status(publisher* p)
{
    if (p->logged_status == static_cast<int>(p->in.status))
        return;
    p->logged_status = static_cast<int>(p->in.status);
    if (p->in.status == ESTIMATE_FRESH) {
        std::fprintf(stderr, "tovu-upower: showing Tovu's estimate from %s: %.1f %%\n",
                     p->settings.result_path.c_str(), p->in.record.percent);
    } else {
        // The detail goes in parentheses only where it adds something, such as "older than 15000
        // ms"; one that merely repeats the status words is dropped.
        const bool plain = p->detail.empty() || p->detail == estimate_status_words(p->in.status);
        std::fprintf(stderr, "tovu-upower: battery shown as not present: %s: %s%s%s%s\n",
                     estimate_status_words(p->in.status), p->settings.result_path.c_str(),
                     plain ? "" : " (", plain ? "" : p->detail.c_str(), plain ? "" : ")");
    }
    std::fflush(stderr);
}

// The served power supplies of `next` that `before` did not have, and the
// reverse.
void journal_supplies(const supply_snapshot& before, const supply_snapshot& next)
{
    // Looks through battery and line powers alike, so a supply that only changes its role is
    // reported neither as new nor as gone. An empty battery name stands for no battery.
    const auto has = [](const supply_snapshot& s, const std::string& name) {
        if (!s.battery.name.empty() && s.battery.name == name)
            return true;
        for (const line_power_info& l : s.line_powers) {
            if (l.name == name)
                return true;
        }
        return false;
    };
    std::vector<std::string> names_next, names_before;
    for (const supply_snapshot* s : {&before, &next}) {
        std::vector<std::string>& names = s == &before ? names_before : names_next;
        if (!s->battery.name.empty())
            names.push_back(s->battery.name);
        for (const line_power_info& l : s->line_powers)
            names.push_back(l.name);
    }
    for (const std::string& n : names_next) {
        if (!has(before, n))
            std::fprintf(stderr, "tovu-upower: power supply %s appeared\n", n.c_str());
    }
    for (const std::string& n : names_before) {
        if (!has(next, n))
            std::fprintf(stderr, "tovu-upower: power supply %s went away\n", n.c_str());
    }
    std::fflush(stderr);
}

int on_pid_exit(sd_event_source* s, int, uint32_t, void* userdata)
{
    publisher* p = static_cast<publisher*>(userdata);
    // A pidfd stays readable after the process has ended, so a source left on would fire at every
    // turn of the loop. The source itself is released by the next watch_pid().
    sd_event_source_set_enabled(s, SD_EVENT_OFF);
    p->watched_pid_gone = true;
    std::fprintf(stderr, "tovu-upower: the daemon (PID %ld) ended\n", p->watched_pid);
    std::fflush(stderr);
    // The flag is already set here, so the update finds a record that may be well within its
    // deadline and still shows the daemon as gone.
    update(p);
    return 0;
}

void watch_pid(publisher* p, long pid)
{
    // Dropping the old source also closes its pidfd, which the source owns.
    p->pid_source = sd_event_source_disable_unref(p->pid_source);
    p->watched_pid = pid;
    p->watched_pid_gone = false;
    int why = 0;
    const int fd = open_pidfd(pid, &why);
    if (fd < 0) {
        p->watched_pid_gone = true;
        return;
    }
    if (fd == 0) {
        // Taken as running: the record's deadline still holds.
        std::fprintf(stderr, "tovu-upower: the daemon's end (PID %ld) cannot be watched: %s; "
                             "its estimate goes stale at its deadline\n",
                     pid, std::strerror(why));
        std::fflush(stderr);
        return;
    }
    // Without a source nobody else would close the descriptor. The daemon then counts as running
    // and only the record's deadline ends its estimate.
    if (sd_event_add_io(p->event, &p->pid_source, fd, EPOLLIN, on_pid_exit, p) < 0) {
        close(fd);
        return;
    }
    // From here on the source closes the pidfd when it is released.
    sd_event_source_set_io_fd_own(p->pid_source, 1);
}

int on_stale(sd_event_source*, uint64_t, void* userdata)
{
    // The record is read again rather than marked stale outright: if it still has time left, as
    // after a clock change, update() arms a new deadline.
    update(static_cast<publisher*>(userdata));
    return 0;
}

// Expects remaining_ms above 0. One timer is made at first use and then moved, so each new fresh
// record pushes the same deadline back.
void arm_deadline(publisher* p, long long remaining_ms)
{
    const uint64_t at = monotonic_us() + static_cast<uint64_t>(remaining_ms) * US_PER_MS;
    if (p->stale_timer == nullptr) {
        if (sd_event_add_time(p->event, &p->stale_timer, CLOCK_MONOTONIC, at, 0, on_stale, p) < 0)
            return;
    } else {
        sd_event_source_set_time(p->stale_timer, at);
    }
    // A one-shot source switches itself off when it fires, so it has to be enabled again for every
    // record, even when it already exists.
    sd_event_source_set_enabled(p->stale_timer, SD_EVENT_ONESHOT);
}

// The one path from the record to the bus: read, settle whether the daemon lives, set the
// deadline, bring the supplies up to date, compose, show, and last ask for the action. The order
// matters, since the view is built from p->in and p->supply and the action is decided from the
// view. It is also called without a connection, to keep the view current.
void update(publisher* p)
{
    reading r = read_record(p->settings, p->in.has_history);
    // A new daemon (or a refresh) is when the slow facts are read again: the
    // cycle count, the voltage a record may lack, whether its log is there.
    bool new_daemon = p->refresh_all;
    // Only these three statuses carry a real record. With the others the PID would come from the
    // empty record and wrongly replace the daemon being watched.
    if (r.in.status == ESTIMATE_FRESH || r.in.status == ESTIMATE_STALE ||
        r.in.status == ESTIMATE_NO_NUMBER) {
        if (r.in.record.pid != p->watched_pid) {
            watch_pid(p, r.in.record.pid);
            new_daemon = true;
        }
        // watch_pid() may just have found the process gone, so this comes after it. A stale record
        // or one without a number keeps its own status, which already says why nothing is shown.
        if (p->watched_pid_gone && r.in.status == ESTIMATE_FRESH) {
            r.in.status = ESTIMATE_DAEMON_GONE;
            r.detail = "PID " + std::to_string(p->watched_pid);
        }
    }
    if (r.in.status == ESTIMATE_FRESH)
        arm_deadline(p, r.remaining_ms);
    else if (p->stale_timer != nullptr)
        sd_event_source_set_enabled(p->stale_timer, SD_EVENT_OFF);
    if (new_daemon && !p->in.has_history)
        r.in.has_history = history_available(p->settings.log_path);
    p->refresh_all = false;
    p->in = r.in;
    p->detail = r.detail;
    // Power supplies that came or went since the last look.
    if (supply_listing_changed(p->settings, &p->listing)) {
        // The old snapshot is still needed after the rescan, for the journal to compare with, so
        // the new one is moved in only afterwards.
        supply_snapshot next = rescan_supply_folder(p->settings, p->supply, p->in.read_time_s);
        journal_supplies(p->supply, next);
        p->supply = std::move(next);
    }
    // new_daemon is true on a refresh as well, so the slow facts are read then even though the PID
    // is unchanged.
    refresh_supply(p->settings, &p->supply, p->in.read_time_s, new_daemon);
    p->view = compose_view(p->in, p->supply, p->settings);
    p->have_view = true;
    journal_status(p);
    bus_show(&p->link, p->view);
    // A charger on a fresh estimate makes the next discharge's action due again.
    if (p->in.status == ESTIMATE_FRESH && !p->view.manager.on_battery)
        p->action_taken = false;
    // Without a bus it is asked for once the bus is back.
    if (p->view.action_due && !p->action_taken && p->link.bus != nullptr) {
        const char* name = critical_action_name(p->settings.action);
        std::fprintf(stderr,
                     "tovu-upower: battery at %.1f %% (action level %.1f %%): asking login1 for %s\n",
                     p->view.battery.p.percentage, p->settings.action_percent, name);
        // Marked as done only once the request was sent; after a failure the next update tries
        // again while the action is still due.
        if (bus_request_action(&p->link, p->settings.action))
            p->action_taken = true;
        else
            std::fprintf(stderr, "tovu-upower: %s could not be sent\n", name);
        std::fflush(stderr);
    }
}

int on_result_folder(sd_event_source* s, const struct inotify_event* e, void* userdata)
{
    publisher* p = static_cast<publisher*>(userdata);
    // IN_IGNORED and IN_UNMOUNT come from the kernel without being asked for. After any of these
    // the watch is dead, so it is dropped first; otherwise watch_result_folder() would take it as
    // still working and do nothing.
    if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        if (s == p->folder_watch)
            p->folder_watch = sd_event_source_disable_unref(p->folder_watch);
        watch_result_folder(p);
        update(p);
        return 0;
    }
    // Other files in the folder, such as a temporary one before its rename, cause no read.
    if (e->len > 0 && name_of(p->settings.result_path) == e->name)
        update(p);
    return 0;
}

int on_result_parent(sd_event_source*, const struct inotify_event* e, void* userdata)
{
    publisher* p = static_cast<publisher*>(userdata);
    // For "/run/tovu/status" the watched parent is "/run" and the awaited name is "tovu".
    if (e->len > 0 && name_of(folder_of(p->settings.result_path)) == e->name) {
        watch_result_folder(p);
        // The file may have been put in the folder before the new watch existed, and no event
        // would tell of it, so it is read at once.
        update(p);
    }
    return 0;
}

// The result file's folder, or while it is missing (a runtime folder goes
// with its service) its parent, to see it come back.
void watch_result_folder(publisher* p)
{
    const std::string folder = folder_of(p->settings.result_path);
    // The folder is preferred whenever it can be watched, and the parent's watch ends only once
    // the folder's is in place. Calling this with a working watch changes nothing.
    if (p->folder_watch == nullptr &&
        sd_event_add_inotify(p->event, &p->folder_watch, folder.c_str(), FOLDER_EVENTS,
                             on_result_folder, p) >= 0) {
        p->parent_watch = sd_event_source_disable_unref(p->parent_watch);
        return;
    }
    if (p->folder_watch != nullptr || p->parent_watch != nullptr)
        return;
    const std::string parent = folder_of(folder);
    if (sd_event_add_inotify(p->event, &p->parent_watch, parent.c_str(),
                             IN_CREATE | IN_MOVED_TO | IN_ONLYDIR, on_result_parent, p) < 0) {
        std::fprintf(stderr, "tovu-upower: cannot watch %s or %s: %s\n", folder.c_str(),
                     parent.c_str(), std::strerror(errno));
        std::fflush(stderr);
    }
}

void refresh_now(void* context)
{
    publisher* p = static_cast<publisher*>(context);
    // Has update() read the slow facts again even though the same daemon is still running.
    p->refresh_all = true;
    update(p);
}

// True when connected; false with exit_status set when the name is taken.
bool connect_bus(publisher* p, bool retry)
{
    // With retry this holds up the loop for about 2 s at worst, 100 tries of 20 ms, during which
    // no other event is handled. Without it there is a single try and no pause.
    for (int attempt = 0; attempt < (retry ? RECONNECT_TRIES : 1); ++attempt) {
        const bus_open_result r = bus_open(&p->link, p->event, p->view);
        if (r.name_taken) {
            std::fprintf(stderr, "tovu-upower: %s is already owned by %s\n", UPOWER_BUS_NAME,
                         r.owner.empty() ? "another connection" : r.owner.c_str());
            std::fflush(stderr);
            // A taken name ends the tries at once: unlike a bus that is not listening yet, waiting
            // a few milliseconds is not expected to change it.
            p->exit_status = 1;
            return false;
        }
        if (r.error == 0)
            return true;
        if (retry)
            usleep(RECONNECT_PAUSE_US);
    }
    return false;
}

// Back on the bus (`retry` as connect_bus takes it): the socket's watch ends
// and the devices are published; a name taken by another ends the loop.
void reconnect(publisher* p, bool retry)
{
    // There is a third outcome, not connected but with no exit status: the socket's watch is kept
    // and the loop waits for its next event.
    if (connect_bus(p, retry)) {
        p->socket_watch = sd_event_source_disable_unref(p->socket_watch);
        std::fprintf(stderr, "tovu-upower: back on the system bus as %s\n", UPOWER_BUS_NAME);
        std::fflush(stderr);
        // The record is read again at this point, since an action that fell due while the bus was
        // away is sent only from update().
        update(p);
    } else if (p->exit_status != 0) {
        sd_event_exit(p->event, p->exit_status);
    }
}

int on_bus_socket(sd_event_source*, const struct inotify_event* e, void* userdata)
{
    publisher* p = static_cast<publisher*>(userdata);
    // Events for the same socket may be queued together; once one of them has led to a connection,
    // the rest must not open another.
    if (e->len == 0 || name_of(system_bus_socket_path()) != e->name || p->link.bus != nullptr)
        return 0;
    reconnect(p, true);
    return 0;
}

int on_bus_lost_deferred(sd_event_source*, void* userdata)
{
    publisher* p = static_cast<publisher*>(userdata);
    // Clearing the pointer lets bus_lost() schedule this again after a later loss.
    p->lost_defer = sd_event_source_disable_unref(p->lost_defer);
    bus_close(&p->link);
    const std::string socket = system_bus_socket_path();
    if (socket.empty()) {
        std::fprintf(stderr, "tovu-upower: lost the system bus, whose address names no socket "
                             "to wait for: ending\n");
        std::fflush(stderr);
        sd_event_exit(p->event, 1);
        return 0;
    }
    std::fprintf(stderr, "tovu-upower: lost the system bus; waiting for %s\n", socket.c_str());
    std::fflush(stderr);
    // The watch is set before the attempt below. In the other order, a socket that appeared
    // between the two would be missed and the service would wait for an event already past.
    if (sd_event_add_inotify(p->event, &p->socket_watch, folder_of(socket).c_str(),
                             APPEARING_EVENTS, on_bus_socket, p) < 0) {
        std::fprintf(stderr, "tovu-upower: cannot watch %s: ending\n", socket.c_str());
        std::fflush(stderr);
        sd_event_exit(p->event, 1);
        return 0;
    }
    // It may be back already.
    reconnect(p, false);
    return 0;
}

void bus_lost(void* context)
{
    publisher* p = static_cast<publisher*>(context);
    // Not from inside the connection's own dispatch: closing it waits for
    // the loop's next turn.
    if (p->lost_defer == nullptr)
        sd_event_add_defer(p->event, &p->lost_defer, on_bus_lost_deferred, p);
}

const char* state_words(uint32_t state)
{
    switch (state) {
    case STATE_CHARGING:
        return "charging";
    case STATE_DISCHARGING:
        return "discharging";
    case STATE_FULL:
        return "full";
    case STATE_PENDING_CHARGE:
        return "not charging (on a charger)";
    default:
        return "unknown";
    }
}

const char* warning_words(uint32_t level)
{
    switch (level) {
    case WARNING_NONE:
        return "none";
    case WARNING_LOW:
        return "low";
    case WARNING_CRITICAL:
        return "critical";
    case WARNING_ACTION:
        return "action";
    default:
        return "unknown";
    }
}

// Rounds down to whole minutes: 5430 s gives "1 h 30 min", and anything under a minute gives "0
// min".
std::string duration_words(int64_t seconds)
{
    const long long h = seconds / 3600;
    const long long m = (seconds % 3600) / 60;
    char text[64];
    if (h > 0)
        std::snprintf(text, sizeof text, "%lld h %lld min", h, m);
    else
        std::snprintf(text, sizeof text, "%lld min", m);
    return text;
}

}  // namespace

int print_status(const publisher_settings& s, FILE* out)
{
    // No earlier run has looked for the log, so it is looked for here instead of being carried
    // over as in update().
    reading r = read_record(s, history_available(s.log_path));
    if (r.in.status == ESTIMATE_FRESH) {
        // Only a process known to be gone changes the status. A result of 0, not watchable, still
        // counts as running, and a real pidfd is closed at once because nothing waits on it.
        const int fd = open_pidfd(r.in.record.pid);
        if (fd < 0) {
            r.in.status = ESTIMATE_DAEMON_GONE;
            r.detail = "PID " + std::to_string(r.in.record.pid);
        } else if (fd > 0) {
            close(fd);
        }
    }
    const supply_snapshot supply = scan_supply_folder(s, r.in.read_time_s);
    const publisher_view v = compose_view(r.in, supply, s);
    const device_properties& b = v.battery.p;
    const result_record& rec = r.in.record;
    // Taken after the check of the process, so a record within its deadline whose daemon has ended
    // is reported as not shown.
    const bool fresh = r.in.status == ESTIMATE_FRESH;
    std::fprintf(out, "Tovu's battery: %s (%s)\n", b.native_path.c_str(), v.battery.path.c_str());
    if (!fresh) {
        const bool plain = r.detail.empty() || r.detail == estimate_status_words(r.in.status);
        std::fprintf(out, "  estimate:       not shown: %s: %s%s%s%s\n",
                     estimate_status_words(r.in.status), s.result_path.c_str(), plain ? "" : " (",
                     plain ? "" : r.detail.c_str(), plain ? "" : ")");
        std::fprintf(out, "  on the bus:     not present, state unknown: no percentage is made up\n");
        return 1;
    }
    std::fprintf(out, "  percentage:     %.1f %%  Tovu's estimate from the daemon's model (%s)\n",
                 b.percentage, s.result_path.c_str());
    std::fprintf(out, "  state:          %s  %s\n", state_words(b.state),
                 rec.state != RESULT_STATE_ABSENT ? "the power supply's status"
                                                  : "the direction of the measured current");
    // A time that is not above 0 is printed as unknown rather than as "0 min". The joined string
    // is a temporary that lives until fprintf returns, so its c_str() is valid there.
    if (b.state == STATE_DISCHARGING)
        std::fprintf(out, "  time to empty:  %s\n",
                     b.time_to_empty > 0
                         ? (duration_words(b.time_to_empty) + "  Tovu's time-left estimate").c_str()
                         : "unknown  not in the result file");
    if (b.state == STATE_CHARGING)
        std::fprintf(out, "  time to full:   %s\n",
                     b.time_to_full > 0
                         ? (duration_words(b.time_to_full) + "  Tovu's time-left estimate").c_str()
                         : "unknown  not in the result file");
    // Tells where the capacity came from, so that the line names the figures the percentage was
    // really worked out from.
    const battery_health health = health_of(rec);
    if (b.capacity > 0.0 && health.source == HEALTH_LEARNED)
        std::fprintf(out,
                     "  health:         %.1f %%  learned capacity %.0f mAh of %.0f mAh design "
                     "(tovu-calibrate's, over the power supply's design)\n",
                     b.capacity, health.full_mah, health.design_mah);
    else if (b.capacity > 0.0)
        std::fprintf(out,
                     "  health:         %.1f %%  full-charge capacity %.0f mAh of %.0f mAh design "
                     "(the power supply's own figures)\n",
                     b.capacity, rec.charge_full_mah, rec.charge_full_design_mah);
    else
        std::fprintf(out, "  health:         unknown  the power supply gives no full-charge and "
                          "design capacity\n");
    if (b.energy_full > 0.0)
        std::fprintf(out,
                     "  energy:         %.2f Wh of %.2f Wh  Tovu's percentage of the power "
                     "supply's full energy\n",
                     b.energy, b.energy_full);
    // Figures the record lacks are left out of the text, not printed as zero.
    if (std::isfinite(rec.power_w))
        std::fprintf(out, "  rate:           %.2f W  (%.3f A) the daemon's measurement, positive "
                          "while draining\n",
                     rec.power_w, rec.current_a);
    if (std::isfinite(rec.temperature_c))
        std::fprintf(out, "  temperature:    %.1f °C  the power supply's temp\n", rec.temperature_c);
    if (rec.kernel_capacity != RESULT_INT_ABSENT)
        std::fprintf(out, "  kernel gauge:   %d %%  the power supply's capacity, for comparison\n",
                     rec.kernel_capacity);
    std::fprintf(out,
                 "  warning level:  %s  from Tovu's percentage on battery (low %.1f %%, "
                 "critical %.1f %%, action %.1f %%: %s)\n",
                 warning_words(b.warning_level), s.low_percent, s.critical_percent,
                 s.action_percent, critical_action_name(s.action));
    std::fprintf(out, "  on battery:     %s", v.manager.on_battery ? "yes" : "no");
    for (const line_power_info& l : supply.line_powers)
        std::fprintf(out, "  %s %s", l.name.c_str(), l.online ? "online" : "offline");
    std::fprintf(out, "\n  estimate:       fresh, daemon PID %ld, %lld ms to its deadline\n",
                 rec.pid, r.remaining_ms);
    return 0;
}

int run_publisher(const publisher_settings& s)
{
    publisher p;
    p.settings = s;
    // The link points into p, and its callbacks must be in place before bus_open() can lead to any
    // of them.
    p.link.settings = &p.settings;
    p.link.refresh = refresh_now;
    p.link.lost = bus_lost;
    p.link.context = &p;
    sigset_t ended;
    sigemptyset(&ended);
    sigaddset(&ended, SIGTERM);
    sigaddset(&ended, SIGINT);
    // sd_event takes these signals through a signalfd, which needs them blocked; unblocked, they
    // would end the process before any cleanup.
    sigprocmask(SIG_BLOCK, &ended, nullptr);
    // A client that goes away mid-reply must not end the service.
    signal(SIGPIPE, SIG_IGN);
    if (sd_event_default(&p.event) < 0) {
        std::fprintf(stderr, "tovu-upower: cannot make its event loop\n");
        return 1;
    }
    // With no handler given, the signal ends the loop with the null userdata as its exit code,
    // hence 0 on SIGTERM and SIGINT.
    sd_event_add_signal(p.event, nullptr, SIGTERM, nullptr, nullptr);
    sd_event_add_signal(p.event, nullptr, SIGINT, nullptr, nullptr);
    // The listing is taken before the scan, so that a supply arriving between the two still
    // differs from it at the next look in update().
    supply_listing_changed(p.settings, &p.listing);
    p.supply = scan_supply_folder(p.settings, static_cast<uint64_t>(wall_ms() / 1000));
    // Watching starts before the first read: a record replaced in between then causes one more
    // update instead of going unnoticed.
    watch_result_folder(&p);
    // Fills p.view, which bus_open() needs, before there is a connection.
    update(&p);
    // A single try: a bus that cannot be reached at the start ends the service, while one lost
    // later is waited for.
    const bus_open_result r = bus_open(&p.link, p.event, p.view);
    int status = 0;
    if (r.name_taken) {
        std::fprintf(stderr, "tovu-upower: %s is already owned by %s\n", UPOWER_BUS_NAME,
                     r.owner.empty() ? "another connection" : r.owner.c_str());
        status = 1;
    } else if (r.error < 0) {
        std::fprintf(stderr, "tovu-upower: cannot reach the system bus: %s\n",
                     std::strerror(-r.error));
        status = 1;
    } else {
        std::fprintf(stderr, "tovu-upower: serving %s from %s\n", UPOWER_BUS_NAME,
                     p.settings.result_path.c_str());
        std::fflush(stderr);
        // A due action found before the bus was there.
        update(&p);
        // Returns the code given to sd_event_exit(), or a negative error, which becomes 1.
        status = sd_event_loop(p.event);
        if (status < 0)
            status = 1;
        if (status == 0 && p.exit_status != 0)
            status = p.exit_status;
    }
    std::fflush(stderr);
    // The connection and the sources are released before the event loop they are attached to.
    bus_close(&p.link);
    sd_event_source_disable_unref(p.folder_watch);
    sd_event_source_disable_unref(p.parent_watch);
    sd_event_source_disable_unref(p.pid_source);
    sd_event_source_disable_unref(p.stale_timer);
    sd_event_source_disable_unref(p.socket_watch);
    sd_event_source_disable_unref(p.lost_defer);
    supply_listing_close(&p.listing);
    sd_event_unref(p.event);
    return status;
}

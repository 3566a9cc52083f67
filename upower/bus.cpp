/*
 * Publishes the power devices on the system bus out of stored copies of a view. bus_open fills the
 * link and its devices from the first view, registers their objects and asks for the name; from
 * then on the getters answer property reads from those copies. bus_show compares a later view with
 * the copies, overwrites them and announces the differences, in that order, because a notice takes
 * its values from the copies. History and statistics requests read the log files when asked.
 * bus_close releases everything and has to come between two calls of bus_open on one link.
 */
#include "upower/bus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upower/history.h"

namespace {

constexpr char MANAGER_INTERFACE[] = "org.freedesktop.UPower";
constexpr char DEVICE_INTERFACE[] = "org.freedesktop.UPower.Device";
constexpr char GENERAL_ERROR[] = "org.freedesktop.UPower.Device.GeneralError";
// With this flag sd-bus puts the new value itself into PropertiesChanged, read through the getter
// at the moment the notice is made.
constexpr uint64_t PROPERTY_FLAGS = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

// The overloads let a getter pick the wire type from the C++ type of the member, so that type has
// to agree with the signature given for the property; the append fails otherwise.
int append(sd_bus_message* m, const std::string& v)
{
    return sd_bus_message_append_basic(m, 's', v.c_str());
}
int append(sd_bus_message* m, bool v)
{
    // sd-bus reads a 'b' through a pointer to int; the address of a bool would make it read beyond
    // the variable.
    const int b = v ? 1 : 0;
    return sd_bus_message_append_basic(m, 'b', &b);
}
int append(sd_bus_message* m, double v) { return sd_bus_message_append_basic(m, 'd', &v); }
int append(sd_bus_message* m, uint32_t v) { return sd_bus_message_append_basic(m, 'u', &v); }
int append(sd_bus_message* m, int32_t v) { return sd_bus_message_append_basic(m, 'i', &v); }
int append(sd_bus_message* m, int64_t v) { return sd_bus_message_append_basic(m, 'x', &v); }
int append(sd_bus_message* m, uint64_t v) { return sd_bus_message_append_basic(m, 't', &v); }

// M is a pointer to member, so each instance is a plain function that fits the getter signature of
// sd-bus yet reads one fixed member. userdata is the bus_device that serve_device registered.
template <auto M>
int get_device(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
               void* userdata, sd_bus_error*)
{
    return append(reply, static_cast<bus_device*>(userdata)->p.*M);
}

// Here userdata is the bus_link, which bus_open registers with MANAGER_VTABLE.
template <auto M>
int get_manager(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                void* userdata, sd_bus_error*)
{
    return append(reply, static_cast<bus_link*>(userdata)->manager.*M);
}

// The comparison is exact: a double that moved by its last bit counts as changed and is announced.
template <auto M>
bool same_device(const device_properties& a, const device_properties& b)
{
    return a.*M == b.*M;
}

// The device properties on the wire: name, signature, getter, comparison.
// One list makes the vtable and the change notices, so they cannot differ.
#define DEVICE_PROPERTY_LIST(X)                      \
    X("NativePath", "s", native_path)                \
    X("Vendor", "s", vendor)                         \
    X("Model", "s", model)                           \
    X("Serial", "s", serial)                         \
    X("UpdateTime", "t", update_time)                \
    X("Type", "u", type)                             \
    X("PowerSupply", "b", power_supply)              \
    X("HasHistory", "b", has_history)                \
    X("HasStatistics", "b", has_statistics)          \
    X("Online", "b", online)                         \
    X("Energy", "d", energy)                         \
    X("EnergyEmpty", "d", energy_empty)              \
    X("EnergyFull", "d", energy_full)                \
    X("EnergyFullDesign", "d", energy_full_design)   \
    X("EnergyRate", "d", energy_rate)                \
    X("Voltage", "d", voltage)                       \
    X("ChargeCycles", "i", charge_cycles)            \
    X("Luminosity", "d", luminosity)                 \
    X("TimeToEmpty", "x", time_to_empty)             \
    X("TimeToFull", "x", time_to_full)               \
    X("Percentage", "d", percentage)                 \
    X("Temperature", "d", temperature)               \
    X("IsPresent", "b", is_present)                  \
    X("State", "u", state)                           \
    X("IsRechargeable", "b", is_rechargeable)        \
    X("Capacity", "d", capacity)                     \
    X("Technology", "u", technology)                 \
    X("WarningLevel", "u", warning_level)            \
    X("BatteryLevel", "u", battery_level)            \
    X("IconName", "s", icon_name)

// The function pointer hides the member's type, so strings, numbers and flags fit in one array
// that bus_show can walk. name points to a string literal, so it can be collected into a notice
// without a copy.
struct property_compare {
    const char* name;
    bool (*same)(const device_properties&, const device_properties&);
};

#define COMPARE_ENTRY(name, signature, member) {name, same_device<&device_properties::member>},
const property_compare DEVICE_COMPARES[] = {DEVICE_PROPERTY_LIST(COMPARE_ENTRY)};
#undef COMPARE_ENTRY

// Declared ahead because DEVICE_VTABLE takes their addresses before they are defined.
int reply_history(sd_bus_message* call, void* userdata, sd_bus_error* error);
int reply_statistics(sd_bus_message* call, void* userdata, sd_bus_error* error);
int reply_refresh(sd_bus_message* call, void* userdata, sd_bus_error* error);

// The offset 0 hands the getter the registered userdata unchanged; any other would shift the
// pointer before get_device casts it.
#define VTABLE_ENTRY(name, signature, member) \
    SD_BUS_PROPERTY(name, signature, get_device<&device_properties::member>, 0, PROPERTY_FLAGS),
// sd-bus keeps a pointer to this table, so it must outlive the connection. Without
// SD_BUS_VTABLE_UNPRIVILEGED the methods would be refused to ordinary clients running as another
// user.
const sd_bus_vtable DEVICE_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Refresh", "", "", reply_refresh, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetHistory", "suu", "a(udu)", reply_history, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetStatistics", "s", "a(dd)", reply_statistics, SD_BUS_VTABLE_UNPRIVILEGED),
    DEVICE_PROPERTY_LIST(VTABLE_ENTRY)
    SD_BUS_VTABLE_END,
};
#undef VTABLE_ENTRY

// Once a step fails, r stays negative and the later steps are skipped, so the reply is released on
// every path, even if it was never made (unref accepts null). A negative return makes sd-bus
// answer the caller with an error. reply_history and reply_statistics build their replies the same
// way.
int reply_enumerate(sd_bus_message* call, void* userdata, sd_bus_error*)
{
    const bus_link* link = static_cast<bus_link*>(userdata);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "o");
    // The display device is left out of the list; clients ask for it with GetDisplayDevice.
    for (const auto& d : link->devices) {
        if (r >= 0 && d->path != DISPLAY_DEVICE_PATH)
            r = sd_bus_message_append_basic(reply, 'o', d->path.c_str());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int reply_display(sd_bus_message* call, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return(call, "o", DISPLAY_DEVICE_PATH);
}

int reply_critical_action(sd_bus_message* call, void* userdata, sd_bus_error*)
{
    const bus_link* link = static_cast<bus_link*>(userdata);
    return sd_bus_reply_method_return(call, "s", link->manager.critical_action.c_str());
}

// The CONST properties are never announced, so bus_show compares only OnBattery and LidIsClosed. A
// property added here with PROPERTY_FLAGS needs a comparison there too, as no shared list ties the
// two together.
const sd_bus_vtable MANAGER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("EnumerateDevices", "", "ao", reply_enumerate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDisplayDevice", "", "o", reply_display, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCriticalAction", "", "s", reply_critical_action,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("DeviceAdded", "o", 0),
    SD_BUS_SIGNAL("DeviceRemoved", "o", 0),
    SD_BUS_PROPERTY("DaemonVersion", "s", get_manager<&manager_properties::daemon_version>, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OnBattery", "b", get_manager<&manager_properties::on_battery>, 0,
                    PROPERTY_FLAGS),
    SD_BUS_PROPERTY("LidIsClosed", "b", get_manager<&manager_properties::lid_is_closed>, 0,
                    PROPERTY_FLAGS),
    SD_BUS_PROPERTY("LidIsPresent", "b", get_manager<&manager_properties::lid_is_present>, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// The callback has returned before the reply goes out, so a caller that waits for the reply can
// then read what the callback updated. It runs for a Refresh on any device object.
int reply_refresh(sd_bus_message* call, void* userdata, sd_bus_error*)
{
    const bus_device* d = static_cast<bus_device*>(userdata);
    if (d->link->refresh != nullptr)
        d->link->refresh(d->link->context);
    return sd_bus_reply_method_return(call, "");
}

int reply_history(sd_bus_message* call, void* userdata, sd_bus_error* error)
{
    const bus_device* d = static_cast<bus_device*>(userdata);
    const char* type = nullptr;
    uint32_t timespan = 0, resolution = 0;
    int r = sd_bus_message_read(call, "suu", &type, &timespan, &resolution);
    if (r < 0)
        return r;
    // The type is checked before any file is opened, and an unknown one is an error; a device
    // without history instead gets a valid, empty array.
    history_kind kind;
    if (std::strcmp(type, "charge") == 0)
        kind = HISTORY_CHARGE;
    else if (std::strcmp(type, "rate") == 0)
        kind = HISTORY_RATE;
    else
        return sd_bus_error_setf(error, GENERAL_ERROR, "unknown history type: %s", type);
    std::vector<history_point> points;
    if (d->battery && d->link->settings != nullptr) {
        // The wall clock serves as the end of the timespan, since read_history compares it with
        // the log's own timestamps. The files are read within this handler, so the event loop
        // waits for them.
        const uint64_t now_s = static_cast<uint64_t>(time(nullptr));
        points = read_history(d->link->settings->log_path, kind, timespan, resolution, now_s);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "(udu)");
    for (const history_point& p : points) {
        if (r >= 0)
            r = sd_bus_message_append(reply, "(udu)", p.time_s, p.value, p.state);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int reply_statistics(sd_bus_message* call, void* userdata, sd_bus_error* error)
{
    const bus_device* d = static_cast<bus_device*>(userdata);
    const char* type = nullptr;
    int r = sd_bus_message_read(call, "s", &type);
    if (r < 0)
        return r;
    // Only the two exact words pass; charging then also selects which rows read_statistics counts.
    const bool charging = std::strcmp(type, "charging") == 0;
    if (!charging && std::strcmp(type, "discharging") != 0)
        return sd_bus_error_setf(error, GENERAL_ERROR, "unknown statistics type: %s", type);
    std::vector<statistic_point> points;
    if (d->battery && d->link->settings != nullptr)
        points = read_statistics(d->link->settings->log_path, charging);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "(dd)");
    for (const statistic_point& p : points) {
        if (r >= 0)
            r = sd_bus_message_append(reply, "(dd)", p.value, p.accuracy);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// As a filter this sees every incoming message. Returning 0 lets the message go on to the objects
// and reply handlers; a positive value would swallow it. The Disconnected signal is made locally
// by sd-bus when the connection ends.
int on_message(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    bus_link* link = static_cast<bus_link*>(userdata);
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0 &&
        link->lost != nullptr)
        link->lost(link->context);
    return 0;
}

// userdata is the action's name that bus_request_action passed along. An error can also come from
// sd-bus itself, for example when no reply arrives in time.
int on_action_reply(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    const char* action = static_cast<const char*>(userdata);
    const sd_bus_error* e = sd_bus_message_get_error(m);
    if (e != nullptr)
        std::fprintf(stderr, "tovu-upower: login1 refused %s: %s: %s\n", action, e->name,
                     e->message != nullptr ? e->message : "");
    else
        std::fprintf(stderr, "tovu-upower: login1 accepted %s\n", action);
    std::fflush(stderr);
    return 0;
}

// A device's object, served on the connection: null on failure (*error set).
std::unique_ptr<bus_device> serve_device(bus_link* link, const published_device& d, bool battery,
                                         int* error)
{
    // The object lives on the heap because sd-bus keeps its address as userdata: it may change
    // owner between vectors but must not move in memory. Whoever destroys it has to unref its slot
    // first, or a later request would reach freed memory.
    auto device = std::make_unique<bus_device>();
    device->path = d.path;
    device->p = d.p;
    device->battery = battery;
    device->slot = nullptr;
    device->link = link;
    *error = sd_bus_add_object_vtable(link->bus, &device->slot, device->path.c_str(),
                                      DEVICE_INTERFACE, DEVICE_VTABLE, device.get());
    if (*error < 0)
        return nullptr;
    return device;
}

// The battery always comes first: bus_open and bus_show take index 0 for it. The pointers lead
// into the view and are good only as long as it is.
std::vector<const published_device*> devices_of(const publisher_view& view)
{
    std::vector<const published_device*> out{&view.battery};
    for (const published_device& l : view.line_powers)
        out.push_back(&l);
    out.push_back(&view.display);
    return out;
}

// The process's name as /proc gives it, for a person to recognise.
bool proc_comm(pid_t pid, std::string* out)
{
    // False when the process is gone, its entry cannot be read or the name is empty. The kernel
    // ends the name with a newline, which is cut off.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr)
        return false;
    char text[64] = "";
    const bool ok = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    text[std::strcspn(text, "\n")] = '\0';
    *out = text;
    return ok && *text != '\0';
}

}  // namespace

std::string system_bus_socket_path()
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr || *address == '\0')
        return "/run/dbus/system_bus_socket";
    // For "unix:path=/run/x,guid=ab" the key is found at 0 and is 10 long, the comma is at 16, so
    // the 6 characters "/run/x" are returned. A semicolon ends the path too, as it starts the next
    // address of a list.
    const std::string a = address;
    const std::string key = "unix:path=";
    const size_t at = a.find(key);
    if (at == std::string::npos)
        return "";
    const size_t end = a.find_first_of(",;", at + key.size());
    return a.substr(at + key.size(), end == std::string::npos ? std::string::npos
                                                               : end - at - key.size());
}

bus_open_result bus_open(bus_link* link, sd_event* event, const publisher_view& view)
{
    bus_open_result result{0, false, ""};
    // The link's old pointers are overwritten, not released, so it must not be connected here.
    // Nulling them also lets bus_close clean up after a failure at any later step.
    link->bus = nullptr;
    link->manager_slot = nullptr;
    link->filter_slot = nullptr;
    link->devices.clear();
    link->manager = view.manager;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        result.error = r;
        return result;
    }
    // Set before the objects are made, since serve_device registers on link->bus and bus_close
    // releases it from there.
    link->bus = bus;
    // A lost bus is the publisher's to handle, not a reason to end.
    sd_bus_set_exit_on_disconnect(bus, 0);
    r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0)
        r = sd_bus_add_filter(bus, &link->filter_slot, on_message, link);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, &link->manager_slot, MANAGER_PATH, MANAGER_INTERFACE,
                                     MANAGER_VTABLE, link);
    const std::vector<const published_device*> devices = devices_of(view);
    for (size_t i = 0; i < devices.size() && r >= 0; ++i) {
        std::unique_ptr<bus_device> d = serve_device(link, *devices[i], i == 0, &r);
        if (d != nullptr)
            link->devices.push_back(std::move(d));
    }
    if (r >= 0) {
        // Objects first: a client that sees the name finds them.
        r = sd_bus_request_name(bus, UPOWER_BUS_NAME, 0);
        // Without the queue flag a name owned by another connection gives -EEXIST. That remains a
        // failure: error is set as well as name_taken. The owner is looked up now because
        // bus_close below ends the connection needed for it.
        if (r == -EEXIST) {
            result.name_taken = true;
            sd_bus_creds* creds = nullptr;
            if (sd_bus_get_name_creds(bus, UPOWER_BUS_NAME,
                                      SD_BUS_CREDS_PID | SD_BUS_CREDS_COMM |
                                          SD_BUS_CREDS_UNIQUE_NAME,
                                      &creds) >= 0) {
                pid_t pid = 0;
                const char* comm = nullptr;
                const char* unique = nullptr;
                char text[256];
                if (sd_bus_creds_get_pid(creds, &pid) >= 0) {
                    // comm may point into this string, so the text has to be formatted before the
                    // block ends.
                    std::string name;
                    if (sd_bus_creds_get_comm(creds, &comm) < 0 && proc_comm(pid, &name))
                        comm = name.c_str();
                    if (comm != nullptr)
                        std::snprintf(text, sizeof text, "PID %d (%s)", static_cast<int>(pid),
                                      comm);
                    else
                        std::snprintf(text, sizeof text, "PID %d", static_cast<int>(pid));
                    // Copied into the result, because comm and unique can point into creds, which
                    // is released next.
                    result.owner = text;
                } else if (sd_bus_creds_get_unique_name(creds, &unique) >= 0) {
                    result.owner = unique;
                }
                sd_bus_creds_unref(creds);
            }
        }
    }
    if (r < 0) {
        result.error = r;
        bus_close(link);
        return result;
    }
    return result;
}

void bus_show(bus_link* link, const publisher_view& view)
{
    if (link->bus == nullptr)
        return;
    std::vector<const char*> manager_changed;
    if (link->manager.on_battery != view.manager.on_battery)
        manager_changed.push_back("OnBattery");
    if (link->manager.lid_is_closed != view.manager.lid_is_closed)
        manager_changed.push_back("LidIsClosed");
    // Stored before the notice is sent: sd-bus calls get_manager while building it and would
    // otherwise announce the old values.
    link->manager = view.manager;
    if (!manager_changed.empty()) {
        // sd-bus takes the names as a list ended by null.
        manager_changed.push_back(nullptr);
        sd_bus_emit_properties_changed_strv(link->bus, MANAGER_PATH, MANAGER_INTERFACE,
                                            const_cast<char**>(manager_changed.data()));
    }
    // Objects of devices that went away go first, then the view's devices in
    // its order: those already served keep their object, new ones get one.
    const std::vector<const published_device*> devices = devices_of(view);
    // With battery, usb and display served and a view of battery, ac and display, usb is dropped
    // here and DeviceRemoved sent; the loop below then makes ac, sends DeviceAdded and leaves the
    // order battery, ac, display.
    for (auto it = link->devices.begin(); it != link->devices.end();) {
        const std::string& path = (*it)->path;
        const bool kept = std::any_of(devices.begin(), devices.end(),
                                      [&](const published_device* d) { return d->path == path; });
        if (kept) {
            ++it;
            continue;
        }
        // A copy, since path refers into the device that erase destroys, and the signal still
        // needs it.
        const std::string gone = path;
        // Unregisters the object before its memory goes and before clients hear of the removal.
        sd_bus_slot_unref((*it)->slot);
        it = link->devices.erase(it);
        sd_bus_emit_signal(link->bus, MANAGER_PATH, MANAGER_INTERFACE, "DeviceRemoved", "o",
                           gone.c_str());
    }
    std::vector<std::unique_ptr<bus_device>> served;
    for (size_t i = 0; i < devices.size(); ++i) {
        auto at = std::find_if(link->devices.begin(), link->devices.end(),
                               [&](const std::unique_ptr<bus_device>& d) {
                                   // Devices already moved to served leave null pointers behind in
                                   // link->devices, which must not be followed.
                                   return d != nullptr && d->path == devices[i]->path;
                               });
        if (at == link->devices.end()) {
            int r = 0;
            std::unique_ptr<bus_device> d = serve_device(link, *devices[i], i == 0, &r);
            if (d == nullptr) {
                std::fprintf(stderr, "tovu-upower: cannot serve %s: %s\n",
                             devices[i]->path.c_str(), std::strerror(-r));
                std::fflush(stderr);
                // A device that could not be served is not kept, so the next bus_show finds it
                // missing and tries again.
                continue;
            }
            // The object exists before DeviceAdded is sent, so a client reacting to the signal can
            // read it at once. It needs no change notice, as it starts with the view's values.
            served.push_back(std::move(d));
            sd_bus_emit_signal(link->bus, MANAGER_PATH, MANAGER_INTERFACE, "DeviceAdded", "o",
                               devices[i]->path.c_str());
            continue;
        }
        served.push_back(std::move(*at));
        bus_device& shown = *served.back();
        shown.battery = i == 0;
        const device_properties& next = devices[i]->p;
        std::vector<const char*> changed;
        for (const property_compare& c : DEVICE_COMPARES) {
            if (!c.same(shown.p, next))
                changed.push_back(c.name);
        }
        // After the comparison, which needs the old values, and before the notice, which reads the
        // new ones through get_device.
        shown.p = next;
        if (changed.empty())
            continue;
        changed.push_back(nullptr);
        sd_bus_emit_properties_changed_strv(link->bus, shown.path.c_str(), DEVICE_INTERFACE,
                                            const_cast<char**>(changed.data()));
    }
    // Puts the list in the view's order and removes the null entries; outside bus_show
    // link->devices holds none.
    link->devices.swap(served);
}

bool bus_request_action(bus_link* link, critical_action action)
{
    if (link->bus == nullptr)
        return false;
    // The pointer travels as userdata and is read only when the reply arrives, so the name must
    // outlive this function.
    const char* name = critical_action_name(action);
    const int r = sd_bus_call_method_async(
        link->bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", name, on_action_reply, const_cast<char*>(name), "b", 0);
    // True means only that the call was queued; whether login1 agreed is known in on_action_reply.
    return r >= 0;
}

void bus_close(bus_link* link)
{
    // The slots go before the devices they point to, and all of them before the bus. A repeated
    // call finds null pointers and an empty list and does nothing.
    for (auto& d : link->devices)
        sd_bus_slot_unref(d->slot);
    link->devices.clear();
    link->manager_slot = sd_bus_slot_unref(link->manager_slot);
    link->filter_slot = sd_bus_slot_unref(link->filter_slot);
    if (link->bus != nullptr) {
        // Writes out queued messages first; closing would drop them.
        sd_bus_flush(link->bus);
        sd_bus_detach_event(link->bus);
        link->bus = sd_bus_close_unref(link->bus);
    }
    link->bus = nullptr;
}

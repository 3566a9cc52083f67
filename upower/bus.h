// The publisher on the system bus (sd-bus): the name org.freedesktop.UPower,
// the manager object, one object per device of the view (upower/view.h),
// their properties and PropertiesChanged, the battery's history and
// statistics (upower/history.h), and the critical action's call to
// org.freedesktop.login1. Nothing here decides what is shown: bus_show
// puts a view on the wire as it is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "upower/settings.h"
#include "upower/view.h"

constexpr char UPOWER_BUS_NAME[] = "org.freedesktop.UPower";

// One object of a device: the properties the getters read.
struct bus_device {
    std::string path;
    device_properties p;
    bool battery;            // history and statistics are served on it
    sd_bus_slot* slot;
    struct bus_link* link;
};

struct bus_link {
    sd_bus* bus;                               // null while not connected
    sd_bus_slot* manager_slot;
    sd_bus_slot* filter_slot;
    manager_properties manager;
    // Fixed addresses for the getters: the objects are made once per
    // connection, from the first view shown.
    std::vector<std::unique_ptr<bus_device>> devices;
    const publisher_settings* settings;        // log path for the history
    // Called for the battery's Refresh: the publisher reads the record again.
    void (*refresh)(void* context);
    // Called when the connection is lost (the bus went away).
    void (*lost)(void* context);
    void* context;
};

// What connecting met.
struct bus_open_result {
    int error;          // 0, or a negative errno
    bool name_taken;    // another connection owns the name
    std::string owner;  // then: "PID 123 (comm)" or its unique name
};

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), attached to
// `event`, serves the objects of `view` and then asks for the name, without
// queueing or replacing. On failure nothing stays connected.
bus_open_result bus_open(bus_link* link, sd_event* event, const publisher_view& view);

// Shows `view`: the new values, and one PropertiesChanged per object and
// interface for the properties that changed. Nothing while not connected.
void bus_show(bus_link* link, const publisher_view& view);

// Asks login1 for `action` (non-interactive); the reply or error is logged
// on standard error. False when the call could not be sent.
bool bus_request_action(bus_link* link, critical_action action);

// Flushes and drops the connection and every object.
void bus_close(bus_link* link);

// The system bus socket's path from DBUS_SYSTEM_BUS_ADDRESS (its first
// unix:path=), else the default; empty when the address names no path.
std::string system_bus_socket_path();

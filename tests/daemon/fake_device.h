// An in-process stand-in for the driver: the test executable's own ioctl
// answers the three requests on one pretend descriptor and records them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "daemon/device.h"

constexpr int FAKE_DEVICE_FD = 1000;  // never a real descriptor of the test

struct fake_request {
    unsigned long number;
    std::vector<unsigned char> bytes;  // the record as sent (8 bytes) or as filled
};

struct fake_device_state {
    std::vector<fake_request> requests;
    std::deque<raw_measurement> pending;  // delivered by get-data, in order
};
extern fake_device_state fake_device;

// Points device_fd at the fake and forgets earlier requests.
void fake_device_reset();

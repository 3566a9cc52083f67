// The publisher's latency from a result file's rename to the battery's
// PropertiesChanged on the bus, as a client sees it. Writes COUNT records
// (a phone's full set of facts, naming PID) at RESULT_FILE one by one, each
// after the previous one's signal came, and prints the latencies' median,
// 90th percentile and maximum in µs. The bus is DBUS_SYSTEM_BUS_ADDRESS's.
//
//   upower_signal_latency RESULT_FILE COUNT PID [OBJECT_PATH]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "daemon/result_record.h"

namespace {

long long now_ns(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct waiting {
    double percent;  // the value the signal must carry
    bool seen;
};

// True when the message changes Percentage to the awaited value.
int on_changed(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    waiting* w = static_cast<waiting*>(userdata);
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 ||
        std::strcmp(interface, "org.freedesktop.UPower.Device") != 0)
        return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
        return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        if (std::strcmp(name, "Percentage") == 0) {
            double value = 0;
            sd_bus_message_read(m, "v", "d", &value);
            if (value == w->percent)
                w->seen = true;
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: upower_signal_latency RESULT_FILE COUNT PID [OBJECT_PATH]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int count = std::atoi(argv[2]);
    const long pid = std::atol(argv[3]);
    const char* object = argc > 4 ? argv[4] : "/org/freedesktop/UPower/devices/battery_battery";
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        std::fprintf(stderr, "upower_signal_latency: no system bus\n");
        return 1;
    }
    waiting w{0.0, false};
    if (sd_bus_match_signal(bus, nullptr, "org.freedesktop.UPower", object,
                            "org.freedesktop.DBus.Properties", "PropertiesChanged", on_changed,
                            &w) < 0) {
        std::fprintf(stderr, "upower_signal_latency: cannot subscribe\n");
        return 1;
    }
    std::vector<double> latency_us;
    const std::string temporary = path + ".bench";
    for (int i = 0; i < count; ++i) {
        result_record r = empty_result_record();
        // Distinct values, exact in %lf: every estimate changes the figure.
        r.percent = 20.0 + (i % 6000) * 0.01 + 0.005;
        r.capacity = report_word(r.percent);
        r.bulk_voltage = 3.8;
        r.timestamp_ms = static_cast<uint64_t>(now_ns(CLOCK_REALTIME) / 1000000);
        r.pid = pid;
        r.state = RESULT_STATE_DISCHARGING;
        r.current_a = 0.45;
        r.power_w = 1.755;
        r.energy_full_wh = 9.69;
        r.energy_wh = 9.69 * r.percent / 100.0;
        r.charge_full_mah = 2850;
        r.charge_full_design_mah = 3000;
        r.temperature_c = 31.5;
        r.kernel_capacity = 42;
        r.interval_ms = 5000;
        char text[RESULT_RECORD_CAPACITY];
        const int n = format_result_record(r, text, sizeof text);
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, text, static_cast<size_t>(n)) != n || close(fd) != 0) {
            std::fprintf(stderr, "upower_signal_latency: cannot write %s\n", temporary.c_str());
            return 1;
        }
        // The value as the publisher parses it back.
        result_record back;
        parse_result_record(text, static_cast<size_t>(n), &back);
        w.percent = back.percent;
        w.seen = false;
        const long long start = now_ns(CLOCK_MONOTONIC);
        if (rename(temporary.c_str(), path.c_str()) != 0)
            return 1;
        while (!w.seen) {
            const int p = sd_bus_process(bus, nullptr);
            if (p < 0) {
                std::fprintf(stderr, "upower_signal_latency: bus lost\n");
                return 1;
            }
            if (p == 0 && sd_bus_wait(bus, 10000000) < 0)
                return 1;
            if (now_ns(CLOCK_MONOTONIC) - start > 10000000000LL) {
                std::fprintf(stderr, "upower_signal_latency: no signal for estimate %d\n", i);
                return 1;
            }
        }
        latency_us.push_back(static_cast<double>(now_ns(CLOCK_MONOTONIC) - start) / 1000.0);
    }
    sd_bus_flush_close_unref(bus);
    std::sort(latency_us.begin(), latency_us.end());
    const size_t m = latency_us.size();
    std::printf("estimates %zu latency_us median %.0f p90 %.0f max %.0f\n", m, latency_us[m / 2],
                latency_us[m * 9 / 10], latency_us[m - 1]);
    return 0;
}

#include "tests/daemon/fake_device.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "daemon/tovu_driver.h"

fake_device_state fake_device;

void fake_device_reset()
{
    fake_device = fake_device_state();
    device_fd = FAKE_DEVICE_FD;
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (fd != FAKE_DEVICE_FD) {
        using ioctl_fn = int (*)(int, unsigned long, ...);
        static ioctl_fn real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
        return real(fd, request, arg);
    }
    fake_request r{request, {}};
    const unsigned char* p = static_cast<const unsigned char*>(arg);
    if (request == TOVU_IOCTL_GET_DATA) {
        if (fake_device.pending.empty()) {
            errno = ENODATA;
            return -1;
        }
        // Fill the whole 32-byte zone; a smaller zone shows under ASan.
        std::memcpy(arg, &fake_device.pending.front(), sizeof(raw_measurement));
        fake_device.pending.pop_front();
        r.bytes.assign(p, p + sizeof(raw_measurement));
    } else {
        // Both sent records are 8 bytes (update_intervals, result_report).
        r.bytes.assign(p, p + sizeof(result_report));
    }
    fake_device.requests.push_back(r);
    return 0;
}

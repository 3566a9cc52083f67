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

using ioctl_fn = int (*)(int, unsigned long, ...);

// Every ioctl variant ends here; other descriptors go to the system's own
// variant of the same symbol (only 32-bit systems have __ioctl_time64).
static int fake_ioctl(const char* symbol, int fd, unsigned long request, void* arg)
{
    if (fd != FAKE_DEVICE_FD) {
        ioctl_fn real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, symbol));
        if (real == nullptr)
            real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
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

// Named by their symbols: with 64-bit time on a 32-bit system the headers turn
// ioctl into __ioctl_time64, which the daemon then calls.
extern "C" int entry_ioctl(int fd, unsigned long request, ...) __asm__("ioctl");
extern "C" int entry_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fake_ioctl("ioctl", fd, request, arg);
}

extern "C" int entry_ioctl_time64(int fd, unsigned long request, ...) __asm__("__ioctl_time64");
extern "C" int entry_ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fake_ioctl("__ioctl_time64", fd, request, arg);
}

#include "daemon/device.h"
int device_fd = -1;
void device_open() {}
void ioctl_tovu_set_update(int, int) {}
void ioctl_tovu_get_data(sample*) {}
void ioctl_tovu_set_result(double, double) {}

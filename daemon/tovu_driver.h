/*
 * The battery-measurement driver's interface: three request numbers and their
 * records, as the driver defines them. C, so that the daemon (C++), the
 * device emulator (tools/emu, C) and the tests' fake device share one copy.
 */
#ifndef TOVU_DRIVER_H
#define TOVU_DRIVER_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

/* Request numbers as the driver knows them; never rebuilt from sizes or
   directions (their direction bits do not match the data flow). */
#define TOVU_IOCTL_SET_UPDATE 0x80049a00UL  /* sends struct update_intervals */
#define TOVU_IOCTL_GET_DATA 0x40049a01UL    /* fills struct raw_measurement */
#define TOVU_IOCTL_SET_RESULT 0x80049a02UL  /* sends struct result_report */

struct update_intervals {   /* 8 bytes */
    int32_t wake_interval;  /* device units (the emulator reads ms) */
    int32_t sleep_interval;
};

struct raw_measurement {    /* 32 bytes, filled by the driver */
    int32_t raw_voltage;            /* 16.16 fixed point */
    int32_t raw_charge_current;     /* 16.16 fixed point */
    int32_t raw_discharge_current;  /* 16.16 fixed point */
    int32_t unused0;
    uint64_t timestamp;
    int32_t asleep;
    int32_t unused1;
};

struct result_report {      /* 8 bytes */
    int32_t percent;        /* whole percent, truncated */
    int32_t volts;          /* whole volts, truncated */
};

static_assert(sizeof(struct update_intervals) == 8, "record layout");
static_assert(sizeof(struct raw_measurement) == 32, "record layout");
static_assert(offsetof(struct raw_measurement, timestamp) == 16, "record layout");
static_assert(offsetof(struct raw_measurement, asleep) == 24, "record layout");
static_assert(sizeof(struct result_report) == 8, "record layout");

#endif

// Base of the fixtures that run the daemon with its waits paced by the test:
// the paced-waits preload announces each wait on the acks pipe and ends it on
// a tick, and the boot clock runs ahead by what the shift file says. Header
// only: TOVU_PACED_WAITS_LIBRARY is defined for the test that includes it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/atomic_file.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

class paced_daemon_test : public daemon_test {
protected:
    static constexpr int PACED_TIMEOUT_MS = 60000;

    void SetUp() override
    {
        daemon_test::SetUp();
        ASSERT_EQ(mkfifo(ticks_path.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(acks_path.c_str(), 0600), 0);
        // Both ends read and write: neither open waits for the daemon.
        ticks = open(ticks_path.c_str(), O_RDWR | O_CLOEXEC);
        acks = open(acks_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE(ticks, 0);
        ASSERT_GE(acks, 0);
        write_file(shift_path, "0");
    }

    void TearDown() override
    {
        if (daemon > 0 && waitpid(daemon, nullptr, WNOHANG) == 0) {
            signal_daemon(daemon, SIGKILL);
            wait_for_exit(daemon, PACED_TIMEOUT_MS);
        }
        close(ticks);
        close(acks);
    }

    // ticked: every wait passes on a tick; otherwise the waits are real and
    // only announced.
    std::vector<std::string> paced_env(bool ticked = true) const
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                   (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
        std::vector<std::string> e{"LD_PRELOAD=" TOVU_PACED_WAITS_LIBRARY, asan_options,
                                   "TOVU_TEST_BOOTTIME_SHIFT=" + shift_path,
                                   "TOVU_TEST_ACKS=" + acks_path};
        if (ticked)
            e.push_back("TOVU_TEST_TICKS=" + ticks_path);
        return e;
    }

    // The next wait the daemon enters: the timeout it asked for (ms), or -1
    // when none comes in time.
    long long next_wait()
    {
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(PACED_TIMEOUT_MS);
        while (line.empty() || line.back() != '\n') {
            pollfd p{acks, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return -1;
            char c;
            if (read(acks, &c, 1) == 1)
                line += c;
        }
        return std::atoll(line.c_str() + 5);
    }

    void tick() const { ASSERT_EQ(write(ticks, "t", 1), 1); }

    // Moves the boot clock `ms` further ahead of the wall clock.
    void shift_clock(long long ms)
    {
        shifted_ms += ms;
        const std::string text = std::to_string(shifted_ms);
        ASSERT_TRUE(write_file_whole(shift_path.c_str(), text.data(), text.size()));
    }

    std::string status = dir.file("status");
    std::string ticks_path = dir.file("ticks");
    std::string acks_path = dir.file("acks");
    std::string shift_path = dir.file("boottime-shift");
    int ticks = -1;
    int acks = -1;
    long long shifted_ms = 0;
    pid_t daemon = -1;
};

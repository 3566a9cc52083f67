// Fixture of the end-to-end fit tests: the real binary run with a
// configuration of the test's own, present and empty in a scratch folder, so
// the defaults apply and no warning is printed.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_prog.h"

class fit_run : public ::testing::Test {
protected:
    void SetUp() override
    {
        conf = dir.file("tovu.conf");
        write_file(conf, "");
    }
    // tovu with `args`, then -co and the test's configuration.
    prog_result run(std::vector<std::string> args, const std::vector<std::string>& env = {})
    {
        args.push_back("-co");
        args.push_back(conf);
        return run_tovu(args, env);
    }
    scratch_dir dir;
    std::string conf;
};

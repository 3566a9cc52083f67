// calibration.csv's one format and parse: a line reads back as written, the
// texts' commas cannot split it, and what is no whole line is passed over.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "calibrate/history.h"
#include "tests/support/run_prog.h"

namespace {

// Checks the history format in both directions, with one entry built to be awkward: a comma inside
// the reason, two values that are NaN and a figure with more decimals than the file keeps. The
// first test formats and parses it directly; the second goes through a file, appending good lines
// and then damaged ones.
history_entry sample_entry()
{
    history_entry e;
    e.time = "2026-12-31T02:00:00Z";
    e.generations = 3;
    e.samples = 34559;
    e.hours = 48.0;
    e.capacity_mah = 2987.4;
    e.capacity_source = "charge_full";
    e.in_force_rms_v = 0.015329;
    e.candidate_rms_v = NAN;
    e.installed = true;
    e.reason = "better by 2.8 %, reloaded";
    e.determined = "Re Cb CbSlope err";
    e.in_force_points = 3.214;
    e.candidate_points = NAN;
    return e;
}

TEST(CalibrationHistory, ALineReadsBackAsWritten)
{
    const history_entry e = sample_entry();
    const std::string line = format_history_line(e);
    EXPECT_EQ(line, "2026-12-31T02:00:00Z,3,34559,48.0,2987.4,charge_full,0.015329,nan,installed,"
                    "better by 2.8 %; reloaded,Re Cb CbSlope err,3.21,nan\n");
    history_entry back;
    ASSERT_TRUE(parse_history_line(line, &back));
    EXPECT_EQ(back.time, e.time);
    EXPECT_EQ(back.samples, e.samples);
    EXPECT_DOUBLE_EQ(back.capacity_mah, 2987.4);
    // NaN equals nothing, itself included, so it needs its own test.
    EXPECT_TRUE(std::isnan(back.candidate_rms_v));
    EXPECT_TRUE(back.installed);
    // What comes back is the written form: the comma stays a semicolon, and 3.214 below stays
    // 3.21.
    EXPECT_EQ(back.reason, "better by 2.8 %; reloaded");
    EXPECT_EQ(back.determined, e.determined);
    EXPECT_DOUBLE_EQ(back.in_force_points, 3.21);
    EXPECT_TRUE(std::isnan(back.candidate_points));
}

TEST(CalibrationHistory, WhatIsNoWholeLineIsPassedOver)
{
    scratch_dir dir;
    const std::string path = dir.file("calibration.csv");
    ASSERT_TRUE(append_history(path, sample_entry()));
    ASSERT_TRUE(append_history(path, sample_entry()));
    const std::string text = read_file(path);
    EXPECT_EQ(text.rfind(HISTORY_HEADER, 0), 0u);
    EXPECT_EQ(read_history(path).size(), 2u);
    const std::string line = format_history_line(sample_entry());
    // A torn last line, a line of another kind, a field that is no number.
    write_file(path, text + "x,y\n" + line.substr(0, 30) + "x\n" +
                         line.substr(0, line.size() - 1));
    // Three bad lines were added and the count stays at two. The cut after 30 characters falls
    // inside the hours, turning 48.0 into 4x.
    EXPECT_EQ(read_history(path).size(), 2u);
    history_entry e;
    EXPECT_FALSE(parse_history_line(HISTORY_HEADER, &e));
    // Only the newline is missing here; without it a last field cut short could pass for a whole
    // one.
    EXPECT_FALSE(parse_history_line(line.substr(0, line.size() - 1), &e));
}

}  // namespace

// Fixture of the calibrator's tests: a scratch folder standing in for the
// phone's state folder (the log, its generations, calibration.csv), its
// configuration and a fake power supply folder with the gauge's capacity
// files. The generations are four-hour slices of the bundled simulated day
// (3000 mAh cell, 5 s rows), oldest first, as the daemon's -lt would leave them.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_prog.h"

constexpr size_t ROWS_PER_SLICE = 2880;  // 4 h of 5 s rows

class calibrate_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        run_prog({"/bin/mkdir", bat});
        write_file(bat + "/charge_full", "3000000\n");
        write_file(bat + "/charge_full_design", "3200000\n");
        write_file(conf, "");
        write_file(log, "");  // the log being written: never read
    }
    // Slice k of the bundled day (rows [k * 2880, (k + 1) * 2880)).
    static std::string slice(size_t k)
    {
        static const std::vector<std::string> rows = split_lines(read_file(examples_dir() + "/day.log"));
        std::string text;
        for (size_t i = k * ROWS_PER_SLICE; i < (k + 1) * ROWS_PER_SLICE && i < rows.size(); ++i)
            text += rows[i] + "\n";
        return text;
    }
    // Generations from `texts`, oldest first: the last one is tovu.log.1.
    void generations(const std::vector<std::string>& texts) const
    {
        for (size_t i = 0; i < texts.size(); ++i)
            write_file(log + "." + std::to_string(texts.size() - i), texts[i]);
    }
    // The whole day as six generations: the charge to full in the fitted
    // ones, the last four hours held out.
    void day_generations() const
    {
        std::vector<std::string> texts;
        for (size_t k = 0; k < 6; ++k)
            texts.push_back(slice(k));
        generations(texts);
    }
    std::vector<std::string> calibrate_args(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> a{TOVU_CALIBRATE, "-lf", log, "-co", conf, "-df", bat,
                                   "-rf", dir.file("status")};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    prog_result calibrate(const std::vector<std::string>& extra = {}) const
    {
        return run_prog(calibrate_args(extra), {}, dir.path);
    }
    std::vector<std::string> history() const { return split_lines(read_file(dir.file("calibration.csv"))); }

    scratch_dir dir;
    std::string log = dir.file("tovu.log");
    std::string conf = dir.file("tovu.conf");
    std::string bat = dir.file("battery");
};

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

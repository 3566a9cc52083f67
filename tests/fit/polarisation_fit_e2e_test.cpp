// The polarisation branch end to end: fitted with the model when asked for,
// written to the configuration and read back, a better charge on a
// recording the fit did not see, and values that are not a branch refused.
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fit/fit_run.h"
#include "tests/support/run_prog.h"
#include "tools/report/accuracy.h"

namespace {

std::string phone(const std::string& name) { return examples_dir() + "/phone/" + name; }

// The words of a command line (built one by one: GCC 12 warns wrongly on
// brace lists of strings here).
std::vector<std::string> words(std::initializer_list<const char*> list, const std::string& path = "")
{
    std::vector<std::string> out;
    for (const char* w : list)
        out.push_back(std::string(w) == "PATH" ? path : std::string(w));
    return out;
}

class PolarisationFit : public fit_run {
protected:
    // The calibration of the README on the discharge slice, with `extra`.
    prog_result calibrate(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = words({"-n", "PATH", "-nt", "3725", "-ns", "100", "-ts",
                                               "20000", "-wf"},
                                              phone("phone-discharge.log"));
        for (const std::string& e : extra)
            args.push_back(e);
        return run(args);
    }
    // RMS points of the -l replay of the 44-hour recording against its gauge.
    double held_out_rms()
    {
        const prog_result r = run(words({"-l", "PATH"}, phone("phone-44h.log")));
        EXPECT_EQ(r.status, 0);
        const std::string stream = dir.file("replay.cb");
        write_file(stream, r.output);
        std::vector<truth_row> truth;
        std::vector<estimate_row> estimates;
        estimate_source source;
        std::vector<paired_row> rows;
        std::string error;
        EXPECT_TRUE(read_truth(phone("phone-44h.truth.csv"), truth, error)) << error;
        EXPECT_TRUE(read_estimates(stream, estimates, source, error)) << error;
        EXPECT_TRUE(pair_rows(estimates, source, truth, rows, error)) << error;
        return compute_error_stats(rows, std::numeric_limits<double>::infinity()).rms;
    }
};

TEST_F(PolarisationFit, FittedBranchIsWrittenAndScoresBetterOnTheUnseenRecording)
{
    const prog_result plain = calibrate(words({}));
    ASSERT_EQ(plain.status, 0) << plain.output;
    EXPECT_EQ(plain.output.find("Polarisation branch"), std::string::npos);
    EXPECT_EQ(read_file(conf).find("pb="), std::string::npos);
    const double without = held_out_rms();

    write_file(conf, "");
    const prog_result fitted = calibrate(words({"-pb", "0.02,300"}));
    ASSERT_EQ(fitted.status, 0) << fitted.output;
    EXPECT_NE(fitted.output.find("Polarisation branch: R "), std::string::npos) << fitted.output;
    // The fit check (-nt implies it) judges the branch's two values as the
    // others, and lists them only while the branch is on.
    for (const char* name : {"\nBranchR: ", "\nBranchTau: "}) {
        const size_t at = fitted.output.find(name);
        ASSERT_NE(at, std::string::npos) << name << fitted.output;
        const std::string line = fitted.output.substr(at + 1, fitted.output.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(": determined (the cost moves by "), std::string::npos) << line;
        EXPECT_EQ(plain.output.find(name), std::string::npos) << plain.output;
    }
    EXPECT_NE(plain.output.find("\nerr: "), std::string::npos) << plain.output;
    // The last line of the file, with the values the fit moved to.
    const std::vector<std::string> lines = split_lines(read_file(conf));
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back().rfind("pb=", 0), 0u) << read_file(conf);
    EXPECT_NE(lines.back(), "pb=0.02,300");
    const double with = held_out_rms();
    EXPECT_LT(with, without - 1.0) << without;

    // Read back and turned off again: no branch, no key.
    write_file(conf, read_file(conf) + "pb=0,0\n");
    const prog_result off = run(words({"-n", "PATH", "-wf"}, phone("phone-discharge.log")));
    ASSERT_EQ(off.status, 0) << off.output;
    EXPECT_EQ(read_file(conf).find("pb="), std::string::npos);
}

TEST_F(PolarisationFit, ValuesThatAreNotABranchAreRefused)
{
    for (const char* bad : {"0.02", "-1,300", "0.02,-5", "0.02,nan", "inf,300", "0.02,300x", ",", "0.02;300"}) {
        SCOPED_TRACE(bad);
        write_file(conf, "");
        std::vector<std::string> args = words({"-l", "PATH", "-pb"}, phone("phone-charge.log"));
        args.push_back(bad);
        const prog_result r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.output, std::string("Failed to parse polarisation branch: ") + bad + "\n");
        write_file(conf, std::string("pb=") + bad + "\n");
        const prog_result c = run(words({"-v"}));
        EXPECT_NE(c.output.find("does not read at line 1: not used"), std::string::npos) << c.output;
    }
}

}  // namespace

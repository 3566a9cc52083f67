// tovu-calibrate through the real binaries: what it installs, what it
// refuses and why, the capacity it counts with, the faults it survives, the
// daemon it reloads, and the history it keeps.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/calibrate/calibrate_fixture.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

// Runs the built calibrator as a process of its own over numbered log generations and judges it by
// what it leaves behind: exit status, printed decision, configuration, the kept previous one and
// the lines of calibration.csv. A test lays out the scratch folder first, then starts the run and
// reads the files back. Runs within one test share that folder, so what an earlier one installed
// or recorded counts for the next unless the test clears it. The limit here, in milliseconds,
// bounds each wait on the daemon.
constexpr int TIMEOUT_MS = 120000;

using Calibrate = calibrate_test;

// The history line's fields.
std::vector<std::string> fields_of(const std::string& line)
{
    // Empty fields are kept, a trailing one too, so n commas give n + 1 fields and an index keeps
    // naming the same column. Nothing is unquoted: this relies on the texts in a line holding no
    // comma.
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        const size_t comma = line.find(',', at);
        f.push_back(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            return f;
        at = comma + 1;
    }
}

// Spelled out here rather than taken from the program, so a renamed or moved column fails the
// comparison. It ends without a newline, which is why the rows seeded below begin with one.
// Counted from 0, column 5 is the capacity's source, 8 the decision and 10 the determined values.
const char HEADER[] =
    "time,generations,samples,hours,capacity_mah,capacity_source,in_force_rms_v,"
    "candidate_rms_v,decision,reason,determined,in_force_points,candidate_points";

TEST_F(Calibrate, ABetterModelIsInstalledWholeWithThePreviousKeptAndTheDaemonsKeys)
{
    const std::string old_conf = "se=0.007\nlt=86400000\nrf=" + dir.file("status") + "\n";
    write_file(conf, old_conf);
    day_generations();
    const prog_result r = calibrate();
    ASSERT_EQ(r.status, 0) << r.output;
    // Five slices are fitted and the newest is held out. A fitted slice counts 2879 rows, one
    // fewer than the 2880 written, hence 5 × 2879 = 14395; 5 × 4 h gives the 20.0 h.
    EXPECT_TRUE(contains(r.output, "Data: 5 generation(s), 14395 rows over 20.0 h, fitted; "
                                   "tovu.log.1 (2879 rows) held out\n"))
        << r.output;
    EXPECT_TRUE(contains(r.output, "Decision: installed: better by ")) << r.output;
    EXPECT_TRUE(contains(r.output, "no daemon running: it takes effect at the next start\n"));
    // The held-out hours hold no charge to full: no charge to count against.
    EXPECT_TRUE(contains(r.output, "Held-out charge error: not scored, tovu.log.1 has no charge "
                                   "to full to count from\n"));

    EXPECT_EQ(read_file(conf + ".previous"), old_conf);
    const std::string now = read_file(conf);
    // A search backwards from position 0 can match only at the very start, so the fitted keys have
    // to come before the daemon's.
    EXPECT_EQ(now.rfind("cc=", 0), 0u) << now;
    EXPECT_TRUE(contains(now, "\nct=")) << now;
    // The rows are 5 s apart, and ts is in milliseconds.
    EXPECT_TRUE(contains(now, "\nts=5000\n")) << now;
    // The daemon's own keys stay; the fitted sleep error replaces the old.
    EXPECT_TRUE(contains(now, "\nlt=86400000\nrf=" + dir.file("status") + "\n")) << now;
    EXPECT_FALSE(contains(now, "se=0.007\n")) << now;
    // It reads whole: no warning from the program that loads it.
    const prog_result loaded = run_tovu({"-co", conf, "-v"});
    EXPECT_EQ(loaded.output, "0.04.a\n");

    const std::vector<std::string> h = history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0], HEADER);
    const std::vector<std::string> f = fields_of(h[1]);
    ASSERT_EQ(f.size(), 13u) << h[1];
    EXPECT_EQ(f[1], "5");
    EXPECT_EQ(f[2], "14395");
    EXPECT_EQ(f[3], "20.0");
    // The gauge's 3000000 µAh are 3000.0 mAh; the design file's 3200 mAh must not be picked while
    // charge_full is there.
    EXPECT_EQ(f[4], "3000.0");
    EXPECT_EQ(f[5], "charge_full");
    // Column 7 is the candidate's error, column 6 that of the model in force. With 0.0200 V in
    // force the candidate must stay below 0.0196 V.
    EXPECT_LT(std::stod(f[7]), 0.98 * std::stod(f[6]));
    EXPECT_EQ(f[8], "installed");
    EXPECT_TRUE(contains(f[10], "Cb")) << f[10];
    // Nothing of the run's own is left behind.
    EXPECT_EQ(folder_entries(dir.path),
              (std::vector<std::string>{"battery", "calibration.csv", "tovu.conf",
                                        "tovu.conf.previous", "tovu.log", "tovu.log.1",
                                        "tovu.log.2", "tovu.log.3", "tovu.log.4", "tovu.log.5",
                                        "tovu.log.6"}));
}

// The second run meets the model just fitted from the same rows, so no 2 % is left to gain.
// Keeping is a normal outcome: status 0 and a history line, with neither file rewritten. A second
// copy to .previous would replace the configuration from before the first install with the
// installed one.
TEST_F(Calibrate, AModelNotBetterByTheMarginLeavesTheOneInForce)
{
    day_generations();
    ASSERT_EQ(calibrate().status, 0);
    const std::string installed = read_file(conf);
    const std::string previous = read_file(conf + ".previous");
    // The same days again: the fit of them is already in force.
    const prog_result again = calibrate();
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(contains(again.output, "Decision: model in force kept: not better by 2 % on the "
                                       "held-out generation"))
        << again.output;
    EXPECT_EQ(read_file(conf), installed);
    EXPECT_EQ(read_file(conf + ".previous"), previous);
    const std::vector<std::string> h = history();
    // The header and one line for each of the two runs.
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(fields_of(h[2])[8], "kept");
    EXPECT_FALSE(file_exists(dir.file("calibration.candidate")));
}

TEST_F(Calibrate, TooLittleDataIsSaidAndNothingIsFitted)
{
    struct thin {
        const char* name;
        std::vector<size_t> slices;
        const char* said;
    };
    // The slices are listed oldest first and the last is held out. {3, 4} therefore leaves only
    // slice 3 to fit, 4.0 h and 2879 rows; {0, 1, 2} leaves two slices, 8 h, but no charge to full
    // among them.
    for (const thin& c : std::vector<thin>{
             {"no generation", {}, "too little data: 0 whole generation(s)"},
             {"one generation", {0}, "too little data: 1 whole generation(s)"},
             {"four hours fitted", {3, 4}, "too little data: 4.0 h, 2879 rows"},
             {"no charge to full", {0, 1, 2}, "0 charge(s) to full"},
         }) {
        SCOPED_TRACE(c.name);
        // The cases share one folder. Generations of the case before would add data, and its
        // history line would break the count of two below. The dot at the end of the prefix spares
        // tovu.log itself.
        for (const std::string& name : folder_entries(dir.path)) {
            if (name.rfind("tovu.log.", 0) == 0 || name == "calibration.csv")
                std::remove(dir.file(name).c_str());
        }
        std::vector<std::string> texts;
        for (size_t k : c.slices)
            texts.push_back(slice(k));
        generations(texts);
        const prog_result r = calibrate();
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.output, "Decision: model in force kept: ")) << r.output;
        EXPECT_TRUE(contains(r.output, c.said)) << r.output;
        EXPECT_EQ(read_file(conf), "");
        EXPECT_FALSE(file_exists(conf + ".previous"));
        const std::vector<std::string> h = history();
        ASSERT_EQ(h.size(), 2u);
        EXPECT_EQ(fields_of(h[1])[8], "kept");
        // The gauge files are in place, yet a run that stops for lack of data records no capacity
        // source.
        EXPECT_EQ(fields_of(h[1])[5], "-");
    }
}

// What was determined before is read from the last installed history line, here seeded with six
// names. Which of them these logs fail to determine is left open, so the expected text starts
// after the name. The refusal still ends with status 0.
TEST_F(Calibrate, AValueTheModelInForceHadDeterminedMustStayDetermined)
{
    day_generations();
    write_file(dir.file("calibration.csv"),
               std::string(HEADER) +
                   "\n2026-01-01T00:00:00Z,5,14395,20.0,3000.0,charge_full,0.020000,0.010000,"
                   "installed,better,Rc Re Cc Cb CbSlope err,nan,nan\n");
    const prog_result r = calibrate();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.output, " is not determined by these logs; the model in force had it "
                                   "determined\n"))
        << r.output;
    EXPECT_EQ(read_file(conf), "");
}

TEST_F(Calibrate, ADayOfAnotherCellIsNotLearnedFrom)
{
    // The owner swapped batteries: the newest generation is a 4.4 V cell.
    std::vector<std::string> texts;
    for (size_t k = 0; k < 5; ++k)
        texts.push_back(slice(k));
    // Added last, it becomes tovu.log.1, the held-out generation; the five slices before it become
    // .6 down to .2.
    texts.push_back(read_file(examples_dir() + "/hv-charge.log"));
    generations(texts);
    const prog_result r = calibrate();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.output, "the newest day looks like another cell\n")) << r.output;
    EXPECT_EQ(read_file(conf), "");
}

// Where sources compete, the expected one must win: charge_full over the design value, the gauge
// over the capacity in force, and that over --mah. The case without any source must still end with
// status 0.
TEST_F(Calibrate, TheCapacityHintComesFromTheGaugeFirst)
{
    struct hint_case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // the power supply's
        bool learned_before;                                     // an installed run at 2950 mAh
        std::vector<std::string> extra;
        std::string said;     // "" : no capacity at all
        std::string source;
    };
    // The energy case divides 11400000 µWh by 3800000 µV, which gives 3 Ah or 3000 mAh.
    for (const hint_case& c : std::vector<hint_case>{
             {"charge_full", {{"charge_full", "2900000"}, {"charge_full_design", "3200000"}}, true,
              {"--mah", "3050"}, "2900 mAh from the power supply's charge_full", "charge_full"},
             {"design", {{"charge_full_design", "3100000"}}, true, {},
              "3100 mAh from the power supply's charge_full_design", "charge_full_design"},
             {"energy", {{"energy_full", "11400000"}, {"voltage_min_design", "3800000"}}, false,
              {}, "3000 mAh from the power supply's energy_full over voltage_min_design",
              "energy_full"},
             {"in force", {}, true, {"--mah", "3050"},
              "2950 mAh from the capacity of the model in force", "in_force"},
             {"given", {}, false, {"--mah", "3050"}, "3050 mAh from --mah", "mah"},
             {"none", {}, false, {}, "", "-"},
         }) {
        SCOPED_TRACE(c.name);
        // The fixture has already written two of these files, and the case before may have left
        // others; one left over would outrank the source under test.
        for (const char* f : {"charge_full", "charge_full_design", "energy_full",
                              "voltage_min_design"})
            std::remove((bat + "/" + f).c_str());
        for (const auto& f : c.files)
            write_file(bat + "/" + f.first, f.second + "\n");
        // An installed line from the case before would otherwise supply a capacity in force.
        std::remove(dir.file("calibration.csv").c_str());
        if (c.learned_before)
            write_file(dir.file("calibration.csv"),
                       std::string(HEADER) +
                           "\n2026-01-01T00:00:00Z,5,14395,20.0,2950.0,logs,0.020000,0.010000,"
                           "installed,better,,nan,nan\n");
        write_file(conf, "");
        day_generations();
        const prog_result r = calibrate(c.extra);
        EXPECT_EQ(r.status, 0) << r.output;
        const std::string said = c.said.empty() ? "no capacity known" : "Capacity hint: " + c.said;
        EXPECT_TRUE(contains(r.output, said)) << r.output;
        const std::vector<std::string> h = history();
        ASSERT_FALSE(h.empty());
        // The run appends its line after any seeded one, so the last line is the one to look at.
        EXPECT_EQ(fields_of(h.back())[5], c.source);
    }
}

TEST_F(Calibrate, DamagedGenerationsAreSaidAndNeverInstalledFrom)
{
    // One that cannot be read at all: the run stops, the model stays.
    day_generations();
    std::remove((log + ".3").c_str());
    // A directory in the log's place cannot be read as a file, whatever rights the test runs with.
    // It is removed again below so that the next layout can write a file there.
    run_prog({"/bin/mkdir", log + ".3"});
    prog_result r = calibrate();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.output, "generation tovu.log.3 cannot be read (cannot be opened)"))
        << r.output;
    EXPECT_EQ(read_file(conf), "");
    run_prog({"/bin/rmdir", log + ".3"});

    // Too many lines that are no whole row.
    day_generations();
    std::string damaged;
    int n = 0;
    // One short line after every fifth row makes 576 bad lines beside 2880 good ones, far above
    // the 1 % allowed.
    for (const std::string& row : split_lines(slice(2)))
        damaged += row + "\n" + (++n % 5 == 0 ? "0,12,3.9\n" : "");
    write_file(log + ".4", damaged);
    r = calibrate();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.output, "lines are no whole row: more than 1 % (a damaged log)"))
        << r.output;
    EXPECT_EQ(read_file(conf), "");

    // A generation torn before its first row (a power cut at a start) is
    // passed over; the others still make a model.
    day_generations();
    // This is the oldest generation, so the held-out one is untouched and four of the five fitted
    // ones remain.
    write_file(log + ".6", "0,1798694849451,3.996286,78.6");
    r = calibrate();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.output, "Generation " + log + ".6 skipped: no whole row\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "Data: 4 generation(s)")) << r.output;
    EXPECT_TRUE(contains(r.output, "Decision: installed")) << r.output;
}

TEST_F(Calibrate, AFullDiskLeavesTheModelInForce)
{
    write_file(conf, "cb=70\n");
    day_generations();
    // A file size limit of 0 makes writes to regular files fail, much as a full disk does. The
    // shell sets it and then becomes the calibrator through exec; the first argument after the
    // script is $0, the program, and the rest are its arguments. The logs are written beforehand,
    // by the test process, which has no such limit.
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -f 0; exec \"$0\" \"$@\""};
    for (const std::string& a : calibrate_args())
        argv.push_back(a);
    const prog_result r = run_prog(argv, {}, dir.path);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "Decision: model in force kept: ")) << r.output;
    EXPECT_TRUE(contains(r.output, "Cannot write the history: ")) << r.output;
    EXPECT_EQ(read_file(conf), "cb=70\n");
    EXPECT_FALSE(file_exists(conf + ".previous"));
}

TEST_F(Calibrate, AResultFileNamingAnotherProgramIsNoDaemon)
{
    day_generations();
    // A process of this test's own that is no tovu: it must not be signalled.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
        // If exec fails, the child must end here and not go on running the tests as a second copy.
        _exit(127);
    }
    write_file(dir.file("status"), "TOVU_CAPACITY=50\nTOVU_PID=" + std::to_string(other) + "\n");
    const prog_result r = calibrate();
    int status = 0;
    // Without blocking, 0 means the child still runs. This has to be asked before the test's own
    // kill, which would hide a signal sent by the calibrator.
    const pid_t gone = waitpid(other, &status, WNOHANG);
    if (other > 0)
        kill(other, SIGKILL);
    waitpid(other, &status, 0);
    EXPECT_EQ(gone, 0) << "the other program was ended";
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.output, "no daemon running: it takes effect at the next start"))
        << r.output;
}

TEST_F(Calibrate, TheDaemonsOwnGenerationsAreLearnedAndTheDaemonReloads)
{
    // The daemon on the emulated device over the bundled day, a generation
    // every three hours of its rows; it then waits at the stream's end.
    const std::string dev = dir.file("tovu0");
    const std::string trace = dir.file("trace");
    const std::string out = dir.file("out");
    std::remove(log.c_str());
    // A model in force that does not suit this cell: the one learned must win.
    write_file(conf, "cb=30\n");
    // A generation lasts 10800000 ms, or 3 h, so 24 h of rows make eight: seven closed ones, up to
    // .7, and the one still being written.
    daemon_processes p = start_daemon(
        {"-d", "-df", dev, "-lf", log, "-co", conf, "-rf", dir.file("status"), "-lt", "10800000"},
        emulator_env(dev, examples_dir() + "/day.raw", trace), out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_GT(p.background, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    ASSERT_TRUE(file_exists(log + ".7"));

    // -df names the emulated device here and not the folder with the gauge files, so the capacity
    // has to come from --mah.
    const prog_result r =
        run_prog({TOVU_CALIBRATE, "-lf", log, "-co", conf, "-df", dev, "-rf", dir.file("status"),
                  "--mah", "3000"},
                 {}, dir.path);
    // Asked before SIGTERM, since only a running daemon can report the reload. Under the emulator
    // the size is not 0 and the wait is skipped; it would run to its full timeout there.
    const bool reloaded =
        emulated_memory().size == 0 && wait_for_text(out, RELOAD_LINE, 1, TIMEOUT_MS);
    signal_daemon(p.background, SIGTERM);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "Capacity hint: 3000 mAh from --mah\n")) << r.output;
    if (emulated_memory().size != 0) {
        // Under qemu-user the daemon's process is the emulator's, which the
        // calibrator rightly does not take for a tovu.
        EXPECT_TRUE(contains(r.output, "no daemon running: it takes effect at the next start"))
            << r.output;
    } else {
        EXPECT_TRUE(contains(r.output, "; the daemon reloaded it (SIGHUP to " +
                                           std::to_string(p.background) + ")\n"))
            << r.output;
        EXPECT_TRUE(reloaded);
    }
    EXPECT_TRUE(contains(read_file(conf), "ts=5000\n"));
}

TEST_F(Calibrate, TheHistoryShowsTheLearnedCapacitysTrend)
{
    day_generations();
    ASSERT_EQ(calibrate().status, 0);
    ASSERT_EQ(calibrate().status, 0);
    const prog_result r = calibrate({"--history"});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.output);
    ASSERT_GE(lines.size(), 4u) << r.output;
    // The second run fits the same data and is kept, hence two runs but one install.
    EXPECT_EQ(lines[0], "Calibration history " + dir.file("calibration.csv") +
                            ": 2 run(s), 1 installed");
    EXPECT_TRUE(contains(r.output, "    capacity 3000 mAh (charge_full), held-out error "))
        << r.output;
    // Both runs recorded 3000 mAh, so the trend is 0; 3000 / 3200 is 93.75 %, shown as 94 %.
    EXPECT_TRUE(contains(lines.back(), "(+0.0 %); health 94 % of the design capacity 3200 mAh"))
        << r.output;
    // It changes nothing.
    EXPECT_EQ(history().size(), 3u);
}

}  // namespace

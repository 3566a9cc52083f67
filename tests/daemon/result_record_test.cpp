// The result record: its text, its reading, and what the daemon on a power
// supply folder puts in it.
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/result_record.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/daemon/result_record_samples.h"
#include "tests/support/run_prog.h"

namespace {

// Passes the length along with the bytes, so a text with a NUL in it reaches the parser whole
// instead of ending at the NUL.
result_parse_status parse(const std::string& text, result_record* out,
                          const char** reason = nullptr)
{
    return parse_result_record(text.data(), text.size(), out, reason);
}

// The tests below cut this text by offset: the first line is 17 bytes, the first two together 40,
// and byte 50 falls inside the third. A change to a value's width moves those cuts.
const std::string FIVE =
    "TOVU_CAPACITY=87\nTOVU_PERCENT=87.634512\nTOVU_BULK_VOLTAGE=3.972345\n"
    "TOVU_TIMESTAMP_MS=1735689600000\nTOVU_PID=1234\n";

TEST(ResultRecord, WithNoFactsTheFiveKeysAsEverAndNothingElse)
{
    EXPECT_EQ(result_text(sample_result_record()), FIVE);
    // NaN estimates are values of the first keys, as %lf writes them.
    result_record r = sample_result_record();
    r.percent = std::nan("");
    // report_word turns NaN into -1, so the whole-number key stays a plain integer while the
    // percentage itself is written as NaN.
    r.capacity = report_word(r.percent);
    const std::string text = result_text(r);
    // The 28 bytes are the 17 of the capacity line and 11 of the next key. Stopping before the
    // value keeps the spelling of NaN, which may carry a sign, out of the comparison.
    EXPECT_EQ(text.substr(0, 28), "TOVU_CAPACITY=-1\nTOVU_PERCEN");
    result_record back;
    ASSERT_EQ(parse(text, &back), RESULT_PARSED);
    EXPECT_TRUE(std::isnan(back.percent));
    EXPECT_EQ(back.capacity, -1);
}

TEST(ResultRecord, EveryFactAfterTheFiveInItsOrderAndBackAgain)
{
    result_record r = sample_result_record();
    r.state = RESULT_STATE_NOT_CHARGING;
    r.current_a = -0.25;
    r.power_w = -1.0;
    r.voltage_v = 4.1;
    // The two times are written in whole seconds, so 12345.4 becomes 12345 and reads back as
    // 12345.0. That is why the round trip below compares texts, not every field with r.
    r.time_to_empty_s = 12345.4;
    r.time_to_full_s = 3600;
    r.energy_wh = 9.5;
    r.energy_full_wh = 11;
    r.charge_full_mah = 2850;
    r.charge_full_design_mah = 3000;
    r.temperature_c = 31.5;
    r.kernel_capacity = 42;
    r.interval_ms = 5000;
    const std::string text = result_text(r);
    EXPECT_EQ(text, FIVE +
                        "TOVU_STATE=\"Not charging\"\nTOVU_CURRENT_A=-0.250000\n"
                        "TOVU_POWER_W=-1.000000\nTOVU_VOLTAGE_V=4.100000\n"
                        "TOVU_TIME_TO_EMPTY_S=12345\n"
                        "TOVU_TIME_TO_FULL_S=3600\nTOVU_ENERGY_WH=9.500000\n"
                        "TOVU_ENERGY_FULL_WH=11.000000\nTOVU_CHARGE_FULL_MAH=2850.000000\n"
                        "TOVU_CHARGE_FULL_DESIGN_MAH=3000.000000\nTOVU_TEMPERATURE_C=31.5\n"
                        "TOVU_KERNEL_CAPACITY=42\nTOVU_INTERVAL_MS=5000\n");
    result_record back;
    ASSERT_EQ(parse(text, &back), RESULT_PARSED);
    EXPECT_EQ(result_text(back), text);
    EXPECT_EQ(back.state, RESULT_STATE_NOT_CHARGING);
    EXPECT_EQ(back.time_to_empty_s, 12345.0);
    EXPECT_EQ(back.kernel_capacity, 42);
    EXPECT_TRUE(is_result_record(text.data(), text.size()));

    // Only some facts: the others stay absent, not zero.
    result_record some = sample_result_record();
    some.state = RESULT_STATE_FULL;
    some.temperature_c = -4.0;
    // `back` still holds every fact of the full record from the parse above, so the checks below
    // also prove that a parse clears the facts its text lacks.
    ASSERT_EQ(parse(result_text(some), &back), RESULT_PARSED);
    EXPECT_EQ(back.state, RESULT_STATE_FULL);
    EXPECT_EQ(back.temperature_c, -4.0);
    EXPECT_TRUE(std::isnan(back.current_a));
    EXPECT_TRUE(std::isnan(back.energy_full_wh));
    EXPECT_EQ(back.kernel_capacity, RESULT_INT_ABSENT);
    EXPECT_EQ(back.interval_ms, RESULT_INT_ABSENT);
}

// The state is the one value here with a space. Without its quotes a shell would read
// TOVU_STATE=Not charging as a command named charging, run with TOVU_STATE set to Not.
TEST(ResultRecord, AShellSourcesItWithEveryState)
{
    scratch_dir dir;
    for (result_state s : {RESULT_STATE_CHARGING, RESULT_STATE_DISCHARGING, RESULT_STATE_FULL,
                            RESULT_STATE_NOT_CHARGING}) {
        result_record r = sample_result_record();
        r.state = s;
        write_file(dir.file("status"), result_text(r));
        // The argument after the script becomes $0, so the path needs no quoting inside the script
        // text. The && keeps printf from running when sourcing fails.
        const prog_result p = run_prog(
            {"/bin/sh", "-c", ". \"$0\" && printf '%s|%s' \"$TOVU_STATE\" \"$TOVU_PID\"",
             dir.file("status")});
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.output, std::string(result_state_word(s)) + "|1234");
    }
}

struct bad_text {
    const char* name;
    std::string text;
    result_parse_status status;
};

// A text that does not begin as a record is foreign. One that begins with the first key and then
// breaks a rule is torn, whether it was cut short, reordered or given a bad value.
TEST(ResultRecord, TornDamagedAndForeignTextsAreNotRecords)
{
    // Cutting three bytes leaves TOVU_PID=12, a line that would still read as a valid pid; the
    // missing line end is what shows the cut. The NUL case gives its length, 17, because a plain
    // literal would stop at the NUL.
    const std::vector<bad_text> cases = {
        {"empty", "", RESULT_FOREIGN},
        {"someone else's", "hello=1\n", RESULT_FOREIGN},
        {"state file", "tovu state 1\nbulk=3.9\n", RESULT_FOREIGN},
        {"cut in a line", FIVE.substr(0, FIVE.size() - 3), RESULT_TORN},
        {"no last line end", FIVE.substr(0, FIVE.size() - 1), RESULT_TORN},
        {"first keys missing", FIVE.substr(0, 40), RESULT_TORN},
        {"pid missing", FIVE.substr(0, FIVE.find("TOVU_PID")), RESULT_TORN},
        {"first keys swapped",
         "TOVU_CAPACITY=87\nTOVU_BULK_VOLTAGE=3.9\nTOVU_PERCENT=87.6\n"
         "TOVU_TIMESTAMP_MS=1\nTOVU_PID=1\n",
         RESULT_TORN},
        {"no number", "TOVU_CAPACITY=8x\n" + FIVE.substr(17), RESULT_TORN},
        {"zero pid", FIVE.substr(0, FIVE.find("TOVU_PID")) + "TOVU_PID=0\n", RESULT_TORN},
        {"NUL inside", FIVE + std::string("TOVU_STATE=Full\0\n", 17), RESULT_TORN},
        {"unknown state", FIVE + "TOVU_STATE=Unknown\n", RESULT_TORN},
        {"state unquoted", FIVE + "TOVU_STATE=Not charging\n", RESULT_TORN},
        {"fact twice", FIVE + "TOVU_POWER_W=1\nTOVU_POWER_W=1\n", RESULT_TORN},
        {"facts out of order", FIVE + "TOVU_POWER_W=1\nTOVU_CURRENT_A=1\n", RESULT_TORN},
        {"absent written as nan", FIVE + "TOVU_TEMPERATURE_C=nan\n", RESULT_TORN},
        {"not ours in the middle", FIVE + "PATH=/bin\n", RESULT_TORN},
        {"blank before a number", FIVE + "TOVU_CURRENT_A= 1\n", RESULT_TORN},
    };
    for (const bad_text& c : cases) {
        // The output starts as a full record with pid 99, a number none of the texts holds, so a
        // parser that stores fields before it has accepted the whole text would show up here.
        result_record out = sample_result_record();
        out.pid = 99;
        const char* reason = nullptr;
        EXPECT_EQ(parse(c.text, &out, &reason), c.status) << c.name;
        EXPECT_NE(reason, nullptr) << c.name;
        EXPECT_EQ(out.pid, 99) << c.name << ": untouched";
        EXPECT_FALSE(is_result_record(c.text.data(), c.text.size())) << c.name;
    }
}

TEST(ResultRecord, EveryNumberAtItsLargestStillFits)
{
    result_record r = sample_result_record();
    // The negative limit is the longest finite double in fixed notation: a sign, 309 digits, a
    // point and six decimals make 317 bytes. Fields written with fewer decimals come out a little
    // shorter.
    const double huge = -1.7976931348623157e308;
    for (double* v : {&r.percent, &r.bulk_voltage, &r.current_a, &r.power_w, &r.voltage_v,
                      &r.time_to_empty_s, &r.time_to_full_s, &r.energy_wh, &r.energy_full_wh,
                      &r.charge_full_mah, &r.charge_full_design_mah, &r.temperature_c})
        *v = huge;
    r.capacity = r.kernel_capacity = r.interval_ms = -2147483647;
    r.timestamp_ms = UINT64_MAX;
    r.pid = LONG_MAX;
    r.state = RESULT_STATE_NOT_CHARGING;
    char text[RESULT_RECORD_CAPACITY];
    const int n = format_result_record(r, text, sizeof text);
    ASSERT_GT(n, 4000);
    result_record back;
    ASSERT_EQ(parse_result_record(text, static_cast<size_t>(n), &back), RESULT_PARSED);
    // The largest double is a whole number and all its digits are written, so it reads back
    // exactly despite the fixed six decimals.
    EXPECT_EQ(back.energy_wh, huge);
    // The record is over 4000 bytes, so this buffer cannot hold it. The formatter returns 0 rather
    // than a cut length, and result_text turns that into an empty string.
    EXPECT_EQ(format_result_record(r, text, 4000), 0) << "too small a buffer: nothing";
}

// Only an unknown key with the TOVU_ prefix is passed over; PATH in the table above makes a text
// torn. The known keys on both sides of the new one must still be read.
TEST(ResultRecord, ANewerWritersKeysAreSkipped)
{
    result_record back;
    const std::string text = FIVE + "TOVU_STATE=Charging\nTOVU_SOMETHING_NEW=3\nTOVU_POWER_W=2\n";
    ASSERT_EQ(parse(text, &back), RESULT_PARSED);
    EXPECT_EQ(back.state, RESULT_STATE_CHARGING);
    EXPECT_EQ(back.power_w, 2.0);
}

TEST(ResultRecord, ReadingTheFileTellsMissingForeignTornAndUnreadable)
{
    scratch_dir dir;
    result_record r;
    const char* reason = nullptr;
    EXPECT_EQ(read_result_file(dir.file("none").c_str(), &r, &reason), RESULT_FILE_MISSING);
    write_file(dir.file("foreign"), "#!/bin/sh\n");
    EXPECT_EQ(read_result_file(dir.file("foreign").c_str(), &r, &reason), RESULT_FILE_FOREIGN);
    write_file(dir.file("torn"), FIVE.substr(0, 50));
    EXPECT_EQ(read_result_file(dir.file("torn").c_str(), &r, &reason), RESULT_FILE_TORN);
    // Nobody writes to this FIFO, and a plain blocking open for reading would wait for a writer
    // for ever. The reader has to refuse it without waiting.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_result_file(dir.file("fifo").c_str(), &r, &reason), RESULT_FILE_UNREADABLE);
    EXPECT_EQ(read_result_file(dir.path.c_str(), &r, &reason), RESULT_FILE_UNREADABLE);
    // The text starts with a good record but is longer than the largest one allowed, so the file
    // counts as unreadable, not torn.
    write_file(dir.file("large"), FIVE + std::string(RESULT_RECORD_CAPACITY, '\n'));
    EXPECT_EQ(read_result_file(dir.file("large").c_str(), &r, &reason), RESULT_FILE_UNREADABLE);
    write_file(dir.file("good"), FIVE);
    ASSERT_EQ(read_result_file(dir.file("good").c_str(), &r, &reason), RESULT_FILE_OK);
    EXPECT_EQ(r.pid, 1234);
}

// The daemon on a power supply folder: the facts its files give, and no key
// for what the folder does not tell.
class ResultRecordDaemon : public daemon_test {
protected:
    // The folder holds microvolts and microamperes: 3900000 is 3.9 V, and -500000 while
    // discharging becomes a current of 0.5 A, positive for discharge.
    void SetUp() override
    {
        daemon_test::SetUp();
        ASSERT_EQ(mkdir(battery.c_str(), 0755), 0);
        put("voltage_now", "3900000\n");
        put("current_now", "-500000\n");
        put("status", "Discharging\n");
    }
    void TearDown() override
    {
        // waitpid returns 0 only for a child that is still running. One that first_record has
        // already reaped gives -1, so its number, which may have been reused, gets no signal.
        if (daemon > 0 && waitpid(daemon, nullptr, WNOHANG) == 0) {
            signal_daemon(daemon, SIGKILL);
            wait_for_exit(daemon, 60000);
        }
    }
    // Tests call it again for a name SetUp has written, such as status, to replace the text before
    // the daemon starts.
    void put(const std::string& name, const std::string& text) const
    {
        write_file(battery + "/" + name, text);
    }
    // The first record the daemon writes after a start.
    result_record first_record()
    {
        daemon_processes p = start_daemon(
            {"-d", "-df", battery, "-lf", log, "-co", conf, "-rf", status, "-w", "100"}, {}, out);
        EXPECT_EQ(p.foreground_status, 0);
        // Kept in the fixture before the wait, so that TearDown can still stop a daemon that does
        // not end on SIGTERM.
        daemon = p.background;
        result_record r = empty_result_record();
        for (int waited = 0; waited < 60000 && !file_exists(status); waited += 5)
            usleep(5000);
        // The file is read once, as soon as it exists and with no second try, so the daemon must
        // put a whole record in place at once; a half-written one would read as torn.
        EXPECT_EQ(read_result_file(status.c_str(), &r), RESULT_FILE_OK) << read_file(status);
        EXPECT_TRUE(signal_daemon(daemon, SIGTERM));
        EXPECT_EQ(wait_for_exit(daemon, 60000), 0);
        return r;
    }
    std::string battery = dir.file("battery");
    std::string status = dir.file("status");
    pid_t daemon = -1;
};

TEST_F(ResultRecordDaemon, ABareFolderGivesStateCurrentAndPowerOnly)
{
    const result_record r = first_record();
    // The record carries the pid of the background process, not of the foreground one that started
    // it.
    EXPECT_EQ(r.pid, daemon);
    EXPECT_EQ(r.state, RESULT_STATE_DISCHARGING);
    EXPECT_NEAR(r.current_a, 0.5, 1e-9);
    EXPECT_NEAR(r.power_w, 0.5 * 3.9, 1e-9);
    EXPECT_DOUBLE_EQ(r.voltage_v, 3.9);
    EXPECT_EQ(r.interval_ms, 100);
    for (double absent : {r.energy_wh, r.energy_full_wh, r.charge_full_mah,
                          r.charge_full_design_mah, r.temperature_c, r.time_to_empty_s,
                          r.time_to_full_s})
        EXPECT_TRUE(std::isnan(absent));
    EXPECT_EQ(r.kernel_capacity, RESULT_INT_ABSENT);
    // An absent fact leaves no key at all. Writing it as nan would make the parser call the record
    // torn.
    const std::string text = read_file(status);
    EXPECT_EQ(text.find("ENERGY"), std::string::npos);
    EXPECT_EQ(text.find("TEMPERATURE"), std::string::npos);
}

TEST_F(ResultRecordDaemon, ChargeFilesGiveCapacitiesEnergyTemperatureAndTheKernelsFigure)
{
    put("charge_full", "2850000\n");
    put("charge_full_design", "3000000\n");
    put("voltage_min_design", "3400000\n");
    put("temp", "315\n");
    put("capacity", "42\n");
    put("status", "Not charging\n");
    const result_record r = first_record();
    EXPECT_EQ(r.state, RESULT_STATE_NOT_CHARGING);
    EXPECT_DOUBLE_EQ(r.charge_full_mah, 2850.0);
    EXPECT_DOUBLE_EQ(r.charge_full_design_mah, 3000.0);
    // The full charge times the design voltage: 2.85 Ah x 3.4 V = 9.69 Wh. Likewise temp is in
    // tenths of a degree, so 315 reads as 31.5.
    EXPECT_NEAR(r.energy_full_wh, 2.85 * 3.4, 1e-6);
    // The energy left follows the record's own percentage, not the kernel's 42. Both figures were
    // rounded to six decimals in the file, hence the wider tolerance.
    EXPECT_NEAR(r.energy_wh, r.energy_full_wh * r.percent / 100.0, 1e-5);
    EXPECT_DOUBLE_EQ(r.temperature_c, 31.5);
    EXPECT_EQ(r.kernel_capacity, 42);
}

// The reverse of the charge files: 10.8 Wh / 3.6 V = 3 Ah, or 3000 mAh, and 11.52 Wh / 3.6 V =
// 3200 mAh.
TEST_F(ResultRecordDaemon, EnergyFilesGiveCapacitiesThroughTheDesignVoltage)
{
    put("energy_full", "10800000\n");
    put("energy_full_design", "11520000\n");
    put("voltage_min_design", "3600000\n");
    put("status", "Full\n");
    // A file that holds no number counts as a missing fact: the temperature stays NaN and the rest
    // of the record is still written.
    put("temp", "garbage\n");
    const result_record r = first_record();
    EXPECT_EQ(r.state, RESULT_STATE_FULL);
    EXPECT_NEAR(r.energy_full_wh, 10.8, 1e-9);
    EXPECT_NEAR(r.charge_full_mah, 3000.0, 1e-6);
    EXPECT_NEAR(r.charge_full_design_mah, 3200.0, 1e-6);
    EXPECT_TRUE(std::isnan(r.temperature_c));
}

}  // namespace

// Logs as a power cut or a careless copy leaves them, through the real
// binary: a fit (-n -wf), a calibration (-nt) and a replay (-l) of a damaged
// log give exactly what its whole rows give, the skipped lines told once.
// Before, each damaged line became a sample: a missing field kept the row
// before's values (the timestamp 0), a torn row a wrong voltage, a NUL block
// a sample of zeros; one such row fitted Re below zero, and a calibration a
// 0 % row of 3.957 V, both with status 0 and no message.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/run_prog.h"

namespace {

std::vector<std::string> rows_of(const std::string& text)
{
    std::vector<std::string> rows;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        rows.push_back(text.substr(at, end - at));
        at = end;
    }
    return rows;
}

// The first `count` rows of a bundled log: enough rows for a fit, few
// enough for a fast one.
std::vector<std::string> head_of(const std::string& name, size_t count)
{
    std::vector<std::string> rows = rows_of(read_file(examples_dir() + "/" + name));
    rows.resize(std::min(rows.size(), count));
    return rows;
}

std::string joined(const std::vector<std::string>& rows)
{
    std::string text;
    for (const std::string& r : rows)
        text += r;
    return text;
}

// Row `k` without its `field`-th comma-separated field (from 0).
std::string without_field(const std::string& row, int field)
{
    size_t begin = 0;
    for (int f = 0; f < field; ++f)
        begin = row.find(',', begin) + 1;
    size_t end = row.find(',', begin);
    return row.substr(0, begin) + row.substr(end + 1);
}

struct damage {
    const char* name;
    // The damaged text and the text of its whole rows, from the intact rows.
    std::function<std::string(std::vector<std::string>)> damaged;
    std::function<std::string(std::vector<std::string>)> clean;
};

std::vector<damage> damages()
{
    const std::string nuls(4096, '\0');
    return {
        {"NUL blocks appended", [=](std::vector<std::string> r) { return joined(r) + nuls; },
         [](std::vector<std::string> r) { return joined(r); }},
        {"NUL blocks between rows",
         [=](std::vector<std::string> r) {
             r[r.size() / 2] = nuls + r[r.size() / 2];
             return joined(r);
         },
         [](std::vector<std::string> r) { return joined(r); }},
        {"a torn last row",
         [](std::vector<std::string> r) {
             r.back() = r.back().substr(0, r.back().size() / 2);
             return joined(r);
         },
         [](std::vector<std::string> r) {
             r.pop_back();
             return joined(r);
         }},
        {"a row torn into NUL blocks, rows appended after them",
         [=](std::vector<std::string> r) {
             std::string& torn = r[r.size() / 3];
             torn = torn.substr(0, 20) + nuls;
             return joined(r);
         },
         [](std::vector<std::string> r) {
             r.erase(r.begin() + static_cast<long>(r.size() / 3));
             return joined(r);
         }},
        {"a row with a missing field",
         [](std::vector<std::string> r) {
             r[r.size() / 4] = without_field(r[r.size() / 4], 6);
             return joined(r);
         },
         [](std::vector<std::string> r) {
             r.erase(r.begin() + static_cast<long>(r.size() / 4));
             return joined(r);
         }},
        {"a row with a timestamp that is no number",
         [](std::vector<std::string> r) {
             std::string& row = r[r.size() / 4];
             row = row.substr(0, row.find(',') + 1) + "x" + row.substr(row.find(',', row.find(',') + 1));
             return joined(r);
         },
         [](std::vector<std::string> r) {
             r.erase(r.begin() + static_cast<long>(r.size() / 4));
             return joined(r);
         }},
    };
}

struct outcome {
    std::string output;  // standard output and error
    std::string config;  // what -wf wrote
    int status;
};

class DamagedLogs : public ::testing::Test {
protected:
    // tovu ARGS -co CONF -wf in the scratch folder, the configuration empty
    // before; logs named in ARGS are paths in the folder.
    outcome fit(const std::vector<std::string>& args)
    {
        write_file(dir.file("fit.conf"), "");
        std::vector<std::string> full = args;
        full.insert(full.end(), {"-co", "fit.conf", "-wf"});
        prog_result r = run_tovu(full, {}, dir.path);
        return {r.output, read_file(dir.file("fit.conf")), r.status};
    }

    scratch_dir dir;
};

// One case per damage: each fit takes a while, so they run side by side.
class DamagedLogFit : public DamagedLogs, public ::testing::WithParamInterface<size_t> {};

// Three logs, the middle one damaged: the written model is exactly the one
// of its whole rows, and the output differs only by the one report line.
TEST_P(DamagedLogFit, FitsToExactlyTheModelOfItsWholeRows)
{
    const std::vector<std::string> rows = head_of("fit-b.log", 1440);
    write_file(dir.file("a.log"), joined(head_of("fit-a.log", 1440)));
    write_file(dir.file("c.log"), joined(head_of("fit-c.log", 1440)));
    const std::string a = "a.log", c = "c.log";
    {
        const damage d = damages()[GetParam()];
        SCOPED_TRACE(d.name);
        write_file(dir.file("b.log"), d.damaged(rows));
        const outcome damaged = fit({"-n", a, "b.log", c});
        write_file(dir.file("b.log"), d.clean(rows));
        const outcome clean = fit({"-n", a, "b.log", c});
        ASSERT_EQ(clean.status, 0) << clean.output;
        EXPECT_EQ(damaged.status, 0);
        EXPECT_EQ(damaged.config, clean.config);
        EXPECT_EQ(damaged.output, "Skipped lines (not whole rows) in b.log: 1\n" + clean.output);
    }
}

INSTANTIATE_TEST_SUITE_P(EachDamage, DamagedLogFit,
                         ::testing::Range(size_t{0}, damages().size()));

// The calibration of the charge table on a damaged log: the same table as
// from its whole rows.
TEST_F(DamagedLogs, CalibrateToExactlyTheTableOfTheirWholeRows)
{
    const std::vector<std::string> rows =
        rows_of(read_file(examples_dir() + "/phone/phone-charge.log"));
    for (const damage& d : damages()) {
        SCOPED_TRACE(d.name);
        write_file(dir.file("charge.log"), d.damaged(rows));
        const outcome damaged = fit({"-n", "charge.log", "-nt", "3725", "-ns", "21"});
        write_file(dir.file("charge.log"), d.clean(rows));
        const outcome clean = fit({"-n", "charge.log", "-nt", "3725", "-ns", "21"});
        ASSERT_EQ(clean.status, 0) << clean.output;
        EXPECT_NE(clean.config.find("\nct="), std::string::npos);
        EXPECT_EQ(damaged.status, 0);
        EXPECT_EQ(damaged.config, clean.config);
        EXPECT_EQ(damaged.output,
                  "Skipped lines (not whole rows) in charge.log: 1\n" + clean.output);
    }
}

// A replay of a damaged log prints the stream of its whole rows on standard
// output, byte for byte; the report goes to standard error.
TEST_F(DamagedLogs, ReplayExactlyTheStreamOfTheirWholeRows)
{
    const std::vector<std::string> rows = head_of("day.log", 2000);
    write_file(dir.file("empty.conf"), "");
    for (const damage& d : damages()) {
        SCOPED_TRACE(d.name);
        for (const char* mode : {"-l", "-ln"}) {
            SCOPED_TRACE(mode);
            write_file(dir.file("day.log"), d.damaged(rows));
            const prog_result damaged =
                run_prog({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>err", tovu_binary(), mode,
                          "day.log", "-co", "empty.conf"},
                         {}, dir.path);
            write_file(dir.file("day.log"), d.clean(rows));
            const prog_result clean = run_tovu({mode, "day.log", "-co", "empty.conf"}, {}, dir.path);
            EXPECT_EQ(damaged.status, 0);
            EXPECT_EQ(damaged.output, clean.output);
            EXPECT_EQ(read_file(dir.file("err")), "Skipped lines (not whole rows) in day.log: 1\n");
        }
    }
}

// A file of lines none of which is a whole row (a configuration or a binary
// passed by mistake, a log of NUL blocks only) is refused as unreadable; the
// configuration stays as it was.
TEST_F(DamagedLogs, AFileWithoutAWholeRowIsRefused)
{
    for (const std::string& text : {std::string(8192, '\0'), std::string("cc=1\ncb=2\n"),
                                    std::string("0,1735689600000,3.6")}) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 20)));
        write_file(dir.file("bad.log"), text);
        write_file(dir.file("keep.conf"), "cb=70\n");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-n", "bad.log", "-wf"}, {"-l", "bad.log"},
              {"-ln", "bad.log"}}) {
            std::vector<std::string> full = args;
            full.insert(full.end(), {"-co", "keep.conf"});
            const prog_result r = run_tovu(full, {}, dir.path);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.output, "Failed to read input file: bad.log: no whole row\n");
            EXPECT_EQ(read_file(dir.file("keep.conf")), "cb=70\n");
        }
    }
}

}  // namespace

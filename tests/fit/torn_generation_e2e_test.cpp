// A fit over several logs when one of them is a generation torn before its
// first whole row (a power cut in the daemon's first seconds leaves one):
// that log is named and counts as an empty one; the fit refuses only when
// no log has a whole row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fit/fit_run.h"

namespace {

using TornGeneration = fit_run;

const char torn_text[] = "0,1798694849451,3.996286,78.6";

// The fit's lines without the spinner's characters.
std::string without_spinner(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\b') {
            if (i + 1 < text.size() && std::string("/-\\|").find(text[i + 1]) != std::string::npos)
                ++i;
            continue;
        }
        out += text[i];
    }
    if (!out.empty() && out[0] == '|')
        out.erase(0, 1);
    return out;
}

TEST_F(TornGeneration, IsSkippedLikeAnEmptyLogBesideAWholeOne)
{
    write_file(dir.file("t.log"), torn_text);
    write_file(dir.file("e.log"), "");
    const std::string tiny = examples_dir() + "/tiny.log";
    const prog_result torn = run({"-n", tiny, dir.file("t.log"), "-wf"});
    const std::string torn_conf = read_file(conf);
    write_file(conf, "");
    const prog_result empty = run({"-n", tiny, dir.file("e.log"), "-wf"});
    ASSERT_EQ(torn.status, 0) << torn.output;
    ASSERT_EQ(empty.status, 0);
    const std::string note = "Skipped input file: " + dir.file("t.log") + ": no whole row\n";
    ASSERT_EQ(torn.output.compare(0, note.size(), note), 0) << torn.output;
    // The rest is what an empty log in its place gives, the model written included.
    EXPECT_EQ(without_spinner(torn.output.substr(note.size())), without_spinner(empty.output));
    EXPECT_EQ(torn_conf, read_file(conf));
    EXPECT_NE(torn_conf, "");
}

TEST_F(TornGeneration, IsRefusedWhenNoLogHasAWholeRow)
{
    write_file(dir.file("t.log"), torn_text);
    write_file(dir.file("u.log"), std::string("1,2,3\n") + torn_text);
    write_file(dir.file("e.log"), "");
    write_file(conf, "cb=70\n");
    struct refusal {
        std::vector<std::string> logs;
        std::string named;
    };
    for (const refusal& c : std::vector<refusal>{{{"t.log"}, "t.log"},
                                                 {{"e.log", "t.log", "u.log"}, "t.log"},
                                                 {{"u.log", "t.log"}, "u.log"}}) {
        SCOPED_TRACE(c.named + " of " + std::to_string(c.logs.size()));
        std::vector<std::string> args{"-n"};
        for (const std::string& l : c.logs)
            args.push_back(dir.file(l));
        args.push_back("-wf");
        const prog_result r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.output, "Failed to read input file: " + dir.file(c.named) + ": no whole row\n");
        EXPECT_EQ(read_file(conf), "cb=70\n");
    }
}

}  // namespace

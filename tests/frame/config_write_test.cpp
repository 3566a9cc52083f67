// -wf through the real binary: every configuration path that opening it for
// writing would accept is written (long names, links, dangling links), the
// ones it would refuse fail as before, and neither a signal nor a file-size
// limit during the write leaves a temporary file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/run_prog.h"

namespace {

const std::string TWO_SAMPLES =
    "0,1735689600000,3.673000,10.000000,-1.502007,5.912430,0.345627,3.776436,33.506119,0\n"
    "1,1735689605000,3.673520,10.098663,-1.499584,5.839539,0.325272,3.785868,36.789615,0\n"
    "2,1735689610000,3.674037,10.196956,-1.470416,5.753036,0.327408,3.791565,38.772542,0\n";
const std::string OLD_CONFIG = "cb=70\n";
const std::string WRITE_FAILURE = "Could not open config file for writing!\n";

bool is_link(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What -wf writes: nine key lines (the values depend on the fit).
bool is_written_config(const std::string& text)
{
    static const char* const keys[] = {"cc=", "cb=", "rc=", "re=", "vf=",
                                       "cf=", "lr=", "sl=", "se="};
    size_t at = 0;
    for (const char* key : keys) {
        if (text.compare(at, 3, key) != 0)
            return false;
        at = text.find('\n', at);
        if (at == std::string::npos)
            return false;
        ++at;
    }
    return at == text.size();
}

class ConfigWrite : public ::testing::Test {
protected:
    void SetUp() override { write_file(dir.file("in.log"), TWO_SAMPLES); }

    // tovu -n in.log -wf -co `conf`, run in the scratch folder so that a name
    // of up to 255 characters still fits the 256-byte path field.
    prog_result fit_and_write(const std::string& conf, const std::vector<std::string>& env = {},
                              const std::string& shell_prefix = "")
    {
        std::vector<std::string> args{"-n", "in.log", "-wf", "-co", conf};
        if (shell_prefix.empty())
            return run_tovu(args, env, dir.path);
        std::vector<std::string> argv{"/bin/sh", "-c", shell_prefix + " && exec \"$0\" \"$@\"",
                                      tovu_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_prog(argv, env, dir.path);
    }

    scratch_dir dir;
};

// Names of 249 to 255 bytes are accepted by open; their temporary file's
// name must be shortened to fit. Before, all of these failed with status 253.
TEST_F(ConfigWrite, NamesUpToTheFileNameLimitAreWritten)
{
    std::string accented;
    while (accented.size() < 254)
        accented += "\xc3\xa9";  // a two-byte character: not cut in half
    accented += "x";
    const std::vector<std::string> names = {std::string(248, 'c'), std::string(249, 'c'),
                                            std::string(250, 'c'), std::string(254, 'c'),
                                            std::string(255, 'c'), accented};
    for (const std::string& name : names) {
        write_file(dir.file(name), OLD_CONFIG);
        prog_result r = fit_and_write(name);
        EXPECT_EQ(r.status, 0) << name.size();
        EXPECT_TRUE(is_written_config(read_file(dir.file(name)))) << name.size();
        std::vector<std::string> expected{"in.log", name};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folder_entries(dir.path), expected) << name.size();
        std::remove(dir.file(name).c_str());
    }
    // One byte more is refused by open as by -wf.
    prog_result r = fit_and_write(std::string(256, 'c'));
    EXPECT_EQ(r.status, 255);  // the path field itself refuses it
}

struct link_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name, link text
    std::vector<std::string> folders;                        // made before
    const char* written;  // the file that receives the configuration; null: refused
};

// A dangling link is written through, creating its target, as opening it
// for writing does, and stays a link; a link into a missing folder and a
// loop fail with the message and leave everything as it was. Before, every
// dangling link was replaced by a regular file.
TEST_F(ConfigWrite, LinksAreFollowedAsOpeningForWritingFollowsThem)
{
    const link_case cases[] = {
        {"dangling, relative", {{"tovu.conf", "real.conf"}}, {}, "real.conf"},
        {"dangling, into a folder", {{"tovu.conf", "sub/real.conf"}}, {"sub"}, "sub/real.conf"},
        {"dangling, absolute", {{"tovu.conf", "@/sub/real.conf"}}, {"sub"}, "sub/real.conf"},
        {"chain ending dangling",
         {{"tovu.conf", "sub/second"}, {"sub/second", "../real.conf"}},
         {"sub"},
         "real.conf"},
        {"dangling, folder missing", {{"tovu.conf", "nowhere/real.conf"}}, {}, nullptr},
        {"loop", {{"tovu.conf", "other"}, {"other", "tovu.conf"}}, {}, nullptr},
    };
    for (const link_case& c : cases) {
        scratch_dir d;
        write_file(d.file("in.log"), TWO_SAMPLES);
        for (const std::string& folder : c.folders)
            ASSERT_EQ(mkdir(d.file(folder).c_str(), 0755), 0);
        for (const auto& link : c.links) {
            std::string text = link.second;
            if (text[0] == '@')
                text = d.path + text.substr(1);
            ASSERT_EQ(symlink(text.c_str(), d.file(link.first).c_str()), 0);
        }
        // What opening the path for writing would do, on a twin folder.
        scratch_dir twin;
        write_file(twin.file("in.log"), TWO_SAMPLES);
        for (const std::string& folder : c.folders)
            ASSERT_EQ(mkdir(twin.file(folder).c_str(), 0755), 0);
        for (const auto& link : c.links) {
            std::string text = link.second;
            if (text[0] == '@')
                text = twin.path + text.substr(1);
            ASSERT_EQ(symlink(text.c_str(), twin.file(link.first).c_str()), 0);
        }
        int fd = open(twin.file("tovu.conf").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      0644);
        EXPECT_EQ(fd >= 0, c.written != nullptr) << c.name;
        if (fd >= 0)
            close(fd);

        prog_result r = run_tovu({"-n", "in.log", "-wf", "-co", "tovu.conf"}, {}, d.path);
        const std::vector<std::string> top = folder_entries(d.path);
        EXPECT_TRUE(is_link(d.file("tovu.conf"))) << c.name;
        if (c.written != nullptr) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.output;
            EXPECT_TRUE(is_written_config(read_file(d.file(c.written)))) << c.name;
            EXPECT_TRUE(is_written_config(read_file(d.file("tovu.conf")))) << c.name;
            EXPECT_EQ(top, folder_entries(twin.path)) << c.name;  // no temporary left
        } else {
            EXPECT_EQ(r.output.substr(r.output.size() - WRITE_FAILURE.size()), WRITE_FAILURE)
                << c.name;
            EXPECT_EQ(r.status, 253) << c.name;
            EXPECT_EQ(top, folder_entries(twin.path)) << c.name;
        }
    }
}

std::vector<std::string> preload_env(const std::string& spec)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Preloaded in front of a sanitized binary's runtime.
    return {"LD_PRELOAD=" TOVU_RAISE_AT_RENAME_LIBRARY,
            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && *asan ? ":" : "") +
                "verify_asan_link_order=0",
            "TOVU_RAISE_AT_RENAME=" + spec};
}

// A signal arriving while the temporary file exists (raised at the rename,
// when its content is complete) takes effect only once the temporary file
// has been renamed into place, or removed when the rename fails: the
// process still ends by that signal, the configuration is the new one or
// the old one, and nothing else is left. Before, the signal ended the
// process at once and left the temporary file.
TEST_F(ConfigWrite, SignalDuringTheWriteLeavesNoTemporaryFile)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
        for (bool rename_fails : {false, true}) {
            write_file(dir.file("tovu.conf"), OLD_CONFIG);
            std::string spec = std::to_string(sig) + (rename_fails ? ",fail" : "");
            prog_result r = fit_and_write("tovu.conf", preload_env(spec));
            EXPECT_EQ(r.status, 128 + sig) << spec;
            EXPECT_EQ(folder_entries(dir.path), (std::vector<std::string>{"in.log", "tovu.conf"}))
                << spec;
            const std::string now = read_file(dir.file("tovu.conf"));
            if (rename_fails)
                EXPECT_EQ(now, OLD_CONFIG) << spec;
            else
                EXPECT_TRUE(is_written_config(now)) << spec;
        }
    }
    // Without a signal the shim changes nothing.
    write_file(dir.file("tovu.conf"), OLD_CONFIG);
    prog_result r = fit_and_write("tovu.conf", preload_env("0"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_written_config(read_file(dir.file("tovu.conf"))));
}

// Under a file-size limit the write fails: reported as a failed write
// (message, 253), the old file kept and the temporary file removed. Before,
// SIGXFSZ ended the process (153) and left the empty temporary file.
TEST_F(ConfigWrite, FileSizeLimitIsAFailedWriteNotAKill)
{
    write_file(dir.file("tovu.conf"), OLD_CONFIG);
    prog_result r = fit_and_write("tovu.conf", {}, "ulimit -f 0");
    ASSERT_GE(r.output.size(), WRITE_FAILURE.size());
    EXPECT_EQ(r.output.substr(r.output.size() - WRITE_FAILURE.size()), WRITE_FAILURE);
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(read_file(dir.file("tovu.conf")), OLD_CONFIG);
    EXPECT_EQ(folder_entries(dir.path), (std::vector<std::string>{"in.log", "tovu.conf"}));
}

}  // namespace

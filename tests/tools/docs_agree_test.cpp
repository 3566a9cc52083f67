// The texts a user reads name what the program does: every option of the
// usage text in the README's table and in the manual page and no other,
// every configuration key the README and the manual page list known to the
// program and both lists the same, and the default paths they state the
// program's own.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/run_prog.h"

namespace {

std::string source_file(const std::string& name) { return read_file(std::string(TOVU_SOURCE_DIR) + "/" + name); }

// The text from the first `from` to the next `to` after it.
std::string between(const std::string& text, const std::string& from, const std::string& to)
{
    const size_t start = text.find(from);
    if (start == std::string::npos)
        return "";
    const size_t end = text.find(to, start + from.size());
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::set<std::string> matches(const std::string& text, const std::string& pattern)
{
    std::set<std::string> out;
    const std::regex re(pattern, std::regex::multiline);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.insert((*it)[1].str());
    return out;
}

std::string usage_text()
{
    scratch_dir dir;
    write_file(dir.file("empty.conf"), "");
    return run_tovu({"-h", "-co", dir.file("empty.conf")}).output;
}

std::set<std::string> usage_options()
{
    std::set<std::string> options = matches(usage_text(), R"(^  (-[a-z]+))");
    options.insert("--help");
    options.insert("--version");
    return options;
}

std::string join(const std::set<std::string>& s)
{
    std::string out;
    for (const std::string& x : s)
        out += x + " ";
    return out;
}

}  // namespace

TEST(DocsAgree, ReadmeOptionTableHoldsTheUsageOptions)
{
    const std::string table = between(source_file("README.md"), "### Options\n", "\n\n");
    ASSERT_FALSE(table.empty());
    // The first column: `-x`, or `-x`, `-y` for two options of one row.
    std::set<std::string> listed;
    for (const std::string& cell : matches(table, R"(^\| ([^|]*) \|)")) {
        for (const std::string& option : matches(cell, R"(`(--?[a-z]+)`)"))
            listed.insert(option);
    }
    EXPECT_EQ(join(listed), join(usage_options()));
}

TEST(DocsAgree, ManualPageOptionsAreTheUsageOptions)
{
    const std::string options = between(source_file("doc/tovu.1"), "\n.SH OPTIONS\n", "\n.SH ");
    ASSERT_FALSE(options.empty());
    std::set<std::string> listed = matches(options, R"(^\.(?:B|BI|BR) \\-([a-z]+))");
    std::set<std::string> dashed;
    for (const std::string& o : listed)
        dashed.insert("-" + o);
    dashed.insert("--help");
    dashed.insert("--version");
    EXPECT_EQ(join(dashed), join(usage_options()));
}

// The keys the README's configuration section and the manual page's FILES
// name: the same set, and each one the program reads (a value that cannot
// be one, 300 letters, makes the whole file unused), where a key it does not
// know changes nothing.
TEST(DocsAgree, DocumentedConfigurationKeysAreThoseTheProgramReads)
{
    const std::string readme =
        between(source_file("README.md"), "### Configuration file\n", "Other keys are ignored");
    const std::string page = between(source_file("doc/tovu.1"), "\n.SH FILES\n", "other lines are ignored");
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(page.empty());
    const std::set<std::string> in_readme = matches(between(readme, "The\nkeys are", "Other"), "`([a-z]{2})`");
    const std::set<std::string> in_page = matches(page, R"(^\.BR? ([a-z]{2})\b)");
    EXPECT_EQ(join(in_readme), join(in_page));
    EXPECT_GE(in_readme.size(), 13u) << join(in_readme);

    scratch_dir dir;
    const std::string junk(300, 'x');
    for (const std::string& key : in_readme) {
        SCOPED_TRACE(key);
        write_file(dir.file("key.conf"), key + "=" + junk + "\n");
        const prog_result r = run_tovu({"-v", "-co", dir.file("key.conf")});
        EXPECT_NE(r.output.find("does not read at line 1"), std::string::npos) << r.output;
    }
    write_file(dir.file("key.conf"), "zz=" + junk + "\n");
    EXPECT_EQ(run_tovu({"-v", "-co", dir.file("key.conf")}).output.find("Warning"), std::string::npos);
}

// The defaults the README's option table states are those the usage text
// shows.
TEST(DocsAgree, ReadmeDefaultPathsAreTheProgramsOwn)
{
    const std::string table = between(source_file("README.md"), "### Options\n", "\n\n");
    const std::string usage = usage_text();
    for (const char* option : {"-df", "-lf", "-rf"}) {
        SCOPED_TRACE(option);
        const std::smatch m = [&] {
            std::smatch found;
            const std::string pattern = std::string("  ") + option + R"( PATH\s+[^\n]*def:\(([^)]*)\))";
            std::regex_search(usage, found, std::regex(pattern));
            return found;
        }();
        ASSERT_EQ(m.size(), 2u) << usage;
        const std::string row = between(table, std::string("| `") + option + "` |", "\n");
        EXPECT_NE(row.find("(" + m[1].str()), std::string::npos) << row;
    }
}

// The texts a user reads name what the program does: every option of the
// usage text in the README's table and in the manual page and no other,
// every configuration key the README and the manual page list known to the
// program, every key it reads in both lists and both lists the same, the default paths they state the
// program's own, and no tovu command of the README or docs/ passing an
// option the program does not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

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

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool lower_word(const std::string& s, size_t length)
{
    if (s.size() != length)
        return false;
    for (char c : s) {
        if (c < 'a' || c > 'z')
            return false;
    }
    return true;
}

// What `text` holds between pairs of backticks.
std::vector<std::string> backticked(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        const size_t open = text.find('`', pos);
        if (open == std::string::npos)
            return out;
        const size_t close = text.find('`', open + 1);
        if (close == std::string::npos)
            return out;
        out.push_back(text.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
}

// The lowercase letters after `prefix` at the start of a line.
std::set<std::string> words_after(const std::string& text, const std::string& prefix)
{
    std::set<std::string> out;
    for (const std::string& line : split_lines(text)) {
        if (!starts_with(line, prefix))
            continue;
        size_t end = prefix.size();
        while (end < line.size() && line[end] >= 'a' && line[end] <= 'z')
            ++end;
        if (end > prefix.size())
            out.insert(line.substr(prefix.size(), end - prefix.size()));
    }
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
    std::set<std::string> options;
    for (const std::string& w : words_after(usage_text(), "  -"))
        options.insert("-" + w);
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
    for (const std::string& line : split_lines(table)) {
        if (!starts_with(line, "| "))
            continue;
        for (const std::string& token : backticked(line.substr(2, line.find(" |", 2) - 2))) {
            if (starts_with(token, "-"))
                listed.insert(token);
        }
    }
    EXPECT_EQ(join(listed), join(usage_options()));
}

TEST(DocsAgree, ManualPageOptionsAreTheUsageOptions)
{
    const std::string options = between(source_file("doc/tovu.1"), "\n.SH OPTIONS\n", "\n.SH ");
    ASSERT_FALSE(options.empty());
    std::set<std::string> dashed;
    for (const char* macro : {".B \\-", ".BI \\-", ".BR \\-"}) {
        for (const std::string& o : words_after(options, macro))
            dashed.insert("-" + o);
    }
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
    std::set<std::string> in_readme, in_page;
    for (const std::string& token : backticked(between(readme, "The\nkeys are", "Other"))) {
        if (lower_word(token, 2))
            in_readme.insert(token);
    }
    for (const char* macro : {".B ", ".BR "}) {
        for (const std::string& w : words_after(page, macro)) {
            if (lower_word(w, 2))
                in_page.insert(w);
        }
    }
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

// The other way round: every key the program reads is in both lists. The
// keys are two lowercase letters; a key is read when a value that cannot be
// one makes the file unused.
TEST(DocsAgree, EveryKeyTheProgramReadsIsDocumented)
{
    const std::string readme =
        between(source_file("README.md"), "### Configuration file\n", "Other keys are ignored");
    const std::string page = between(source_file("doc/tovu.1"), "\n.SH FILES\n", "other lines are ignored");
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(page.empty());
    std::set<std::string> read;
    scratch_dir dir;
    const std::string junk(300, 'x');
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) {
            const std::string key{a, b};
            write_file(dir.file("key.conf"), key + "=" + junk + "\n");
            if (run_tovu({"-v", "-co", dir.file("key.conf")}).output.find("does not read") != std::string::npos)
                read.insert(key);
        }
    }
    EXPECT_GE(read.size(), 16u) << join(read);
    for (const std::string& key : read) {
        SCOPED_TRACE(key);
        EXPECT_NE(readme.find("`" + key + "`"), std::string::npos) << "README.md's configuration keys";
        EXPECT_TRUE(page.find(".B " + key + "\n") != std::string::npos ||
                    page.find(".BR " + key + " ") != std::string::npos)
            << "tovu.1's FILES";
    }
}

// The defaults the README's option table states are those the usage text
// shows.
TEST(DocsAgree, ReadmeDefaultPathsAreTheProgramsOwn)
{
    const std::string table = between(source_file("README.md"), "### Options\n", "\n\n");
    const std::string usage = usage_text();
    for (const char* option : {"-df", "-lf", "-rf"}) {
        SCOPED_TRACE(option);
        const std::string line = between(usage, std::string("\n  ") + option + " PATH", "\n");
        const size_t from = line.find("def:(");
        ASSERT_NE(from, std::string::npos) << usage;
        const std::string path = line.substr(from + 5, line.find(')', from) - from - 5);
        const std::string row = between(table, std::string("| `") + option + "` |", "\n");
        EXPECT_NE(row.find("(" + path), std::string::npos) << row;
    }
}

// Every option a tovu command of the README or docs/ passes is one the
// program has: an example cannot keep an option that went away.
TEST(DocsAgree, CommandsInTheDocsUseOnlyTheProgramsOptions)
{
    const std::set<std::string> known = usage_options();
    std::vector<std::string> files = {"README.md"};
    for (const std::string& name : folder_entries(std::string(TOVU_SOURCE_DIR) + "/docs")) {
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0)
            files.push_back("docs/" + name);
    }
    size_t commands = 0;
    for (const std::string& file : files) {
        for (const std::string& line : split_lines(source_file(file))) {
            // Each "tovu " that starts a command: at the line's start, after
            // a blank, a backtick or a slash (./build/tovu).
            for (size_t at = line.find("tovu "); at != std::string::npos; at = line.find("tovu ", at + 1)) {
                if (at > 0 && line[at - 1] != ' ' && line[at - 1] != '`' && line[at - 1] != '/')
                    continue;
                ++commands;
                size_t pos = at + 5;
                while (pos < line.size()) {
                    const size_t end = std::min(line.find_first_of(" `", pos), line.size());
                    const std::string word = line.substr(pos, end - pos);
                    pos = end + 1;
                    if (word == "|" || word == ">" || word == "<" || word == ";" || word == "&&" ||
                        word == "#")
                        break;
                    if (word.size() > 1 && word[0] == '-' && lower_word(word.substr(1), word.size() - 1)) {
                        SCOPED_TRACE(file + ": " + line);
                        EXPECT_EQ(known.count(word), 1u) << word;
                    }
                    if (end < line.size() && line[end] == '`')
                        break;  // the end of a code span
                }
            }
        }
    }
    EXPECT_GT(commands, 20u);
}

// Line reader: line ends, the buffer's growth 120, 241, 483, ..., and its
// release at the end of each file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/linereader.h"
#include "tests/support/run_prog.h"

namespace {

// A stream holding exactly `content`; closed by the destructor.
struct stream_of {
    explicit stream_of(const std::string& content) : file(std::tmpfile())
    {
        if (file != nullptr) {
            std::fwrite(content.data(), 1, content.size(), file);
            std::rewind(file);
        }
    }
    ~stream_of()
    {
        if (file != nullptr)
            std::fclose(file);
    }
    FILE* file;
};

std::vector<std::string> all_lines(FILE* file)
{
    std::vector<std::string> lines;
    size_t length = 99;
    while (const char* line = fgetln(file, &length))
        lines.emplace_back(line, length);
    EXPECT_EQ(length, 0u);
    return lines;
}

struct lines_case {
    std::string content;
    std::vector<std::string> lines;
};

TEST(Fgetln, LineEnds)
{
    const lines_case cases[] = {
        {"", {}},
        {"abc", {"abc"}},                        // last line without line feed
        {"a\nb\n", {"a\n", "b\n"}},
        {"a\nb", {"a\n", "b"}},
        {"a\r\nb\r\n", {"a\r\n", "b\r\n"}},      // CR stays with the line
        {"a\rb\n", {"a\rb\n"}},
        {"\n\n", {"\n", "\n"}},
        {std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},  // length counts all bytes
    };
    for (const lines_case& c : cases) {
        stream_of s(c.content);
        ASSERT_NE(s.file, nullptr);
        EXPECT_EQ(all_lines(s.file), c.lines) << ::testing::PrintToString(c.content);
        EXPECT_EQ(__fgetln_int_buf, nullptr);
        EXPECT_EQ(__fgetln_int_len, 0u);
    }
}

TEST(Fgetln, LongLineIsReturnedWhole)
{
    const std::string line = std::string(500, 'x') + "\n";
    stream_of s(line + "short\n");
    size_t length = 0;
    const char* text = fgetln(s.file, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), line);
    EXPECT_EQ(__fgetln_int_len, 967u);
    // The buffer is kept for the next line, not shrunk or reallocated.
    const char* before = __fgetln_int_buf;
    text = fgetln(s.file, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), "short\n");
    EXPECT_EQ(text, before);
    EXPECT_EQ(__fgetln_int_len, 967u);
    EXPECT_EQ(fgetln(s.file, &length), nullptr);
    EXPECT_EQ(__fgetln_int_len, 0u);
}

TEST(Fgetln, TextIsTerminatedAndWritable)
{
    stream_of s("cb=70\n");
    size_t length = 0;
    char* text = fgetln(s.file, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[length], '\0');
    text[2] = '\0';
    EXPECT_STREQ(text, "cb");
    EXPECT_EQ(fgetln(s.file, &length), nullptr);
}

TEST(Fgetln, ReadErrorEndsLikeEndOfFile)
{
    scratch_dir dir;
    FILE* unreadable = std::fopen(dir.file("w").c_str(), "w");
    ASSERT_NE(unreadable, nullptr);
    size_t length = 5;
    EXPECT_EQ(fgetln(unreadable, &length), nullptr);
    EXPECT_EQ(length, 0u);
    std::fclose(unreadable);
}

struct growth_case {
    size_t bytes;     // line length, line feed included
    size_t capacity;  // capacity after reading it into a fresh buffer
};

TEST(ReadDelimited, GrowthKeepsRoomForTerminator)
{
    const growth_case cases[] = {
        {1, 120},   {119, 120},  // 118 characters and the line feed fit
        {120, 241}, {240, 241}, {241, 483}, {482, 483}, {483, 967}, {2000, 3871},
    };
    for (const growth_case& c : cases) {
        stream_of s(std::string(c.bytes - 1, 'y') + "\n" + "next\n");
        char* buffer = nullptr;
        size_t capacity = 0;
        int n = read_delimited(&buffer, &capacity, '\n', s.file);
        EXPECT_EQ(n, static_cast<int>(c.bytes));
        EXPECT_EQ(capacity, c.capacity) << c.bytes;
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer[c.bytes - 1], '\n');
        EXPECT_EQ(buffer[c.bytes], '\0');
        std::free(buffer);
    }
}

TEST(ReadDelimited, OtherDelimiterAndEnd)
{
    stream_of s("a,bc,\nd");
    char* buffer = nullptr;
    size_t capacity = 0;
    EXPECT_EQ(read_delimited(&buffer, &capacity, ',', s.file), 2);
    EXPECT_STREQ(buffer, "a,");
    EXPECT_EQ(read_delimited(&buffer, &capacity, ',', s.file), 3);
    EXPECT_STREQ(buffer, "bc,");
    EXPECT_EQ(read_delimited(&buffer, &capacity, ',', s.file), 2);
    EXPECT_STREQ(buffer, "\nd");
    EXPECT_EQ(read_delimited(&buffer, &capacity, ',', s.file), -1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(capacity, 120u);
    std::free(buffer);
}

TEST(ReadDelimited, MissingArgumentIsEinval)
{
    stream_of s("x\n");
    char* buffer = nullptr;
    size_t capacity = 0;
    errno = 0;
    EXPECT_EQ(read_delimited(nullptr, &capacity, '\n', s.file), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(read_delimited(&buffer, nullptr, '\n', s.file), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(read_delimited(&buffer, &capacity, '\n', nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(capacity, 0u);
}

TEST(ReadDelimited, BlockWithZeroCapacityIsReusedNotLost)
{
    // The leak checker of the sanitized build catches a lost block.
    stream_of s("abc\n");
    char* buffer = static_cast<char*>(std::malloc(8));
    size_t capacity = 0;
    EXPECT_EQ(read_delimited(&buffer, &capacity, '\n', s.file), 4);
    EXPECT_STREQ(buffer, "abc\n");
    EXPECT_EQ(capacity, 120u);
    std::free(buffer);
}

}  // namespace

namespace {

struct census_case {
    std::string content;
    uint64_t max_lines;
    uint64_t max_line_bytes;
    census_result result;
    uint64_t lines;    // checked when the result is CENSUS_OK
    uint64_t longest;  // likewise
};

// The count pass with small limits standing in for 2^31 samples and 2^31
// bytes: it finds as many lines as fgetln returns, the longest line with
// its line feed, and refuses one line or one byte past either limit.
TEST(CountLines, CountsAsFgetlnReadsAndRefusesPastTheLimits)
{
    const std::string block_and_more(64 * 1024 + 5, 'z');  // a line across reads
    const census_case cases[] = {
        {"", 3, 10, CENSUS_OK, 0, 0},
        {"\n", 3, 10, CENSUS_OK, 1, 1},
        {"abc", 3, 10, CENSUS_OK, 1, 3},               // last line without line feed
        {"a\nbb\nccc\n", 3, 10, CENSUS_OK, 3, 4},
        {"a\nbb\nccc", 3, 10, CENSUS_OK, 3, 3},
        {"\n\n\n", 3, 10, CENSUS_OK, 3, 1},            // at the line limit
        {"\n\n\n\n", 3, 10, CENSUS_TOO_MANY_LINES, 0, 0},
        {"\n\n\nx", 3, 10, CENSUS_TOO_MANY_LINES, 0, 0},
        {std::string(9, 'x') + "\n", 3, 10, CENSUS_OK, 1, 10},  // at the length limit
        {std::string(10, 'x') + "\n", 3, 10, CENSUS_LINE_TOO_LONG, 0, 0},
        {"a\n" + std::string(11, 'x'), 3, 10, CENSUS_LINE_TOO_LONG, 0, 0},
        {block_and_more + "\n" + "q\n", 3, 1 << 20, CENSUS_OK, 2, block_and_more.size() + 1},
        {std::string("a\0b\n", 4), 3, 10, CENSUS_OK, 1, 4},
    };
    for (const census_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.content.substr(0, 40)));
        stream_of s(c.content);
        ASSERT_NE(s.file, nullptr);
        line_census census{99, 99};
        EXPECT_EQ(count_lines(s.file, c.max_lines, c.max_line_bytes, &census), c.result);
        if (c.result != CENSUS_OK)
            continue;
        EXPECT_EQ(census.lines, c.lines);
        EXPECT_EQ(census.longest, c.longest);
        std::rewind(s.file);
        EXPECT_EQ(all_lines(s.file).size(), c.lines);  // the count of the reading pass
    }
}

TEST(CountLines, ReadErrorIsReported)
{
    scratch_dir dir;
    FILE* unreadable = std::fopen(dir.file("w").c_str(), "w");
    ASSERT_NE(unreadable, nullptr);
    line_census census;
    EXPECT_EQ(count_lines(unreadable, 10, 10, &census), CENSUS_READ_ERROR);
    std::fclose(unreadable);
}

// Only regular files are opened; the rest is refused at once, a FIFO
// without a writer included (a blocking open would never return here).
TEST(OpenTextFile, OnlyRegularFiles)
{
    scratch_dir dir;
    write_file(dir.file("plain"), "x\n");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    FILE* plain = open_text_file(dir.file("plain").c_str());
    ASSERT_NE(plain, nullptr);
    size_t length = 0;
    EXPECT_STREQ(fgetln(plain, &length), "x\n");
    EXPECT_EQ(fgetln(plain, &length), nullptr);
    std::fclose(plain);
    errno = 0;
    EXPECT_EQ(open_text_file(dir.file("fifo").c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(open_text_file(dir.path.c_str()), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(open_text_file(dir.file("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

// Line reader: line ends, the buffer's growth 120, 241, 483, ..., and its
// release at the end of each file.
#include <gtest/gtest.h>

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

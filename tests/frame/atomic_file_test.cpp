// Replacing a small file whole: the content lands in place with nothing left
// beside it, and every failure keeps the old file and leaves no temporary.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "frame/atomic_file.h"
#include "tests/support/run_prog.h"

namespace {

bool put(const std::string& path, const std::string& text)
{
    return write_file_whole(path.c_str(), text.data(), text.size());
}

TEST(AtomicFile, WritesAndReplacesWholeLeavingNothingBeside)
{
    scratch_dir dir;
    const std::string target = dir.file("status");
    const mode_t mask = umask(022);

    ASSERT_TRUE(put(target, "PERCENT=87\n"));
    EXPECT_EQ(read_file(target), "PERCENT=87\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A longer file replaced by a shorter one keeps none of the old bytes;
    // an empty content is a valid content; binary bytes pass unchanged.
    ASSERT_TRUE(put(target, std::string("A=1\nB=2\nC=3\n")));
    ASSERT_TRUE(put(target, "D=4\n"));
    EXPECT_EQ(read_file(target), "D=4\n");
    ASSERT_TRUE(put(target, ""));
    EXPECT_EQ(read_file(target), "");
    const std::string binary("a\0b\n", 4);
    ASSERT_TRUE(put(target, binary));
    EXPECT_EQ(read_file(target), binary);

    // A symbolic link at the path is replaced, its target left alone.
    write_file(dir.file("aside"), "kept\n");
    ASSERT_EQ(symlink("aside", dir.file("link").c_str()), 0);
    ASSERT_TRUE(put(dir.file("link"), "new\n"));
    EXPECT_EQ(read_file(dir.file("aside")), "kept\n");
    ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A bare name lands in the working folder.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    const bool bare = put("bare", "x\n");
    ASSERT_EQ(chdir(here), 0);
    EXPECT_TRUE(bare);
    EXPECT_EQ(read_file(dir.file("bare")), "x\n");

    umask(mask);
    EXPECT_EQ(folder_entries(dir.path), (std::vector<std::string>{"aside", "bare", "link", "status"}));
}

TEST(AtomicFile, FailuresKeepTheOldFileAndLeaveNoTemporary)
{
    scratch_dir dir;
    // A folder at the path: the rename fails, the folder and its content stay.
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    write_file(dir.file("folder/inside"), "old\n");
    errno = 0;
    EXPECT_FALSE(put(dir.file("folder"), "new\n"));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(read_file(dir.file("folder/inside")), "old\n");

    // A missing folder, a path ending in '/', an empty path, no data.
    EXPECT_FALSE(put(dir.file("missing/status"), "new\n"));
    EXPECT_FALSE(put(dir.file("status/"), "new\n"));
    EXPECT_FALSE(write_file_whole("", "x", 1));
    EXPECT_FALSE(write_file_whole(dir.file("status").c_str(), nullptr, 1));
    EXPECT_FALSE(write_file_whole(nullptr, "x", 1));

    EXPECT_EQ(folder_entries(dir.path), (std::vector<std::string>{"folder"}));
    EXPECT_EQ(folder_entries(dir.file("folder")), (std::vector<std::string>{"inside"}));

    // A short write (the file-size limit cuts it): in a child, so the limit
    // stays there; it reports the result in its exit status.
    write_file(dir.file("status"), "old\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {8, 8};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string big(4096, 'x');
        _exit(put(dir.file("status"), big) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(dir.file("status")), "old\n");
    EXPECT_EQ(folder_entries(dir.path), (std::vector<std::string>{"folder", "status"}));
}

}  // namespace

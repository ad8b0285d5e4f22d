#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "nn_fixtures.h"

using namespace orvane;
using testing_fixtures::TempDir;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The pid of a child that has ended and been reaped: a process that no longer exists.
pid_t ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

bool save(const std::string& path, const std::string& text) {
    AtomicFile file(path);
    file.write(text.data(), text.size());
    return file.commit();
}

}  // namespace

TEST(AtomicFile, TargetChangesOnlyAtCommitAndKeepsItsPermissions) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    write_file(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    {
        AtomicFile file(path);
        ASSERT_TRUE(file.write("new content", 11));
        EXPECT_EQ(read_file(path), "old");
        EXPECT_EQ(names_in(dir.file("")).size(), 2u);  // the target and the temporary file
        ASSERT_TRUE(file.commit());
    }
    EXPECT_EQ(read_file(path), "new content");
    EXPECT_EQ(names_in(dir.file("")), std::vector<std::string>{"data.bin"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(AtomicFile, AnythingShortOfACommitLeavesTheOldFile) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    write_file(path, "old");
    {
        AtomicFile abandoned(path);
        abandoned.write("partial", 7);
    }
    EXPECT_EQ(read_file(path), "old");
    std::filesystem::create_directory(dir.file("folder"));

    const std::string cases[] = {dir.file("folder"), dir.file("missing/data.bin"), path + std::string(1, '\0') + "x",
                                 ""};
    for (const std::string& target : cases) EXPECT_FALSE(save(target, "new")) << target;
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names_in(dir.file("")), (std::vector<std::string>{"data.bin", "folder"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder")));
}

TEST(AtomicFile, DevicesAreWrittenNotReplaced) {
    if (!std::filesystem::exists("/dev/null")) GTEST_SKIP() << "no /dev/null";
    EXPECT_TRUE(save("/dev/null", "bytes"));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(save("/dev/full", "bytes"));
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    }
}

TEST(AtomicFile, LinksKeepPointingAtTheReplacedFile) {
    TempDir dir;
    write_file(dir.file("real.bin"), "old");
    std::filesystem::create_symlink(dir.file("real.bin"), dir.file("link.bin"));
    ASSERT_TRUE(save(dir.file("link.bin"), "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.bin")));
    EXPECT_EQ(read_file(dir.file("real.bin")), "new");
}

TEST(AtomicFile, ASaveRemovesTheTemporariesThatEndedProcessesLeftOfItsTarget) {
    TempDir dir;
    const std::string ended = std::to_string(ended_process());
    const std::string parent = std::to_string(::getppid());
    const std::string own = std::to_string(::getpid());
    const std::string abandoned[] = {"data.bin.tmp." + ended + ".0", "data.bin.tmp." + ended + ".17"};
    const std::string kept[] = {
        "data.bin.tmp." + parent + ".0",  // a save in progress in another process
        "data.bin.tmp." + own + ".900",   // or on another thread of this one
        "other.bin.tmp." + ended + ".0",  // another target's
        "xdata.bin.tmp." + ended + ".0",
        "data.bin.tmp." + ended,
        "data.bin.tmp." + ended + ".",
        "data.bin.tmp." + ended + ".1x",
        "data.bin.tmp." + ended + ".01",
        "data.bin.tmp.0" + ended + ".1",
        "data.bin.tmp." + ended + ".0.bak",
        "data.bin.tmp.-" + ended + ".0",
        "data.bin.tmp.99999999999999999999.0",
    };
    for (const std::string& name : abandoned) write_file(dir.file(name), "partial");
    for (const std::string& name : kept) write_file(dir.file(name), "partial");
    std::filesystem::create_directory(dir.file("data.bin.tmp." + ended + ".3"));  // not a file a save made

    ASSERT_TRUE(save(dir.file("data.bin"), "new"));
    std::vector<std::string> expected(std::begin(kept), std::end(kept));
    expected.push_back("data.bin");
    expected.push_back("data.bin.tmp." + ended + ".3");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.file("")), expected);
    EXPECT_EQ(read_file(dir.file("data.bin")), "new");
}

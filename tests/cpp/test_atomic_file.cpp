/*
 * Tests of AtomicFile, which writes a target through a temporary file in the same directory and
 * replaces the target only when commit succeeds. The helpers build the cases that the cleanup of
 * stale temporaries has to tell apart: the pid of a reaped child, a pid beyond pid_max,
 * temporaries held by an OFD write lock, and a writer inside another pid namespace. Each test
 * works in its own TempDir, so the directory listings it compares hold only the files that test
 * made.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "nn_fixtures.h"

using namespace orvane;
using testing_fixtures::TempDir;

namespace {

// Reads the whole file as raw bytes; a missing file leaves the stream failed and gives an empty
// string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file; the temporary stream is flushed and closed at the end of the
// statement.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    // Keeps bare file names, sorted so listings compare as vectors whatever order the directory
    // returns.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The pid of a child that has ended and been reaped: a process that no longer exists.
pid_t ended_process() {
    // The child exits at once and is reaped before return, so no process holds this pid until the
    // kernel hands it out again.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// A pid no process here can have, though one elsewhere could.
pid_t pid_beyond_any_process() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long pid_max = 0;
    // One past pid_max (a pid_max of 32768 gives 32769); falls back to 1 << 30 when the file is
    // missing or unreadable, or holds a value that is not below 1 << 30.
    return in >> pid_max && pid_max > 0 && pid_max < (1L << 30) ? static_cast<pid_t>(pid_max + 1) : (1 << 30);
}

// Holds `path` locked as a writer does while it writes; closing the
// descriptor ends the hold.
int hold_as_writer(const std::string& path) {
    // An F_OFD_SETLK lock belongs to this open file description, so it is held until this
    // descriptor closes and does not merge with other locks this process takes on the same file. A
    // zeroed flock has l_start and l_len 0, which covers the whole file, and SETLK fails at once
    // rather than waiting.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &whole), 0) << path;
    return fd;
}

// Exit status for the case where no namespace could be made; the test turns it into a skip.
constexpr int NO_NAMESPACES = 77;
// Bound on any child and on the threaded test; SIGALRM's default action ends the process.
constexpr unsigned CHILD_SECONDS = 60;

// Runs `task` as pid 1 of a new pid namespace (inside a new user namespace
// when unprivileged, which a process with threads cannot enter); the status
// of the process running it, which exits NO_NAMESPACES when neither works.
template <class Task>
int in_new_pid_namespace(Task task) {
    // The first fork keeps unshare away from the test process itself. unshare(CLONE_NEWPID) leaves
    // its caller in the old namespace and puts only the caller's next child in the new one, as pid
    // 1, which is why a second fork follows.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(CHILD_SECONDS);
        if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(NO_NAMESPACES);
        const pid_t first = ::fork();
        if (first == 0) {
            ::alarm(CHILD_SECONDS);
            ::_exit(task() ? 0 : 1);
        }
        int status = 0;
        // A failed fork or wait is reported as NO_NAMESPACES too; a task killed by a signal gives
        // 2.
        if (first < 0 || ::waitpid(first, &status, 0) != first) ::_exit(NO_NAMESPACES);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Raw wait status; exit_status_of turns it into a number.
    return status;
}

// Gives -1 for a child ended by a signal, which no exit status can equal.
int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Ignores write's result, so commit's result alone decides whether the save counts as done.
bool save(const std::string& path, const std::string& text) {
    AtomicFile file(path);
    file.write(text.data(), text.size());
    return file.commit();
}

}  // namespace

// chmod sets a mode that the replacement must carry over; masking with 07777 drops the file-type
// bits before the compare.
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
        // Destroyed without a commit.
        AtomicFile abandoned(path);
        abandoned.write("partial", 7);
    }
    EXPECT_EQ(read_file(path), "old");
    std::filesystem::create_directory(dir.file("folder"));

    // A directory, a missing parent directory, an embedded NUL and an empty path. Cut at the NUL,
    // the third is data.bin itself, so a save that ignored the NUL would overwrite the old file.
    // After the loop, the listing shows that no temporary was left behind.
    const std::string cases[] = {dir.file("folder"), dir.file("missing/data.bin"), path + std::string(1, '\0') + "x",
                                 ""};
    for (const std::string& target : cases) EXPECT_FALSE(save(target, "new")) << target;
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names_in(dir.file("")), (std::vector<std::string>{"data.bin", "folder"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder")));
}

// /dev/full fails every write, so its save must return false. Both files must still be character
// devices afterwards, which means the bytes went into the device rather than a file being renamed
// over it.
TEST(AtomicFile, DevicesAreWrittenNotReplaced) {
    if (!std::filesystem::exists("/dev/null")) GTEST_SKIP() << "no /dev/null";
    EXPECT_TRUE(save("/dev/null", "bytes"));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(save("/dev/full", "bytes"));
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    }
}

// The link must remain a link, and the file it names must get the new bytes.
TEST(AtomicFile, LinksKeepPointingAtTheReplacedFile) {
    TempDir dir;
    write_file(dir.file("real.bin"), "old");
    std::filesystem::create_symlink(dir.file("real.bin"), dir.file("link.bin"));
    ASSERT_TRUE(save(dir.file("link.bin"), "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.bin")));
    EXPECT_EQ(read_file(dir.file("real.bin")), "new");
}

TEST(AtomicFile, ASaveRemovesTheTemporariesOfItsTargetThatNoWriterHolds) {
    TempDir dir;
    const std::string ended = std::to_string(ended_process());
    // getppid is a live process, like pid 1; yet with no lock held, their temporaries count as
    // abandoned.
    const std::string parent = std::to_string(::getppid());
    const std::string unused = std::to_string(pid_beyond_any_process());
    const std::string abandoned[] = {
        "data.bin.tmp." + ended + ".0",  // a killed writer's, whatever pid it had
        "data.bin.tmp." + ended + ".17",
        "data.bin.tmp." + parent + ".0",
        "data.bin.tmp.1.0",
        "data.bin.tmp." + unused + ".0",
    };
    const std::string held[] = {
        "data.bin.tmp." + parent + ".1",  // a save in progress in another process,
        "data.bin.tmp." + unused + ".1",  // or pid namespace, or host
    };
    // Left alone: another target's files; a counter that is missing, empty, non-numeric,
    // zero-padded or followed by a suffix; a zero-padded or signed pid; a twenty-digit pid; and
    // pid 0.
    const std::string other[] = {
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
        "data.bin.tmp.0.0",
    };
    for (const auto& names : {std::span<const std::string>(abandoned), std::span<const std::string>(held),
                              std::span<const std::string>(other)})
        for (const std::string& name : names) write_file(dir.file(name), "partial");
    std::vector<int> writers;
    for (const std::string& name : held) writers.push_back(hold_as_writer(dir.file(name)));
    std::filesystem::create_directory(dir.file("data.bin.tmp." + ended + ".3"));  // not a file a save made
    // A save still in progress in this process: its unlocked-by-test temporary is in the expected
    // listing and must still commit after the other save's cleanup.
    AtomicFile another_save_here(dir.file("data.bin"));
    ASSERT_TRUE(another_save_here.write("other", 5));

    // Taken after every file exists and before the save, minus the abandoned names, plus data.bin,
    // which the save creates.
    std::vector<std::string> expected = names_in(dir.file(""));
    std::erase_if(expected, [&](const std::string& name) { return std::ranges::count(abandoned, name) > 0; });
    expected.push_back("data.bin");
    std::sort(expected.begin(), expected.end());
    ASSERT_TRUE(save(dir.file("data.bin"), "new"));
    EXPECT_EQ(names_in(dir.file("")), expected);
    EXPECT_EQ(read_file(dir.file("data.bin")), "new");
    EXPECT_TRUE(another_save_here.commit());
    // Closing the descriptors releases the OFD locks.
    for (const int fd : writers) ::close(fd);
}

// The writer runs as the first process of a new pid namespace, where no
// process of this one exists by its pid.
TEST(AtomicFile, ASaveFromAnotherPidNamespaceKeepsTheSavesInProgressHere) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    AtomicFile in_progress(path);
    ASSERT_TRUE(in_progress.write("outer", 5));

    // Inside the namespace the inner save's cleanup meets in_progress's temporary, which must
    // survive for the outer commit below to succeed.
    const int inner = exit_status_of(in_new_pid_namespace([&] { return save(path, "inner"); }));
    if (inner == NO_NAMESPACES) GTEST_SKIP() << "no user and pid namespaces here";
    ASSERT_EQ(inner, 0);
    EXPECT_EQ(read_file(path), "inner");
    EXPECT_TRUE(in_progress.commit());
    // The outer commit lands after the inner one, so its bytes win, and no temporary is left.
    EXPECT_EQ(read_file(path), "outer");
    EXPECT_EQ(names_in(dir.file("")), std::vector<std::string>{"data.bin"});
}

// Each save's cleanup meets the others' temporaries, some just created and
// not yet locked.
TEST(AtomicFile, SavesOfOneTargetFromManyThreadsAllCommit) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    constexpr int THREADS = 4;
    constexpr int SAVES = 100;
    std::atomic<int> failed{0};
    ::alarm(CHILD_SECONDS);  // a hang ends the run instead of stalling it
    std::vector<std::thread> savers;
    for (int t = 0; t < THREADS; ++t)
        savers.emplace_back([&, t] {
            for (int i = 0; i < SAVES; ++i)
                if (!save(path, std::string(1000 + t, 'x'))) ++failed;
        });
    for (std::thread& saver : savers) saver.join();
    ::alarm(0);
    EXPECT_EQ(failed.load(), 0);
    // Every temporary is gone once all 400 saves have committed.
    EXPECT_EQ(names_in(dir.file("")), std::vector<std::string>{"data.bin"});
}

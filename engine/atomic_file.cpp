#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>

namespace orvane {

namespace {

constexpr int NAME_ATTEMPTS = 64;
constexpr std::string_view TEMPORARY_MARK = ".tmp.";

template <class Call>
auto retry_on_interrupt(Call call) {
    for (;;) {
        const auto r = call();
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Unique within the process by the counter and across processes by the pid.
std::string temporary_name(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return target + std::string(TEMPORARY_MARK) + std::to_string(::getpid()) + "." +
           std::to_string(counter.fetch_add(1));
}

// A decimal number written as std::to_string writes it: digits only, no
// leading zero.
bool is_written_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is one that temporary_name gave for the target named
// `target_name`.
bool is_temporary_of(std::string_view name, std::string_view target_name) {
    if (name.size() <= target_name.size() + TEMPORARY_MARK.size() || !name.starts_with(target_name) ||
        name.substr(target_name.size(), TEMPORARY_MARK.size()) != TEMPORARY_MARK)
        return false;
    const std::string_view rest = name.substr(target_name.size() + TEMPORARY_MARK.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !is_written_number(rest.substr(0, dot)) ||
        !is_written_number(rest.substr(dot + 1)))
        return false;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + dot, pid);
    return error == std::errc{} && end == rest.data() + dot && pid > 0;
}

// A writer holds this lock on its temporary file from creation to rename.
// Locks of the open file description rather than of the process: a pid means
// nothing in another pid namespace or on another host sharing the folder, the
// lock ends with the process however it ends, two descriptions conflict even
// within one process (another thread's save), and closing some other
// descriptor of the file does not drop it. Network file systems carry these
// byte-range locks to their lock manager, where flock() is emulated or only
// local.
enum class Lock { taken, held_elsewhere, unsupported };

Lock lock_whole_file(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (retry_on_interrupt([&] { return ::fcntl(fd, F_OFD_SETLK, &whole); }) == 0) return Lock::taken;
    return errno == EAGAIN || errno == EACCES ? Lock::held_elsewhere : Lock::unsupported;
}

// Whether `path` still names the file open on `fd`: a name can be removed or
// taken by a new file between two steps.
bool names_open_file(const std::string& path, int fd) {
    struct stat named {}, open {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

// Nobody writes a temporary file that can be locked: its writer ended, killed
// before its rename. The lock is held up to the unlink so that no second
// cleaner can act on a name that meanwhile went to a new file.
void remove_if_abandoned(const std::string& path) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return;
    const int fd =
        retry_on_interrupt([&] { return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) return;
    if (lock_whole_file(fd) == Lock::taken && names_open_file(path, fd)) ::unlink(path.c_str());
    ::close(fd);
}

// A save killed before its rename leaves its temporary file for ever unless a
// later save of the same target removes it.
void remove_abandoned_temporaries(const std::string& target) {
    namespace fs = std::filesystem;
    const fs::path path(target);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string target_name = path.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (is_temporary_of(it->path().filename().native(), target_name)) remove_if_abandoned(it->path());
}

// Replacing a link would cut it; the file it points to is the one to replace.
std::string resolved_target(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    return ec ? path : real.string();
}

// Durability of the rename itself; some file systems cannot sync a folder,
// which leaves the new file in place all the same.
void sync_folder_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
    const int fd = retry_on_interrupt([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return;
    retry_on_interrupt([&] { return ::fsync(fd); });
    ::close(fd);
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) {
    if (!is_file_path(path)) return;
    target_ = resolved_target(path);
    struct stat existing {};
    const bool exists = ::stat(target_.c_str(), &existing) == 0;
    if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return;
    if (exists && S_ISDIR(existing.st_mode)) return;
    if (exists && !S_ISREG(existing.st_mode)) {
        // A device or a pipe keeps no content to lose and must never be
        // replaced by a plain file: it is written as it is.
        fd_ = retry_on_interrupt([&] { return ::open(target_.c_str(), O_WRONLY | O_CLOEXEC); });
        in_place_ = true;
        return;
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS && fd_ < 0; ++attempt) {
        temp_ = temporary_name(target_);
        fd_ = retry_on_interrupt(
            [&] { return ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (fd_ < 0) {
            temp_.clear();
            if (errno != EEXIST) return;
        } else if (!claim_temporary()) {
            ::close(fd_);
            fd_ = -1;
            temp_.clear();
        }
    }
    if (fd_ < 0) return;
    // The replacement keeps the permissions the old file had.
    if (exists && S_ISREG(existing.st_mode)) ::fchmod(fd_, existing.st_mode & 07777);
}

AtomicFile::~AtomicFile() { discard(); }

// Between its creation and the lock, a cleaner may find the new file unlocked
// and remove it. Once locked and still linked, it is safe: a cleaner unlinks
// only while it holds the lock. Otherwise the cleaner has it (and removes it)
// and the save takes another name. Without locks on this file system there
// are no cleaners to fear either.
bool AtomicFile::claim_temporary() {
    struct stat open {};
    switch (lock_whole_file(fd_)) {
        case Lock::taken: return ::fstat(fd_, &open) == 0 && open.st_nlink > 0;
        case Lock::held_elsewhere: return false;
        case Lock::unsupported: return true;
    }
    return false;
}

bool AtomicFile::write(const void* data, std::size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (!failed_ && fd_ >= 0 && bytes > 0) {
        const ssize_t n = retry_on_interrupt([&] { return ::write(fd_, p, bytes); });
        if (n <= 0) {
            failed_ = true;
            break;
        }
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return !failed_ && fd_ >= 0;
}

bool AtomicFile::commit() {
    if (in_place_) {
        const bool written = !failed_ && fd_ >= 0;
        const bool closed = fd_ >= 0 && ::close(fd_) == 0;
        fd_ = -1;
        return written && closed;
    }
    if (failed_ || fd_ < 0 || retry_on_interrupt([&] { return ::fsync(fd_); }) != 0) {
        discard();
        return false;
    }
    // Closing reports late write errors on some file systems, so it comes
    // before the rename; a second descriptor of the same open file keeps the
    // lock until the temporary name is gone.
    const int lock_keeper = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    const bool renamed = lock_keeper >= 0 && closed && ::rename(temp_.c_str(), target_.c_str()) == 0;
    if (!renamed) ::unlink(temp_.c_str());
    temp_.clear();
    if (lock_keeper >= 0) ::close(lock_keeper);
    if (!renamed) return false;
    sync_folder_of(target_);
    remove_abandoned_temporaries(target_);
    return true;
}

// Unlinked while still locked, so that no cleaner acts on the name meanwhile.
void AtomicFile::discard() {
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace orvane

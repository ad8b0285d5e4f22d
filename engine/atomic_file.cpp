#include "atomic_file.h"

#include <fcntl.h>
#include <signal.h>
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

// The pid in a name that temporary_name gave for the target named `target_name`;
// 0 for any other name.
pid_t temporary_owner(std::string_view name, std::string_view target_name) {
    if (name.size() <= target_name.size() + TEMPORARY_MARK.size() || !name.starts_with(target_name) ||
        name.substr(target_name.size(), TEMPORARY_MARK.size()) != TEMPORARY_MARK)
        return 0;
    const std::string_view rest = name.substr(target_name.size() + TEMPORARY_MARK.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !is_written_number(rest.substr(0, dot)) ||
        !is_written_number(rest.substr(dot + 1)))
        return 0;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + dot, pid);
    return error == std::errc{} && end == rest.data() + dot ? pid : 0;
}

bool process_ended(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// A save killed before its rename leaves its temporary file for ever unless a
// later save of the same target removes it. Only those of processes that have
// ended go: another process's is its save in progress, and this process's own
// may be another thread's.
void remove_abandoned_temporaries(const std::string& target) {
    namespace fs = std::filesystem;
    const fs::path path(target);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string target_name = path.filename().string();
    const pid_t own = ::getpid();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t pid = temporary_owner(it->path().filename().native(), target_name);
        if (pid <= 0 || pid == own || !process_ended(pid)) continue;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::regular) ::unlink(it->path().c_str());
    }
}

// Replacing a link would cut it; the file it points to is the one to replace.
std::string resolved_target(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    return ec ? path : real.string();
}

template <class Call>
auto retry_on_interrupt(Call call) {
    for (;;) {
        const auto r = call();
        if (r >= 0 || errno != EINTR) return r;
    }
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
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        temp_ = temporary_name(target_);
        fd_ = retry_on_interrupt(
            [&] { return ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (fd_ >= 0) break;
        temp_.clear();
        if (errno != EEXIST) return;
    }
    if (fd_ < 0) return;
    // The replacement keeps the permissions the old file had.
    if (exists && S_ISREG(existing.st_mode)) ::fchmod(fd_, existing.st_mode & 07777);
}

AtomicFile::~AtomicFile() { discard(); }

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
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
        ::unlink(temp_.c_str());
        temp_.clear();
        return false;
    }
    temp_.clear();
    sync_folder_of(target_);
    remove_abandoned_temporaries(target_);
    return true;
}

void AtomicFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace orvane

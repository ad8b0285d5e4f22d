#pragma once
// Files written so that their path always names either the old content or
// the whole new one. The bytes go to a temporary file in the same folder,
// which is synced to disk and then renamed over the target: a crash, a kill
// or a full disk midway leaves the old file as it was. The temporary file of a
// killed save stays until the next save of the same target commits, which
// removes those no writer holds locked, whichever pid namespace or host wrote
// them.

#include <cstddef>
#include <string>

namespace orvane {

// An embedded NUL would cut the path short at the system call and name
// another file, so such a path names no file at all.
inline bool is_file_path(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

class AtomicFile {
public:
    // Creates the temporary file; every later step fails when that failed.
    // An existing target that this process may not write, or a folder, is not
    // replaced; a device or a pipe is written directly, having no content to keep.
    explicit AtomicFile(const std::string& path);
    // Removes the temporary file unless it was committed.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends the bytes; false once anything has failed.
    bool write(const void* data, std::size_t bytes);
    // Syncs the data and renames it over the target. On any failure the
    // temporary file is removed, the target is untouched and false returned.
    bool commit();

private:
    bool claim_temporary();
    void discard();

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    bool failed_ = false;
    bool in_place_ = false;
};

}  // namespace orvane

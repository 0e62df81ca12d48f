/*
 * Looks at, loads and atomically replaces one token's image file with POSIX calls. look classifies
 * the path without opening it. save resolves a symbolic link to its target, writes the new image
 * to a ".tmp" file beside that target, syncs it, renames it over the target and syncs the
 * directory. load reads the whole file under a size cap and hands it to decode_image. fd_guard
 * closes descriptors on every early return.
 */
#include "token/os/image_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "token/os/image.h"

namespace halvesta::token {
namespace {

class fd_guard {
public:
    explicit fd_guard(int fd) noexcept : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const noexcept { return fd_; }
    // Marks the descriptor released before closing, so the destructor does not close it again; it
    // reports the result, so a failed close counts as a failed save.
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A write interrupted by a signal is retried, and a short write continues with the rest;
        // zero bytes written or an error gives up.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

bool fsync_dir(const std::string& file) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    // A bare file name has an empty parent, meaning the current directory; syncing the directory
    // makes the rename itself durable.
    const char* dir = parent.empty() ? "." : parent.c_str();
    fd_guard fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// The file the image lives in: the path itself, or the file a symbolic link there leads to,
// so that writing replaces the image and keeps the link. nullopt when the path cannot be
// looked at or is a link that leads nowhere.
std::optional<std::string> image_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::optional(path) : std::nullopt;
    if (!S_ISLNK(st.st_mode)) return path;
    // realpath resolves every link in the chain and fails for a dangling link or a loop.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

std::string message(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) s.append(p);
    return s;
}

}  // namespace

image_store::presence image_store::look(std::string* why) const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT) return presence::absent;
        if (why) *why = message({"cannot look at token image ", path_, ": ", std::strerror(errno)});
        return presence::unusable;
    }
    // A link is followed; one that leads nowhere (dangling, a loop) is refused, never replaced.
    if (S_ISLNK(st.st_mode) && ::stat(path_.c_str(), &st) != 0) {
        if (why)
            *why = message({"token image ", path_,
                            " is a symbolic link that leads to no file: ", std::strerror(errno)});
        return presence::unusable;
    }
    if (!S_ISREG(st.st_mode)) {
        if (why) *why = message({"token image ", path_, " is not a regular file"});
        return presence::unusable;
    }
    return presence::present;
}

bool image_store::save(const persistent_state& p) const {
    const auto target = image_file(path_);
    if (!target) return false;
    const auto bytes = encode_image(p);
    if (bytes.empty()) return false;
    // A stale temporary file (a killed token's) goes first; the new one is created afresh, so
    // whatever was planted under its name, a link included, is never written through.
    const std::string tmp = *target + ".tmp";
    // ENOENT only means there was no stale file; any other unlink failure stops the save before
    // anything is written.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    {
        fd_guard fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return false;
        // Data is synced before the rename so the renamed file never appears with missing
        // contents; on any failure the temporary file is removed and the old image stays.
        if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || !fd.close()) {
            ::unlink(tmp.c_str());
            return false;
        }
    }
    // The temporary file sits in the target's own directory, so the rename stays within one file
    // system and swaps the image in one step.
    if (::rename(tmp.c_str(), target->c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return fsync_dir(*target);
}

std::optional<persistent_state> image_store::load(std::string* why) const {
    fd_guard fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (why) *why = message({"cannot open token image ", path_, ": ", std::strerror(errno)});
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 65536> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (why)
                *why = message({"cannot read token image ", path_, ": ", std::strerror(errno)});
            return std::nullopt;
        }
        if (n == 0) break;
        // Checked before appending, so at most max_image_size bytes are ever held and an oversize
        // file fails without its tail being read.
        if (bytes.size() + static_cast<size_t>(n) > max_image_size) {
            if (why) *why = message({"token image ", path_, " is too large"});
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
    }
    std::string reason;
    auto p = decode_image(bytes, &reason);
    // The path is appended to decode_image's reason, as in "not a token image (path)".
    if (!p && why) *why = message({reason, " (", path_, ")"});
    return p;
}

}  // namespace halvesta::token

// The image file of one token on Windows: the same promise as on Linux (a temporary file
// beside the image, flushed to disk, then moved over the old one with write-through, so the
// previous image stays whole until the new one is), through the Win32 file functions.
#include "token/os/image_store.h"

#include <windows.h>

#include <array>
#include <initializer_list>
#include <string_view>

#include "token/os/image.h"

namespace halvesta::token {
namespace {

// Converts UTF-8 to UTF-16 in two calls. The first call passes no buffer and gets the length in
// wide characters, and the second fills a string of that length. Empty input, or a failed length
// query, gives an empty string. Because text.size() is passed, the converted text has no
// terminator of its own, and c_str() supplies it.
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

// Owns one Win32 handle and closes it when it goes out of scope. Both INVALID_HANDLE_VALUE (what
// CreateFileW returns on failure) and null count as no handle. Copying is deleted so that one
// handle is never closed twice.
class handle_guard {
public:
    explicit handle_guard(HANDLE h) noexcept : h_(h) {}
    ~handle_guard() {
        if (valid()) CloseHandle(h_);
    }
    handle_guard(const handle_guard&) = delete;
    handle_guard& operator=(const handle_guard&) = delete;
    HANDLE get() const noexcept { return h_; }
    bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    // Closes the handle early and reports whether that worked, then marks the guard empty so the
    // destructor does not close it again. save relies on this so that a failed close counts as a
    // failed write.
    bool close() noexcept {
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return CloseHandle(h) != 0;
    }

private:
    HANDLE h_;
};

std::string message(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) s.append(p);
    return s;
}

std::string error_text(DWORD code) {
    return "Windows error " + std::to_string(code);
}

}  // namespace

// A missing file or a missing directory on the path gives absent with no message. Any other
// failure, such as denied access, gives unusable with a message. A directory or device at the path
// is unusable too.
image_store::presence image_store::look(std::string* why) const {
    const DWORD attributes = GetFileAttributesW(wide(path_).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return presence::absent;
        if (why) *why = message({"cannot look at token image ", path_, ": ", error_text(code)});
        return presence::unusable;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        if (why) *why = message({"token image ", path_, " is not a regular file"});
        return presence::unusable;
    }
    return presence::present;
}

bool image_store::save(const persistent_state& p) const {
    const auto bytes = encode_image(p);
    // An empty encoding, or one larger than max_image_size, is refused before the disk is touched.
    // This is the same limit load applies when reading.
    if (bytes.empty() || bytes.size() > max_image_size) return false;
    const std::wstring target = wide(path_);
    const std::wstring tmp = target + L".tmp";
    // A stale temporary file (a killed token's) goes first; the new one is created afresh.
    if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    {
        // CREATE_NEW fails if a file with the temporary name exists again after the delete. Share
        // mode 0 keeps any other handle from opening it while it is written.
        handle_guard file(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) return false;
        DWORD written = 0;
        // The && chain stops at the first step that fails. One WriteFile call must write every
        // byte. The flush and the checked close happen before the move can make the new bytes the
        // image.
        const bool ok = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                                  &written, nullptr) &&
                        written == bytes.size() && FlushFileBuffers(file.get()) && file.close();
        // On any failure the temporary file is deleted, so no partial image lies beside the real
        // one.
        if (!ok) {
            DeleteFileW(tmp.c_str());
            return false;
        }
    }
    // Replaces the target in one call. With write-through the call returns only once the move has
    // been flushed. If the move fails, the temporary file is removed and the old image stays as it
    // was.
    if (!MoveFileExW(tmp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(tmp.c_str());
        return false;
    }
    return true;
}

std::optional<persistent_state> image_store::load(std::string* why) const {
    // FILE_SHARE_READ lets other readers open the image while this load reads it, and keeps
    // writers out.
    handle_guard file(CreateFileW(wide(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        if (why)
            *why = message({"cannot open token image ", path_, ": ", error_text(GetLastError())});
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    // Reads in 64 KiB chunks until ReadFile reports 0 bytes, which is end of file. The running
    // total is checked before each append, so an oversize file is refused without ever being held
    // in full.
    std::array<uint8_t, 65536> buf{};
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
            if (why)
                *why = message(
                    {"cannot read token image ", path_, ": ", error_text(GetLastError())});
            return std::nullopt;
        }
        if (n == 0) break;
        if (bytes.size() + n > max_image_size) {
            if (why) *why = message({"token image ", path_, " is too large"});
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
    }
    std::string reason;
    auto p = decode_image(bytes, &reason);
    // Adds the path to the decoder's reason. For example, a reason r becomes "r (path)".
    if (!p && why) *why = message({reason, " (", path_, ")"});
    return p;
}

}  // namespace halvesta::token

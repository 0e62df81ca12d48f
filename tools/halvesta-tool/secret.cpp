// Reading a secret: the prompt goes to /dev/tty with echo off, so the PIN is never shown and
// never in the process list; every copy lives in a secret and is wiped.
#include "tools/halvesta-tool/secret.h"

#include <fcntl.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace halvesta::tool {

// Wipes the whole 256-byte buffer, not only the first len_ bytes, so no byte of the secret
// outlives the object.
secret::~secret() { explicit_bzero(buf_, sizeof buf_); }

// Copies the full buffer and then wipes the source and zeroes its length, so the moved-from secret
// reads as empty and no second live copy remains.
secret::secret(secret&& other) noexcept : len_(other.len_) {
    std::memcpy(buf_, other.buf_, sizeof buf_);
    explicit_bzero(other.buf_, sizeof other.buf_);
    other.len_ = 0;
}

void secret::append(const char* data, size_t n) {
    // One byte is always kept for the terminator: with len_ 250, n 6 gives 6 >= 6 and throws,
    // while n 5 brings len_ to 255 and writes the NUL at buf_[255].
    if (n >= sizeof buf_ - len_) throw usage_error{"a PIN or password longer than 255 bytes"};
    std::memcpy(buf_ + len_, data, n);
    len_ += n;
    buf_[len_] = '\0';
}

namespace {

secret prompt_tty(const char* prompt) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw usage_error{std::string("no terminal to ask for the ") + prompt};
    termios saved{};
    // When tcgetattr fails the descriptor is no terminal; the prompt is still written and read,
    // but echo settings are left alone and not restored later.
    const bool is_tty = tcgetattr(fd, &saved) == 0;
    if (is_tty) {
        termios quiet = saved;
        // Echo and the echoed newline are both turned off, while canonical mode stays on so input
        // arrives a whole line at a time.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        quiet.c_lflag |= ICANON;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    const std::string text = std::string("Enter the ") + prompt + ": ";
    // The results of both writes are ignored; a prompt that cannot be shown does not stop the
    // read.
    [[maybe_unused]] auto w1 = write(fd, text.data(), text.size());
    secret s;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r') s.append(&c, 1);
    // Clears the last byte read, which may be the final PIN character when input ended without a
    // newline.
    c = 0;
    // The saved settings are restored before the newline is written; with echo off the user's
    // Enter printed nothing, so the newline moves the cursor down.
    if (is_tty) tcsetattr(fd, TCSAFLUSH, &saved);
    [[maybe_unused]] auto w2 = write(fd, "\n", 1);
    close(fd);
    return s;
}

}  // namespace

// Each source is tried in a fixed order and the first one present wins; a value from the option or
// the environment is never asked for twice, even when confirm is set.
secret read_secret(const arguments& args, const char* option, const char* env, const char* prompt,
                   bool confirm) {
    secret s;
    if (auto it = args.options.find(option); it != args.options.end()) {
        s.append(it->second.data(), it->second.size());
        return s;
    }
    if (const char* e = std::getenv(env); e != nullptr) {
        s.append(e, std::strlen(e));
        return s;
    }
    secret first = prompt_tty(prompt);
    if (confirm) {
        // The second prompt text is built in a temporary that lives until the end of the full
        // expression, so the pointer stays valid for the whole prompt_tty call.
        const secret again = prompt_tty((std::string(prompt) + " again").c_str());
        // The lengths are compared before memcmp, so the compare never runs past the shorter
        // answer.
        if (again.size() != first.size() || std::memcmp(again.c_str(), first.c_str(), first.size()) != 0)
            throw usage_error{std::string("the two answers for the ") + prompt + " differ"};
    }
    return first;
}

}  // namespace halvesta::tool

#pragma once
// PINs and passwords: taken from an option, an environment variable or a prompt on the terminal
// without echo; held in a fixed buffer that is wiped when it goes.
#include "tools/halvesta-tool/cli.h"

#include <cstddef>
#include <string>

namespace halvesta::tool {

class secret {
public:
    secret() = default;
    ~secret();
    secret(const secret&) = delete;
    secret& operator=(const secret&) = delete;
    secret(secret&& other) noexcept;

    const char* c_str() const { return buf_; }
    size_t size() const { return len_; }
    // Appends bytes; more than the buffer holds is a usage error.
    void append(const char* data, size_t n);

private:
    char buf_[256] = {};
    size_t len_ = 0;
};

// The secret from option `option`, else environment variable `env`, else a prompt showing
// `prompt` on the terminal. No terminal is a usage error. With `confirm` a prompted secret is
// asked twice and two different answers are a usage error.
secret read_secret(const arguments& args, const char* option, const char* env, const char* prompt,
                   bool confirm = false);

}  // namespace halvesta::tool

// The image file of one token: loaded at start, replaced atomically after every change (a
// temporary file beside it, fsync, rename over the old one, fsync of the directory), so a
// token stopped at any moment comes back with everything it acknowledged.
#pragma once

#include <optional>
#include <string>

#include "token/os/state.h"

namespace halvesta::token {

class image_store {
public:
    explicit image_store(std::string path) : path_(std::move(path)) {}

    const std::string& path() const noexcept { return path_; }
    bool exists() const;
    // False, leaving the previous image in place, when any step fails.
    bool save(const persistent_state& p) const;
    std::optional<persistent_state> load(std::string* why) const;

private:
    std::string path_;
};

}  // namespace halvesta::token

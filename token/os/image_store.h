// The image file of one token: loaded at start, replaced atomically after every change (a
// temporary file beside it, fsync, rename over the old one, fsync of the directory), so a
// token stopped at any moment comes back with everything it acknowledged. An image path that
// is a symbolic link stays one: the image it points to is replaced, never the link.
#pragma once

#include <optional>
#include <string>

#include "token/os/state.h"

namespace halvesta::token {

class image_store {
public:
    explicit image_store(std::string path) : path_(std::move(path)) {}

    const std::string& path() const noexcept { return path_; }
    // What the path holds. Only "no such file" for the path itself is `absent` (a new token);
    // anything else that stops the image being looked at (a dangling link, a link loop, no
    // access, not a regular file) is `unusable`, with the reason in *why.
    enum class presence { absent, present, unusable };
    presence look(std::string* why) const;
    // False, leaving the previous image in place, when any step fails.
    bool save(const persistent_state& p) const;
    std::optional<persistent_state> load(std::string* why) const;

private:
    std::string path_;
};

}  // namespace halvesta::token

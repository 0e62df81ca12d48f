// The tray program, played by md-host to catch the library's tray notices, over the platform
// md-host runs on (one source file each, chosen by CMake). Linux binds the abstract datagram
// socket named after the tray's window class; Windows makes a hidden top-level window of that
// class (FindWindowW finds no message-only window) on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace halvesta::mdhost {

// One notice as the tray received it: the kind (COPYDATASTRUCT's dwData; on Linux the
// datagram's first four bytes, little-endian) and the data (lpData and cbData; on Linux the rest
// of the datagram).
struct tray_notice {
    uint64_t kind = 0;
    std::vector<uint8_t> data;
};

class tray_player {
public:
    enum class behaviour {
        answering,  // takes every notice at once
        hung,       // takes none: its thread waits (Windows), its queue is full (Linux)
    };
    // The tray up and findable, or null when it could not be made.
    static std::unique_ptr<tray_player> start(behaviour how);
    virtual ~tray_player() = default;
    // The notices received since the last call, in order. A notice is received by the time the
    // library's call that sent it has returned.
    virtual std::vector<tray_notice> take() = 0;
};

}  // namespace halvesta::mdhost

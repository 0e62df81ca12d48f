// The "count" mode of the named lock's helper processes, on both OSes: `rounds` times under the
// lock, read the number in `path` and write it + 1, pausing in between so that a lock that lets
// two processes in at once loses increments.
#pragma once

#include <cstdio>

#include "platform/named_mutex.h"

namespace halvesta::platform::test {

inline long read_number(const char* path) {
    long n = 0;
    if (FILE* f = std::fopen(path, "r")) {
        if (std::fscanf(f, "%ld", &n) != 1) n = 0;
        std::fclose(f);
    }
    return n;
}

inline void write_number(const char* path, long n) {
    if (FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "%ld\n", n);
        std::fclose(f);
    }
}

// 0 when every round ran, 4 when the lock could not be taken.
inline int count_under_lock(named_mutex_record& rec, const char* path, long rounds,
                            void (*pause)()) {
    for (long i = 0; i < rounds; ++i) {
        if (wait_named_mutex(&rec, wait_forever) != 1) return 4;
        const long n = read_number(path);
        pause();
        write_number(path, n + 1);
        release_named_mutex(&rec);
    }
    return 0;
}

}  // namespace halvesta::platform::test

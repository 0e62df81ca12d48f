// Helper process for the Windows named lock tests.
//   hold NAME EVENT        take the lock, signal the named event EVENT, then wait until killed
//   count NAME FILE N      N times under the lock: read the number in FILE, write it + 1
#include "platform/named_mutex.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace halvesta::platform;

namespace {

long read_number(const char* path) {
    long n = 0;
    if (FILE* f = std::fopen(path, "r")) {
        if (std::fscanf(f, "%ld", &n) != 1) n = 0;
        std::fclose(f);
    }
    return n;
}

void write_number(const char* path, long n) {
    if (FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "%ld\n", n);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    named_mutex_record rec;
    if (create_named_mutex(&rec, argv[2]) != 0) return 3;
    if (std::strcmp(argv[1], "hold") == 0) {
        if (wait_named_mutex(&rec, wait_forever) != 1) return 4;
        HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
        if (event == nullptr || !SetEvent(event)) return 5;
        Sleep(INFINITE);
    }
    if (std::strcmp(argv[1], "count") == 0 && argc == 5) {
        const long rounds = std::atol(argv[4]);
        for (long i = 0; i < rounds; ++i) {
            if (wait_named_mutex(&rec, wait_forever) != 1) return 4;
            const long n = read_number(argv[3]);
            Sleep(0);  // let the other process run while we hold the lock
            write_number(argv[3], n + 1);
            release_named_mutex(&rec);
        }
        return 0;
    }
    return 2;
}

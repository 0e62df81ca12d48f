// Helper process for the named lock tests.
//   hold NAME              take the lock, print "held", then sleep until killed
//   count NAME FILE N      N times under the lock: read the number in FILE, write it + 1
#include "platform/named_mutex.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    named_mutex_record rec;
    if (create_named_mutex(&rec, argv[2]) != 0) return 3;
    if (mode == "hold") {
        if (wait_named_mutex(&rec, wait_forever) != 1) return 4;
        std::printf("held\n");
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    if (mode == "count" && argc == 5) {
        const long rounds = std::atol(argv[4]);
        for (long i = 0; i < rounds; ++i) {
            if (wait_named_mutex(&rec, wait_forever) != 1) return 4;
            const long n = read_number(argv[3]);
            std::this_thread::sleep_for(std::chrono::microseconds(300));  // widen the race
            write_number(argv[3], n + 1);
            release_named_mutex(&rec);
        }
        return 0;
    }
    return 2;
}

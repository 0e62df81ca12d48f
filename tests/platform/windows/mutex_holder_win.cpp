// Helper process for the Windows named lock tests.
//   hold NAME EVENT        take the lock, signal the named event EVENT, then wait until killed
//   count NAME FILE N      N times under the lock: read the number in FILE, write it + 1
#include "platform/named_mutex.h"
#include "tests/platform/count_under_lock.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

using namespace halvesta::platform;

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
        // Let the other process run while the lock is held.
        return test::count_under_lock(rec, argv[3], std::atol(argv[4]), [] { Sleep(0); });
    }
    return 2;
}

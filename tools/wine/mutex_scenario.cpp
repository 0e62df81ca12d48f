// Two scenarios of the module's machine-wide lock, "Global\halvesta_pkcs11_mutex", between
// Windows processes under Wine:
//   killed-holder: a helper process takes the lock and holds it; a consumer started then waits
//     behind it; the helper is killed while holding it, the lock is abandoned, and the consumer
//     goes on to finish its whole run.
//   side-by-side: two consumers, one per token, run at once; every call of each is serialised
//     by the lock, and both finish.
//
//   mutex_scenario.exe killed-holder|side-by-side HOLDER.exe CONSUMER.exe MODULE.dll
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* module_mutex = "Global\\halvesta_pkcs11_mutex";

HANDLE start(const std::string& command) {
    std::string line = command;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
        std::printf("FAIL cannot start %s\n", command.c_str());
        return nullptr;
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

DWORD exit_code(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

int killed_holder(const char* holder, const char* consumer, const char* module) {
    const std::string event_name = "halvesta_scenario_held_" + std::to_string(GetCurrentProcessId());
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
    HANDLE h = start(std::string("\"") + holder + "\" hold " + module_mutex + " " + event_name);
    if (h == nullptr || WaitForSingleObject(held, 60000) != WAIT_OBJECT_0) {
        std::printf("FAIL the helper did not take the lock\n");
        return 1;
    }
    std::printf("ok   a helper process holds %s\n", module_mutex);
    HANDLE c = start(std::string("\"") + consumer + "\" \"" + module + "\"");
    if (c == nullptr) return 1;
    // The consumer cannot get far while the lock is held: it is still running later on.
    if (WaitForSingleObject(c, 3000) != WAIT_TIMEOUT) {
        std::printf("FAIL the consumer ended while another process held the lock\n");
        return 1;
    }
    std::printf("ok   the consumer waits behind the holder\n");
    TerminateProcess(h, 9);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    std::printf("ok   the holder was killed while holding the lock\n");
    if (exit_code(c) != 0) {
        std::printf("FAIL the consumer did not finish after the lock was abandoned\n");
        return 1;
    }
    std::printf("ok   the consumer took the abandoned lock and finished\n");
    return 0;
}

int side_by_side(const char* consumer, const char* module) {
    HANDLE a = start(std::string("\"") + consumer + "\" \"" + module + "\" 0");
    HANDLE b = start(std::string("\"") + consumer + "\" \"" + module + "\" 1");
    if (a == nullptr || b == nullptr) return 1;
    const DWORD ra = exit_code(a);
    const DWORD rb = exit_code(b);
    if (ra != 0 || rb != 0) {
        std::printf("FAIL side by side: consumer exits %lu and %lu\n", static_cast<unsigned long>(ra),
                    static_cast<unsigned long>(rb));
        return 1;
    }
    std::printf("ok   two consumers on two tokens at once both finished\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 5) {
        std::printf("usage: mutex_scenario killed-holder|side-by-side HOLDER CONSUMER MODULE\n");
        return 2;
    }
    if (std::strcmp(argv[1], "killed-holder") == 0) return killed_holder(argv[2], argv[3], argv[4]);
    if (std::strcmp(argv[1], "side-by-side") == 0) return side_by_side(argv[3], argv[4]);
    return 2;
}

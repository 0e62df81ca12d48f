#pragma once
// The probe client's platform seam on Windows (under Wine): the module loaded with LoadLibraryW,
// a $VTOKEN verb (a Unix program) started through /bin/sh by its "Z:" path. Wine runs a Unix
// program as itself and hands back no process handle to wait on, so the shell writes the
// verb's exit status to a marker file (written aside, then renamed into place) and the probe
// waits for it, bounded. Token 1's process is killed the same way.

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvesta::pkcs11::client::host {

inline void* load_library(const char* path) {
    const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    if (n <= 0 || MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), n) != n)
        throw std::runtime_error(std::string("cannot name ") + path);
    HMODULE handle = LoadLibraryW(wide.c_str());
    if (handle == nullptr)
        throw std::runtime_error(std::string("LoadLibraryW ") + path + ": error " +
                                 std::to_string(GetLastError()));
    return reinterpret_cast<void*>(handle);
}

inline void* find_symbol(void* library, const char* name) {
    const FARPROC function = GetProcAddress(static_cast<HMODULE>(library), name);
    void* address = nullptr;
    static_assert(sizeof address == sizeof function);
    std::memcpy(&address, &function, sizeof address);
    return address;
}

// Two pages, the first readable and writable, the second not to be touched: `page` is set to
// the page size.
inline char* map_with_guard(std::size_t& page) {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    page = system.dwPageSize;
    void* base = VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr) throw std::runtime_error("VirtualAlloc");
    DWORD old = 0;
    if (!VirtualProtect(static_cast<char*>(base) + page, page, PAGE_NOACCESS, &old)) {
        VirtualFree(base, 0, MEM_RELEASE);
        throw std::runtime_error("VirtualProtect");
    }
    return static_cast<char*>(base);
}

inline void unmap_with_guard(char* base, std::size_t) {
    VirtualFree(base, 0, MEM_RELEASE);
}

// A Unix path as Windows programs under Wine reach it: "Z:" and the path, '\' for '/'.
inline std::string unix_path(std::string path) {
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return "Z:" + path;
}

// One argument of a command line, quoted: '"' written as \", no '\' (our Unix paths have none,
// and a '\' before a quote would need doubling).
inline std::string quoted(const std::string& arg) {
    if (arg.find('\\') != std::string::npos) throw std::runtime_error("cannot quote " + arg);
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The exit status of the Unix program `command` (its path first); throws when it cannot start
// or gives no status within two minutes (the slowest verb, pcscd-restart, takes seconds).
inline int run_unix(const std::vector<std::string>& command) {
    static std::atomic<unsigned> runs{0};
    const char* run_dir = std::getenv("VTOKEN_RUN_DIR");
    const std::string marker = std::string(run_dir != nullptr ? run_dir : "/tmp") + "/verb-" +
                               std::to_string(GetCurrentProcessId()) + "-" +
                               std::to_string(runs++) + ".status";
    // sh -c SCRIPT NAME MARKER COMMAND...: the values stay out of the script's text.
    std::string line =
        unix_path("/bin/sh") + " -c " +
        quoted("m=$1; shift; \"$@\"; echo $? >\"$m.part\" && mv \"$m.part\" \"$m\"") + " run " +
        quoted(marker);
    std::string what;
    for (const std::string& word : command) {
        line += " " + quoted(word);
        what += (what.empty() ? "" : " ") + word;
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        throw std::runtime_error(what + ": cannot start /bin/sh, error " +
                                 std::to_string(GetLastError()));
    // For a Unix program Wine fills PROCESS_INFORMATION with no handle of ours (hProcess 0,
    // hThread whatever its stack held), so nothing is closed: closing such a value can close
    // an unrelated handle of this process, such as the event a thread sleeps on.

    const std::string status_file = unix_path(marker);
    for (int i = 0; i < 120 * 500; ++i) {
        std::ifstream in(status_file);
        int status = -1;
        if (in >> status) {
            in.close();
            DeleteFileA(status_file.c_str());
            return status;
        }
        Sleep(2);
    }
    throw std::runtime_error(what + ": no exit status in " + marker + " within 120 s");
}

// `tool verb [arg]`'s exit status.
inline int run_tool(const std::string& tool, const std::string& verb, const std::string& arg) {
    std::vector<std::string> command = {tool, verb};
    if (!arg.empty()) command.push_back(arg);
    return run_unix(command);
}

// Kills token 1's process (SIGKILL by the pid the harness recorded, only when that process is
// the token) through a shell of its builtins alone, and returns once it did: a kill still on
// its way could otherwise meet the next token process.
inline void kill_token_now() {
    const char* run_dir = std::getenv("VTOKEN_RUN_DIR");
    if (run_dir == nullptr) return;
    run_unix({"/bin/sh", "-c",
              "read p <\"$1\" && read c <\"/proc/$p/comm\" && [ \"$c\" = halvesta-token ] && "
              "kill -KILL \"$p\"",
              "kill", std::string(run_dir) + "/token-1.pid"});
}

}  // namespace halvesta::pkcs11::client::host

#pragma once
// other_process.h on Windows: the copy started by CreateProcessA from this program's own path,
// its readiness told through a file in the temporary folder (written aside, then renamed into
// place), held by a pipe on its standard input. Every wait is bounded.

#include "tests/pkcs11/probe.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvesta::pkcs11::probe {
namespace other_process {

// One argument as the C runtime splits a command line: quoted, '\' doubled before a quote.
inline std::string quoted(const std::string& arg) {
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, '\\');
    return out + "\"";
}

// Starts this program with `args` (args[0] is its name), `input` as its standard input and
// this process's output and error.
inline PROCESS_INFORMATION start(const std::vector<std::string>& args, HANDLE input) {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    if (n == 0 || n == sizeof self) throw std::runtime_error("GetModuleFileNameA");
    std::string command;
    for (const std::string& a : args) command += (command.empty() ? "" : " ") + quoted(a);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {startup.hStdOutput, startup.hStdError}) {
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        throw std::runtime_error("CreateProcessA: error " + std::to_string(GetLastError()));
    CloseHandle(process.hThread);
    return process;
}

// The process's exit status once it ends within `limit_ms`; else it is ended, and -1.
inline int finish(HANDLE process, DWORD limit_ms) {
    DWORD code = 1;
    if (WaitForSingleObject(process, limit_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
        code = static_cast<DWORD>(-1);
    } else if (!GetExitCodeProcess(process, &code)) {
        code = static_cast<DWORD>(-1);
    }
    CloseHandle(process);
    return static_cast<int>(code);
}

}  // namespace other_process

// Runs this program again with `args` (args[0] is its name) and waits for it, at most two
// minutes: its exit status, -1 when it did not end by itself.
inline int run_self(const std::vector<std::string>& args) {
    const PROCESS_INFORMATION p = other_process::start(args, GetStdHandle(STD_INPUT_HANDLE));
    return other_process::finish(p.hProcess, 120000);
}

// The other process's half of with_other_process: reports whether it is ready ('y' or 'n')
// through `ready_path`, then stays until the parent closes its input.
inline bool report_ready_and_stay(const char* ready_path, bool ready) {
    const std::string part = std::string(ready_path) + ".part";
    {
        std::ofstream out(part, std::ios::binary);
        if (!(out << (ready ? 'y' : 'n'))) return false;
    }
    if (!MoveFileExA(part.c_str(), ready_path, MOVEFILE_REPLACE_EXISTING)) return false;
    char byte = 0;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got == 1) {}
    return true;
}

// Runs this program again as another process with `args` and the path of its ready file
// appended; once it reports ready (report_ready_and_stay, within a minute), runs `body`, then
// closes the process's input and expects it to end cleanly. False when it did not report
// ready (body not run).
inline bool with_other_process(const std::vector<std::string>& args,
                               const std::function<void()>& body) {
    static std::atomic<unsigned> runs{0};
    char folder[MAX_PATH];
    const DWORD n = GetTempPathA(sizeof folder, folder);
    if (n == 0 || n >= sizeof folder) throw std::runtime_error("GetTempPathA");
    const std::string ready = std::string(folder) + "halvesta-ready-" +
                              std::to_string(GetCurrentProcessId()) + "-" + std::to_string(runs++);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE hold_read = nullptr;
    HANDLE hold_write = nullptr;
    if (!CreatePipe(&hold_read, &hold_write, &inherit, 0)) throw std::runtime_error("CreatePipe");
    SetHandleInformation(hold_write, HANDLE_FLAG_INHERIT, 0);
    std::vector<std::string> all = args;
    all.push_back(ready);
    PROCESS_INFORMATION p{};
    try {
        p = other_process::start(all, hold_read);
    } catch (...) {
        CloseHandle(hold_read);
        CloseHandle(hold_write);
        throw;
    }
    CloseHandle(hold_read);

    char byte = 0;
    for (int i = 0; i < 60 * 50 && byte == 0; ++i) {
        std::ifstream in(ready, std::ios::binary);
        if (in.get(byte)) break;
        byte = 0;
        if (WaitForSingleObject(p.hProcess, 20) == WAIT_OBJECT_0) break;
    }
    const bool held = byte == 'y';
    expect(held, "the other process did not get ready");
    if (held) body();
    CloseHandle(hold_write);
    expect(other_process::finish(p.hProcess, 60000) == 0, "the other process ended cleanly");
    DeleteFileA(ready.c_str());
    return held;
}

}  // namespace halvesta::pkcs11::probe

/*
 * Sets up the same scenarios on Windows, where the library reads the system registry and each Wine
 * run has a prefix of its own. ChallengeSize is parsed from .reg notation into a value type and
 * bytes, then written under HKEY_LOCAL_MACHINE. Removing the token runs tools/vtoken as a Unix
 * program, then waits on PC/SC until the reader is empty. The certificate store calls change
 * nothing.
 */
#include "tools/md-host/fixtures.h"

#include <windows.h>
#include <winscard.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace halvesta::mdhost {
namespace {

constexpr const char* card_key =
    "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Quorvex PylcorTessivar";

// .reg notation as the registry file takes it: "dword:" and eight hex digits, or "hex:" and
// comma-separated bytes.
bool parse_reg_value(std::string_view text, DWORD& type, std::vector<BYTE>& bytes) {
    // Accepts one to eight hex digits and fails unless strtoul consumes all of them.
    auto hex = [](std::string_view digits, unsigned long& out) {
        if (digits.empty() || digits.size() > 8) return false;
        char* end = nullptr;
        const std::string s(digits);
        out = std::strtoul(s.c_str(), &end, 16);
        return end && *end == '\0';
    };
    unsigned long n = 0;
    if (text.starts_with("dword:")) {
        if (!hex(text.substr(6), n)) return false;
        type = REG_DWORD;
        // Low byte first: "dword:00000020" gives n = 0x20 and the bytes 20 00 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(n >> (8 * i)));
        return true;
    }
    if (!text.starts_with("hex:")) return false;
    type = REG_BINARY;
    // Each comma-separated field must fit in one byte: "hex:0c,1f" gives 0c 1f, "hex:100" fails,
    // and "hex:" alone yields no bytes and succeeds.
    for (text.remove_prefix(4); !text.empty();) {
        const size_t comma = text.find(',');
        if (!hex(text.substr(0, comma), n) || n > 0xff) return false;
        bytes.push_back(static_cast<BYTE>(n));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return true;
}

}  // namespace

bool set_challenge_size(const char* value) {
    // Null deletes the value and reports success even when there was no key or value.
    if (!value) {
        clear_challenge_size();
        return true;
    }
    DWORD type = 0;
    std::vector<BYTE> bytes;
    if (!parse_reg_value(value, type, bytes)) return false;
    HKEY key = nullptr;
    // Creates the key if it does not exist, opened only for setting values.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, card_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const LSTATUS rc = RegSetValueExA(key, "ChallengeSize", 0, type, bytes.data(),
                                      static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

void clear_challenge_size() {
    HKEY key = nullptr;
    // Without the key there is no value to delete.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, card_key, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    RegDeleteValueA(key, "ChallengeSize");
    RegCloseKey(key);
}

std::string use_private_cert_store() {
    // Each Wine run has a prefix of its own, so the user's store starts empty.
    return "the user's store \"MY\"";
}

void end_private_cert_store() {}

bool remove_token(int index, const std::string& reader) {
    // Under Wine, a Unix program named by its Unix path ("Z:" and the path) runs as itself;
    // no handle comes back, so the reader is watched until it is empty.
    const char* vtoken = std::getenv("VTOKEN");
    if (!vtoken) return false;
    // With VTOKEN set to "/opt/vtoken" and index 2, the command becomes "Z:\opt\vtoken remove 2".
    std::string command = std::string("Z:") + vtoken + " remove " + std::to_string(index);
    for (char& c : command) {
        if (c == '/') c = '\\';
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    // Waits at most 60 seconds for vtoken to exit, and only when a process handle came back.
    if (process.hProcess) {
        WaitForSingleObject(process.hProcess, 60000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    SCARD_READERSTATEA state{};
    state.szReader = reader.c_str();
    bool empty = false;
    // The first call starts from state 0 (SCARD_STATE_UNAWARE) and returns the current state at
    // once. Each later call is given the last state seen and blocks up to a second for a change,
    // so the reader is watched for about a minute in all.
    for (int i = 0; i < 60 && !empty; ++i) {
        if (SCardGetStatusChangeA(context, 1000, &state, 1) == SCARD_S_SUCCESS)
            state.dwCurrentState = state.dwEventState;
        empty = (state.dwEventState & SCARD_STATE_EMPTY) != 0;
    }
    SCardReleaseContext(context);
    return empty;
}

}  // namespace halvesta::mdhost

/*
 * Sets up the scenarios' surroundings on Linux in temporary folders under /tmp: a registry file
 * that platform::registry_env points the library at, and an NSS folder named through
 * HALVESTA_NSSDB. Each set call records its folder in a file-level string, and the matching clear
 * or end call unsets the variable, deletes the folder and empties the string.
 */
#include "tools/md-host/fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/registry.h"

namespace halvesta::mdhost {
namespace {

std::string registry_dir;
std::string store_dir;

// mkdtemp fills in the six X's in place, so it must be given the string's own buffer; the result
// is empty on failure.
std::string make_temp_dir(const char* prefix) {
    std::string name = std::string("/tmp/") + prefix + ".XXXXXX";
    return mkdtemp(name.data()) ? name : std::string();
}

}  // namespace

bool set_challenge_size(const char* value) {
    // The folder is made on first use and reused until clear_challenge_size removes it.
    if (registry_dir.empty()) registry_dir = make_temp_dir("md-host-registry");
    if (registry_dir.empty()) return false;
    const std::string path = registry_dir + "/registry.ini";
    // For null the file is deleted, but the variable still names its path, so the library finds no
    // file there.
    if (!value) {
        std::remove(path.c_str());
        return setenv(platform::registry_env, path.c_str(), 1) == 0;
    }
    std::ofstream out(path, std::ios::trunc);
    out << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\"
           "Quorvex PylcorTessivar]\nChallengeSize="
        << value << "\n";
    out.close();
    return out.good() && setenv(platform::registry_env, path.c_str(), 1) == 0;
}

void clear_challenge_size() {
    unsetenv(platform::registry_env);
    if (registry_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(registry_dir, ec);
    registry_dir.clear();
}

std::string use_private_cert_store() {
    store_dir = make_temp_dir("md-host-store");
    if (store_dir.empty()) return {};
    const std::string db = store_dir + "/nssdb";
    if (setenv("HALVESTA_NSSDB", db.c_str(), 1) != 0) return {};
    return "sql:" + db;
}

void end_private_cert_store() {
    unsetenv("HALVESTA_NSSDB");
    if (store_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(store_dir, ec);
    store_dir.clear();
}

bool remove_token(int index, const std::string& /*reader: vtoken returns once it is empty*/) {
    const char* vtoken = std::getenv("VTOKEN");
    if (!vtoken) return false;
    return std::system((std::string(vtoken) + " remove " + std::to_string(index)).c_str()) == 0;
}

}  // namespace halvesta::mdhost

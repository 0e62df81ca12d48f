// A formatted token under tools/vtoken with the minidriver loaded the way the base provider
// loads it (tools/md-host), plus this process's own connection through the device layer and
// cardfs/ for what the PKCS #11 side of the token sees. The card's security state is shared by
// both connections, so a PIN verified on one opens files for the other.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/device_base.h"
#include "minidriver/card_types.h"
#include "tools/md-host/host.h"

namespace halvesta::minidriver::test {

inline constexpr char token_reader[] = "PylcorTessivar Token 00 00";
inline constexpr char so_pin[] = "12345678";
inline constexpr char user_pin[] = "87654321";

class md_token : public ::testing::Test {
public:
    // This process's own connection to the token.
    static device::device_base& device() { return *device_; }

protected:
    // Formats the token once for the whole binary (the SO and user PINs above).
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    CARD_DATA* card() { return &host_->card(); }
    template <class F>
    F fn(const char* name) {
        auto f = host_->function<F>(name);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    static bool login_user();
    static bool login_admin();
    static bool logout();

    // Entry points with std types around them; names are copied (the library lowercases them).
    DWORD read_file(const char* dir, const char* file, std::vector<uint8_t>& out);
    DWORD write_file(const char* dir, const char* file, const std::vector<uint8_t>& bytes);
    DWORD create_file(const char* dir, const char* file, DWORD size, DWORD access);
    DWORD delete_file(const char* dir, const char* file);
    DWORD enum_files(const char* dir, std::vector<std::string>& names);
    DWORD create_dir(const char* dir, DWORD access);
    DWORD delete_dir(const char* dir);
    DWORD file_info(const char* dir, const char* file, CARD_FILE_INFO& info);
    // The public-key blob of CardGetContainerInfo (signature key first).
    DWORD container_blob(BYTE index, std::vector<uint8_t>& blob, bool& signature);

    std::unique_ptr<mdhost::md_host> host_;

private:
    static device::device_base* device_;
};

// Copies a name into a buffer the library may change.
struct name_buffer {
    explicit name_buffer(const char* s) : text(s ? s : "") { text.push_back('\0'); }
    char* get(const char* original) { return original ? text.data() : nullptr; }
    std::string text;
};

}  // namespace halvesta::minidriver::test

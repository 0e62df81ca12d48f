/*
 * Implements the fixture's lifetime and its std-typed wrappers around the minidriver's entry
 * points. The suite setup connects this process to the token reader and formats the token once,
 * and the suite teardown disconnects it. Each test builds a new host from the library, connects it
 * and acquires the card, then destroys the host and checks its allocation count. Each wrapper
 * copies its names into name_buffers, finds the entry point by name through fn, and calls it on
 * the host's card data. Outputs the library allocated are copied into std containers and then
 * released through md_host::free.
 */
#include "tests/minidriver/md_token.h"

#include <dlfcn.h>

#include <cstring>

#include "cardfs/format.h"
#include "cardfs/objects.h"
#include "device/device_api.h"
#include "device/pcsc_context.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver::test {

// Null until SetUpTestSuite connects. A failed ASSERT in the static setup only returns early, so
// SetUp checks this pointer to fail each test instead of dereferencing null.
device::device_base* md_token::device_ = nullptr;

void md_token::SetUpTestSuite() {
    // The library stays mapped for the whole run, as in a provider's process, while each test's
    // host loads and unloads it: what it keeps process-wide (the device list, fetched
    // algorithms) is then still its own at exit instead of being dropped by an unload.
    ASSERT_NE(dlopen(HALVESTA_MD_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE), nullptr);
    ASSERT_EQ(device::vexaapi_connect_device(token_reader, &device_), 0u);
    cardfs::format_params p;
    p.texts = {"Quorvex", "Quorvex", "minidriver test"};
    p.card_id_source = "HVMDTEST00000001";
    p.so_pin = so_pin;
    p.so_tries = 15;
    p.user_pin = user_pin;
    p.user_tries = 10;
    ASSERT_EQ(cardfs::format_token(*device_, p, cardfs::create_object_files), 0u);
    // Clears the security state left by formatting, so every test begins with no PIN verified on
    // the shared card.
    ASSERT_TRUE(logout());
}

void md_token::TearDownTestSuite() {
    // Guarded because the connection may never have been made. The kept PC/SC context is released
    // only after the disconnect that used it.
    if (device_) device::vexaapi_disconnect_device(device_);
    device_ = nullptr;
    device::release_kept_context();
}

void md_token::SetUp() {
    ASSERT_NE(device_, nullptr);
    host_ = std::make_unique<mdhost::md_host>(HALVESTA_MD_LIBRARY);
    ASSERT_TRUE(host_->ok());
    ASSERT_TRUE(host_->connect(token_reader));
    // A fresh acquire per test: no card data or cache carries over from the previous test's host.
    ASSERT_EQ(host_->acquire(), 0u);
}

void md_token::TearDown() {
    // The host goes first, so whatever the library frees while being released is counted before
    // the check. The logout after it keeps the next test starting cleared; its result is not
    // checked here.
    host_.reset();
    EXPECT_EQ(mdhost::md_host::outstanding_allocations(), 0) << "memory handed out and not freed";
    logout();
}

namespace {

// True only when the PIN check returns 0. The remaining-tries count it fills in is discarded.
bool verify(device::device_base& d, uint8_t id, const std::string& pin) {
    uint32_t tries = 0;
    return vexaapi::verify_pin_text(
               d, id, {reinterpret_cast<const uint8_t*>(pin.data()), pin.size()}, tries) == 0;
}

}  // namespace

bool md_token::login_user() {
    return verify(*device_, 2, user_pin);
}

bool md_token::login_admin() {
    return verify(*device_, 1, so_pin);
}

bool md_token::logout() {
    return vexaapi::vexaapi_clear_secure_state(device_, 0, 0) == 0;
}

DWORD md_token::read_file(const char* dir, const char* file, std::vector<uint8_t>& out) {
    name_buffer d(dir), f(file);
    BYTE* data = nullptr;
    DWORD length = 0;
    const DWORD rc = fn<PFN_CARD_READ_FILE>("CardReadFile")(card(), d.get(dir), f.get(file), 0,
                                                            &data, &length);
    // On failure the library may leave data null, and then length is ignored and out ends up
    // empty. data is passed to free in every case.
    out.assign(data, data + (data ? length : 0));
    mdhost::md_host::free(data);
    return rc;
}

DWORD md_token::write_file(const char* dir, const char* file, const std::vector<uint8_t>& bytes) {
    name_buffer d(dir), f(file);
    // The entry point takes a non-const buffer, so it gets a copy and the caller's bytes are never
    // touched.
    std::vector<uint8_t> copy = bytes;
    return fn<PFN_CARD_WRITE_FILE>("CardWriteFile")(card(), d.get(dir), f.get(file), 0,
                                                    copy.data(),
                                                    static_cast<DWORD>(copy.size()));
}

DWORD md_token::create_file(const char* dir, const char* file, DWORD size, DWORD access) {
    name_buffer d(dir), f(file);
    return fn<PFN_CARD_CREATE_FILE>("CardCreateFile")(card(), d.get(dir), f.get(file), size,
                                                      access);
}

DWORD md_token::delete_file(const char* dir, const char* file) {
    name_buffer d(dir), f(file);
    return fn<PFN_CARD_DELETE_FILE>("CardDeleteFile")(card(), d.get(dir), f.get(file), 0);
}

DWORD md_token::enum_files(const char* dir, std::vector<std::string>& names) {
    name_buffer d(dir);
    char* list = nullptr;
    DWORD length = 0;
    const DWORD rc =
        fn<PFN_CARD_ENUM_FILES>("CardEnumFiles")(card(), d.get(dir), &list, &length, 0);
    names.clear();
    if (rc == 0 && list) {
        EXPECT_GE(length, 2u);
        EXPECT_EQ(list[length - 1], '\0');
        EXPECT_EQ(list[length - 2], '\0');
        // The list is NUL-terminated names followed by one more NUL. For "a\0bc\0\0" (length 6) it
        // yields "a" and "bc", and stops at index 5, whose empty name would also stop it.
        for (const char* p = list; p < list + length - 1 && *p; p += std::strlen(p) + 1)
            names.emplace_back(p);
    }
    mdhost::md_host::free(list);
    return rc;
}

DWORD md_token::create_dir(const char* dir, DWORD access) {
    name_buffer d(dir);
    return fn<PFN_CARD_CREATE_DIRECTORY>("CardCreateDirectory")(card(), d.get(dir), access);
}

DWORD md_token::delete_dir(const char* dir) {
    name_buffer d(dir);
    return fn<PFN_CARD_DELETE_DIRECTORY>("CardDeleteDirectory")(card(), d.get(dir));
}

DWORD md_token::file_info(const char* dir, const char* file, CARD_FILE_INFO& info) {
    name_buffer d(dir), f(file);
    // Only the version field is set before the call; the sizes start at zero.
    info = CARD_FILE_INFO{1, 0, 0};
    return fn<PFN_CARD_GET_FILE_INFO>("CardGetFileInfo")(card(), d.get(dir), f.get(file), &info);
}

DWORD md_token::container_blob(BYTE index, std::vector<uint8_t>& blob, bool& signature) {
    CONTAINER_INFO info{};
    info.dwVersion = 1;
    const DWORD rc = fn<PFN_CARD_GET_CONTAINER_INFO>("CardGetContainerInfo")(card(), index, 0,
                                                                            &info);
    blob.clear();
    // The flag and the blob depend only on which pointer came back, not on rc. Both pointers are
    // freed because the call may have filled both.
    signature = info.pbSigPublicKey != nullptr;
    if (info.pbSigPublicKey)
        blob.assign(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey);
    else if (info.pbKeyExPublicKey)
        blob.assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
    mdhost::md_host::free(info.pbSigPublicKey);
    mdhost::md_host::free(info.pbKeyExPublicKey);
    return rc;
}

}  // namespace halvesta::minidriver::test

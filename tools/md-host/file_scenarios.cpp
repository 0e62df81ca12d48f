// md-host scenarios of files, containers and private-key operations: what the base provider
// does when it reads "cardid", lists "mscp", enrols a certificate (a container with a key made
// on the token, then its certificate file), signs a hash and decrypts a key. Signatures and
// decryptions are checked with OpenSSL (crypto/).
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/public_key.h"
#include "crypto/random.h"
#include "minidriver/card_functions.h"
#include "tools/md-host/scenario.h"

namespace halvesta::mdhost {
namespace {

namespace sc = md::sc;

constexpr md::ALG_ID calg_sha_256 = 0x800C;
constexpr md::BYTE scenario_container = 7;  // left to these scenarios
constexpr DWORD everyone_read_user_write = 1;

// Holds one pointer per card entry point these scenarios call, each looked up by its exported name
// when the struct is built from the host; every scenario builds its own and passes it to the
// helpers below.
struct file_api {
    explicit file_api(const md_host& h)
        : authenticate_pin(h.function<md::PFN_CARD_AUTHENTICATE_PIN>("CardAuthenticatePin")),
          deauthenticate(h.function<md::PFN_CARD_DEAUTHENTICATE>("CardDeauthenticate")),
          create_dir(h.function<md::PFN_CARD_CREATE_DIRECTORY>("CardCreateDirectory")),
          delete_dir(h.function<md::PFN_CARD_DELETE_DIRECTORY>("CardDeleteDirectory")),
          create_file(h.function<md::PFN_CARD_CREATE_FILE>("CardCreateFile")),
          read_file(h.function<md::PFN_CARD_READ_FILE>("CardReadFile")),
          write_file(h.function<md::PFN_CARD_WRITE_FILE>("CardWriteFile")),
          delete_file(h.function<md::PFN_CARD_DELETE_FILE>("CardDeleteFile")),
          enum_files(h.function<md::PFN_CARD_ENUM_FILES>("CardEnumFiles")),
          file_info(h.function<md::PFN_CARD_GET_FILE_INFO>("CardGetFileInfo")),
          create_container(h.function<md::PFN_CARD_CREATE_CONTAINER>("CardCreateContainer")),
          delete_container(h.function<md::PFN_CARD_DELETE_CONTAINER>("CardDeleteContainer")),
          container_info(h.function<md::PFN_CARD_GET_CONTAINER_INFO>("CardGetContainerInfo")),
          sign_data(h.function<md::PFN_CARD_SIGN_DATA>("CardSignData")),
          rsa_decrypt(h.function<md::PFN_CARD_RSA_DECRYPT>("CardRSADecrypt")) {}
    md::PFN_CARD_AUTHENTICATE_PIN authenticate_pin;
    md::PFN_CARD_DEAUTHENTICATE deauthenticate;
    md::PFN_CARD_CREATE_DIRECTORY create_dir;
    md::PFN_CARD_DELETE_DIRECTORY delete_dir;
    md::PFN_CARD_CREATE_FILE create_file;
    md::PFN_CARD_READ_FILE read_file;
    md::PFN_CARD_WRITE_FILE write_file;
    md::PFN_CARD_DELETE_FILE delete_file;
    md::PFN_CARD_ENUM_FILES enum_files;
    md::PFN_CARD_GET_FILE_INFO file_info;
    md::PFN_CARD_CREATE_CONTAINER create_container;
    md::PFN_CARD_DELETE_CONTAINER delete_container;
    md::PFN_CARD_GET_CONTAINER_INFO container_info;
    md::PFN_CARD_SIGN_DATA sign_data;
    md::PFN_CARD_RSA_DECRYPT rsa_decrypt;
};

// A name the library may lowercase in place.
struct name {
    // Copies the text and appends a terminator, so get() hands the library a writable,
    // null-terminated buffer instead of the string literal passed in.
    explicit name(const char* s) : text(s) { text.push_back('\0'); }
    char* get() { return text.data(); }
    std::string text;
};

// Acquires the card context, then authenticates as user with the PIN from the options, passed as
// bytes without a terminator; returns false as soon as either return code is not success, and the
// caller then skips its scenario.
bool start(run_context& r, file_api& api) {
    if (!r.check.expect_rc(r.host.acquire(), sc::success, "CardAcquireContext on the token"))
        return false;
    std::vector<BYTE> pin(r.opts.user_pin.begin(), r.opts.user_pin.end());
    std::u16string user = u"user";
    return r.check.expect_rc(api.authenticate_pin(&r.host.card(), user.data(), pin.data(),
                                                  static_cast<DWORD>(pin.size()), nullptr),
                             sc::success, "CardAuthenticatePin(user)");
}

// Deauthenticates user without checking the return code and deletes the context, and only then
// counts allocations, so any library buffer not yet given back with md_host::free shows up as a
// nonzero count.
void finish(run_context& r, file_api& api) {
    std::u16string user = u"user";
    api.deauthenticate(&r.host.card(), user.data(), 0);
    r.host.delete_context();
    r.check.expect(md_host::outstanding_allocations() == 0,
                   "every allocation of the library given back (%ld left)",
                   md_host::outstanding_allocations());
}

// Reads a whole file into out and returns the library's return code; a null dir reads from the
// root. The library's buffer is copied and then freed, and a null buffer leaves out empty whatever
// length says.
DWORD read(run_context& r, file_api& api, const char* dir, const char* file,
           std::vector<BYTE>& out) {
    std::optional<name> d;
    if (dir) d.emplace(dir);
    name f(file);
    BYTE* data = nullptr;
    DWORD length = 0;
    const DWORD rc =
        api.read_file(&r.host.card(), d ? d->get() : nullptr, f.get(), 0, &data, &length);
    out.assign(data, data + (data ? length : 0));
    md_host::free(data);
    return rc;
}

// Takes the bytes by value so data() yields the non-const pointer the write call takes.
DWORD write(run_context& r, file_api& api, const char* dir, const char* file,
            std::vector<BYTE> bytes) {
    name d(dir), f(file);
    return api.write_file(&r.host.card(), d.get(), f.get(), 0, bytes.data(),
                          static_cast<DWORD>(bytes.size()));
}

// The names CardEnumFiles gives, printed.
std::vector<std::string> list(run_context& r, file_api& api, const char* dir, DWORD& rc) {
    std::optional<name> d;
    if (dir) d.emplace(dir);
    char* names = nullptr;
    DWORD length = 0;
    rc = api.enum_files(&r.host.card(), d ? d->get() : nullptr, &names, &length, 0);
    std::vector<std::string> out;
    // The result is a run of null-terminated names ended by an empty one; p steps past each name
    // and its terminator, so "cardid\0cardcf\0\0" gives two names. A failed call or a null buffer
    // stops the walk at once, and the empty list is still printed.
    for (const char* p = names; rc == sc::success && p && *p; p += std::strlen(p) + 1)
        out.emplace_back(p);
    md_host::free(names);
    std::printf("  files of %s:", dir ? dir : "the root");
    for (const auto& n : out) std::printf(" %s", n.c_str());
    std::printf("\n");
    return out;
}

// The public key of a container as OpenSSL takes it (RSA only).
std::optional<crypto::public_key> container_key(run_context& r, file_api& api, md::BYTE index) {
    md::CONTAINER_INFO info{};
    info.dwVersion = 1;
    if (!r.check.expect_rc(api.container_info(&r.host.card(), index, 0, &info), sc::success,
                           "CardGetContainerInfo(%u)", index))
        return std::nullopt;
    // Prefers the signature key blob and falls back to the key-exchange blob; size follows the
    // same choice, so it always matches the chosen blob.
    const BYTE* blob = info.pbSigPublicKey ? info.pbSigPublicKey : info.pbKeyExPublicKey;
    const DWORD size = info.pbSigPublicKey ? info.cbSigPublicKey : info.cbKeyExPublicKey;
    std::optional<crypto::public_key> key;
    // The exponent is read from bytes 16 to 19 and the modulus from byte 20 on, and both are
    // reversed because the blob holds them least significant byte first; a 276-byte blob gives a
    // 256-byte, 2048-bit modulus. A blob of 20 bytes or fewer, or one OpenSSL rejects, leaves key
    // empty.
    if (blob && size > 20) {
        std::vector<uint8_t> n(blob + 20, blob + size);
        std::reverse(n.begin(), n.end());
        const uint8_t e[4] = {blob[19], blob[18], blob[17], blob[16]};
        auto k = crypto::public_key::rsa(n, e);
        if (k) key.emplace(std::move(*k));
    }
    // Both blobs are freed whether or not a key was built, so finish's allocation count stays at
    // zero.
    md_host::free(info.pbSigPublicKey);
    md_host::free(info.pbKeyExPublicKey);
    r.check.expect(key.has_value(), "  public key blob of %u bytes is an RSA key", size);
    return key;
}

// A container with a key of `spec` made on the token (kept if it is already there).
bool ensure_container(run_context& r, file_api& api, DWORD spec) {
    md::CONTAINER_INFO info{};
    info.dwVersion = 1;
    // If the lookup succeeds, the index is taken, so the container is deleted and made again with
    // a fresh 2048-bit key of the given spec. The delete's own return code is not checked, and the
    // info blobs are freed either way.
    const DWORD rc = api.container_info(&r.host.card(), scenario_container, 0, &info);
    md_host::free(info.pbSigPublicKey);
    md_host::free(info.pbKeyExPublicKey);
    if (rc == sc::success) api.delete_container(&r.host.card(), scenario_container, 0);
    return r.check.expect_rc(api.create_container(&r.host.card(), scenario_container,
                                                  md::card_create_container_key_gen, spec, 2048,
                                                  nullptr),
                             sc::success, "CardCreateContainer(%u, key generation, key spec %u, 2048)",
                             scenario_container, spec);
}

// ---- files: names, a directory of our own, the 64 KiB limit
void run_files(run_context& r) {
    file_api api(r.host);
    if (!start(r, api)) return;
    std::vector<BYTE> bytes;
    // The name is given in capitals and is expected to resolve to cardid, whose content must be 32
    // bytes.
    r.check.expect_rc(read(r, api, nullptr, "CARDID", bytes), sc::success,
                      "CardReadFile(root, \"CARDID\")");
    r.check.expect(bytes.size() == 32, "  32 bytes of \"cardid\"");
    // Both bad names must give error_invalid_name: cardid123 has nine characters, and the other
    // contains a colon.
    r.check.expect_rc(read(r, api, nullptr, "cardid123", bytes), sc::error_invalid_name,
                      "a 9-character name");
    r.check.expect_rc(read(r, api, nullptr, "card:id", bytes), sc::error_invalid_name,
                      "a name with a colon");
    DWORD rc = 0;
    const auto root = list(r, api, nullptr, rc);
    // The root listing must succeed and begin with cardid, then cardcf; in the mscp listing,
    // contInfo must be absent.
    r.check.expect(rc == sc::success && root.size() >= 2 && root[0] == "cardid" &&
                       root[1] == "cardcf",
                   "CardEnumFiles(root) starts with cardid, cardcf");
    const auto mscp = list(r, api, "mscp", rc);
    r.check.expect(rc == sc::success &&
                       std::find(mscp.begin(), mscp.end(), "contInfo") == mscp.end(),
                   "CardEnumFiles(mscp) hides contInfo");

    name dir("mdhost");
    // The directory is created with access condition 1, and the 64-byte file in it with
    // everyone_read_user_write, which CardGetFileInfo must report back.
    r.check.expect_rc(api.create_dir(&r.host.card(), dir.get(), 1), sc::success,
                      "CardCreateDirectory(mdhost, user)");
    // Each call gets new name objects, so a name the library lowercased in place during one call
    // is never what the next call receives.
    name d1("mdhost"), f1("notes");
    r.check.expect_rc(api.create_file(&r.host.card(), d1.get(), f1.get(), 64,
                                      everyone_read_user_write),
                      sc::success, "CardCreateFile(mdhost, notes, 64)");
    std::vector<BYTE> text(64, 'x');
    r.check.expect_rc(write(r, api, "mdhost", "notes", text), sc::success, "CardWriteFile");
    r.check.expect_rc(read(r, api, "mdhost", "notes", bytes), sc::success, "CardReadFile");
    r.check.expect(bytes == text, "  the 64 bytes written come back");
    // The first field, the version, is 1; the call fills size and access condition, which must
    // equal what CardCreateFile was given.
    md::CARD_FILE_INFO info{1, 0, 0};
    name d2("mdhost"), f2("notes");
    r.check.expect_rc(api.file_info(&r.host.card(), d2.get(), f2.get(), &info), sc::success,
                      "CardGetFileInfo");
    r.check.expect(info.cbFileSize == 64 && info.AccessCondition == everyone_read_user_write,
                   "  size %u, access condition %u", info.cbFileSize, info.AccessCondition);
    // A write of 65536 bytes, a full 64 KiB, must be refused with e_write_too_many.
    r.check.expect_rc(write(r, api, "mdhost", "notes", std::vector<BYTE>(65536)),
                      sc::e_write_too_many, "CardWriteFile of 65536 bytes");
    name d3("mdhost");
    // Deleting mdhost while notes is still in it must fail; once the file is deleted, the same
    // call must succeed, so the card ends without the scenario's directory.
    r.check.expect_rc(api.delete_dir(&r.host.card(), d3.get()), sc::error_dir_not_empty,
                      "CardDeleteDirectory of a directory with a file");
    name d4("mdhost"), f4("notes");
    r.check.expect_rc(api.delete_file(&r.host.card(), d4.get(), f4.get(), 0), sc::success,
                      "CardDeleteFile");
    name d5("mdhost");
    r.check.expect_rc(api.delete_dir(&r.host.card(), d5.get()), sc::success,
                      "CardDeleteDirectory");
    finish(r, api);
}

// ---- containers: key generation, container information, certificate file, deletion
void run_containers(run_context& r) {
    file_api api(r.host);
    if (!start(r, api)) return;
    // An unsupported key spec must be refused with e_unsupported_feature before the real container
    // is made.
    r.check.expect_rc(api.create_container(&r.host.card(), scenario_container,
                                           md::card_create_container_key_gen, 5, 2048, nullptr),
                      sc::e_unsupported_feature, "CardCreateContainer with key spec 5");
    // Early returns still go through finish, so the context is deleted and the allocation count is
    // still checked.
    if (!ensure_container(r, api, md::at_keyexchange)) return finish(r, api);
    const auto key = container_key(r, api, scenario_container);
    if (key) r.check.expect(key->bits() == 2048, "  a 2048-bit exchange key");
    const std::vector<BYTE> der(600, 0x30);
    // The certificate file name kxc07 ends in the container index held in scenario_container; it
    // is created at the exact size of der, then written with that many bytes.
    name d("mscp"), f("kxc07");
    r.check.expect_rc(api.create_file(&r.host.card(), d.get(), f.get(),
                                      static_cast<DWORD>(der.size()), everyone_read_user_write),
                      sc::success, "CardCreateFile(mscp, kxc07): the certificate file");
    r.check.expect_rc(write(r, api, "mscp", "kxc07", der), sc::success,
                      "CardWriteFile(mscp, kxc07)");
    name d2("mscp"), f2("kxc07");
    r.check.expect_rc(api.delete_file(&r.host.card(), d2.get(), f2.get(), 0), sc::success,
                      "CardDeleteFile(mscp, kxc07)");
    r.check.expect_rc(api.delete_container(&r.host.card(), scenario_container, 0), sc::success,
                      "CardDeleteContainer(%u)", scenario_container);
    md::CONTAINER_INFO info{};
    info.dwVersion = 1;
    // After the deletion, the same lookup must fail with e_no_key_container.
    r.check.expect_rc(api.container_info(&r.host.card(), scenario_container, 0, &info),
                      sc::e_no_key_container, "CardGetContainerInfo after the deletion");
    finish(r, api);
}

// ---- sign: a SHA-256 hash with a signature key made on the token, PKCS #1 and PSS
void run_sign(run_context& r) {
    file_api api(r.host);
    if (!start(r, api)) return;
    if (!ensure_container(r, api, md::at_signature)) return finish(r, api);
    const auto key = container_key(r, api, scenario_container);
    const std::vector<uint8_t> message{'m', 'd', '-', 'h', 'o', 's', 't'};
    auto hash = crypto::digest(crypto::digest_alg::sha256, message);
    if (!key || !hash) return finish(r, api);
    // The PSS padding names SHA256 with a 32-byte salt, the same hash and salt length OpenSSL
    // verifies with below.
    const md::PSS_PADDING_INFO pss{u"SHA256", 32};
    // Signs the same hash with one key twice: with PKCS #1, aiHashAlg names SHA-256; with PSS,
    // aiHashAlg is 0 and the hash is named in the padding info instead.
    for (const bool with_pss : {false, true}) {
        md::CARD_SIGNING_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = scenario_container;
        info.dwKeySpec = md::at_signature;
        info.aiHashAlg = with_pss ? 0 : calg_sha_256;
        info.pbData = hash->data();
        info.cbData = static_cast<DWORD>(hash->size());
        if (with_pss) {
            info.dwSigningFlags = md::card_padding_info_present;
            info.pPaddingInfo = const_cast<md::PSS_PADDING_INFO*>(&pss);
            info.dwPaddingType = md::card_padding_pss;
        }
        // A failed call skips verification for that padding only; the loop still tries the next
        // one.
        if (!r.check.expect_rc(api.sign_data(&r.host.card(), &info), sc::success,
                               "CardSignData(SHA-256, %s)", with_pss ? "PSS" : "PKCS #1"))
            continue;
        // The signature is copied and freed at once, then reversed from the
        // least-significant-first order the card gives into the order OpenSSL takes.
        std::vector<uint8_t> sig(info.pbSignedData, info.pbSignedData + info.cbSignedData);
        md_host::free(info.pbSignedData);
        std::reverse(sig.begin(), sig.end());
        const auto params = with_pss ? crypto::rsa_params::pss(crypto::digest_alg::sha256,
                                                               crypto::digest_alg::sha256, 32)
                                     : crypto::rsa_params::pkcs1(crypto::digest_alg::sha256);
        // The signature counts as good only if verify returns a value and that value is true.
        const auto ok = key->verify(params, *hash, sig);
        r.check.expect(ok && *ok, "  OpenSSL verifies the %u-byte signature", info.cbSignedData);
    }
    // The return code of this delete is unchecked; ensure_container also clears the index before
    // the next scenario uses it.
    api.delete_container(&r.host.card(), scenario_container, 0);
    finish(r, api);
}

// ---- decrypt: a key encrypted with OpenSSL to the container's exchange key
void run_decrypt(run_context& r) {
    file_api api(r.host);
    if (!start(r, api)) return;
    if (!ensure_container(r, api, md::at_keyexchange)) return finish(r, api);
    const auto key = container_key(r, api, scenario_container);
    // A random 32-byte secret is encrypted by OpenSSL with PKCS #1 padding to the container's
    // exchange key, so only the token's private key can give it back.
    std::vector<uint8_t> secret(32);
    if (!key || !crypto::random_bytes(secret)) return finish(r, api);
    auto cipher = key->encrypt(crypto::rsa_params::pkcs1(), secret);
    if (!r.check.expect(cipher.ok(), "OpenSSL encrypts 32 bytes to the exchange key"))
        return finish(r, api);
    // OpenSSL's ciphertext is reversed into data, the reverse of the step run_sign takes on the
    // signature.
    std::vector<uint8_t> data(cipher->rbegin(), cipher->rend());
    md::CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = 2;
    info.bContainerIndex = scenario_container;
    info.dwKeySpec = md::at_keyexchange;
    info.pbData = data.data();
    info.cbData = static_cast<DWORD>(data.size());
    info.dwPaddingType = md::card_padding_pkcs1;
    if (r.check.expect_rc(api.rsa_decrypt(&r.host.card(), &info), sc::success,
                          "CardRSADecrypt(version 2)")) {
        // The plaintext is read back from data itself, using the length the call left in cbData
        // (32 for this secret), and is reversed again before it is compared.
        std::vector<uint8_t> plain(data.begin(), data.begin() + info.cbData);
        std::reverse(plain.begin(), plain.end());
        r.check.expect(plain == secret, "  the 32 bytes come back (%u bytes)", info.cbData);
    }
    api.delete_container(&r.host.card(), scenario_container, 0);
    finish(r, api);
}

// Each entry gives a scenario name, a one-line description and the function that runs it.
constexpr scenario file_table[] = {
    {"files", "read, write, create, delete and enumerate files and directories", run_files},
    {"containers", "container with key generation, its information, certificate file, deletion",
     run_containers},
    {"sign", "CardSignData with a token key, checked by OpenSSL (PKCS #1 and PSS)", run_sign},
    {"decrypt", "CardRSADecrypt of what OpenSSL encrypted to a token key", run_decrypt},
};

// Passes file_table to HALVESTA_MD_HOST_SCENARIOS so the four entries are offered as md-host
// scenarios.
HALVESTA_MD_HOST_SCENARIOS(file_table);

}  // namespace
}  // namespace halvesta::mdhost

// The operation frame: the rules by which single-part, final, update and composed calls keep
// or end an operation (with a scripted context), the init checks, the factory and the table of
// operation kinds against the advertised mechanism list, and ECDSA end to end on an in-process
// token.
#include "crypto/public_key.h"
#include "pkcs11/objects/key_import.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/ops/factory.h"
#include "pkcs11/ops/mechanism_kinds.h"
#include "pkcs11/ops/operations.h"
#include "pkcs11/ops/update_ops.h"
#include "pkcs11/slots/mechanism.h"
#include "tests/pkcs11/card_bench.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <set>

namespace halvesta::pkcs11::test {
namespace {

// PINs given to initialise in OpsFrame::SetUp; the Ecdsa fixture logs in with user_pin.
const std::string so_pin = "so-secret-1";
const std::string user_pin = "user-pin-1";

// A context whose single-part, final and update calls answer what the test says. It counts
// its calls in the test's counter, which outlives it.
class scripted_ctx final : public pkcs11_key_ctx {
public:
    // The context keeps only a reference to the counter, so `calls` must live at least as long as
    // the context stays in a session slot.
    scripted_ctx(const ctx_args& args, int& calls) : pkcs11_key_ctx(args), calls_(calls) {}
    // Public so that start() and the composed test can set it after construction, before the
    // context moves into the session.
    CK_RV answer = CKR_OK;

    // Every overridden call goes through here, so each one adds exactly one to the counter and
    // returns the scripted code; output buffers and lengths are never touched.
    CK_RV done() {
        ++calls_;
        return answer;
    }

private:
    // Bound to OpsFrame::calls; both contexts of a composed call share the same counter.
    int& calls_;

public:
    CK_RV encrypt_update(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) override {
        return done();
    }
    CK_RV encrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) override { return done(); }
    CK_RV encrypt(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) override { return done(); }
    CK_RV decrypt_update(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) override {
        return done();
    }
    CK_RV decrypt(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) override { return done(); }
    CK_RV decrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) override { return done(); }
    CK_RV digest(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) override { return done(); }
    CK_RV digest_update(std::span<const uint8_t>) override { return done(); }
    CK_RV digest_final(CK_BYTE_PTR, CK_ULONG_PTR) override { return done(); }
    CK_RV sign_update(std::span<const uint8_t>) override { return done(); }
    CK_RV sign(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) override { return done(); }
    CK_RV sign_final(CK_BYTE_PTR, CK_ULONG_PTR) override { return done(); }
    CK_RV verify(std::span<const uint8_t>, std::span<const uint8_t>) override { return done(); }
    CK_RV verify_update(std::span<const uint8_t>) override { return done(); }
    CK_RV verify_final(std::span<const uint8_t>) override { return done(); }
};

// Each test gets reader0 plugged, token 0 initialised with both PINs, and a session on slot 0
// whose handle is kept in `rw`.
class OpsFrame : public card_bench {
protected:
    void SetUp() override {
        plug(reader0);
        // ASSERT stops SetUp here when hot_plug does not return 0, so the later steps never run on
        // a token that is not there.
        ASSERT_EQ(hot_plug(), 0u);
        initialise(0, so_pin, user_pin);
        rw = open(0, true);
    }
    // Puts a scripted context for `kind` into the session's slot; its calls are counted in
    // `calls` (set back to 0).
    void start(op_kind kind, CK_RV answer = CKR_OK) {
        resolved r = session(rw);
        CK_MECHANISM m{CKM_VENDOR_DEFINED, nullptr, 0};
        // Reset before the context is built so that a row's count covers only the calls made after
        // this start.
        calls = 0;
        auto ctx = std::make_unique<scripted_ctx>(ctx_args{m, nullptr, *r.token}, calls);
        ctx->answer = answer;
        ctx->set_kind(kind);
        // The callback passed to begin_operation answers CKR_OK without doing anything, so
        // installing the context cannot fail on its account.
        EXPECT_EQ(r.session->begin_operation(slot_of(kind), std::move(ctx),
                                             [](pkcs11_context&) { return CKR_OK; }),
                  CKR_OK);
    }
    // Looks at the slot that `kind` maps to, so for kinds that share a slot this says whether that
    // slot holds anything, not which kind holds it.
    bool active(op_kind kind) { return session(rw).session->active(slot_of(kind)) != nullptr; }

    // Handle of the session opened in SetUp; every helper resolves it afresh through session(rw).
    CK_SESSION_HANDLE rw = 0;
    int calls = 0;
};

// One row of the keep-or-end table: the scripted answer goes in and must come back unchanged, and
// `kept` says whether the slot is still filled afterwards.
struct call_row {
    const char* name;
    op_kind kind;
    CK_RV answer;       // what the context answers
    bool with_output;   // an output buffer is given
    bool kept;          // the operation is still active afterwards
    // Gets the resolved session and either `out` or nullptr, which decides between a real call and
    // a length query.
    std::function<CK_RV(const resolved&, CK_BYTE_PTR)> call;
};

// Rules the rows show: a length query that succeeds and a short buffer keep the operation; a
// completed call, or any other failure (even on a length query), ends it. An update that succeeds
// keeps it.
TEST_F(OpsFrame, SinglePartAndFinalCallsKeepOrEndTheOperation) {
    CK_BYTE data[4] = {1, 2, 3, 4};
    // Matches the 64-byte `out` below, so a call with output announces the full buffer.
    CK_ULONG len = 64;
    const auto sign_call = [&](const resolved& r, CK_BYTE_PTR out) {
        return sign(r, data, sizeof data, out, &len);
    };
    const auto sign_final_call = [&](const resolved& r, CK_BYTE_PTR out) {
        return sign_final(r, out, &len);
    };
    const auto encrypt_call = [&](const resolved& r, CK_BYTE_PTR out) {
        return encrypt(r, data, sizeof data, out, &len);
    };
    const auto decrypt_final_call = [&](const resolved& r, CK_BYTE_PTR out) {
        return decrypt_final(r, out, &len);
    };
    const auto digest_call = [&](const resolved& r, CK_BYTE_PTR out) {
        return digest(r, data, sizeof data, out, &len);
    };
    const auto verify_call = [&](const resolved& r, CK_BYTE_PTR) {
        return verify(r, data, sizeof data, data, sizeof data);
    };
    const auto verify_final_call = [&](const resolved& r, CK_BYTE_PTR) {
        return verify_final(r, data, sizeof data);
    };
    const auto sign_update_call = [&](const resolved& r, CK_BYTE_PTR) {
        return sign_update(r, data, sizeof data);
    };
    const auto verify_update_call = [&](const resolved& r, CK_BYTE_PTR) {
        return verify_update(r, data, sizeof data);
    };
    const auto digest_update_call = [&](const resolved& r, CK_BYTE_PTR) {
        return digest_update(r, data, sizeof data);
    };
    const auto encrypt_update_call = [&](const resolved& r, CK_BYTE_PTR out) {
        return encrypt_update(r, data, sizeof data, out, &len);
    };
    const auto decrypt_update_call = [&](const resolved& r, CK_BYTE_PTR out) {
        return decrypt_update(r, data, sizeof data, out, &len);
    };
    // Verify calls take no output, so their rows all give an output buffer; their lambdas ignore
    // the pointer in any case.
    const std::vector<call_row> rows = {
        {"C_Sign length query", op_kind::sign, CKR_OK, false, true, sign_call},
        {"C_Sign short buffer", op_kind::sign, CKR_BUFFER_TOO_SMALL, true, true, sign_call},
        {"C_Sign done", op_kind::sign, CKR_OK, true, false, sign_call},
        {"C_Sign failed", op_kind::sign, CKR_DEVICE_REMOVED, true, false, sign_call},
        {"C_Sign failed on a length query", op_kind::sign, CKR_KEY_SIZE_RANGE, false, false,
         sign_call},
        {"C_SignFinal length query", op_kind::sign, CKR_OK, false, true, sign_final_call},
        {"C_SignFinal done", op_kind::sign, CKR_OK, true, false, sign_final_call},
        {"C_SignFinal failed", op_kind::sign, CKR_DATA_LEN_RANGE, true, false, sign_final_call},
        {"C_Encrypt length query", op_kind::encrypt, CKR_OK, false, true, encrypt_call},
        {"C_Encrypt short buffer", op_kind::encrypt, CKR_BUFFER_TOO_SMALL, true, true,
         encrypt_call},
        {"C_DecryptFinal short buffer", op_kind::decrypt, CKR_BUFFER_TOO_SMALL, true, true,
         decrypt_final_call},
        {"C_DecryptFinal failed", op_kind::decrypt, CKR_ENCRYPTED_DATA_INVALID, true, false,
         decrypt_final_call},
        {"C_Digest done", op_kind::digest, CKR_OK, true, false, digest_call},
        {"C_Verify valid", op_kind::verify, CKR_OK, true, false, verify_call},
        {"C_Verify invalid", op_kind::verify, CKR_SIGNATURE_INVALID, true, false, verify_call},
        {"C_VerifyFinal invalid", op_kind::verify, CKR_SIGNATURE_INVALID, true, false,
         verify_final_call},
        // Updates end their operation on every failure but a short buffer.
        {"C_SignUpdate done", op_kind::sign, CKR_OK, true, true, sign_update_call},
        {"C_SignUpdate failed", op_kind::sign, CKR_DATA_LEN_RANGE, true, false, sign_update_call},
        {"C_VerifyUpdate failed", op_kind::verify, CKR_DEVICE_ERROR, true, false,
         verify_update_call},
        {"C_DigestUpdate failed", op_kind::digest, CKR_FUNCTION_FAILED, true, false,
         digest_update_call},
        {"C_EncryptUpdate length query", op_kind::encrypt, CKR_OK, false, true,
         encrypt_update_call},
        {"C_EncryptUpdate short buffer", op_kind::encrypt, CKR_BUFFER_TOO_SMALL, true, true,
         encrypt_update_call},
        {"C_EncryptUpdate failed", op_kind::encrypt, CKR_DEVICE_REMOVED, true, false,
         encrypt_update_call},
        {"C_DecryptUpdate short buffer", op_kind::decrypt, CKR_BUFFER_TOO_SMALL, true, true,
         decrypt_update_call},
        {"C_DecryptUpdate failed", op_kind::decrypt, CKR_ENCRYPTED_DATA_INVALID, true, false,
         decrypt_update_call},
    };
    CK_BYTE out[64];
    for (const call_row& row : rows) {
        SCOPED_TRACE(row.name);
        start(row.kind, row.answer);
        // The return must be the context's own answer, so the frame passes codes through rather
        // than rewriting them.
        EXPECT_EQ(row.call(session(rw), row.with_output ? out : nullptr), row.answer);
        // Exactly one call proves the frame reached the context once and did not refuse the call
        // before it.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(active(row.kind), row.kept);
        // Clears whatever the row left so the next start finds an empty slot, whether the row kept
        // the operation or not.
        session(rw).session->end_operation(slot_of(row.kind));
    }
}

// A single-part call on an operation that updates have fed is refused without running, and
// the operation ends; before any update (or after a length query alone) it runs.
TEST_F(OpsFrame, SinglePartAfterAnUpdateIsRefusedAndEnds) {
    CK_BYTE data[4] = {1, 2, 3, 4};
    CK_BYTE out[64];
    CK_ULONG len = sizeof out;
    struct row {
        const char* name;
        op_kind kind;
        std::function<CK_RV(const resolved&)> update;
        std::function<CK_RV(const resolved&)> single;
    };
    // One row per operation kind; verify has no output, so its single-part call passes `data` as
    // both message and signature.
    const std::vector<row> rows = {
        {"encrypt", op_kind::encrypt,
         [&](const resolved& r) { return encrypt_update(r, data, 4, out, &len); },
         [&](const resolved& r) { return encrypt(r, data, 4, out, &len); }},
        {"decrypt", op_kind::decrypt,
         [&](const resolved& r) { return decrypt_update(r, data, 4, out, &len); },
         [&](const resolved& r) { return decrypt(r, data, 4, out, &len); }},
        {"digest", op_kind::digest, [&](const resolved& r) { return digest_update(r, data, 4); },
         [&](const resolved& r) { return digest(r, data, 4, out, &len); }},
        {"sign", op_kind::sign, [&](const resolved& r) { return sign_update(r, data, 4); },
         [&](const resolved& r) { return sign(r, data, 4, out, &len); }},
        {"verify", op_kind::verify, [&](const resolved& r) { return verify_update(r, data, 4); },
         [&](const resolved& r) { return verify(r, data, 4, data, 4); }},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        start(c.kind);
        // The scripted context answers CKR_OK, so the update runs and counts as call one.
        ASSERT_EQ(c.update(session(rw)), CKR_OK);
        // The count stays at 1 on the next line: the single-part call is refused before it reaches
        // the context.
        EXPECT_EQ(c.single(session(rw)), CKR_OPERATION_ACTIVE);
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(active(c.kind));
        // The refusal has already emptied the slot, so a second try finds no operation at all.
        EXPECT_EQ(c.single(session(rw)), CKR_OPERATION_NOT_INITIALIZED);
        start(c.kind);
        // On a freshly started operation with no update before it, the single-part call runs and
        // the count is again 1.
        EXPECT_EQ(c.single(session(rw)), CKR_OK);
        EXPECT_EQ(calls, 1);
    }
    // A length query of an update takes no input: C_Encrypt still runs.
    start(op_kind::encrypt);
    // nullptr output makes this update a length query, and the next line shows it does not mark
    // the operation as fed.
    ASSERT_EQ(encrypt_update(session(rw), data, 4, nullptr, &len), CKR_OK);
    EXPECT_EQ(encrypt(session(rw), data, 4, out, &len), CKR_OK);
}

// A composed update that fails ends both of its operations; a short buffer or a length query
// keeps both.
TEST_F(OpsFrame, ComposedUpdatesEndBothOperationsOnFailure) {
    CK_BYTE data[4] = {1, 2, 3, 4};
    CK_BYTE out[64];
    CK_ULONG len = sizeof out;
    using composed_fn =
        CK_RV (*)(const resolved&, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    struct row {
        const char* name;
        composed_fn call;
        op_kind cipher, other;
        CK_RV cipher_answer, other_answer;
        bool with_output;
        bool kept;
    };
    // Each row gives both answers; the test checks only which slots remain, so the composed call's
    // return value is ignored.
    const row rows[] = {
        {"digest-encrypt, cipher fails", digest_encrypt_update, op_kind::encrypt, op_kind::digest,
         CKR_DEVICE_ERROR, CKR_OK, true, false},
        {"digest-encrypt, digest fails", digest_encrypt_update, op_kind::encrypt, op_kind::digest,
         CKR_OK, CKR_FUNCTION_FAILED, true, false},
        {"sign-encrypt, sign fails", sign_encrypt_update, op_kind::encrypt, op_kind::sign, CKR_OK,
         CKR_DATA_LEN_RANGE, true, false},
        {"sign-encrypt, short buffer", sign_encrypt_update, op_kind::encrypt, op_kind::sign,
         CKR_BUFFER_TOO_SMALL, CKR_OK, true, true},
        {"decrypt-digest, decrypt fails", decrypt_digest_update, op_kind::decrypt, op_kind::digest,
         CKR_ENCRYPTED_DATA_INVALID, CKR_OK, true, false},
        {"decrypt-verify, verify fails", decrypt_verify_update, op_kind::decrypt, op_kind::verify,
         CKR_OK, CKR_DEVICE_REMOVED, true, false},
        {"decrypt-verify, length query", decrypt_verify_update, op_kind::decrypt, op_kind::verify,
         CKR_OK, CKR_OK, false, true},
        {"decrypt-verify, done", decrypt_verify_update, op_kind::decrypt, op_kind::verify, CKR_OK,
         CKR_OK, true, true},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // The second operation (digest, sign or verify) comes from start(); the cipher's context
        // is built by hand below so that it can answer differently.
        start(c.other, c.other_answer);
        // The cipher's context answers on its own: both count in `calls`.
        resolved r = session(rw);
        CK_MECHANISM m{CKM_VENDOR_DEFINED, nullptr, 0};
        auto ctx = std::make_unique<scripted_ctx>(ctx_args{m, nullptr, *r.token}, calls);
        ctx->answer = c.cipher_answer;
        ctx->set_kind(c.cipher);
        // The cipher slot must be free here; the end_operation calls at the bottom of the loop
        // guarantee that for the next row.
        ASSERT_EQ(r.session->begin_operation(slot_of(c.cipher), std::move(ctx),
                                             [](pkcs11_context&) { return CKR_OK; }),
                  CKR_OK);
        // A call may write `len`, so each row starts from the full buffer size again.
        len = sizeof out;
        c.call(r, data, 4, c.with_output ? out : nullptr, &len);
        // Both slots move together: either both stay or both are gone, never just one.
        EXPECT_EQ(active(c.cipher), c.kept);
        EXPECT_EQ(active(c.other), c.kept);
        r.session->end_operation(slot_of(c.cipher));
        r.session->end_operation(slot_of(c.other));
    }
}

TEST_F(OpsFrame, CallsWithoutTheirOperation) {
    CK_BYTE data[4] = {};
    CK_ULONG len = sizeof data;
    // `r` is resolved once; the operations started later are still seen through it because they
    // are put into the same session.
    const resolved r = session(rw);
    EXPECT_EQ(sign(r, data, 4, data, &len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(sign_final(r, data, &len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(sign_update(r, data, 4), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(verify_final(r, data, 4), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(digest_final(r, data, &len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(encrypt_update(r, data, 4, data, &len), CKR_OPERATION_NOT_INITIALIZED);
    // The shared slots: a decryption is no encryption, a signature no verification.
    start(op_kind::decrypt);
    // The decrypt context in the shared slot is not used for encryption: the count stays 0 and the
    // decryption stays active.
    EXPECT_EQ(encrypt(r, data, 4, data, &len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(encrypt_final(r, data, &len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(active(op_kind::decrypt));
    // start() resets `calls`, so the 0 below counts only the refused verify.
    start(op_kind::sign);
    EXPECT_EQ(verify(r, data, 4, data, 4), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(calls, 0);
    // Arguments are checked before the operation is looked at, and it stays.
    EXPECT_EQ(sign(r, nullptr, 4, data, &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(sign(r, data, 4, data, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(sign_update(r, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(active(op_kind::sign));
}

// The base class answers no work it does not do with success.
TEST_F(OpsFrame, BaseContextNeverPretends) {
    CK_MECHANISM m{CKM_VENDOR_DEFINED, nullptr, 0};
    // A bare base context with a null key on token 0, never put into a session, so every result
    // comes from the base class itself.
    pkcs11_key_ctx base(ctx_args{m, nullptr, token(0)});
    CK_BYTE out[8];
    CK_ULONG len = sizeof out;
    // Before verify_init the base class keeps no verification state, so an update is refused.
    EXPECT_EQ(base.verify_update({}), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(base.verify_init(), CKR_OK);
    // After init an update is accepted, because the base class only tracks that a verification is
    // running.
    EXPECT_EQ(base.verify_update({}), CKR_OK);
    // The final step is not supported by the base class, and the failure ends its verification:
    // the next update is refused again.
    EXPECT_EQ(base.verify_final(std::span<const uint8_t>(out, 8)), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(base.verify_update({}), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(base.sign(std::span<const uint8_t>(out, 8), out, &len), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(base.verify(std::span<const uint8_t>(out, 8), std::span<const uint8_t>(out, 8)),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(base.encrypt_final(out, &len), CKR_FUNCTION_NOT_SUPPORTED);
}

// Every advertised mechanism gets a context, and every mechanism the factory serves is
// advertised.
TEST_F(OpsFrame, AdvertisedMechanismsAreServedAndServedOnesAdvertised) {
    // The token's mechanism list; every mechanism the factory serves must be found in it.
    const pkcs11_mechanism_mgr& list = token(0).mechanisms();
    std::set<CK_MECHANISM_TYPE> advertised;
    // The advertised set is the union of the two tables, so a mechanism counts as advertised when
    // it is in either.
    for (const auto rows : {mechanism_table(), mechanisms_beyond_table()}) {
        for (const mechanism_row& row : rows) {
            SCOPED_TRACE(row.type);
            advertised.insert(row.type);
            // A row without a factory entry is reported and skipped, since make_context would have
            // nothing to build.
            if (factory_row_of(row.type) == nullptr) {
                ADD_FAILURE() << "advertised, not served";
                continue;
            }
            CK_MECHANISM m{row.type, nullptr, 0};
            std::unique_ptr<pkcs11_key_ctx> ctx;
            // Contexts are built with a null key, so the factory must create one for every
            // advertised mechanism without a key object.
            EXPECT_EQ(make_context(m, nullptr, token(0), ctx), CKR_OK);
            EXPECT_NE(ctx, nullptr);
        }
    }
    for (const factory_row& row : factory_table()) {
        SCOPED_TRACE(row.mechanism);
        EXPECT_TRUE(advertised.count(row.mechanism)) << "served, not advertised";
        EXPECT_NE(list.find(row.mechanism), nullptr);
    }
    // A mechanism the factory does not serve yields CKR_MECHANISM_INVALID instead of a context.
    CK_MECHANISM unknown{CKM_SHA384_KEY_DERIVATION, nullptr, 0};
    std::unique_ptr<pkcs11_key_ctx> ctx;
    EXPECT_EQ(make_context(unknown, nullptr, token(0), ctx), CKR_MECHANISM_INVALID);
}

// Restricted algorithm mode is the first byte of the token's settings item, read afresh each
// time; a token that cannot answer counts as restricted, a pulled one is reported as pulled.
// The table of operation kinds agrees with the mechanism list's flags: a mechanism serves an
// operation when its information says so, and only then, but for the plain digests, which
// also sign and verify (the HMAC of that digest).
TEST_F(OpsFrame, OperationKindsFollowTheMechanismFlags) {
    // Pairs each operation kind with the CKF_ flag that advertises it.
    struct kind_flag {
        op_kind kind;
        CK_FLAGS flag;
    };
    const kind_flag kinds[] = {{op_kind::encrypt, CKF_ENCRYPT},
                               {op_kind::decrypt, CKF_DECRYPT},
                               {op_kind::digest, CKF_DIGEST},
                               {op_kind::sign, CKF_SIGN},
                               {op_kind::verify, CKF_VERIFY}};
    for (const auto rows : {mechanism_table(), mechanisms_beyond_table()}) {
        for (const mechanism_row& row : rows) {
            SCOPED_TRACE(row.type);
            for (const kind_flag& k : kinds) {
                SCOPED_TRACE(k.flag);
                const bool flagged = (row.flags & k.flag) != 0;
                // A row flagged for digest must also serve sign and verify; for example, a row
                // with only CKF_DIGEST gives digest, sign and verify true and encrypt and decrypt
                // false.
                const bool digest_signs = (row.flags & CKF_DIGEST) != 0 &&
                                          (k.kind == op_kind::sign || k.kind == op_kind::verify);
                // Equality runs both ways: an unflagged kind must not be served unless the digest
                // exception applies.
                EXPECT_EQ(mechanism_serves(row.type, k.kind), flagged || digest_signs);
            }
        }
    }
    // Every row of the kinds table is a mechanism the factory serves.
    for (const mechanism_kinds_row& row : mechanism_kinds_table()) {
        SCOPED_TRACE(row.mechanism);
        EXPECT_NE(factory_row_of(row.mechanism), nullptr);
    }
}

// Inits of a kind the mechanism cannot serve are refused at init and leave no operation.
TEST_F(OpsFrame, WrongKindMechanismsAreRefusedAtInit) {
    const resolved r = session(rw);
    CK_MECHANISM aes{CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_MECHANISM hmac{CKM_SHA256_HMAC, nullptr, 0};
    CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
    // AES_ECB, an HMAC and a key generation mechanism each fail digest_init with
    // CKR_MECHANISM_INVALID, and none of them leaves a digest in the slot.
    EXPECT_EQ(digest_init(r, &aes), CKR_MECHANISM_INVALID);
    EXPECT_EQ(digest_init(r, &hmac), CKR_MECHANISM_INVALID);
    EXPECT_EQ(digest_init(r, &gen), CKR_MECHANISM_INVALID);
    EXPECT_FALSE(active(op_kind::digest));
    // The plain SHA-256 digest is accepted; it is left active when the test ends.
    EXPECT_EQ(digest_init(r, &sha), CKR_OK);
}

TEST_F(OpsFrame, RestrictedModeAsTheTokenSaysIt) {
    // Installs an interceptor that answers only commands whose second to fourth bytes match the
    // shown values with `answer`; any other command gets nullopt.
    const auto settings = [this](std::vector<uint8_t> answer) {
        intercept = [answer](std::span<const uint8_t> apdu) -> std::optional<std::vector<uint8_t>> {
            if (apdu.size() >= 4 && apdu[1] == 0xCA && apdu[2] == 0x01 && apdu[3] == 0x04)
                return answer;
            return std::nullopt;
        };
    };
    struct row {
        const char* name;
        std::vector<uint8_t> answer;  // empty: the card's own
        bool restricted;
    };
    const std::vector<row> rows = {
        {"factory token", {}, false},
        {"option byte 1", {0x01, 0x00, 0x00, 0x00, 0x90, 0x00}, true},
        {"option byte 2", {0x02, 0x01, 0x00, 0x00, 0x90, 0x00}, false},
        {"not readable", {0x6A, 0x82}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.answer.empty())
            intercept = nullptr;
        else
            settings(r.answer);
        // Starts from the opposite of the expected value, so a pass proves read_restricted_mode
        // wrote the flag.
        bool restricted = !r.restricted;
        EXPECT_EQ(read_restricted_mode(token(0), restricted), CKR_OK);
        EXPECT_EQ(restricted, r.restricted);
    }
    // The interceptor is removed so the unplug below meets the card's own behaviour.
    intercept = nullptr;
    // The token reference is taken while the reader is plugged and used after the unplug.
    pkcs11_token& t = token(0);
    unplug(reader0);
    bool restricted = false;
    // A pulled token is reported as CKR_DEVICE_REMOVED and is not folded into the restricted
    // answer.
    EXPECT_EQ(read_restricted_mode(t, restricted), CKR_DEVICE_REMOVED);
}

// ---- ECDSA through the module's functions on an in-process token

const std::vector<uint8_t> p256_params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// CKA_EC_PARAMS values; generation accepts p256_params and p521_params, and CurveOfTheKeyDecides
// uses p384_params for a curve the token refuses.
const std::vector<uint8_t> p384_params = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
const std::vector<uint8_t> p521_params = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

class Ecdsa : public OpsFrame {
protected:
    // Runs the OpsFrame set-up first, then logs the `rw` session in as user, which key generation
    // and signing here depend on.
    void SetUp() override {
        OpsFrame::SetUp();
        ASSERT_EQ(login_as(rw, CKU_USER, user_pin), CKR_OK);
    }
    struct pair {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
    };
    // Generates a token key pair from `params`; the private template always carries CKA_TOKEN and
    // CKA_SIGN true, and `priv_extra` is appended after them.
    pair generate(const std::vector<uint8_t>& params, std::vector<CK_ATTRIBUTE> priv_extra = {}) {
        CK_BBOOL yes = CK_TRUE;
        // Copied into a local vector because CK_ATTRIBUTE needs a non-const pointer to its value.
        std::vector<uint8_t> p = params;
        CK_ATTRIBUTE pub_t[] = {{CKA_EC_PARAMS, p.data(), p.size()},
                                {CKA_TOKEN, &yes, 1}};
        std::vector<CK_ATTRIBUTE> priv_t = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}};
        priv_t.insert(priv_t.end(), priv_extra.begin(), priv_extra.end());
        CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        pair out;
        EXPECT_EQ(generate_key_pair(session(rw), &m, pub_t, 2, priv_t.data(),
                                    static_cast<CK_ULONG>(priv_t.size()), &out.pub, &out.priv),
                  CKR_OK);
        return out;
    }
    // Looks the handle up in token 0's object list; callers assert the result is not null before
    // they use it.
    pkcs11_object* object(CK_OBJECT_HANDLE h) {
        return objects_of(token(0)).list().find(h);
    }
    CK_RV sign_init_with(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        CK_MECHANISM m{type, nullptr, 0};
        return sign_init(session(rw), &m, key);
    }
    CK_RV verify_init_with(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        CK_MECHANISM m{type, nullptr, 0};
        return verify_init(session(rw), &m, key);
    }
    // Single-part sign with one init. The 200-byte buffer is larger than any signature here (132
    // bytes for P-521), and it is cut to the length written.
    std::vector<uint8_t> sign_all(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
                                  std::vector<uint8_t> data) {
        EXPECT_EQ(sign_init_with(type, key), CKR_OK);
        std::vector<uint8_t> sig(200);
        CK_ULONG len = sig.size();
        EXPECT_EQ(sign(session(rw), data.data(), data.size(), sig.data(), &len), CKR_OK);
        sig.resize(len);
        return sig;
    }
    CK_RV verify_all(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, std::vector<uint8_t> data,
                     std::vector<uint8_t> sig) {
        // An init refusal is returned as it stands, so tests can tell a refusal at init from one
        // at verify.
        if (CK_RV rv = verify_init_with(type, key); rv != CKR_OK) return rv;
        return verify(session(rw), data.data(), data.size(), sig.data(), sig.size());
    }
};

TEST_F(Ecdsa, GeneratedPairsOnBothCurves) {
    // Point is the raw uncompressed length, 1 + 2 × coordinate size; signature is 2 × coordinate
    // size: 65/64 for P-256, 133/132 for P-521.
    struct row {
        const std::vector<uint8_t>& params;
        std::size_t point, signature;
    };
    // The trace shows the signature size, which tells the two rows apart.
    for (const row& c : {row{p256_params, 65, 64}, row{p521_params, 133, 132}}) {
        SCOPED_TRACE(c.signature);
        const pair k = generate(c.params);
        const pkcs11_object* pub = object(k.pub);
        const pkcs11_object* priv = object(k.priv);
        ASSERT_NE(pub, nullptr);
        ASSERT_NE(priv, nullptr);
        // The point as a DER OCTET STRING of 04 X Y; one CKA_ID and one container on both.
        const auto point = pub->attributes().bytes(CKA_EC_POINT);
        // (c.point - 1) / 2 is the coordinate size: (65 - 1) / 2 = 32 and (133 - 1) / 2 = 66.
        const auto raw = raw_ec_point(point, (c.point - 1) / 2);
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(raw->size(), c.point);
        EXPECT_EQ(point[0], 0x04);
        // DER puts lengths below 128 in one byte and 128 to 255 in two, so the wrapped size is 65
        // + 2 = 67 or 133 + 3 = 136.
        EXPECT_EQ(point.size(), c.point + (c.point < 128 ? 2 : 3));
        const auto id = pub->attributes().bytes(CKA_ID);
        // Both halves of the pair must carry the same 32-byte CKA_ID.
        EXPECT_EQ(id.size(), 32u);
        EXPECT_TRUE(std::equal(id.begin(), id.end(), priv->attributes().bytes(CKA_ID).begin(),
                               priv->attributes().bytes(CKA_ID).end()));
        const auto name = pub->attributes().bytes(CKA_CONTAINER_NAME);
        const std::string text(name.begin(), name.end());
        // 25 characters: the "cont_" prefix of 5 plus 20 lowercase hex digits from position 5
        // onward.
        EXPECT_EQ(text.size(), 25u);
        EXPECT_EQ(text.rfind("cont_", 0), 0u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 5), std::string::npos);
        // Only the length of the private key's container name is compared, not its bytes.
        EXPECT_TRUE(priv->attributes().bytes(CKA_CONTAINER_NAME).size() == name.size());

        // Length query, short buffer (both keep the operation), then the signature.
        ASSERT_EQ(sign_init_with(CKM_ECDSA_SHA256, k.priv), CKR_OK);
        std::vector<uint8_t> data(1000, 0x5A);
        // A null buffer makes this a length query; it must report 64 or 132 and keep the
        // operation.
        CK_ULONG len = 0;
        ASSERT_EQ(sign(session(rw), data.data(), data.size(), nullptr, &len), CKR_OK);
        EXPECT_EQ(len, c.signature);
        // One byte short: the call fails with CKR_BUFFER_TOO_SMALL, still reports the needed
        // length, and the operation stays.
        std::vector<uint8_t> sig(c.signature - 1);
        len = sig.size();
        ASSERT_EQ(sign(session(rw), data.data(), data.size(), sig.data(), &len),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, c.signature);
        sig.resize(c.signature);
        // `len` already holds the needed size from the short-buffer call; this call completes the
        // signature and ends the operation.
        ASSERT_EQ(sign(session(rw), data.data(), data.size(), sig.data(), &len), CKR_OK);
        EXPECT_FALSE(active(op_kind::sign));

        // OpenSSL agrees, the module agrees, a changed bit or a short signature does not.
        auto key = crypto::public_key::ec(c.signature == 64 ? crypto::curve::p256
                                                            : crypto::curve::p521,
                                          *raw);
        ASSERT_TRUE(key);
        // CKM_ECDSA_SHA256 hashes the data itself, so the outside check verifies against SHA-256
        // of the data, and raw CKM_ECDSA takes that hash as its input.
        const auto hash = crypto::digest(crypto::digest_alg::sha256, data);
        ASSERT_TRUE(hash);
        EXPECT_TRUE(*key->verify_ecdsa(*hash, sig));
        EXPECT_EQ(verify_all(CKM_ECDSA_SHA256, k.pub, data, sig), CKR_OK);
        EXPECT_EQ(verify_all(CKM_ECDSA, k.pub, *hash, sig), CKR_OK);
        std::vector<uint8_t> bad = sig;
        // Flips one bit at index size / 3 (21 for P-256, 44 for P-521), so the signature keeps its
        // length and only its value is wrong.
        bad[bad.size() / 3] ^= 0x10;
        EXPECT_EQ(verify_all(CKM_ECDSA_SHA256, k.pub, data, bad), CKR_SIGNATURE_INVALID);
        // One byte short gives CKR_SIGNATURE_LEN_RANGE instead of CKR_SIGNATURE_INVALID: the
        // length is judged before the value.
        bad.pop_back();
        EXPECT_EQ(verify_all(CKM_ECDSA_SHA256, k.pub, data, bad), CKR_SIGNATURE_LEN_RANGE);
    }
}

TEST_F(Ecdsa, HashedMechanismsAndMultiPart) {
    // All four hashed mechanisms sign with the same P-256 key.
    const pair k = generate(p256_params);
    std::vector<uint8_t> data(333, 0x11);
    for (CK_MECHANISM_TYPE m : {CKM_ECDSA_SHA1, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384,
                                CKM_ECDSA_SHA512}) {
        SCOPED_TRACE(m);
        const auto sig = sign_all(m, k.priv, data);
        EXPECT_EQ(verify_all(m, k.pub, data, sig), CKR_OK);
        // The same data in three parts verifies in two.
        ASSERT_EQ(sign_init_with(m, k.priv), CKR_OK);
        // Parts of 100, 100 and 133 bytes starting at 0, 100 and 200 cover all 333 bytes.
        for (std::size_t at : {0u, 100u, 200u})
            ASSERT_EQ(sign_update(session(rw), data.data() + at, at == 200 ? 133 : 100), CKR_OK);
        CK_ULONG len = 0;
        // A length query on the final keeps the operation, as the next line checks, so the second
        // sign_final can finish it.
        ASSERT_EQ(sign_final(session(rw), nullptr, &len), CKR_OK);
        EXPECT_TRUE(active(op_kind::sign));
        std::vector<uint8_t> parts(len);
        ASSERT_EQ(sign_final(session(rw), parts.data(), &len), CKR_OK);
        EXPECT_FALSE(active(op_kind::sign));
        ASSERT_EQ(verify_init_with(m, k.pub), CKR_OK);
        // Verification splits the same 333 bytes differently, 3 and then 330, and still accepts
        // the signature made from three parts.
        ASSERT_EQ(verify_update(session(rw), data.data(), 3), CKR_OK);
        ASSERT_EQ(verify_update(session(rw), data.data() + 3, 330), CKR_OK);
        EXPECT_EQ(verify_final(session(rw), parts.data(), len), CKR_OK);
    }
}

// C_Sign after C_SignUpdate would drop the updates' data: it is refused and ends the signature;
// a new one starts and signs.
TEST_F(Ecdsa, SignAfterSignUpdateIsRefusedAndEnds) {
    const pair k = generate(p256_params);
    std::vector<uint8_t> early(50, 0xEE), data(60, 0x42);
    ASSERT_EQ(sign_init_with(CKM_ECDSA_SHA256, k.priv), CKR_OK);
    ASSERT_EQ(sign_update(session(rw), early.data(), early.size()), CKR_OK);
    std::vector<uint8_t> sig(64);
    CK_ULONG len = sig.size();
    EXPECT_EQ(sign(session(rw), data.data(), data.size(), sig.data(), &len), CKR_OPERATION_ACTIVE);
    EXPECT_FALSE(active(op_kind::sign));
    EXPECT_EQ(sign_final(session(rw), sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    // After the refusal a new init, sign and verify all succeed, so the refused signature leaves
    // nothing behind.
    EXPECT_EQ(verify_all(CKM_ECDSA_SHA256, k.pub, data, sign_all(CKM_ECDSA_SHA256, k.priv, data)),
              CKR_OK);
}

TEST_F(Ecdsa, RefusalsAtInitAndLater) {
    const pair k = generate(p256_params);
    const resolved r = session(rw);
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    // Operation active, also for a verification while a signature runs.
    ASSERT_EQ(sign_init(r, &ecdsa, k.priv), CKR_OK);
    // A second init while a signature runs is refused, and the running one is not replaced.
    EXPECT_EQ(sign_init(r, &ecdsa, k.priv), CKR_OPERATION_ACTIVE);
    // Verification shares the slot with signing, so its init is refused too.
    EXPECT_EQ(verify_init(r, &ecdsa, k.pub), CKR_OPERATION_ACTIVE);
    // More than 256 bytes of raw input: refused, and the operation ends.
    std::vector<uint8_t> big(300, 1);
    // 300 bytes is past the 256-byte limit for raw input; the update fails and the signature ends.
    EXPECT_EQ(sign_update(r, big.data(), big.size()), CKR_DATA_LEN_RANGE);
    EXPECT_FALSE(active(op_kind::sign));

    // A null mechanism is refused as bad arguments.
    EXPECT_EQ(sign_init(r, nullptr, k.priv), CKR_ARGUMENTS_BAD);
    // A handle that names no object is refused with CKR_KEY_HANDLE_INVALID.
    EXPECT_EQ(sign_init(r, &ecdsa, 0xDEAD), CKR_KEY_HANDLE_INVALID);
    // A public key does not sign, a private one does not verify, whatever their flags say.
    object(k.priv)->attributes().set_bool(CKA_VERIFY, true);
    EXPECT_EQ(verify_init(r, &ecdsa, k.priv), CKR_KEY_TYPE_INCONSISTENT);
    object(k.pub)->attributes().set_bool(CKA_SIGN, true);
    EXPECT_EQ(sign_init(r, &ecdsa, k.pub), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_FALSE(active(op_kind::sign));
    // A key whose usage flag is false, or that has none, is not permitted the operation.
    object(k.priv)->attributes().set_bool(CKA_SIGN, false);
    EXPECT_EQ(sign_init(r, &ecdsa, k.priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
    object(k.priv)->attributes().remove(CKA_SIGN);
    EXPECT_EQ(sign_init(r, &ecdsa, k.priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_FALSE(active(op_kind::sign));
    // A key of another type is left as it is.
    object(k.priv)->attributes().set_bool(CKA_SIGN, true);
    // The key type is changed to RSA so that an EC mechanism meets a key of another type.
    object(k.priv)->attributes().set_ulong(CKA_KEY_TYPE, CKK_RSA);
    EXPECT_EQ(sign_init(r, &ecdsa, k.priv), CKR_KEY_TYPE_INCONSISTENT);
    // The refused init must not rewrite the key's type; it is set back to EC on the next line for
    // the checks that follow.
    EXPECT_EQ(object(k.priv)->attributes().ulong_value(CKA_KEY_TYPE), CKK_RSA);
    object(k.priv)->attributes().set_ulong(CKA_KEY_TYPE, CKK_EC);
    // The generation mechanism does not sign; an unknown one gets no context.
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(sign_init(r, &gen, k.priv), CKR_MECHANISM_INVALID);
    CK_MECHANISM hmac{CKM_SHA384_KEY_DERIVATION, nullptr, 0};
    EXPECT_EQ(sign_init(r, &hmac, k.priv), CKR_MECHANISM_INVALID);
    EXPECT_FALSE(active(op_kind::sign));

    // ECDSA does not encrypt: refused at init.
    object(k.pub)->attributes().set_bool(CKA_ENCRYPT, true);
    EXPECT_EQ(encrypt_init(r, &ecdsa, k.pub), CKR_MECHANISM_INVALID);
    EXPECT_FALSE(active(op_kind::encrypt));
}

TEST_F(Ecdsa, CurveOfTheKeyDecides) {
    const pair k = generate(p256_params);
    pkcs11_object* pub = object(k.pub);
    // A P-384 key fails every operation on it; one without parameters too.
    pub->attributes().set(CKA_EC_PARAMS, p384_params);
    std::vector<uint8_t> data(10, 1), sig(96, 1);
    EXPECT_EQ(verify_all(CKM_ECDSA_SHA256, k.pub, data, sig), CKR_ATTRIBUTE_VALUE_INVALID);
    pub->attributes().remove(CKA_EC_PARAMS);
    EXPECT_EQ(verify_all(CKM_ECDSA_SHA256, k.pub, data, sig), CKR_ATTRIBUTE_TYPE_INVALID);
    pub->attributes().set(CKA_EC_PARAMS, p256_params);
    // The point in either form.
    const auto raw = raw_ec_point(pub->attributes().bytes(CKA_EC_POINT), 32);
    ASSERT_TRUE(raw);
    const auto signature = sign_all(CKM_ECDSA_SHA256, k.priv, data);
    // The public key's point is replaced by the raw form without its DER wrapper, and the
    // signature made earlier still verifies against it.
    pub->attributes().set(CKA_EC_POINT, *raw);
    EXPECT_EQ(verify_all(CKM_ECDSA_SHA256, k.pub, data, signature), CKR_OK);
    std::vector<uint8_t> broken = *raw;
    // A first byte other than 0x04 makes the raw point invalid, and verification fails with
    // CKR_ATTRIBUTE_VALUE_INVALID.
    broken[0] = 0x05;
    pub->attributes().set(CKA_EC_POINT, broken);
    EXPECT_EQ(verify_all(CKM_ECDSA_SHA256, k.pub, data, signature), CKR_ATTRIBUTE_VALUE_INVALID);
    // Generation on a curve the token has no keys for.
    CK_BBOOL yes = CK_TRUE;
    std::vector<uint8_t> p = p384_params;
    CK_ATTRIBUTE pub_t[] = {{CKA_EC_PARAMS, p.data(), p.size()}, {CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE priv_t[] = {{CKA_TOKEN, &yes, 1}};
    CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE a = 0, b = 0;
    // Generation is refused for the P-384 parameters with CKR_ATTRIBUTE_VALUE_INVALID.
    EXPECT_EQ(generate_key_pair(session(rw), &m, pub_t, 2, priv_t, 1, &a, &b),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // A session private key is no key on the token.
    CK_BBOOL no = CK_FALSE;
    std::vector<uint8_t> p256 = p256_params;
    CK_ATTRIBUTE pub256[] = {{CKA_EC_PARAMS, p256.data(), p256.size()}, {CKA_TOKEN, &yes, 1}};
    // CKA_TOKEN false on the private half is refused with CKR_TEMPLATE_INCONSISTENT, even with
    // supported P-256 parameters.
    CK_ATTRIBUTE session_priv[] = {{CKA_TOKEN, &no, 1}};
    EXPECT_EQ(generate_key_pair(session(rw), &m, pub256, 2, session_priv, 1, &a, &b),
              CKR_TEMPLATE_INCONSISTENT);
}

// A token pulled in the middle of an operation ends it with CKR_DEVICE_REMOVED.
TEST_F(Ecdsa, PulledTokenMidOperation) {
    const pair k = generate(p256_params);
    ASSERT_EQ(sign_init_with(CKM_ECDSA_SHA256, k.priv), CKR_OK);
    CK_BYTE data[10] = {};
    ASSERT_EQ(sign_update(session(rw), data, sizeof data), CKR_OK);
    // The resolved session is taken before the unplug and used after it.
    resolved r = session(rw);
    unplug(reader0);
    std::vector<uint8_t> sig(64);
    CK_ULONG len = sig.size();
    EXPECT_EQ(sign_final(r, sig.data(), &len), CKR_DEVICE_REMOVED);
    // The failed final also empties the signature slot, so a pulled token leaves no operation
    // behind.
    EXPECT_EQ(r.session->active(op_slot::signature), nullptr);
}

}  // namespace
}  // namespace halvesta::pkcs11::test

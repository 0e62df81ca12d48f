// The token's symmetric cipher over an in-process card: which commands it sends (saved-key
// numbers, the key loaded again before every call that reaches the card, 1024-byte pieces,
// the final command), read from the APDUs that reach the card.
#include "pkcs11/ops/token_cipher.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/ops/operations.h"
#include "pkcs11/ops/token_session_keys.h"
#include "protocol/commands.h"
#include "tests/pkcs11/card_bench.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace halvesta::pkcs11::test {
namespace {

using protocol::command_id;

uint8_t ins_of(command_id id) {
    return protocol::command_spec(id).ins;
}

// One command as the card saw it: instruction, P1 and the length of its data.
struct seen {
    uint8_t ins;
    uint8_t p1;
    std::size_t data;
};

seen parse(std::span<const uint8_t> apdu) {
    seen s{apdu[1], apdu[2], 0};
    if (apdu.size() > 5 && apdu[4] == 0)
        s.data = std::size_t{apdu[5]} << 8 | apdu[6];
    else if (apdu.size() > 5)
        s.data = apdu[4];
    return s;
}

class TokenCipher : public card_bench {
protected:
    void SetUp() override {
        plug(reader0);
        ASSERT_EQ(hot_plug(), 0u);
        initialise(0, "token-cipher-so", "token-cipher-user");
        h = open(0, true);
        ASSERT_EQ(login_as(h, CKU_USER, "token-cipher-user"), CKR_OK);
        intercept = [this](std::span<const uint8_t> apdu) -> std::optional<std::vector<uint8_t>> {
            commands.push_back(parse(apdu));
            return std::nullopt;
        };
    }

    std::vector<seen> of(command_id id) const {
        std::vector<seen> out;
        for (const seen& s : commands)
            if (s.ins == ins_of(id)) out.push_back(s);
        return out;
    }

    // A session secret key of known value, in the token's object list.
    pkcs11_object& known_key(std::size_t length) {
        auto o = pkcs11_object::make_empty(CKO_SECRET_KEY, 0);
        o->attributes().set_ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
        o->attributes().set(CKA_VALUE, std::vector<uint8_t>(length, 0x42));
        return objects_of(token(0)).list().add(std::move(o));
    }

    CK_SESSION_HANDLE h = 0;
    std::vector<seen> commands;
};

// A token key is saved under its record number plus 3; every session key gets a number of its
// own from 32 up, which it carries the same way, so a second key never replaces the first.
TEST_F(TokenCipher, EveryGeneratedKeyIsSavedUnderANumberOfItsOwn) {
    struct row {
        const char* what;
        bool token;
        uint8_t p1;  // 0: the token record's number plus 3
    };
    const row rows[] = {{"first token key", true, 0},
                        {"second token key", true, 0},
                        {"first session key", false, 32},
                        {"second session key", false, 33},
                        {"third session key", false, 34}};
    std::set<uint8_t> numbers;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        commands.clear();
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_GENERIC_SECRET;
        CK_BBOOL on_token = r.token ? CK_TRUE : CK_FALSE;
        CK_ULONG length = 32;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_KEY_TYPE, &type, sizeof type},
                               {CKA_TOKEN, &on_token, sizeof on_token},
                               {CKA_VALUE_LEN, &length, sizeof length}};
        CK_MECHANISM m{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(generate_key(session(h), &m, tmpl, 4, &handle), CKR_OK);
        pkcs11_object* key = objects_of(token(0)).list().find(handle);
        ASSERT_NE(key, nullptr);
        const CK_ULONG record = *key->attributes().ulong_value(CKA_SESSION_KEY_SLOT);
        const uint8_t want = r.p1 != 0 ? r.p1 : saved_key_number(record);
        const auto saves = of(command_id::save_session);
        ASSERT_EQ(saves.size(), 1u);
        EXPECT_EQ(saves[0].p1, want);
        EXPECT_TRUE(numbers.insert(want).second);
        EXPECT_EQ(key->attributes().ulong_value(CKA_SESSION_KEY_SLOT), CK_ULONG{want} - 3u);
        EXPECT_TRUE(key->attributes().is_true(CKA_LOCAL));
        EXPECT_EQ(key->attributes().ulong_value(CKA_VALUE_LEN), CK_ULONG{32});
        EXPECT_FALSE(key->attributes().has(CKA_VALUE));
    }
}

// A session key's number is given again once its key has left the object list; a token
// record beyond the token's records saves nothing.
TEST_F(TokenCipher, NumbersOfDestroyedSessionKeysAreReused) {
    const CK_MECHANISM m{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
    const auto generate = [&](bool as_token, CK_ULONG slot, pkcs11_object*& out) {
        auto made = pkcs11_object::make_empty(CKO_SECRET_KEY, 0);
        made->attributes().set_bool(CKA_TOKEN, as_token);
        made->attributes().set_ulong(CKA_SESSION_KEY_SLOT, slot);
        out = &objects_of(token(0)).list().add(std::move(made));
        pkcs11_corvane_symetric_ctx ctx(ctx_args{m, nullptr, token(0)});
        commands.clear();
        return ctx.generate_key(*out);
    };
    pkcs11_object* first = nullptr;
    pkcs11_object* second = nullptr;
    ASSERT_EQ(generate(false, not_stored, first), CKR_OK);
    ASSERT_EQ(generate(false, not_stored, second), CKR_OK);
    const CK_ULONG first_slot = *first->attributes().ulong_value(CKA_SESSION_KEY_SLOT);
    EXPECT_NE(first_slot, *second->attributes().ulong_value(CKA_SESSION_KEY_SLOT));
    objects_of(token(0)).list().remove(first);
    pkcs11_object* third = nullptr;
    ASSERT_EQ(generate(false, not_stored, third), CKR_OK);
    EXPECT_EQ(third->attributes().ulong_value(CKA_SESSION_KEY_SLOT), first_slot);
    // No probing needed for a number given back.
    EXPECT_TRUE(of(command_id::load_session).empty());

    pkcs11_object* beyond = nullptr;
    EXPECT_EQ(generate(true, 16, beyond), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(of(command_id::save_session).empty());
}

TEST_F(TokenCipher, KeyWithoutSlotIsRefusedBeforeAnyCommand) {
    auto key = pkcs11_object::make_empty(CKO_SECRET_KEY, 0);
    const CK_MECHANISM m{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
    pkcs11_corvane_symetric_ctx ctx(ctx_args{m, nullptr, token(0)});
    EXPECT_EQ(ctx.generate_key(*key), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_TRUE(commands.empty());
}

// Another session or program may have used the working slot since the last call, or the card
// may have lost it: every call that reaches the card loads the operation's own key and starts
// the cipher again before its data; a call that sends nothing reaches no card.
TEST_F(TokenCipher, EveryCallThatReachesTheCardLoadsItsOwnKeyFirst) {
    auto made = pkcs11_object::make_empty(CKO_SECRET_KEY, 0);
    made->attributes().set_bool(CKA_TOKEN, false);
    made->attributes().set_ulong(CKA_SESSION_KEY_SLOT, not_stored);
    made->attributes().set_ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    pkcs11_object& key = objects_of(token(0)).list().add(std::move(made));
    const CK_MECHANISM gen{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
    ASSERT_EQ(pkcs11_corvane_symetric_ctx(ctx_args{gen, nullptr, token(0)}).generate_key(key),
              CKR_OK);
    const uint8_t number = saved_key_number(*key.attributes().ulong_value(CKA_SESSION_KEY_SLOT));

    std::vector<uint8_t> iv(16, 1), data(64, 7), out(256);
    const CK_MECHANISM m{CKM_AES_CBC_PAD, iv.data(), iv.size()};
    pkcs11_corvane_symetric_ctx ctx(ctx_args{m, &key, token(0)});
    const std::vector<uint8_t> loads = {ins_of(command_id::gen_session_key),
                                        ins_of(command_id::load_session),
                                        ins_of(command_id::sym_crypt_init)};
    const auto sequence = [&] {
        std::vector<uint8_t> ins;
        for (const seen& c : commands) ins.push_back(c.ins);
        return ins;
    };
    const auto with = [&](std::vector<uint8_t> head, std::initializer_list<uint8_t> tail) {
        head.insert(head.end(), tail);
        return head;
    };
    // The init reaches no card: the first call that does loads the key anyway.
    commands.clear();
    ASSERT_EQ(ctx.decrypt_init(), CKR_OK);
    EXPECT_TRUE(commands.empty());
    const uint8_t update = ins_of(command_id::sym_decrypt_update);
    const uint8_t final = ins_of(command_id::sym_decrypt_final);
    // 40 bytes: two blocks go (one kept for the final), the token holds the second back.
    commands.clear();
    CK_ULONG n = out.size();
    ASSERT_EQ(ctx.decrypt_update(std::span(data).first(40), out.data(), &n), CKR_OK);
    EXPECT_EQ(sequence(), with(loads, {update}));
    ASSERT_FALSE(of(command_id::load_session).empty());
    EXPECT_EQ(of(command_id::load_session)[0].p1, number);
    // 8 more bytes: nothing to send, nothing reaches the card.
    commands.clear();
    n = out.size();
    ASSERT_EQ(ctx.decrypt_update(std::span(data).subspan(40, 8), out.data(), &n), CKR_OK);
    EXPECT_TRUE(commands.empty());
    // 16 more: the block the token held goes in again after the restart, then the new one.
    commands.clear();
    n = out.size();
    ASSERT_EQ(ctx.decrypt_update(std::span(data).subspan(48, 16), out.data(), &n), CKR_OK);
    EXPECT_EQ(sequence(), with(loads, {update, update}));
    commands.clear();
    n = out.size();
    ctx.decrypt_final(out.data(), &n);
    EXPECT_EQ(sequence(), with(loads, {update, final}));
}

TEST_F(TokenCipher, UpdateSendsWholePiecesAndTheFinalWhatIsLeft) {
    pkcs11_object& key = known_key(32);
    std::vector<uint8_t> iv(16, 1), data(2048 + 20, 7), out(4096);
    const CK_MECHANISM m{CKM_AES_CBC_PAD, iv.data(), iv.size()};
    pkcs11_corvane_symetric_ctx ctx(ctx_args{m, &key, token(0)});
    ASSERT_EQ(ctx.encrypt_init(), CKR_OK);

    // 2048 bytes: two pieces of 1024, nothing kept.
    commands.clear();
    CK_ULONG n = out.size();
    ASSERT_EQ(ctx.encrypt_update(std::span(data).first(2048), out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 2048u);
    auto updates = of(command_id::sym_encrypt_update);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].data, 1024u);
    EXPECT_EQ(updates[1].data, 1024u);
    // 20 more: one block is sent, 4 bytes wait; a remainder of one block or less waits too.
    commands.clear();
    n = out.size();
    ASSERT_EQ(ctx.encrypt_update(std::span(data).subspan(2048, 20), out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 16u);
    updates = of(command_id::sym_encrypt_update);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].data, 16u);
    // The final sends the 4 bytes and pads them to a block.
    commands.clear();
    n = out.size();
    ASSERT_EQ(ctx.encrypt_final(out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 16u);
    const auto finals = of(command_id::sym_encrypt_final);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].data, 4u);
    EXPECT_TRUE(of(command_id::sym_encrypt_update).empty());
}

TEST_F(TokenCipher, WholePiecesLeaveAnEmptyFinal) {
    pkcs11_object& key = known_key(32);
    std::vector<uint8_t> iv(16, 1), data(2048, 7), out(4096);
    const CK_MECHANISM m{CKM_AES_CBC, iv.data(), iv.size()};
    pkcs11_corvane_symetric_ctx ctx(ctx_args{m, &key, token(0)});
    ASSERT_EQ(ctx.encrypt_init(), CKR_OK);
    CK_ULONG n = out.size();
    ASSERT_EQ(ctx.encrypt_update(data, out.data(), &n), CKR_OK);
    commands.clear();
    n = out.size();
    ASSERT_EQ(ctx.encrypt_final(out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    const auto finals = of(command_id::sym_encrypt_final);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].data, 0u);
}

TEST_F(TokenCipher, SinglePartDecryptionKeepsTheLastWholePieceForTheFinal) {
    pkcs11_object& key = known_key(32);
    std::vector<uint8_t> iv(16, 1), out(4096);
    const CK_MECHANISM m{CKM_AES_CBC, iv.data(), iv.size()};
    struct row {
        std::size_t n;
        std::size_t updates;
        std::size_t final_bytes;
    };
    for (const row& r :
         {row{1024, 0, 1024}, row{2048, 1, 1024}, row{1040, 1, 16}, row{16, 0, 16}}) {
        SCOPED_TRACE(r.n);
        std::vector<uint8_t> data(r.n, 9);
        pkcs11_corvane_symetric_ctx ctx(ctx_args{m, &key, token(0)});
        ASSERT_EQ(ctx.decrypt_init(), CKR_OK);
        commands.clear();
        CK_ULONG n = out.size();
        ASSERT_EQ(ctx.decrypt(data, out.data(), &n), CKR_OK);
        EXPECT_EQ(n, r.n);
        EXPECT_EQ(of(command_id::sym_decrypt_update).size(), r.updates);
        const auto finals = of(command_id::sym_decrypt_final);
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0].data, r.final_bytes);
    }
}

TEST_F(TokenCipher, RefusesWhatItCannotServe) {
    pkcs11_object& key = known_key(32);
    std::vector<uint8_t> iv8(8, 1);
    struct row {
        const char* what;
        CK_MECHANISM m;
        CK_RV rv;
    };
    const row rows[] = {
        {"key generation as a cipher",
         {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0},
         CKR_MECHANISM_INVALID},
        {"AES-CBC with an 8-byte IV",
         {CKM_AES_CBC, iv8.data(), iv8.size()},
         CKR_MECHANISM_PARAM_INVALID},
        {"AES-CBC without IV", {CKM_AES_CBC, nullptr, 0}, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        commands.clear();
        pkcs11_corvane_symetric_ctx ctx(ctx_args{r.m, &key, token(0)});
        EXPECT_EQ(ctx.encrypt_init(), r.rv);
        EXPECT_TRUE(commands.empty());
    }
    // Only a secret key.
    auto o = pkcs11_object::make_empty(CKO_DATA, 0);
    pkcs11_object& data = objects_of(token(0)).list().add(std::move(o));
    const CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    pkcs11_corvane_symetric_ctx ctx(ctx_args{ecb, &data, token(0)});
    EXPECT_EQ(ctx.encrypt_init(), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

}  // namespace
}  // namespace halvesta::pkcs11::test

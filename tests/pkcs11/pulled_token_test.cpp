// Tokens pulled in the middle of a call, in process with exact points: the card takes the
// commands before the pull, and the next one finds its reader empty. Formatting stopped at any
// point leaves a card that comes back as a token that is not initialised (or, past the end of
// the formatting, as the finished token) and that C_InitToken completes; a PIN function that
// lost its token says so.
#include "cardfs/layout.h"
#include "cardfs/minidriver_records.h"
#include "pkcs11/slots/token_mgr.h"
#include "tests/pkcs11/card_bench.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace halvesta::pkcs11::test {
namespace {

const token::node* child(const token::node* dir, std::string_view name) {
    if (dir == nullptr) return nullptr;
    for (const token::node& n : dir->children) {
        if (n.name == name) return &n;
    }
    return nullptr;
}

// Everything formatting and the module's own step make: "cardid" with the maker mark, "mscp"
// with the container map and both object index files.
bool tree_finished(const token::persistent_state& p) {
    const token::node* root = child(p.mf ? &*p.mf : nullptr, cardfs::root_dir.name);
    const token::node* card_id = child(root, cardfs::card_id_file.name);
    const token::node* mscp = child(root, cardfs::key_dir.name);
    if (card_id == nullptr || mscp == nullptr) return false;
    const auto record = cardfs::decode_card_id(card_id->content);
    return record && record->maker == cardfs::maker_text &&
           child(mscp, cardfs::cmap_file.name) != nullptr &&
           child(mscp, cardfs::data_object_file.name) != nullptr &&
           child(mscp, cardfs::secret_key_file.name) != nullptr;
}

class PulledToken : public card_bench {
protected:
    // The card of `reader` takes `n` more commands, then is pulled (reader empty, card powered
    // off): the command after them fails as PC/SC fails it for a card that went away.
    void pull_after(const std::string& reader, int n) {
        auto seen = std::make_shared<int>(0);
        intercept = [this, reader, n,
                     seen](std::span<const uint8_t> apdu) -> std::optional<std::vector<uint8_t>> {
            if (++*seen != n) return std::nullopt;
            std::vector<uint8_t> answer = cards.at(reader)->process(apdu);
            pcsc.remove_card(reader);
            cards.at(reader)->power_off();
            return answer;
        };
    }
    // The same card in again, after the module saw the reader empty.
    void reinsert(const std::string& reader) {
        intercept = nullptr;
        unplug(reader);
        ASSERT_EQ(hot_plug(), 0u);
        pcsc.insert_card(reader);
        listed.push_back(reader);
        port.set_readers(listed);
        ASSERT_EQ(hot_plug(), 0u);
    }
    CK_RV init(CK_SLOT_ID slot, std::string so_pin) {
        std::string label = "pulled";
        label.resize(32, ' ');
        return init_token(core.token_mgr(), slot, pin_ptr(so_pin), so_pin.size(), pin_ptr(label));
    }
    // The commands C_InitToken sends to a factory token.
    int init_token_commands() {
        plug(reader1);
        EXPECT_EQ(hot_plug(), 0u);
        const std::size_t before = pcsc.commands().size();
        EXPECT_EQ(init(0, "so-secret-0"), CKR_OK);
        const auto n = static_cast<int>(pcsc.commands().size() - before);
        unplug(reader1);
        EXPECT_EQ(hot_plug(), 0u);
        return n;
    }
};

// Every point of C_InitToken on a factory token. After the card comes back it is listed;
// it is reported initialised exactly when its tree is finished (else C_InitToken needs no SO
// PIN), and C_InitToken leaves a working token: the SO and the new user PIN log in.
TEST_F(PulledToken, InitTokenPulledAtAnyPointCanBeFinishedLater) {
    const int total = init_token_commands();
    ASSERT_GT(total, 40);
    const std::string first_so = "so-secret-1";
    const std::string second_so = "so-secret-2";
    for (int n = 1; n < total; ++n) {
        SCOPED_TRACE("pulled after " + std::to_string(n) + " of " + std::to_string(total));
        plug(reader0);
        ASSERT_EQ(hot_plug(), 0u);
        pull_after(reader0, n);
        init(0, first_so);
        reinsert(reader0);

        ASSERT_NE(core.token_mgr().find_by_reader(reader0), nullptr) << "the card is a token";
        CK_TOKEN_INFO info{};
        ASSERT_EQ(get_token_info(core.token_mgr(), 0, &info), CKR_OK);
        const bool finished = tree_finished(cards.at(reader0)->persistent());
        EXPECT_EQ((info.flags & CKF_TOKEN_INITIALIZED) != 0, finished);

        const std::string so = finished ? first_so : second_so;
        ASSERT_EQ(init(0, so), CKR_OK);
        EXPECT_TRUE(tree_finished(cards.at(reader0)->persistent()));
        ASSERT_EQ(get_token_info(core.token_mgr(), 0, &info), CKR_OK);
        EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
        const CK_SESSION_HANDLE h = open(0, true);
        ASSERT_EQ(login_as(h, CKU_SO, so), CKR_OK);
        std::string user_pin = "user-pin-" + std::to_string(n);
        ASSERT_EQ(init_pin(session(h), pin_ptr(user_pin), user_pin.size()), CKR_OK);
        ASSERT_EQ(logout(core.lists(), session(h)), CKR_OK);
        EXPECT_EQ(login_as(h, CKU_USER, user_pin), CKR_OK);
        ASSERT_EQ(close_session(core.lists(), h), CKR_OK);
        unplug(reader0);
        ASSERT_EQ(hot_plug(), 0u);
    }
}

struct pulled_call {
    std::string name;
    bool so_logged_in;  // the session's SO is logged in before the call
    int ignored_tail;   // last commands whose failure the call does not report
    std::function<CK_RV(CK_SESSION_HANDLE)> call;
};

// A PIN function that loses its token at any point names the fault: CKR_DEVICE_REMOVED, never
// a PIN result and never a bare device error. Each point on a freshly initialised token.
TEST_F(PulledToken, PinFunctionsThatLoseTheTokenSayItWasRemoved) {
    const std::string so = "so-secret-1";
    const std::string user = "user-pin-1";
    const std::vector<pulled_call> calls = {
        {"C_Login user", false, 0,
         [&](CK_SESSION_HANDLE h) { return login_as(h, CKU_USER, user); }},
        {"C_Login SO", false, 0, [&](CK_SESSION_HANDLE h) { return login_as(h, CKU_SO, so); }},
        {"C_SetPIN", false, 0,
         [&](CK_SESSION_HANDLE h) {
             std::string old_pin = user, new_pin = "user-pin-2";
             return set_pin(session(h), pin_ptr(old_pin), old_pin.size(), pin_ptr(new_pin),
                            new_pin.size());
         }},
        {"C_InitPIN", true, 0,
         [&](CK_SESSION_HANDLE h) {
             std::string pin = "user-pin-3";
             return init_pin(session(h), pin_ptr(pin), pin.size());
         }},
        // The security state is cleared last; a card gone by then has none left to clear.
        {"C_InitToken", false, 1,
         [&](CK_SESSION_HANDLE h) {
             EXPECT_EQ(close_session(core.lists(), h), CKR_OK);
             return init(0, so);
         }},
    };
    // A freshly initialised token with a read/write session (its SO logged in if asked).
    auto prepare = [&](const pulled_call& c) {
        plug(reader0);
        EXPECT_EQ(hot_plug(), 0u);
        initialise(0, so, user);
        const CK_SESSION_HANDLE h = open(0, true);
        if (c.so_logged_in) {
            EXPECT_EQ(login_as(h, CKU_SO, so), CKR_OK);
        }
        return h;
    };
    auto tidy = [&] {
        intercept = nullptr;
        close_all_sessions(core.lists(), 0);
        unplug(reader0);
        EXPECT_EQ(hot_plug(), 0u);
    };
    for (const pulled_call& c : calls) {
        const CK_SESSION_HANDLE counted = prepare(c);
        const std::size_t before = pcsc.commands().size();
        ASSERT_EQ(c.call(counted), CKR_OK) << c.name;
        const auto total = static_cast<int>(pcsc.commands().size() - before);
        tidy();
        for (int n = 1; n < total; ++n) {
            SCOPED_TRACE(c.name + " pulled after " + std::to_string(n) + " of " +
                         std::to_string(total));
            const CK_SESSION_HANDLE h = prepare(c);
            pull_after(reader0, n);
            EXPECT_EQ(c.call(h), n < total - c.ignored_tail ? CKR_DEVICE_REMOVED : CKR_OK);
            tidy();
        }
    }
}

// A blank card from the factory was never formatted: it still never becomes a token.
TEST_F(PulledToken, BlankCardStaysNoToken) {
    plug(reader0, true);
    ASSERT_EQ(hot_plug(), 0u);
    EXPECT_EQ(core.token_mgr().find_by_reader(reader0), nullptr);
}

}  // namespace
}  // namespace halvesta::pkcs11::test

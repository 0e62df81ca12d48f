#pragma once
// A module core over in-process tokens: each token reader of a fake PC/SC layer holds a card
// OS in memory (a factory token unless asked for a blank card), and the fake device port lists
// the readers that hold a card. Everything above the PC/SC layer is the real code.

#include "device/device_sc_manager.h"
#include "device/retry_sleep.h"
#include "pkcs11/core.h"
#include "pkcs11/sessions/session_ops.h"
#include "pkcs11/slots/slot_ops.h"
#include "platform/testing/fake_pcsc.h"
#include "tests/pkcs11/fake_device_port.h"
#include "token/os/card_os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvesta::pkcs11::test {

inline constexpr const char* reader0 = "PylcorTessivar Token 00 00";
inline constexpr const char* reader1 = "PylcorTessivar Token 00 01";
inline constexpr const char* reader2 = "PylcorTessivar Token B 00 00";

class card_bench : public ::testing::Test {
protected:
    card_bench() {
        pcsc.set_responder([this](const std::string& reader, std::span<const uint8_t> apdu) {
            if (intercept) {
                if (auto answer = intercept(apdu)) return *answer;
            }
            auto it = cards.find(reader);
            if (it == cards.end()) return std::vector<uint8_t>{0x6F, 0x00};
            return it->second->process(apdu);
        });
    }

    void TearDown() override {
        core.close_everything();
        device::device_manager().clear();
    }

    // A new card in `reader` (a reader comes into being on first use).
    void plug(const std::string& reader, bool blank = false) {
        cards[reader] = token::open_card({"", blank}, nullptr);
        if (std::find(readers.begin(), readers.end(), reader) == readers.end()) {
            readers.push_back(reader);
            pcsc.add_reader(reader, true);
        } else {
            pcsc.insert_card(reader);
        }
        listed.push_back(reader);
        port.set_readers(listed);
    }
    void unplug(const std::string& reader) {
        pcsc.remove_card(reader);
        listed.erase(std::remove(listed.begin(), listed.end(), reader), listed.end());
        port.set_readers(listed);
    }
    uint32_t hot_plug() { return core.token_mgr().hot_plug_update(port); }

    pkcs11_token& token(CK_SLOT_ID slot) {
        pkcs11_token* t = core.token_mgr().find_by_slot(slot);
        if (t == nullptr) throw std::runtime_error("no token in slot " + std::to_string(slot));
        return *t;
    }
    // The card's security state: the bits of the verified PINs (tag 0108, byte 1).
    uint8_t verified_pins(const std::string& reader) {
        const std::vector<uint8_t> answer =
            cards.at(reader)->process(std::vector<uint8_t>{0x00, 0xCA, 0x01, 0x08, 0x00});
        return answer.size() == 6 ? answer[1] : 0xEE;
    }

    CK_SESSION_HANDLE open(CK_SLOT_ID slot, bool read_write) {
        CK_SESSION_HANDLE h = 0;
        const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
        EXPECT_EQ(open_session(core.lists(), slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    resolved session(CK_SESSION_HANDLE h) {
        resolved r;
        EXPECT_EQ(resolve_session(core.lists(), h, r), CKR_OK);
        return r;
    }
    CK_RV login_as(CK_SESSION_HANDLE h, CK_USER_TYPE user, std::string pin) {
        resolved r;
        if (CK_RV rv = resolve_session(core.lists(), h, r); rv != CKR_OK) return rv;
        if (CK_RV rv = check_login_arguments(user, pin_ptr(pin), pin.size()); rv != CKR_OK)
            return rv;
        return login(core.lists(), r, user, pin_ptr(pin), pin.size());
    }
    static CK_UTF8CHAR_PTR pin_ptr(std::string& pin) {
        return reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data());
    }
    // C_InitToken on a factory token with this SO PIN and label "bench", then the user PIN.
    void initialise(CK_SLOT_ID slot, std::string so_pin, std::string user_pin) {
        std::string label = "bench";
        label.resize(32, ' ');
        ASSERT_EQ(
            init_token(core.token_mgr(), slot, pin_ptr(so_pin), so_pin.size(), pin_ptr(label)),
            CKR_OK);
        const CK_SESSION_HANDLE h = open(slot, true);
        ASSERT_EQ(login_as(h, CKU_SO, so_pin), CKR_OK);
        ASSERT_EQ(init_pin(session(h), pin_ptr(user_pin), user_pin.size()), CKR_OK);
        ASSERT_EQ(close_session(core.lists(), h), CKR_OK);
    }

    // When set, answers a command in place of the card (the card never sees it) unless it
    // gives nothing.
    std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)> intercept;
    platform::testing::fake_pcsc pcsc;
    platform::pcsc_override installed{pcsc};
    device::retry_sleep_override no_sleep{[](uint32_t) {}};
    std::map<std::string, std::unique_ptr<token::card_os>> cards;
    std::vector<std::string> readers;  // every reader made so far
    std::vector<std::string> listed;   // the readers holding a card, in plugging order
    fake_device_port port;
    Pkcs11Core core{port};
};

}  // namespace halvesta::pkcs11::test

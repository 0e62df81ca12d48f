// Through the real stack: pcsc-lite, the run's pcscd, vpcd and halvesta-token, driven by the
// harness verbs. Runs only inside `tools/vtoken run`.

#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Command APDU sent by expect_healthy; a healthy card answers it with 10 bytes ending in status
// word 90 00.
const bytes get_health_status{0x80, 0x05, 0x00, 0x00, 0x08};

// Owns one PC/SC system-scope context for its lifetime; tests assert ok() before using any other
// call.
class pcsc {
public:
    pcsc() {
        ok_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_) == SCARD_S_SUCCESS;
    }
    ~pcsc() {
        if (ok_) SCardReleaseContext(ctx_);
    }
    // Not copyable: each object releases its context in the destructor, so a copy would release it
    // twice.
    pcsc(const pcsc&) = delete;
    pcsc& operator=(const pcsc&) = delete;

    bool ok() const { return ok_; }

    std::vector<std::string> readers() const {
        DWORD size = 0;
        // The first call asks only for the size of the reader multi-string; any failure, including
        // having no readers at all, gives an empty list.
        if (SCardListReaders(ctx_, nullptr, nullptr, &size) != SCARD_S_SUCCESS) return {};
        std::string buffer(size, '\0');
        if (SCardListReaders(ctx_, nullptr, buffer.data(), &size) != SCARD_S_SUCCESS) return {};
        std::vector<std::string> names;
        // Names each end in a NUL and the list ends with an extra NUL, e.g. "A\0B\0\0" gives A
        // then B; the loop stops at the empty name or at the buffer's end.
        for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
            names.emplace_back(buffer.c_str() + at);
            at += names.back().size() + 1;
        }
        return names;
    }

    // The reader's state as pcscd has it now.
    DWORD state(const std::string& reader) const {
        SCARD_READERSTATE s{};
        s.szReader = reader.c_str();
        // With an unaware current state and a zero timeout the call returns the present state at
        // once instead of waiting for a change; a failure gives SCARD_STATE_UNKNOWN, which
        // satisfies neither present() nor empty().
        s.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(ctx_, 0, &s, 1) != SCARD_S_SUCCESS) return SCARD_STATE_UNKNOWN;
        return s.dwEventState;
    }

    // One APDU on a fresh connection; empty on any PC/SC failure.
    bytes transmit(const std::string& reader, const bytes& apdu) const {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        if (SCardConnect(ctx_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                         &protocol) != SCARD_S_SUCCESS)
            return {};
        // Room for the largest extended answer: 65536 data bytes plus the two status bytes.
        bytes answer(65538);
        DWORD length = static_cast<DWORD>(answer.size());
        const LONG rv =
            SCardTransmit(card, SCARD_PCI_T1, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                          answer.data(), &length);
        // Disconnected before the result is checked, so a failed transmit does not leave the
        // handle open; SCARD_LEAVE_CARD keeps the card powered for the next call.
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (rv != SCARD_S_SUCCESS) return {};
        answer.resize(length);
        return answer;
    }

private:
    SCARDCONTEXT ctx_ = 0;
    bool ok_ = false;
};

// A mute card sits in the reader but did not answer reset, so it does not count as present.
bool present(DWORD state) {
    return (state & SCARD_STATE_PRESENT) != 0 && (state & SCARD_STATE_MUTE) == 0;
}

bool empty(DWORD state) {
    return (state & SCARD_STATE_EMPTY) != 0;
}

// Runs the harness tool named by VTOKEN with one verb through the shell and returns std::system's
// status; -1 when VTOKEN is unset, which fails every check against 0.
int vtoken(const std::string& verb) {
    const char* tool = std::getenv("VTOKEN");
    if (tool == nullptr) return -1;
    return std::system((std::string(tool) + " " + verb).c_str());
}

void expect_healthy(const pcsc& p, const std::string& reader) {
    const bytes answer = p.transmit(reader, get_health_status);
    // ASSERT leaves only this helper, so bytes 8 and 9 are read only when the answer has all ten.
    ASSERT_EQ(answer.size(), 10u) << reader;
    EXPECT_EQ(answer[8], 0x90);
    EXPECT_EQ(answer[9], 0x00);
}

const std::string token1 = "PylcorTessivar Token 00 00";
const std::string foreign = "Ordinary Reader 00 00";

class one_token : public ::testing::Test {
protected:
    // Fails before the test body when not under the harness or when pcscd gives no context.
    void SetUp() override {
        ASSERT_NE(std::getenv("VTOKEN"), nullptr) << "run me under tools/vtoken run";
        ASSERT_TRUE(p_.ok());
    }
    pcsc p_;
};

TEST_F(one_token, HealthStatusUnknownInsAndExtendedApdus) {
    expect_healthy(p_, token1);
    EXPECT_EQ(p_.transmit(token1, {0x80, 0x99, 0x00, 0x00}), (bytes{0x6D, 0x00}));
    // An extended APDU far beyond short length crosses pcscd and vpcd whole.
    bytes extended{0x80, 0x99, 0x00, 0x00, 0x00, 0x0F, 0xA0};
    // 4 header bytes, the 3-byte extended Lc 00 0F A0 and 0x0FA0 = 4000 data bytes, 4007 in all;
    // the card must answer 6D 00 just as for the short unknown-INS APDU.
    extended.resize(extended.size() + 0x0FA0, 0x5A);
    EXPECT_EQ(p_.transmit(token1, extended), (bytes{0x6D, 0x00}));
}

TEST_F(one_token, RemoveInsertAndKillAreSeenByPcscLite) {
    struct row {
        const char* verb;
        const std::string& reader;
        bool card_after;
    };
    // Each verb's effect is checked right after it, and the rows end with a card in token 1 and
    // the foreign reader empty again.
    const row rows[] = {
        {"remove 1", token1, false},       {"insert 1", token1, true},
        {"kill-token 1", token1, false},   {"insert 1", token1, true},
        {"insert-foreign", foreign, true}, {"remove-foreign", foreign, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.verb);
        ASSERT_EQ(vtoken(r.verb), 0);
        const DWORD state = p_.state(r.reader);  // the verb returns once pcscd has the change
        EXPECT_TRUE(r.card_after ? present(state) : empty(state)) << std::hex << state;
        if (r.card_after) expect_healthy(p_, r.reader);
    }
}

TEST_F(one_token, PcscdRestartBringsTheCardBack) {
    ASSERT_EQ(vtoken("insert-foreign"), 0);
    ASSERT_EQ(vtoken("pcscd-restart"), 0);
    pcsc fresh;  // the old context died with the old pcscd
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(present(fresh.state(token1)));
    EXPECT_TRUE(present(fresh.state(foreign)));
    expect_healthy(fresh, token1);
    // Empties the foreign reader that this test filled.
    EXPECT_EQ(vtoken("remove-foreign"), 0);
}

// Does not check VTOKEN: it needs only a reachable pcscd with exactly this set of readers.
TEST(four_tokens, FourReadersWithCardsAndEmptyOrdinaryReaders) {
    pcsc p;
    ASSERT_TRUE(p.ok());
    const std::vector<std::string> expected{
        "PylcorTessivar Token 00 00",   "PylcorTessivar Token 00 01",
        "PylcorTessivar Token B 00 00", "PylcorTessivar Token B 00 01",
        "Ordinary Reader 00 00",        "Ordinary Reader 00 01"};
    // The order matters: the first four names are token readers with cards and the last two
    // ordinary readers left empty, which the index test below relies on.
    ASSERT_EQ(p.readers(), expected);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        if (i < 4) {
            EXPECT_TRUE(present(p.state(expected[i])));
            expect_healthy(p, expected[i]);
        } else {
            EXPECT_TRUE(empty(p.state(expected[i])));
        }
    }
}

}  // namespace

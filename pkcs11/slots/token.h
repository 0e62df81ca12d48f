#pragma once
// One token in a token reader, as a numbered slot sees it: its connection, its token
// information, who is logged in, its session counters and its mechanism list.

#include "cardfs/minidriver_records.h"
#include "crypto/locked_secret.h"
#include "pkcs11/cryptoki.h"
#include "pkcs11/slots/mechanism.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvesta::device {
class device_base;
}

namespace halvesta::pkcs11 {

inline constexpr int32_t no_slot = -1;

// Who is logged in on the token.
enum class login_state : int32_t { security_officer = 0, user = 1, nobody = 2 };

// Results of recognising a card as one of our tokens (besides the device's own failures).
inline constexpr uint32_t recognise_no_device = 1;
inline constexpr uint32_t recognise_not_ours = 3;

// What the objects of a token keep (the object list, the loaded kinds, the managers of the
// stored objects). The token owns it; the slots and sessions reach it only through these hooks.
class pkcs11_token_objects_base {
public:
    pkcs11_token_objects_base() = default;
    pkcs11_token_objects_base(const pkcs11_token_objects_base&) = delete;
    pkcs11_token_objects_base& operator=(const pkcs11_token_objects_base&) = delete;
    virtual ~pkcs11_token_objects_base() = default;
    // The close of a session: every object created through it leaves the list.
    virtual void drop_session(CK_SESSION_HANDLE session) = 0;
    // Log out: private objects leave the list; every kind is loaded again when next needed.
    virtual void drop_private() = 0;
    // Formatting or closing the token: the list is emptied and nothing counts as loaded.
    virtual void reset() = 0;
};

class pkcs11_token {
public:
    static constexpr std::size_t reader_name_max = 255;  // bytes, without the NUL

    explicit pkcs11_token(std::string_view reader_name);
    pkcs11_token(const pkcs11_token&) = delete;
    pkcs11_token& operator=(const pkcs11_token&) = delete;
    virtual ~pkcs11_token();

    const std::string& reader_name() const { return reader_name_; }
    // Unique among all token objects of the process: tells a token from a later one that
    // took the same slot id.
    uint64_t instance() const { return instance_; }
    int32_t slot_id() const { return slot_id_; }
    void set_slot_id(int32_t id) { slot_id_ = id; }
    bool has_slot(CK_SLOT_ID id) const {
        return slot_id_ >= 0 && static_cast<CK_SLOT_ID>(slot_id_) == id;
    }

    const CK_TOKEN_INFO& info() const { return info_; }
    const pkcs11_mechanism_mgr& mechanisms() const { return mechanisms_; }
    device::device_base* device() const { return device_; }

    login_state login() const { return login_; }
    // Every change of the login counts (sessions follow it, see sessions/resolve.cpp); a login
    // that is no longer the user's wipes the held PIN.
    void set_login(login_state state) {
        login_ = state;
        ++login_epoch_;
        if (state != login_state::user) held_pin_.clear();
    }
    uint64_t login_epoch() const { return login_epoch_; }

    // The PIN of this process's user login, held in locked memory so that the login can be
    // proven again when another process cleared the token's security state. False when it
    // cannot be held (the login then lasts only as long as the token's state).
    bool hold_pin(std::span<const uint8_t> pin) { return held_pin_.set(pin); }
    std::span<const uint8_t> held_pin() const { return held_pin_.bytes(); }

    // Session counters of the token information; closing never goes below 0.
    void session_opened(bool read_write);
    void session_closed(bool read_write);
    bool read_only_session_open() const { return info_.ulSessionCount != info_.ulRwSessionCount; }

    // Connects by the reader name unless connected. 0 or the device layer's failure.
    uint32_t connect();
    // Drops what the token object caches (the held PIN too) and its device connection. CKR_OK, or
    // CKR_DEVICE_ERROR when the connection could not be closed (the handle is kept).
    CK_RV close();
    // True without a connection, or when the token answers the liveness probe.
    bool is_present() const;
    // Checks the maker mark in "cardid". 0 for one of our tokens (a token that does not know
    // the select command counts as ours, and so does a card whose formatting stopped before
    // the mark: formatted flag set, "cardid" missing or unmarked); recognise_no_device without
    // a connection; recognise_not_ours, or the device's failure, which drop the connection.
    uint32_t recognise();
    // True when formatting finished on the token: the maker mark is in "cardid" (formatting
    // writes it last) and the card application directory exists.
    bool is_initialized() const;

    // Reads the token information anew where it is not known to be valid (and the label and
    // manufacturer always). 0 or the device's failure (the fields read so far are kept).
    uint32_t refresh_info();
    void invalidate_info() { info_valid_ = false; }
    void set_flags(CK_FLAGS flags) { info_.flags |= flags; }
    void clear_flags(CK_FLAGS flags) { info_.flags &= ~flags; }

    // Forgets every object read from or made on the token (formatting, closing).
    void drop_loaded() {
        if (objects_) objects_->reset();
    }
    // The token's objects; nullptr until the objects room first needs them.
    pkcs11_token_objects_base* objects() const { return objects_.get(); }
    void set_objects(std::unique_ptr<pkcs11_token_objects_base> objects) {
        objects_ = std::move(objects);
    }

private:
    uint32_t read_pin_flags(bool marked);
    // "cardid" as recognition read it, if that was a moment ago; taken once.
    std::optional<cardfs::card_id_record> take_recognised_id();

    struct recognised_card_id {
        cardfs::card_id_record record;
        std::chrono::steady_clock::time_point at;
    };

    std::string reader_name_;
    uint64_t instance_;
    CK_TOKEN_INFO info_{};
    login_state login_ = login_state::nobody;
    uint64_t login_epoch_ = 0;
    crypto::locked_secret held_pin_;
    int32_t slot_id_ = no_slot;
    pkcs11_mechanism_mgr mechanisms_;
    device::device_base* device_ = nullptr;
    std::unique_ptr<pkcs11_token_objects_base> objects_;
    bool info_valid_ = false;
    std::optional<recognised_card_id> recognised_;
};

}  // namespace halvesta::pkcs11

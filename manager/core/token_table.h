#pragma once
// The tokens the manager knows: up to 32, in the order token_find gives them, each with what
// token_get_info and container_load_all tell about it and whether the user is logged in through
// this program. Also the program's state around them: the current token, whether the library is
// initialised, and the re-plug flag a format sets.

#include "manager/core/token_api.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <array>

namespace halvesta::manager {

enum class session_state { logged_out = 1, logged_in = 2 };

struct token_record {
    int index = 0;  // the library's token index
    QString serial;
    QString label;
    QString manufacturer;
    QString model;
    std::array<int, HMGR_TOKEN_INFO_INTS> info{};
    QStringList containers;
    session_state state = session_state::logged_out;

    int user_pin_max() const { return info[HMGR_INFO_USER_PIN_MAX]; }
    int user_pin_min() const { return info[HMGR_INFO_USER_PIN_MIN]; }
    int so_pin_max() const { return info[HMGR_INFO_SO_PIN_MAX]; }
    int so_pin_min() const { return info[HMGR_INFO_SO_PIN_MIN]; }
    int total_memory() const { return info[HMGR_INFO_TOTAL_MEMORY]; }
    int free_memory() const { return info[HMGR_INFO_FREE_MEMORY]; }
    int firmware() const { return info[HMGR_INFO_FIRMWARE]; }
    bool initialised() const { return info[HMGR_INFO_INITIALISED] != 0; }
    bool logged_in() const { return state == session_state::logged_in; }
};

// What an enumeration came to. Nothing found is a failure with HMGR_E_NO_TOKEN.
struct enumeration_result {
    bool ok = false;
    int code = 0;           // the library's code of the failing call
    const char* call = "";  // which call failed ("token_find", "token_connect", "token_get_info")
};

// Reads one token's record: token_get_info, then its container names (a failure there leaves
// the list empty; the record stands). Returns token_get_info's code.
int read_token_record(token_api& api, int idx, token_record& out);

class token_table {
public:
    static constexpr int max_tokens = HMGR_TOKEN_LIST_MAX;

    // Clears the table, finds the tokens, connects each and reads each record. The first failure
    // stops it and leaves the table empty; on success the first token is current and nobody is
    // logged in.
    enumeration_result enumerate(token_api& api);
    void clear();

    int count() const { return static_cast<int>(tokens_.size()); }
    const token_record& at(int position) const { return tokens_.at(position); }
    token_record& at(int position) { return tokens_[position]; }
    // The current token, or null when there is none.
    const token_record* current() const;
    token_record* current();
    int current_position() const { return current_; }
    // False (current unchanged) for a position outside the table.
    bool select(int position);
    void mark_all_logged_out();
    bool any_uninitialised() const;

    bool library_initialised() const { return library_initialised_; }
    void set_library_initialised(bool on) { library_initialised_ = on; }
    // Set after a successful format: PIN actions wait until a token is removed.
    bool replug_pending() const { return replug_; }
    void set_replug_pending(bool on) { replug_ = on; }

private:
    QList<token_record> tokens_;
    int current_ = -1;
    bool library_initialised_ = false;
    bool replug_ = false;
};

}  // namespace halvesta::manager

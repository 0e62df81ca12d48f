#pragma once
// The disc image (an ISO file) written to the current token's CD area, as the disc-image page's
// button asks, without widgets:
//  1. the file must exist and open ("ISOFile_error");
//  2. log out; a blocked user PIN: "K_Dead"; the login with the page's PIN fails:
//     "K_User_error";
//  3. an image larger than the token's CD area (token_get_cd_info) is refused before anything
//     is written: "ISo_Down_No(ErrorCode = 0x00000400)", the code of a range outside the area;
//  4. pieces of 64 KB, each read into a buffer cleared first, stored 100 ms later from its first
//     2048-byte sector on (a short last piece rounded up to whole sectors, its tail zeros), the
//     progress in KB after each;
//  5. the first failure stops: "ISo_Down_No(ErrorCode = 0x%08X)" under the caption
//     "P_MSGTitle" and a space; success: 500 ms later "ISO_Down_Yes";
//  6. log out, on every way out once step 2 has begun (before the last message, so no login
//     waits on a message box).
// The pauses run on the caller's event loop (timers, no sleep): start() returns at once and the
// window stays responsive. The PIN lives in a wiped buffer until the login.

#include "manager/core/prompter.h"
#include "manager/core/token_api.h"
#include "manager/core/token_table.h"
#include "manager/lang/text_source.h"

#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

#include <vector>

namespace halvesta::manager {

class disc_image_write : public QObject {
    Q_OBJECT

public:
    enum class outcome {
        no_token,       // "K_Find_Error"
        no_file,        // "ISOFile_error"
        pin_locked,     // "K_Dead"
        not_formatted,  // "Init_Info"
        wrong_pin,      // "K_User_error"
        too_large,      // larger than the CD area: nothing written
        failed,         // a library or file failure (the code shown)
        written,        // "ISO_Down_Yes"
        cancelled,      // cancel(): no message
    };
    Q_ENUM(outcome)

    static constexpr int sector_size = HMGR_CD_SECTOR_SIZE;
    static constexpr int piece_size = 64 * 1024;
    static constexpr int piece_pause_ms = 100;
    static constexpr int done_pause_ms = 500;

    disc_image_write(token_api& api, token_table& tokens, const text_source& texts, prompter& ask,
                     QObject* parent = nullptr);
    // Logs out when a write is still under way.
    ~disc_image_write() override;

    bool busy() const { return busy_; }

    // Writes the image at `path` to the current token with `pin` (the window's copy: taken into
    // a wiped buffer and wiped). Ignored while busy. Refusals before the first piece are told
    // and finished before this returns; otherwise the pieces follow on the event loop.
    void start(QString& pin, const QString& path);
    // Stops after the piece under way (the window closing): logs out, no message.
    void cancel();
    // The token list was read again: the token is followed by its serial to its new index; a
    // token no longer listed stops the write ("ISo_Down_No" with HMGR_E_TOKEN_REMOVED).
    void tokens_changed();

signals:
    void busy_changed(bool busy);
    // After each piece stored: KB so far (64 per piece, at most the total) and the file's size
    // in KB (rounded up).
    void progress(qint64 kb_done, qint64 kb_total);
    // `code`: the library's or the file's failure code (0 otherwise).
    void finished(halvesta::manager::disc_image_write::outcome how, int code);

private:
    void next_piece();
    void store_piece();
    void fail(int code);
    void end(outcome how, int code, const QString& message = {}, const QString& caption = {});
    void end_with_caption(outcome how, int code);
    void log_out();

    token_api& api_;
    token_table& tokens_;
    const text_source& texts_;
    prompter& ask_;
    QFile file_;
    std::vector<unsigned char> piece_;
    QTimer pause_;
    int idx_ = -1;
    QString serial_;
    qint64 size_ = 0;
    qint64 offset_ = 0;      // bytes of the file stored so far
    int piece_sectors_ = 0;  // the piece waiting in `piece_`
    qint64 kb_done_ = 0;
    bool busy_ = false;
    bool logged_in_ = false;  // from the logout of step 2 on: log out when it ends
};

}  // namespace halvesta::manager

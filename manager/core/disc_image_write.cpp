/*
 * Writes an image file to the current token's CD area through a chain that runs on the event loop.
 * start() performs every refusal at once and then calls next_piece(), which reads one piece and
 * arms the single-shot pause_ timer; the timer's slot calls store_piece() while piece_sectors_ is
 * non-zero, and store_piece() calls next_piece() again. end() is the only way out: it stops the
 * timer, closes the file, logs out, shows a message and emits the signals. busy_ guards against a
 * second start(), and logged_in_ decides whether an exit still calls token_logout.
 */
#include "manager/core/disc_image_write.h"

#include "manager/core/messages.h"
#include "manager/core/pin_text.h"
#include "manager/core/token_info.h"

#include <QFileInfo>

#include <algorithm>

namespace halvesta::manager {

namespace {

// Returns how many whole units cover n, not n rounded: 5000 bytes in 2048-byte sectors gives (5000
// + 2047) / 2048 = 3; n of 0 gives 0.
qint64 round_up(qint64 n, qint64 unit) {
    return (n + unit - 1) / unit;
}

token_record* find_serial(token_table& tokens, const QString& serial) {
    for (int i = 0; i < tokens.count(); ++i)
        if (tokens.at(i).serial == serial) return &tokens.at(i);
    return nullptr;
}

}  // namespace

disc_image_write::disc_image_write(token_api& api, token_table& tokens, const text_source& texts,
                                   prompter& ask, QObject* parent)
    : QObject(parent), api_(api), tokens_(tokens), texts_(texts), ask_(ask) {
    pause_.setSingleShot(true);
    // piece_sectors_ is zero only after next_piece() passed the end of the file, so that pause
    // ends in success; any other pause stores the piece waiting in the buffer.
    connect(&pause_, &QTimer::timeout, this, [this] {
        if (piece_sectors_ > 0)
            store_piece();
        else
            end(outcome::written, 0, text(texts_, "ISO_Down_Yes"));
    });
}

// Runs no end(): no message and no signals, only the logout while a session may still be open.
disc_image_write::~disc_image_write() {
    pause_.stop();
    if (busy_ && logged_in_) api_.token_logout(idx_);
}

void disc_image_write::start(QString& pin_field, const QString& path) {
    // The PIN is copied before the window's field is wiped, and the wipe comes before the busy
    // check, so even an ignored call clears the field.
    const pin_text pin(pin_field);
    wipe_text(pin_field);
    if (busy_) return;
    busy_ = true;
    emit busy_changed(true);
    const token_record* token = tokens_.current();
    if (token == nullptr) {
        end(outcome::no_token, 0, text(texts_, "K_Find_Error"));
        return;
    }
    file_.setFileName(path);
    if (!QFileInfo(path).isFile() || !file_.open(QIODevice::ReadOnly)) {
        end(outcome::no_file, 0, text(texts_, "ISOFile_error"));
        return;
    }
    size_ = file_.size();
    idx_ = token->index;
    serial_ = token->serial;

    // logged_in_ is set first so that log_out() really calls token_logout, and every end() from
    // here on logs out again.
    logged_in_ = true;  // from here on every way out logs out
    log_out();
    pin_state state;
    if (const int rv = read_pin_state(api_, idx_, true, state); rv == HMGR_E_NOT_FORMATTED) {
        end(outcome::not_formatted, rv, text(texts_, "Init_Info"));
        return;
    } else if (rv != HMGR_OK) {
        fail(rv);
        return;
    }
    if (state.locked) {
        end(outcome::pin_locked, HMGR_E_PIN_LOCKED, text(texts_, "K_Dead"));
        return;
    }
    int tries = 0;
    const int login = api_.token_login(idx_, pin.c_str(), &tries);
    // A PIN of the wrong length is reported the same way as a wrong PIN.
    if (login == HMGR_E_PIN_INCORRECT || login == HMGR_E_PIN_LEN) {
        end(outcome::wrong_pin, login, text(texts_, "K_User_error"));
        return;
    }
    if (login == HMGR_E_PIN_LOCKED) {
        end(outcome::pin_locked, login, text(texts_, "K_Dead"));
        return;
    }
    // HMGR_DEFAULT_PIN is a successful login as well, so the write goes on.
    if (login != HMGR_OK && login != HMGR_DEFAULT_PIN) {
        fail(login);
        return;
    }

    int sectors = 0;
    if (const int rv = api_.token_get_cd_info(idx_, &sectors); rv != HMGR_OK) {
        fail(rv);
        return;
    }
    // The check compares whole sectors: a 5000-byte image needs 3 sectors of 2048 bytes and is
    // refused when the area has fewer.
    if (round_up(size_, sector_size) > sectors) {
        end_with_caption(outcome::too_large, HMGR_E_CD_RANGE);
        return;
    }
    offset_ = 0;
    kb_done_ = 0;
    piece_.assign(piece_size, 0);
    emit progress(0, round_up(size_, 1024));
    next_piece();
}

// Reads the next piece into the cleared buffer and waits before storing it; past the end of the
// file, the success after its pause.
void disc_image_write::next_piece() {
    // Clearing the buffer before each read leaves zeros after the data of a short last piece, and
    // those zeros fill its final sector.
    std::fill(piece_.begin(), piece_.end(), 0);
    // For a 150000-byte file the pieces are 65536, 65536 and 18928 bytes, followed by one call
    // where want is 0.
    const qint64 want = std::min<qint64>(piece_size, size_ - offset_);
    if (want <= 0) {
        piece_sectors_ = 0;
        pause_.start(done_pause_ms);
        return;
    }
    // The file was opened at the start; one that shrinks since then ends short.
    const qint64 got = file_.read(reinterpret_cast<char*>(piece_.data()), want);
    if (got != want) {
        fail(HMGR_E_FILE);
        return;
    }
    // A short piece is rounded up to whole sectors: 18928 bytes become 10 sectors of 2048 bytes,
    // and the last 1552 bytes are the cleared zeros.
    piece_sectors_ = static_cast<int>(round_up(got, sector_size));
    pause_.start(piece_pause_ms);
}

void disc_image_write::store_piece() {
    // offset_ grows by one full piece each time, so the first sector is offset_ / sector_size: 0,
    // then 32, then 64 with 2048-byte sectors.
    const int first = static_cast<int>(offset_ / sector_size);
    const int rv = api_.token_write_cd(idx_, first, piece_sectors_, piece_.data());
    if (rv != HMGR_OK) {
        fail(rv);
        return;
    }
    // Clamped so that the last, shorter piece leaves offset_ equal to size_ and the next call sees
    // want <= 0.
    offset_ = std::min<qint64>(size_, offset_ + piece_size);
    const qint64 kb_total = round_up(size_, 1024);
    // Adds 64 for each piece and caps it at the total: for 150000 bytes the total is 147 KB, and
    // progress reads 64, 128 and then 147 rather than 192.
    kb_done_ = std::min<qint64>(kb_total, kb_done_ + piece_size / 1024);
    emit progress(kb_done_, kb_total);
    if (busy_) next_piece();  // a slot of `progress` may have cancelled
}

void disc_image_write::cancel() {
    if (busy_) end(outcome::cancelled, 0);
}

void disc_image_write::tokens_changed() {
    if (!busy_ || !logged_in_) return;
    if (const token_record* token = find_serial(tokens_, serial_)) {
        idx_ = token->index;
        return;
    }
    // The index may name another token now: it is not touched again, not even to log out.
    logged_in_ = false;
    fail(HMGR_E_TOKEN_REMOVED);
}

void disc_image_write::fail(int code) {
    end_with_caption(outcome::failed, code);
}

// The token's record is marked logged out only while its serial is still listed.
void disc_image_write::log_out() {
    if (!logged_in_) return;
    api_.token_logout(idx_);
    if (token_record* token = find_serial(tokens_, serial_))
        token->state = session_state::logged_out;
}

// "ISo_Down_No(ErrorCode = 0x%08X)" under the caption "P_MSGTitle" and a space.
void disc_image_write::end_with_caption(outcome how, int code) {
    const QString message =
        text(texts_, "ISo_Down_No") + QStringLiteral("(ErrorCode = 0x") + hex_code(code) + u')';
    end(how, code, message, text(texts_, "P_MSGTitle") + u' ');
}

// Every field is reset and busy_ cleared before the message and the signals. A non-empty caption
// selects inform_with_caption; with neither caption nor message, as on cancel, nothing is shown.
void disc_image_write::end(outcome how, int code, const QString& message, const QString& caption) {
    pause_.stop();
    piece_sectors_ = 0;
    file_.close();
    log_out();
    logged_in_ = false;
    busy_ = false;
    if (!caption.isEmpty())
        ask_.inform_with_caption(caption, message);
    else if (!message.isEmpty())
        ask_.inform(message);
    emit busy_changed(false);
    emit finished(how, code);
}

}  // namespace halvesta::manager

/*
 * Test doubles behind the window's interfaces. map_texts answers from two hashes.
 * recording_prompter logs every message in order and answers questions from a flag. fake_token_api
 * serves a vector of fake_token records: the vector index is the token index the window passes
 * back in. Tests script failures by setting the *_rv fields, and afterwards read the call counters
 * to check what the window did. A token with present cleared is dropped by token_find and by every
 * call that goes through at(), so it behaves like a removed key. Calls the window's tests do not
 * exercise answer HMGR_E_NOT_SUPPORTED, an empty result or HMGR_OK without touching any state.
 */
#pragma once
// Fakes for the window's tests: a token library with scripted tokens, a text table that answers
// with the key itself unless told otherwise, a prompter that records what it was asked.

#include <cstring>
#include <vector>

#include <QHash>
#include <QStringList>

#include "manager/core/prompter.h"
#include "manager/core/token_api.h"
#include "manager/lang/text_source.h"

namespace halvesta::manager::test {

// An unknown key reads as the key itself, so tests can assert on key names. An unknown number
// reads as 0.
class map_texts : public text_source {
public:
    QHash<QString, QString> texts;
    QHash<QString, int> numbers;
    QString text(QStringView key) const override {
        return texts.value(key.toString(), key.toString());
    }
    int number(QStringView key) const override { return numbers.value(key.toString(), 0); }
};

class recording_prompter : public prompter {
public:
    QStringList shown;
    QStringList captions;  // of the messages shown with a caption of their own
    // Returned by every ask_yes_no. It defaults to false, so confirmations are declined unless a
    // test sets it.
    bool answer_yes = false;
    void inform(const QString& text) override { shown << text; }
    void inform_with_caption(const QString& caption, const QString& text) override {
        captions << caption;
        shown << text;
    }
    // Questions go into shown as well, so informs and questions appear in one ordered list.
    bool ask_yes_no(const QString& text) override {
        shown << text;
        return answer_yes;
    }
    // Always reports a cancelled SO PIN prompt and leaves the string untouched.
    bool ask_so_pin(QString&) override { return false; }
    void focus(const QString&) override {}
};

struct fake_token {
    const char* serial = "0000000000000001";
    QByteArray label = "token one";
    const char* manufacturer = "Quorvex";
    const char* model = "Halvesta E";
    // Copied whole into token_get_info's output. token_format sets the HMGR_INFO_INITIALISED entry
    // to 1.
    std::array<int, HMGR_TOKEN_INFO_INTS> info{32, 8, 32, 8, 65536, 40000, 0, 0x0102, 7, 1};
    // When either of these is not HMGR_OK, token_get_info or token_get_pin_state returns it before
    // writing any output.
    int info_rv = HMGR_OK;
    int pin_rv = HMGR_OK;
    // tries_left drops by one on each wrong login, and a correct login does not restore it.
    int tries_left = 10, max_tries = 10, locked = 0, default_pin = 0;
    std::vector<QByteArray> containers;  // each with an exchange certificate
    QByteArray user_pin = "user-pin-1";
    bool present = true;
    // The CD area: `cd_sectors` sectors of 2048 bytes, zeros until written; a write answers
    // `cd_write_rv` when it is set.
    int cd_sectors = 64;
    // Stays empty until the first CD read or write, which resizes it to cd_sectors whole sectors
    // of zeros.
    QByteArray cd;
    int cd_write_rv = HMGR_OK;
};

class fake_token_api : public token_api {
public:
    std::vector<fake_token> tokens;
    int init_rv = HMGR_OK;
    // Each counter goes up on every call of its method, failed ones included.
    int inits = 0, uninits = 0, logouts = 0, reloads = 0, cert_reads = 0, logins = 0, formats = 0;
    // Holds the label passed to token_set_label. token_format does not touch it.
    QByteArray last_label;
    int finds = 0;
    int* uninit_seen = nullptr;  // counts uninit_pkcs11 past the fake's own end

    // Returns null for an index out of range or for an absent token. Every per-token call maps
    // that null to HMGR_E_NO_TOKEN, except container_get_cert, which answers
    // HMGR_E_NO_CERTIFICATE.
    fake_token* at(int idx) {
        if (idx < 0 || idx >= static_cast<int>(tokens.size())) return nullptr;
        fake_token& t = tokens[static_cast<std::size_t>(idx)];
        return t.present ? &t : nullptr;
    }

    // The module path is ignored, and the call counts even when init_rv scripts a failure.
    int init_pkcs11(const char*) override {
        ++inits;
        return init_rv;
    }
    int uninit_pkcs11() override {
        ++uninits;
        if (uninit_seen != nullptr) ++*uninit_seen;
        return HMGR_OK;
    }
    // On entry *count is the capacity of indices; on return it is the number written. Present
    // tokens beyond the capacity are dropped. Example: tokens present, absent, present with
    // capacity 4 give indices {0, 2} and count 2.
    int token_find(int* indices, int* count) override {
        ++finds;
        int n = 0;
        for (std::size_t i = 0; i < tokens.size(); ++i)
            if (tokens[i].present && n < *count) indices[n++] = static_cast<int>(i);
        *count = n;
        return HMGR_OK;
    }
    int token_connect(int idx) override { return at(idx) ? HMGR_OK : HMGR_E_NO_TOKEN; }
    // Copies at most size-1 bytes of each string. strncpy zero-pads shorter strings.
    int token_get_info(int idx, char* serial, char* label, char* manufacturer, char* model,
                       int* info) override {
        fake_token* t = at(idx);
        if (t == nullptr) return HMGR_E_NO_TOKEN;
        if (t->info_rv != HMGR_OK) return t->info_rv;
        std::strncpy(serial, t->serial, HMGR_SERIAL_SIZE - 1);
        std::strncpy(label, t->label.constData(), HMGR_LABEL_SIZE - 1);
        std::strncpy(manufacturer, t->manufacturer, HMGR_MANUFACTURER_SIZE - 1);
        std::strncpy(model, t->model, HMGR_MODEL_SIZE - 1);
        std::memcpy(info, t->info.data(), sizeof(int) * HMGR_TOKEN_INFO_INTS);
        return HMGR_OK;
    }
    // The second argument is ignored, so every PIN kind reports the same scripted state.
    int token_get_pin_state(int idx, int, int* tries_left, int* max_tries, int* locked,
                            int* default_pin) override {
        fake_token* t = at(idx);
        if (t == nullptr) return HMGR_E_NO_TOKEN;
        if (t->pin_rv != HMGR_OK) return t->pin_rv;
        *tries_left = t->tries_left;
        *max_tries = t->max_tries;
        *locked = t->locked;
        *default_pin = t->default_pin;
        return HMGR_OK;
    }
    // A PIN equal to user_pin succeeds. Otherwise tries_left drops first and the new value is
    // reported: with 10 left, one wrong PIN returns HMGR_E_PIN_INCORRECT and sets *tries to 9.
    int token_login(int idx, const char* pin, int* tries) override {
        ++logins;
        fake_token* t = at(idx);
        if (t == nullptr) return HMGR_E_NO_TOKEN;
        if (t->user_pin == pin) return HMGR_OK;
        if (tries != nullptr) *tries = --t->tries_left;
        return HMGR_E_PIN_INCORRECT;
    }
    int token_login_so(int, const char*, int*) override { return HMGR_E_NOT_SUPPORTED; }
    int token_logout(int) override {
        ++logouts;
        return HMGR_OK;
    }
    int token_reload_all_objects(int) override {
        ++reloads;
        return HMGR_OK;
    }
    int token_change_upin(int, const char*, const char*) override { return HMGR_E_NOT_SUPPORTED; }
    int token_change_sopin(int, const char*, const char*) override { return HMGR_E_NOT_SUPPORTED; }
    int token_set_upin(int, const char*, const char*) override { return HMGR_E_NOT_SUPPORTED; }
    // Stores the label on the token too, so the next token_get_info returns it.
    int token_set_label(int idx, const char* label) override {
        fake_token* t = at(idx);
        if (t == nullptr) return HMGR_E_NO_TOKEN;
        last_label = label;
        t->label = label;
        return HMGR_OK;
    }
    // Takes the label from the fixed-size settings field up to its first NUL or its full size, and
    // marks the token initialised. Other settings are ignored.
    int token_format(int idx, const halvesta_format_settings* settings) override {
        fake_token* t = at(idx);
        if (t == nullptr) return HMGR_E_NO_TOKEN;
        ++formats;
        t->label =
            QByteArray(settings->label,
                       static_cast<qsizetype>(qstrnlen(settings->label, sizeof settings->label)));
        t->info[HMGR_INFO_INITIALISED] = 1;
        return HMGR_OK;
    }
    // The challenge is 00 01 02 ... 0F.
    int token_get_challenge(int idx, unsigned char* challenge) override {
        // The fixed challenge lets a test compute the expected answer with remote_response.
        if (at(idx) == nullptr) return HMGR_E_NO_TOKEN;
        for (int i = 0; i < HMGR_CHALLENGE_SIZE; ++i) challenge[i] = static_cast<unsigned char>(i);
        return HMGR_OK;
    }
    int token_remote_unlock_upin(int, const unsigned char*, int, const char*) override {
        return HMGR_E_NOT_SUPPORTED;
    }
    // Writes the names back to back, each with a terminating NUL. On entry *length is the buffer
    // size; on return it is the bytes used. Example: "a" and "bc" give "a\0bc\0" and length 5.
    // With a buffer of 4, "bc" does not fit, and the call returns HMGR_E_ARGUMENTS with *length
    // unchanged.
    int container_load_all(int idx, char* names, int* length) override {
        fake_token* t = at(idx);
        if (t == nullptr) return HMGR_E_NO_TOKEN;
        int used = 0;
        for (const QByteArray& name : t->containers) {
            if (used + name.size() + 1 > *length) return HMGR_E_ARGUMENTS;
            std::memcpy(names + used, name.constData(), static_cast<std::size_t>(name.size()));
            used += static_cast<int>(name.size());
            names[used++] = '\0';
        }
        *length = used;
        return HMGR_OK;
    }
    // Only the exchange key spec has a certificate. Its bytes are the container name without a
    // terminator, so helper_get_cert_info2 turns it into "CN=<name>".
    int container_get_cert(int idx, const char* name, int key_spec, unsigned char* cert,
                           int* length) override {
        ++cert_reads;
        if (at(idx) == nullptr || key_spec != HMGR_SPEC_EXCHANGE) return HMGR_E_NO_CERTIFICATE;
        const std::size_t n = std::strlen(name);
        std::memcpy(cert, name, n);
        *length = static_cast<int>(n);
        return HMGR_OK;
    }
    int container_get_pubkey(int, const char*, int, int*, int*) override { return HMGR_E_NO_KEY; }
    int container_get_prikey(int, const char*, int, int*, int*) override { return HMGR_E_NO_KEY; }
    int container_create_new(int, const char*) override { return HMGR_E_NOT_SUPPORTED; }
    int container_delete(int, const char*) override { return HMGR_E_NOT_SUPPORTED; }
    int container_delete_cert(int, const char*, int) override { return HMGR_E_NOT_SUPPORTED; }
    // No standalone certificates exist, so the count is always 0.
    int token_find_standalone_certs(int, int* count) override {
        *count = 0;
        return HMGR_OK;
    }
    int token_get_cert(int, int, unsigned char*, int*) override { return HMGR_E_NO_CERTIFICATE; }
    int token_delete_cert(int, int) override { return HMGR_E_NOT_SUPPORTED; }
    int container_addcert_to_store(const char*, const char*, int, int,
                                   const unsigned char*) override {
        return HMGR_E_NOT_SUPPORTED;
    }
    int remove_all_certs_from_store(const char*) override { return HMGR_OK; }
    int helper_add_root_cert_to_store(int, const unsigned char*, int) override {
        return HMGR_E_NOT_SUPPORTED;
    }
    int pkcs12_file_parse(const char*, const char*, int*) override { return HMGR_E_NOT_SUPPORTED; }
    int p7b_file_parse(const char*, int*) override { return HMGR_E_NOT_SUPPORTED; }
    int pkcs12_file_get_certinfo(int, int*) override { return HMGR_E_NOT_SUPPORTED; }
    int p7b_file_get_certinfo(int, int*) override { return HMGR_E_NOT_SUPPORTED; }
    int pkcs12_import_certificate(int, const char*, int, int) override {
        return HMGR_E_NOT_SUPPORTED;
    }
    int x509_import_certificate(int, const char*) override { return HMGR_E_NOT_SUPPORTED; }
    int x509_import_container_certificate(int, const char*, int, const char*) override {
        return HMGR_E_NOT_SUPPORTED;
    }
    int p7b_import_certificate(int, const char*, int, int) override { return HMGR_E_NOT_SUPPORTED; }
    int x509_get_certificate_container(int, const unsigned char*, int, int*, char*) override {
        return HMGR_E_NOT_SUPPORTED;
    }
    // The fake's "certificate" is its container's name; the subject says so.
    int helper_get_cert_info2(const unsigned char* der, int length,
                              halvesta_cert_info* info) override {
        *info = halvesta_cert_info{};
        // The DER bytes are taken as the name. The subject is cut to fit its buffer, which stays
        // terminated from the zeroed struct.
        const std::string subject = "CN=" + std::string(reinterpret_cast<const char*>(der),
                                                        static_cast<std::size_t>(length));
        std::strncpy(info->subject, subject.c_str(), sizeof info->subject - 1);
        return HMGR_OK;
    }
    int token_get_cd_info(int idx, int* sectors) override {
        fake_token* t = at(idx);
        if (t == nullptr) return HMGR_E_NO_TOKEN;
        *sectors = t->cd_sectors;
        return HMGR_OK;
    }
    // The scripted failure is checked before the range. The range test is written as first >
    // cd_sectors - count so first + count cannot overflow: with 64 sectors, first 60 and count 4
    // pass, while count 5 fails. The area is zero-filled to full size before copying.
    int token_write_cd(int idx, int first, int count, const unsigned char* buffer) override {
        fake_token* t = at(idx);
        if (t == nullptr) return HMGR_E_NO_TOKEN;
        if (t->cd_write_rv != HMGR_OK) return t->cd_write_rv;
        if (first < 0 || count < 1 || first > t->cd_sectors - count) return HMGR_E_CD_RANGE;
        t->cd.resize(qsizetype{t->cd_sectors} * HMGR_CD_SECTOR_SIZE, '\0');
        std::memcpy(t->cd.data() + qsizetype{first} * HMGR_CD_SECTOR_SIZE, buffer,
                    static_cast<std::size_t>(count) * HMGR_CD_SECTOR_SIZE);
        return HMGR_OK;
    }
    // Uses the same range rule as writing. The resize means sectors never written read back as
    // zeros.
    int token_read_cd(int idx, int first, int count, unsigned char* buffer) override {
        fake_token* t = at(idx);
        if (t == nullptr) return HMGR_E_NO_TOKEN;
        if (first < 0 || count < 1 || first > t->cd_sectors - count) return HMGR_E_CD_RANGE;
        t->cd.resize(qsizetype{t->cd_sectors} * HMGR_CD_SECTOR_SIZE, '\0');
        std::memcpy(buffer, t->cd.constData() + qsizetype{first} * HMGR_CD_SECTOR_SIZE,
                    static_cast<std::size_t>(count) * HMGR_CD_SECTOR_SIZE);
        return HMGR_OK;
    }
};

}  // namespace halvesta::manager::test

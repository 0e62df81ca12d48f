#pragma once
// The manager's one window ("TQuorvexHalvestaE_Mgr", fixed size): the header picture when the
// program folder has one, the navigation tree `tv` on the left, the page area `RPC` (twelve
// pages, no tabs shown) on the right. It shows the token table and forwards the pages' buttons
// to the actions of core, applying what they return; the rules themselves live in core.

#include <functional>
#include <memory>

#include <QUrl>
#include <QWidget>

class QLabel;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace halvesta::manager {

class cert_actions;
class disc_image_write;
class cert_import_flow;
class init_config_file;
class prompter;
class text_source;
class token_actions;
class token_api;
class token_table;
class update_check;
struct action_outcome;
struct token_record;
struct window_pages;

class main_window : public QWidget {
    Q_OBJECT
public:
    // `program_folder` holds "res/top_img.jpg" (optional). The window keeps references to
    // `api`, `texts` and `tokens`; they outlive it.
    main_window(token_api& api, const text_source& texts, token_table& tokens,
                const QString& program_folder, const QString& version);
    ~main_window() override;

    // The actions behind the buttons and the format page's defaults (none: the buttons of the
    // actions do nothing, as in tests of the window alone).
    void set_actions(token_actions* actions, const init_config_file* defaults);

    // Captions, list headers, the title, the font and the four action switches from the texts.
    void apply_texts();
    // Enumerates the tokens into the table and shows them. False when none was found.
    bool enumerate();
    // The table was enumerated (here or by the device controller): the tree is built again,
    // the first token selected and its information shown (or "K_Find_Error").
    void show_tokens();
    // Selects the node `item` as a click would (null: nothing).
    void select(QTreeWidgetItem* item);
    // The "LoadCert" message: the certificate page is rebuilt if shown, else the current
    // token's certificates are read again when its page is next opened.
    void load_cert_message();
    // The system page's rows built again: at once, or row by row as "More" does.
    void fill_system_page(bool slowly);
    // "Save": asks for a file (default "SystemInfo.txt"), writes the rows, opens the file.
    void save_system_info();

    // The catalogue's languages in the language box (`cbLanguageID`, hidden), `current` chosen.
    void set_languages(const QList<QPair<int, QString>>& languages, int current);

    // The PKCS#11 module the system page looks for (default: the text of "PKCS11Name").
    void set_module_name(const QString& name);
    QString module_name() const;

    token_table& tokens() { return tokens_; }

    prompter& messages() { return *prompter_; }
    // What the refresh button (`AcFindKeyRefresh`) does; by default the window enumerates.
    void set_refresh(std::function<void()> refresh);

    // Seams for tests: the prompter, the save-file question and the desktop's opener.
    void set_prompter(prompter* replacement);
    void set_file_chooser(std::function<QString(const QString&)> chooser);
    void set_opener(std::function<void(const QUrl&)> opener);
    // The open-file question of the disc-image page (given the filter "ISO File (*.iso)").
    void set_open_file_chooser(std::function<QString(const QString&)> chooser);

    // The update behind `AcUpdate` (the window does not own it); the button is shown from now
    // on. Its busy state disables the button, its progress fills `PBSystem`, closing the window
    // cancels it.
    void set_updater(update_check* updater);
    // The disc-image write behind `AcDownISO` (the window's own).
    disc_image_write& disc_writer() { return *disc_writer_; }

    // The certificate import (`AcInputCert`), for tests' seams.
    cert_import_flow& importer() { return *import_flow_; }

    QTreeWidget* tv;
    QTabWidget* RPC;
    QLabel* imgTop;  // null without a picture

signals:
    // The user chose the language `id` in the language box.
    void language_picked(int id);

protected:
    // A write or an update under way is stopped (the write logs out).
    void closeEvent(QCloseEvent* event) override;

private:
    void on_current_changed(QTreeWidgetItem* item, QTreeWidgetItem* previous);
    void show_page(int page, token_record* token);
    void show_token_info();
    void show_certificates(token_record& token);
    void load_format_defaults();
    void wire_pages();
    void wire_actions();
    void wire_disc_image();
    void update_enabled();
    // The certificate page (window_certs.cpp): its actions made, its buttons wired and enabled,
    // the viewer shown.
    void make_cert_actions();
    void wire_certs();
    void update_cert_buttons();
    void show_certificate();
    void apply(const action_outcome& outcome);

    token_api& api_;
    const text_source& texts_;
    token_table& tokens_;
    QString version_;
    QString module_name_;
    std::unique_ptr<window_pages> pages_;
    std::unique_ptr<prompter> own_prompter_;
    prompter* prompter_;
    token_actions* actions_ = nullptr;
    std::unique_ptr<prompter> cert_prompter_;  // the window's prompter of the moment
    std::unique_ptr<cert_actions> cert_actions_;
    const init_config_file* format_defaults_ = nullptr;
    std::function<QString(const QString&)> choose_file_;
    std::function<void(const QUrl&)> open_file_;
    std::function<void()> refresh_;
    std::function<QString(const QString&)> choose_open_file_;
    std::unique_ptr<prompter> forward_prompter_;  // to prompter_, whichever it is
    std::unique_ptr<disc_image_write> disc_writer_;
    update_check* updater_ = nullptr;
    QTreeWidgetItem* previous_node_ = nullptr;
    // A "LoadCert" came while another page was shown: the token's position.
    int reload_certs_for_ = -1;
    // Last: it goes first, waiting for an import call still running.
    std::unique_ptr<cert_import_flow> import_flow_;
};

}  // namespace halvesta::manager

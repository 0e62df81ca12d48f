#pragma once
// The manager's one window ("TQuorvexHalvestaE_Mgr", fixed size): the header picture when the
// program folder has one, the navigation tree `tv` on the left, the page area `RPC` (twelve
// pages, no tabs shown) on the right. It shows what enumeration read of the tokens and forwards
// the pages' buttons; the rules of the actions are not decided here.

#include <functional>
#include <memory>
#include <vector>

#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "manager/ui/info_rows.h"
#include "manager/ui/tokens.h"

class QLabel;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace halvesta::manager {

class prompter;
class text_source;
class token_api;
struct window_pages;

class main_window : public QWidget {
    Q_OBJECT
public:
    // `program_folder` holds "res/top_img.jpg" (optional). The window keeps references to
    // `api` and `texts`; both outlive it.
    main_window(token_api& api, const text_source& texts, const QString& program_folder,
                const QString& version);
    ~main_window() override;

    // Captions, list headers, the title, the font and the four action switches from the texts.
    void apply_texts();
    // The library is loaded: enumerate. False when no token was found.
    bool enumerate();
    // Selects the node `item` as a click would (null: nothing).
    void select(QTreeWidgetItem* item);
    // The "LoadCert" message: the certificate page is rebuilt if shown, else the current
    // token's certificates are read again when its page is next opened.
    void load_cert_message();
    // The system page's rows built again: at once, or row by row as "More" does.
    void fill_system_page(bool slowly);
    // "Save": asks for a file (default "SystemInfo.txt"), writes the rows, opens the file.
    void save_system_info();

    // The PKCS#11 module the system page looks for (default: the text of "PKCS11Name").
    void set_module_name(const QString& name);
    QString module_name() const;

    const std::vector<token_record>& tokens() const { return tokens_; }
    int current_token() const { return current_; }
    token_record* current_record();
    // The position of the first token not initialised; -1 when all are.
    int first_uninitialised() const;

    prompter& messages() { return *prompter_; }
    // Seams for tests: the prompter, the save-file question and the desktop's opener.
    void set_prompter(prompter* replacement);
    void set_file_chooser(std::function<QString(const QString&)> chooser);
    void set_opener(std::function<void(const QUrl&)> opener);

    QTreeWidget* tv;
    QTabWidget* RPC;
    QLabel* imgTop;  // null without a picture

signals:
    // The tree and the token table were rebuilt.
    void enumerated(bool found);

private:
    void on_current_changed(QTreeWidgetItem* item);
    void show_token_info(int position);
    void show_certificates(token_record& token);
    void log_out();
    void wire_pages();

    token_api& api_;
    const text_source& texts_;
    QString version_;
    QString module_name_;
    std::unique_ptr<window_pages> pages_;
    std::unique_ptr<prompter> own_prompter_;
    prompter* prompter_;
    std::function<QString(const QString&)> choose_file_;
    std::function<void(const QUrl&)> open_file_;
    std::vector<token_record> tokens_;
    int current_ = -1;
};

}  // namespace halvesta::manager

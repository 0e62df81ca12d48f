#pragma once
// "Initconfig.ini": the format page's defaults. The copy beside the program (read-only once
// installed) is the deployer's; after a format the page's choices are written to the user
// folder, and reading prefers that copy.

#include "manager/core/format_settings.h"

#include <QString>

#include <optional>

namespace halvesta::manager {

class init_config_file {
public:
    static constexpr const char* file_name = "Initconfig.ini";
    static constexpr const char* section = "InitData";

    init_config_file(QString program_folder, QString user_folder);

    // The user folder's copy if it exists, else the program folder's, else nothing. Missing keys
    // take their defaults (tries 10 and 10, disableCD 0, texts empty).
    std::optional<init_config> read() const;
    // Writes `config` to the user folder (made when missing). False when it cannot be written.
    bool write(const init_config& config) const;
    // After a successful format: the label, the tries and disableCD of `page` replace those read;
    // the PIN defaults stay as they were read (the PINs just set are never written to a file).
    bool remember_format(const format_page& page) const;

    QString program_path() const;
    QString user_path() const;

private:
    QString program_folder_;
    QString user_folder_;
};

}  // namespace halvesta::manager

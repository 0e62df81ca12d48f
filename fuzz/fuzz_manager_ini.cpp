// Arbitrary bytes as one of the manager's INI files: decoded, parsed and looked up; then one key
// written into the text, which must read back as written while every other value stays.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "manager/lang/ini_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvesta::manager::ini;
    const std::optional<decoded> text = decode(std::span<const uint8_t>(data, size));
    if (!text) return 0;
    const document before = document::parse(text->utf8);
    (void)before.find("Caption", "K_Dead");
    if (const std::string* v = before.find("Caption", "FontSize")) (void)leading_integer(*v);

    const std::string edited = with_value(text->utf8, "Language", "LanguageID", "2052, ;x");
    const document after = document::parse(edited);
    const std::string* written = after.find("Language", "LanguageID");
    if (!written || *written != "2052, ;x") __builtin_trap();
    for (const document::section& s : before.sections()) {
        for (const document::entry& e : s.entries) {
            if (fold(s.name) == "language" && fold(e.key) == "languageid") continue;
            const std::string* old_value = before.find(s.name, e.key);
            const std::string* new_value = after.find(s.name, e.key);
            if ((old_value == nullptr) != (new_value == nullptr)) __builtin_trap();
            if (old_value && *old_value != *new_value) __builtin_trap();
        }
    }
    // Written back in the file's own encoding, the text decodes to what was written (UTF-8 as
    // it stands; UTF-16 at least without failing).
    const std::string bytes = encode(edited, text->from);
    const std::optional<decoded> again = decode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (bytes.size() <= max_file_size && !again) __builtin_trap();
    const bool utf8 = text->from == encoding::utf8 || text->from == encoding::utf8_bom;
    if (again && utf8 && again->utf8 != edited && text->from == again->from) __builtin_trap();
    return 0;
}

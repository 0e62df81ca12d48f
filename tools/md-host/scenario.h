// md-host's scenarios: named runs of Card* calls that print what they do and check what the
// library answers. Each area keeps its rows in a table of its own file and registers it with
// HALVESTA_MD_HOST_SCENARIOS(table); main lists and runs them by name.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tools/md-host/host.h"

namespace halvesta::mdhost {

// Command-line settings the scenarios use.
struct options {
    std::string library;
    std::string reader;
    std::string user_pin = "50738216";
    std::string so_pin = "so-pin-2024";
    std::string new_pin = "user-pin-2024";
};

// Counts the checks of a run; a failed check is printed and makes md-host exit 1.
class checker {
public:
    // Prints "ok"/"FAIL" with what was checked; returns the outcome.
    bool expect(bool ok, const char* what, ...) __attribute__((format(printf, 3, 4)));
    // The result of a call against the one expected.
    bool expect_rc(DWORD rc, DWORD expected, const char* what, ...)
        __attribute__((format(printf, 4, 5)));
    int failures() const noexcept { return failures_; }

private:
    int failures_ = 0;
};

struct run_context {
    md_host& host;
    const options& opts;
    checker& check;
};

struct scenario {
    const char* name;
    const char* summary;
    void (*run)(run_context&);
};

// Every registered scenario, in registration order within each table.
std::vector<scenario>& scenario_registry();

struct scenario_table_registrar {
    explicit scenario_table_registrar(std::span<const scenario> rows) {
        auto& all = scenario_registry();
        all.insert(all.end(), rows.begin(), rows.end());
    }
};

#define HALVESTA_MD_HOST_SCENARIOS(table) \
    static const ::halvesta::mdhost::scenario_table_registrar halvesta_md_host_rows_##table(table)

// Helpers for scenarios.
std::u16string wide(const std::string& text);
// The administrator's response to a challenge: the PIN proof of the SO PIN over it (AES-128
// in ECB mode under the first 16 bytes of SHA-256 of the PIN, block by block).
std::vector<uint8_t> admin_response(const std::string& so_pin, std::span<const uint8_t> challenge);

}  // namespace halvesta::mdhost

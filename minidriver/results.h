// The one translation of device and token results (0, the command layer's local codes, PC/SC
// errors, token status words) into the codes of the minidriver interface. It stands on the
// command layer's classification (vexaapi/result_class.h); the few statuses the interface
// names on their own (a file that exists, a directory that is not empty) are told apart here
// and nowhere else.
#pragma once

#include <cstdint>

#include "minidriver/card_types.h"

namespace halvesta::minidriver {

// What a failure means at one entry point. The defaults are the interface's usual answers.
struct failure_codes {
    DWORD not_found = sc::f_internal_error;  // 6A82: e_file_not_found or e_dir_not_found
    DWORD exists = sc::error_file_exists;    // 6A89
    DWORD not_empty = sc::f_internal_error;  // 6A81 (deleting a directory: error_dir_not_empty)
    DWORD other = sc::f_internal_error;      // everything else that is no PIN fault
    DWORD key_parameter = sc::f_internal_error;  // 6A99: a key parameter the token refuses
};

inline constexpr failure_codes file_failures{sc::e_file_not_found};
inline constexpr failure_codes directory_failures{sc::e_dir_not_found, sc::error_file_exists,
                                                  sc::error_dir_not_empty};
inline constexpr failure_codes comm_failures{sc::f_comm_error, sc::error_file_exists,
                                             sc::f_comm_error, sc::f_comm_error};

// Any command's result: 0 only for 0; 6982 w_security_violation; a wrong PIN (63Cx, x > 0)
// w_wrong_chv; a blocked PIN (6983, 63C0) w_chv_blocked; 6A82/6A89/6A81 and the rest per codes.
DWORD scard_result(uint32_t rc, const failure_codes& codes = {}) noexcept;

// A PIN or response verification: 0 only for 0; a wrong one (63Cx or 64Cx, x > 0) w_wrong_chv
// with its tries left in *tries; a blocked one (6983, 63C0, 64C0) w_chv_blocked with 0. Every other failure (transport included) maps as
// scard_result and leaves *tries 0: nothing but 9000 ever logs anyone in.
DWORD pin_result(uint32_t rc, DWORD* tries) noexcept;

// Whether a result is this token status: for the few places the interface keys on one status
// (a read past the end of a file, 6B00).
bool is_status(uint32_t rc, uint16_t status) noexcept;

// Whether a result says the file (or directory) is not there (6A82), or already exists (6A89):
// for the steps that take either as done.
bool is_not_found(uint32_t rc) noexcept;
bool is_exists(uint32_t rc) noexcept;

}  // namespace halvesta::minidriver

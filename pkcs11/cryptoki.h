#pragma once
// The PKCS#11 types of the native Linux ABI, from p11-kit's header in its standard-name mode.
//
// p11-kit's header keeps a second, lower-case naming scheme by defining macros such as
// `value`, `count`, `reserved`, `slot_id` and `parameter` as aliases of the standard member
// names. Those macros would silently rename identifiers in every file that includes this one
// (and break standard headers included after it), so they are removed again here. Always
// include the PKCS#11 header through this file.

#include <p11-kit/pkcs11.h>

#include <cstddef>

#undef cryptoki_version
#undef manufacturer_id
#undef library_description
#undef library_version
#undef slot_description
#undef hardware_version
#undef firmware_version
#undef serial_number
#undef max_session_count
#undef session_count
#undef max_rw_session_count
#undef rw_session_count
#undef max_pin_len
#undef min_pin_len
#undef total_public_memory
#undef free_public_memory
#undef total_private_memory
#undef free_private_memory
#undef utc_time
#undef slot_id
#undef device_error
#undef value
#undef value_len
#undef count
#undef parameter
#undef parameter_len
#undef params
#undef min_key_size
#undef max_key_size
#undef create_mutex
#undef destroy_mutex
#undef lock_mutex
#undef unlock_mutex
#undef reserved
#undef hash_alg
#undef s_len
#undef source_data
#undef source_data_len
#undef counter_bits
#undef iv_ptr
#undef iv_len
#undef iv_bits
#undef aad_ptr
#undef aad_len
#undef tag_bits
#undef shared_data_len
#undef shared_data
#undef public_data_len
#undef public_data
#undef string_data
#undef string_data_len
#undef data_params

// A length or count handed to a PKCS#11 caller. CK_ULONG is 8 bytes on Linux and 4 on Windows;
// every value passed here is bounded by a CK_ULONG the caller gave or by the token's memory.
constexpr CK_ULONG ck_ulong(std::size_t n) noexcept {
    return static_cast<CK_ULONG>(n);
}

#pragma once
// The object names of the edit fields the actions read, clear and focus (the window gives its
// widgets these names), and the pages the actions show.

namespace halvesta::manager::fields {

// Page 3, login.
inline constexpr const char* user_pin = "edtUPIN";
// Page 1, change user PIN.
inline constexpr const char* old_user_pin = "edtOldUPin";
inline constexpr const char* new_user_pin1 = "edtNewUPin1";
inline constexpr const char* new_user_pin2 = "edtNewUPin2";
// Page 2, token label.
inline constexpr const char* key_name = "edtKeyName";
// Page 7, format.
inline constexpr const char* init_label = "edtInitLabel";
inline constexpr const char* init_issuer = "edtInitIssuer";
inline constexpr const char* init_so_pin = "edtInitSOPin";
inline constexpr const char* init_user_pin = "edtInitUPin";
// Page 8, change SO PIN.
inline constexpr const char* old_so_pin = "edtOldSOPin";
inline constexpr const char* new_so_pin1 = "edtNewSOPin1";
inline constexpr const char* new_so_pin2 = "edtNewSOPin2";
// Page 9, unblock the user PIN with the SO PIN.
inline constexpr const char* unlock_so_pin = "edtUnlockSOPin";
inline constexpr const char* unlock_user_pin1 = "edtUnlockUPin1";
inline constexpr const char* unlock_user_pin2 = "edtUnlockUPin2";
// Page 11, remote unblock.
inline constexpr const char* challenge = "edtChallenge";
inline constexpr const char* response = "edtResponse";
inline constexpr const char* remote_user_pin1 = "edtRemoteUPin1";
inline constexpr const char* remote_user_pin2 = "edtRemoteUPin2";

}  // namespace halvesta::manager::fields

namespace halvesta::manager::pages {

inline constexpr int token_info = 0;
inline constexpr int change_user_pin = 1;
inline constexpr int key_name = 2;
inline constexpr int login = 3;
inline constexpr int certificates = 4;
inline constexpr int system_info = 5;
inline constexpr int about = 6;
inline constexpr int format = 7;
inline constexpr int change_so_pin = 8;
inline constexpr int unlock = 9;
inline constexpr int disc_image = 10;
inline constexpr int remote_unlock = 11;

}  // namespace halvesta::manager::pages

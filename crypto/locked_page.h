// The page of a locked_secret, from the OS: locked into RAM (mlock on Linux, locked_page.cpp;
// VirtualLock on Windows, locked_page_win.cpp), and wiped before it is given back.
#pragma once

#include <cstdint>

namespace halvesta::crypto {

// A fresh page of at least locked_secret::capacity bytes, locked into RAM; null when none
// could be locked (a page that might reach swap is never handed out).
uint8_t* take_locked_page() noexcept;
// Wipes the whole page, unlocks and frees it.
void give_back_locked_page(uint8_t* page) noexcept;

}  // namespace halvesta::crypto

/* winscard.dll for Windows programs under Wine: every export is forwarded to hlvscard.dll, the
 * Winelib bridge to pcsc-lite (winscard_bridge.c). Wine's builtin winscard.dll is a stub and is
 * found before any other builtin of that name, so the bridge has a name of its own and this
 * native forwarder takes winscard.dll's place (WINEDLLOVERRIDES=winscard=n). */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

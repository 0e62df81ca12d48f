// The entry point of our Windows DLLs: notes a detach at process exit (a non-null reserved
// pointer) before the C runtime runs the DLL's static destructors (platform/process_end.h).
#include "platform/process_end.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        halvesta::platform::note_process_ending();
    return TRUE;
}

#pragma once
// Whether the process is ending under the library's feet. On Windows a DLL's static
// destructors run at process exit after every other thread was stopped where it stood; work
// that waits for those threads (joining the slot monitor, closing sessions under their locks)
// would wait for ever, so it is skipped then: the system takes everything back. On Linux exit
// handlers run with the threads alive and the answer is always no.

namespace halvesta::platform {

bool process_is_ending() noexcept;

// Called from the DLL's entry point when it is detached because the process ends (Windows).
void note_process_ending() noexcept;

}  // namespace halvesta::platform

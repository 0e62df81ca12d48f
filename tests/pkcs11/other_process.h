#pragma once
// Another copy of the probe as a second application: run_self runs it to its end;
// with_other_process keeps it running (report_ready_and_stay, its half) while the probe works.

#ifdef _WIN32
#include "tests/pkcs11/other_process_win.h"
#else
#include "tests/pkcs11/other_process_posix.h"
#endif

// halvesta_minidriver.dll under Wine, hosted the way the base smart card provider starts it:
// a PC/SC context and card handle from WinSCard (the bridge, the private pcscd), CARD_DATA with
// the card's ATR and the allocation callbacks, CardAcquireContext, then the card's "cardid"
// file read through the function table, and CardDeleteContext. Refusals first: no CARD_DATA,
// and a foreign ATR.
//   md_smoke.exe MINIDRIVER.dll
#include "minidriver/card_types.h"

#include <windows.h>
#include <winscard.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace md = halvesta::minidriver;

namespace {

void* csp_alloc(size_t size) {
    return std::calloc(1, size);
}
void* csp_realloc(void* address, size_t size) {
    return std::realloc(address, size);
}
void csp_free(void* address) {
    std::free(address);
}

int fail(const char* what, unsigned long code) {
    std::printf("FAIL %s: 0x%lx\n", what, code);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered, so each "ok"/"FAIL" line is already out if a later call into the minidriver or
    // the bridge ends the process.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Without an argument the DLL is looked up by its plain name, through Wine's usual search
    // path.
    HMODULE dll = LoadLibraryA(argc > 1 ? argv[1] : "halvesta_minidriver.dll");
    if (dll == nullptr) return fail("LoadLibrary", GetLastError());
    auto acquire = reinterpret_cast<md::PFN_CARD_DELETE_CONTEXT>(
        reinterpret_cast<void*>(GetProcAddress(dll, "CardAcquireContext")));
    auto acquire2 = reinterpret_cast<md::DWORD (*)(md::CARD_DATA*, md::DWORD)>(
        reinterpret_cast<void*>(acquire));
    if (acquire == nullptr) return fail("GetProcAddress CardAcquireContext", GetLastError());
    // The first refusal needs no PC/SC state: with CARD_DATA null, the only acceptable result is
    // SCARD_E_INVALID_PARAMETER, and anything else, success included, fails the run.
    if (const auto rc = acquire2(nullptr, 0); rc != md::sc::e_invalid_parameter)
        return fail("CardAcquireContext(NULL) should be SCARD_E_INVALID_PARAMETER", rc);
    std::printf("ok   CardAcquireContext refuses a missing CARD_DATA\n");

    SCARDCONTEXT context = 0;
    if (LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context))
        return fail("SCardEstablishContext", static_cast<unsigned long>(rv));
    // SCardListReadersA fills a multi-string of NUL-terminated names. Passing the buffer itself to
    // SCardConnectA therefore names only the first reader.
    char readers[1024];
    DWORD length = sizeof readers;
    if (LONG rv = SCardListReadersA(context, nullptr, readers, &length))
        return fail("SCardListReadersA", static_cast<unsigned long>(rv));
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (LONG rv = SCardConnectA(context, readers, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                                &protocol))
        return fail("SCardConnectA", static_cast<unsigned long>(rv));
    // 36 bytes is the Windows ATR size, also used by rgbAtr in the reader states. atr_length goes
    // in as that capacity and comes back as the card's real length.
    BYTE atr[36];
    DWORD atr_length = sizeof atr, state = 0, names = 0;
    // Names are not wanted: with a null buffer and a length pointer, only the reader name's length
    // is stored in `names`.
    if (LONG rv = SCardStatusA(card, nullptr, &names, &state, &protocol, atr, &atr_length))
        return fail("SCardStatusA", static_cast<unsigned long>(rv));
    std::printf("ok   connected to %s (ATR %lu bytes)\n", readers,
                static_cast<unsigned long>(atr_length));

    // The reader's state by both name kinds: present, with the ATR SCardStatus gave.
    wchar_t wide_reader[256] = {};
    // The reader name is converted to UTF-16 so that the W call can ask about the same reader as
    // the A call.
    MultiByteToWideChar(CP_UTF8, 0, readers, -1, wide_reader, 255);
    SCARD_READERSTATEA state_a{};
    state_a.szReader = readers;
    SCARD_READERSTATEW state_w{};
    state_w.szReader = wide_reader;
    struct state_case {
        const char* what;
        LONG (*wait)(SCARDCONTEXT, void*);
        void* state;
        DWORD* event;
        DWORD* length;
        BYTE* bytes;
    };
    // One table drives both status checks. A timeout of 0 makes each call report the current state
    // at once instead of waiting for a change. The void* hides the A/W struct type from the loop.
    const state_case states[] = {
        {"SCardGetStatusChangeA",
         [](SCARDCONTEXT c, void* s) {
             return SCardGetStatusChangeA(c, 0, static_cast<SCARD_READERSTATEA*>(s), 1);
         },
         &state_a, &state_a.dwEventState, &state_a.cbAtr, state_a.rgbAtr},
        {"SCardGetStatusChangeW",
         [](SCARDCONTEXT c, void* s) {
             return SCardGetStatusChangeW(c, 0, static_cast<SCARD_READERSTATEW*>(s), 1);
         },
         &state_w, &state_w.dwEventState, &state_w.cbAtr, state_w.rgbAtr},
    };
    for (const auto& c : states) {
        if (LONG rv = c.wait(context, c.state)) return fail(c.what, static_cast<unsigned long>(rv));
        // A pass needs all three at once: the present bit is set, the ATR length equals
        // SCardStatus's, and the bytes match. On failure the event state is printed as the code.
        if ((*c.event & SCARD_STATE_PRESENT) == 0 || *c.length != atr_length ||
            std::memcmp(c.bytes, atr, atr_length) != 0)
            return fail(c.what, *c.event);
        std::printf("ok   %s: card present, the same ATR\n", c.what);
    }

    char16_t name[] = u"Halvesta";
    md::CARD_DATA data{};
    data.dwVersion = 7;
    data.pwszCardName = name;
    data.pfnCspAlloc = csp_alloc;
    data.pfnCspReAlloc = csp_realloc;
    data.pfnCspFree = csp_free;
    // The context and card handle from the PC/SC calls above are what the minidriver uses to reach
    // the card.
    data.hSCardCtx = static_cast<md::CARD_HANDLE>(context);
    data.hScard = static_cast<md::CARD_HANDLE>(card);

    // A two-byte ATR that cannot be the card's. Any result other than success counts as a refusal.
    BYTE foreign[] = {0x3B, 0x00};
    data.pbAtr = foreign;
    data.cbAtr = sizeof foreign;
    if (const auto rc = acquire2(&data, 0); rc == md::sc::success)
        return fail("CardAcquireContext took a foreign ATR", rc);
    std::printf("ok   CardAcquireContext refuses a foreign card\n");

    data.dwVersion = 7;
    data.pbAtr = atr;
    data.cbAtr = atr_length;
    if (const auto rc = acquire2(&data, 0); rc != md::sc::success)
        return fail("CardAcquireContext", rc);
    std::printf("ok   CardAcquireContext (version %lu)\n", static_cast<unsigned long>(data.dwVersion));

    BYTE* file = nullptr;
    md::DWORD file_length = 0;
    char cardid[] = "cardid";
    // pfnCardReadFile is only usable after the successful acquire has filled the function table in
    // `data`. A null directory reads from the root. The file comes back in a block from
    // pfnCspAlloc, so it is released with csp_free.
    if (const auto rc = data.pfnCardReadFile(&data, nullptr, cardid, 0, &file, &file_length);
        rc != md::sc::success || file_length == 0)
        return fail("CardReadFile cardid", rc);
    csp_free(file);
    std::printf("ok   CardReadFile cardid: %lu bytes\n", static_cast<unsigned long>(file_length));
    if (const auto rc = data.pfnCardDeleteContext(&data); rc != md::sc::success)
        return fail("CardDeleteContext", rc);
    std::printf("ok   CardDeleteContext\n");
    // The card and context are given back only after CardDeleteContext, because the minidriver
    // context was built on them.
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return 0;
}

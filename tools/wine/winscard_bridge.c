/* A Winelib winscard.dll that forwards WinSCard calls of Windows programs under Wine to
 * pcsc-lite (libpcsclite.so.1), so they reach the same pcscd and virtual tokens as Linux
 * programs. Wine's own winscard.dll is a stub. What differs between the two ABIs, and is
 * converted here:
 * - DWORD and LONG are 4 bytes on Windows, 8 in pcsc-lite: every DWORD in or out goes through
 *   an 8-byte local; results keep their 32-bit code (pcsc-lite's are the same values);
 * - SCARD_IO_REQUEST is two DWORDs on Windows, two unsigned longs in pcsc-lite;
 * - SCARD_READERSTATE: DWORD fields and a 36-byte ATR on Windows, unsigned longs and 33 bytes
 *   in pcsc-lite;
 * - protocols: raw is 0x10000 on Windows, 4 in pcsc-lite; the card state of SCardStatus is an
 *   enumeration (1 absent ... 6 specific) on Windows and a bit set in pcsc-lite;
 * - SCardControl codes: Windows' CTL_CODE(FILE_DEVICE_SMARTCARD, n) becomes 0x42000000 + n;
 * - A and W names (pcsc-lite has only 8-bit names: W strings are converted to UTF-8 and back);
 * - SCARD_AUTOALLOCATE: the bridge allocates from the process heap, SCardFreeMemory frees. */
#include <windows.h>
#include <winscard.h>

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* The 4-byte DWORD is what every conversion below relies on. pcsc-lite's types are taken as
   long/unsigned long, 8 bytes here. */
_Static_assert(sizeof(DWORD) == 4, "Windows DWORD");

typedef long pl_long;
typedef unsigned long pl_dword;
/* pcsc-lite's SCARD_IO_REQUEST: two unsigned longs, 16 bytes here, against 8 on Windows. */
typedef struct { pl_dword protocol; pl_dword pci_length; } pl_io_request;
/* Laid out as pcsc-lite's SCARD_READERSTATE, with unsigned long fields and a 33-byte ATR. */
typedef struct {
    const char *reader;
    void *user_data;
    pl_dword current_state;
    pl_dword event_state;
    pl_dword atr_length;
    unsigned char atr[33];
} pl_reader_state;

#define PL_PROTOCOL_RAW 4u
#define WIN_PROTOCOL_RAW 0x10000u
/* pcsc-lite's autoallocate marker as an unsigned long. The Windows SCARD_AUTOALLOCATE is a 4-byte
   all-ones DWORD, and widening it would not equal this value. */
#define PL_AUTOALLOCATE ((pl_dword)-1)

/* Protocol control information exported for Windows callers, with the Windows size. SCardTransmit
   reads only dwProtocol from a caller's request. */
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

/* Entry points resolved from libpcsclite by pl_loaded. Every field must be set before any export
   calls through it. */
static struct {
    pl_long (*establish)(pl_dword, const void *, const void *, pl_long *);
    pl_long (*release)(pl_long);
    pl_long (*is_valid)(pl_long);
    pl_long (*list_readers)(pl_long, const char *, char *, pl_dword *);
    pl_long (*connect)(pl_long, const char *, pl_dword, pl_dword, pl_long *, pl_dword *);
    pl_long (*reconnect)(pl_long, pl_dword, pl_dword, pl_dword, pl_dword *);
    pl_long (*disconnect)(pl_long, pl_dword);
    pl_long (*begin)(pl_long);
    pl_long (*end)(pl_long, pl_dword);
    pl_long (*status)(pl_long, char *, pl_dword *, pl_dword *, pl_dword *, unsigned char *,
                      pl_dword *);
    pl_long (*status_change)(pl_long, pl_dword, pl_reader_state *, pl_dword);
    pl_long (*transmit)(pl_long, const pl_io_request *, const unsigned char *, pl_dword,
                        pl_io_request *, unsigned char *, pl_dword *);
    pl_long (*control)(pl_long, pl_dword, const void *, pl_dword, void *, pl_dword, pl_dword *);
    pl_long (*get_attrib)(pl_long, pl_dword, unsigned char *, pl_dword *);
    pl_long (*cancel)(pl_long);
} pl;

/* Loads pcsc-lite at the first call of any export, once per process. state is set to -1 before
   loading, so a missing library or any symbol that dlsym cannot find leaves it at -1, and every
   later call returns SCARD_E_NO_SERVICE without retrying. */
static int pl_loaded(void)
{
    static int state; /* 0 not tried, 1 loaded, -1 failed */
    void *lib;
    if (state != 0) return state > 0;
    lib = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    state = -1;
    if (!lib) return 0;
#define LOAD(field, name) if (!(*(void **)&pl.field = dlsym(lib, name))) return 0
    LOAD(establish, "SCardEstablishContext");
    LOAD(release, "SCardReleaseContext");
    LOAD(is_valid, "SCardIsValidContext");
    LOAD(list_readers, "SCardListReaders");
    LOAD(connect, "SCardConnect");
    LOAD(reconnect, "SCardReconnect");
    LOAD(disconnect, "SCardDisconnect");
    LOAD(begin, "SCardBeginTransaction");
    LOAD(end, "SCardEndTransaction");
    LOAD(status, "SCardStatus");
    LOAD(status_change, "SCardGetStatusChange");
    LOAD(transmit, "SCardTransmit");
    LOAD(control, "SCardControl");
    LOAD(get_attrib, "SCardGetAttrib");
    LOAD(cancel, "SCardCancel");
#undef LOAD
    state = 1;
    return 1;
}

/* A pcsc-lite result as the Windows code of the same value. */
static LONG win_rv(pl_long rv) { return (LONG)(uint32_t)rv; }

/* Converts only the raw bit, leaving all other protocol bits as they are. For example, Windows
   0x10001 (raw plus 1) becomes 5 for pcsc-lite. */
static pl_dword pl_protocols(DWORD p)
{
    pl_dword out = p & ~WIN_PROTOCOL_RAW;
    if (p & WIN_PROTOCOL_RAW) out |= PL_PROTOCOL_RAW;
    return out;
}

/* The reverse of pl_protocols. For example, pcsc-lite 5 becomes Windows 0x10001. */
static DWORD win_protocols(pl_dword p)
{
    DWORD out = (DWORD)(p & ~(pl_dword)PL_PROTOCOL_RAW);
    if (p & PL_PROTOCOL_RAW) out |= WIN_PROTOCOL_RAW;
    return out;
}

static DWORD win_card_state(pl_dword s)
{
    /* Checked from the highest bit down, so the first bit set decides. For example, s = 0x34
       (0x20|0x10|0x04) gives 5, and s = 0 gives 0. */
    static const pl_dword bits[] = {0x40, 0x20, 0x10, 0x08, 0x04, 0x02};
    /* Windows: specific 6, negotiable 5, powered 4, swallowed 3, present 2, absent 1. */
    static const DWORD values[] = {6, 5, 4, 3, 2, 1};
    size_t i;
    for (i = 0; i < sizeof bits / sizeof bits[0]; ++i)
        if (s & bits[i]) return values[i];
    return 0; /* unknown */
}

/* Returns a malloc'ed UTF-8 copy including the terminator, which the caller frees. A null input
   gives null, so callers tell "no name" from "out of memory" by checking the input. */
static char *utf8_of(const WCHAR *text)
{
    int n;
    char *out;
    if (!text) return NULL;
    n = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    out = malloc(n > 0 ? (size_t)n : 1);
    if (out) WideCharToMultiByte(CP_UTF8, 0, text, -1, out, n, NULL, NULL);
    return out;
}

/* Copies `bytes` (length n, in units of `unit` bytes) to a caller's buffer of *length units,
 * or to a heap block when *length is SCARD_AUTOALLOCATE. */
static LONG hand_out(const void *bytes, DWORD n, size_t unit, void *buffer, DWORD *length)
{
    /* In the autoallocate case `buffer` is really the address of the caller's pointer. It receives
       a process-heap block that only SCardFreeMemory releases, and *length becomes the unit count. */
    if (*length == SCARD_AUTOALLOCATE) {
        void *block;
        if (!buffer) return SCARD_E_INVALID_PARAMETER;
        block = HeapAlloc(GetProcessHeap(), 0, (size_t)n * unit);
        if (!block) return SCARD_E_NO_MEMORY;
        memcpy(block, bytes, (size_t)n * unit);
        *(void **)buffer = block;
        *length = n;
        return SCARD_S_SUCCESS;
    }
    /* A too-small buffer gets nothing copied, and *length is set to the size needed. For example,
       n = 5 against *length = 3 returns SCARD_E_INSUFFICIENT_BUFFER with *length = 5. A null
       buffer only reports the size. */
    if (buffer && *length < n) {
        *length = n;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (buffer) memcpy(buffer, bytes, (size_t)n * unit);
    *length = n;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context)
{
    pl_long c = 0;
    pl_long rv;
    if (!context) return SCARD_E_INVALID_PARAMETER;
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    /* The Windows scope and reserved pointers are passed straight to pcsc-lite. The 8-byte context
       is stored into the caller's handle even when rv is an error. */
    rv = pl.establish(scope, r1, r2, &c);
    *context = (SCARDCONTEXT)c;
    return win_rv(rv);
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT context)
{
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    return win_rv(pl.release((pl_long)context));
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT context)
{
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    return win_rv(pl.is_valid((pl_long)context));
}

/* The reader multi-string of pcsc-lite, malloc'ed; its length in *n. */
static LONG list_readers(SCARDCONTEXT context, char **list, pl_dword *n)
{
    pl_long rv;
    *list = NULL;
    *n = 0;
    /* Two calls: the first sizes the multi-string, including its final double NUL, and the second
       fills it. At least 1 byte is allocated, so a length of 0 still gives a freeable pointer. */
    rv = pl.list_readers((pl_long)context, NULL, NULL, n);
    if (rv != 0) return win_rv(rv);
    *list = malloc(*n ? *n : 1);
    if (!*list) return SCARD_E_NO_MEMORY;
    rv = pl.list_readers((pl_long)context, NULL, *list, n);
    if (rv != 0) {
        free(*list);
        *list = NULL;
    }
    return win_rv(rv);
}

LONG WINAPI SCardListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length)
{
    char *list;
    pl_dword n;
    LONG rv;
    (void)groups;
    if (!length) return SCARD_E_INVALID_PARAMETER;
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    rv = list_readers(context, &list, &n);
    /* n counts bytes, so the A form hands the multi-string out in units of 1. */
    if (rv == SCARD_S_SUCCESS) rv = hand_out(list, (DWORD)n, 1, readers, length);
    free(list);
    return rv;
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT context, LPCWSTR groups, LPWSTR readers,
                              LPDWORD length)
{
    char *list;
    pl_dword n;
    LONG rv;
    (void)groups;
    if (!length) return SCARD_E_INVALID_PARAMETER;
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    rv = list_readers(context, &list, &n);
    if (rv == SCARD_S_SUCCESS) {
        /* Converting exactly n bytes, terminators included, keeps every NUL of the multi-string in
           the UTF-16 copy. wn is then counted in WCHARs, which is the unit the W caller's length
           uses. */
        int wn = MultiByteToWideChar(CP_UTF8, 0, list, (int)n, NULL, 0);
        WCHAR *wide = malloc(((size_t)wn + 1) * sizeof(WCHAR));
        if (!wide) rv = SCARD_E_NO_MEMORY;
        else {
            MultiByteToWideChar(CP_UTF8, 0, list, (int)n, wide, wn);
            rv = hand_out(wide, (DWORD)wn, sizeof(WCHAR), readers, length);
            free(wide);
        }
    }
    free(list);
    return rv;
}

LONG WINAPI SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols,
                          LPSCARDHANDLE card, LPDWORD active)
{
    pl_long h = 0;
    pl_dword p = 0;
    pl_long rv;
    if (!card) return SCARD_E_INVALID_PARAMETER;
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    /* The handle and active protocol come back through 8-byte locals, and the protocols are
       translated both ways. */
    rv = pl.connect((pl_long)context, reader, share, pl_protocols(protocols), &h, &p);
    *card = (SCARDHANDLE)h;
    if (active) *active = win_protocols(p);
    return win_rv(rv);
}

LONG WINAPI SCardConnectW(SCARDCONTEXT context, LPCWSTR reader, DWORD share, DWORD protocols,
                          LPSCARDHANDLE card, LPDWORD active)
{
    char *name = utf8_of(reader);
    LONG rv;
    /* A null reader name is passed on as null. A non-null one that could not be converted is an
       allocation failure. */
    if (reader && !name) return SCARD_E_NO_MEMORY;
    rv = SCardConnectA(context, name, share, protocols, card, active);
    free(name);
    return rv;
}

LONG WINAPI SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init,
                           LPDWORD active)
{
    pl_dword p = 0;
    pl_long rv;
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    /* `init` is the disposition and passes through unchanged. Only the protocols need translating. */
    rv = pl.reconnect((pl_long)card, share, pl_protocols(protocols), init, &p);
    if (active) *active = win_protocols(p);
    return win_rv(rv);
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition)
{
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    return win_rv(pl.disconnect((pl_long)card, disposition));
}

LONG WINAPI SCardBeginTransaction(SCARDHANDLE card)
{
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    return win_rv(pl.begin((pl_long)card));
}

LONG WINAPI SCardEndTransaction(SCARDHANDLE card, DWORD disposition)
{
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    return win_rv(pl.end((pl_long)card, disposition));
}

/* SCardStatus of both name kinds: `wide` says whether the caller's names are WCHAR. */
static LONG status(SCARDHANDLE card, void *names, LPDWORD names_length, LPDWORD state,
                   LPDWORD protocol, LPBYTE atr, LPDWORD atr_length, int wide)
{
    /* Fixed local buffers: 1024 bytes for the names, and 33 for the ATR, pcsc-lite's size. */
    char name[1024];
    unsigned char pl_atr[33];
    pl_dword n = sizeof name, s = 0, p = 0, an = sizeof pl_atr;
    pl_long rv;
    LONG wrv = SCARD_S_SUCCESS;
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    /* On any pcsc-lite error nothing is written to the caller's outputs. */
    rv = pl.status((pl_long)card, name, &n, &s, &p, pl_atr, &an);
    if (rv != 0) return win_rv(rv);
    if (state) *state = win_card_state(s);
    if (protocol) *protocol = win_protocols(p);
    if (names_length) {
        if (wide) {
            WCHAR wname[1024];
            int wn = MultiByteToWideChar(CP_UTF8, 0, name, (int)n, wname, 1024);
            wrv = hand_out(wname, (DWORD)wn, sizeof(WCHAR), names, names_length);
        } else {
            wrv = hand_out(name, (DWORD)n, 1, names, names_length);
        }
    }
    /* The ATR is handed out only if the names succeeded. A names buffer that is too small leaves
       the ATR unwritten and returns that error. */
    if (wrv == SCARD_S_SUCCESS && atr_length) wrv = hand_out(pl_atr, (DWORD)an, 1, atr, atr_length);
    return wrv;
}

LONG WINAPI SCardStatusA(SCARDHANDLE card, LPSTR names, LPDWORD names_length, LPDWORD state,
                         LPDWORD protocol, LPBYTE atr, LPDWORD atr_length)
{
    return status(card, names, names_length, state, protocol, atr, atr_length, 0);
}

LONG WINAPI SCardStatusW(SCARDHANDLE card, LPWSTR names, LPDWORD names_length, LPDWORD state,
                         LPDWORD protocol, LPBYTE atr, LPDWORD atr_length)
{
    return status(card, names, names_length, state, protocol, atr, atr_length, 1);
}

/* Waits on pcsc-lite reader states made from the caller's, then copies the results back. */
LONG WINAPI SCardGetStatusChangeA(SCARDCONTEXT context, DWORD timeout,
                                  LPSCARD_READERSTATEA states, DWORD count)
{
    pl_reader_state *pl_states;
    pl_long rv;
    DWORD i;
    /* A null array is allowed only with count 0. calloc gets at least one element, so the pointer
       passed to pcsc-lite is never null. */
    if (count && !states) return SCARD_E_INVALID_PARAMETER;
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    pl_states = calloc(count ? count : 1, sizeof *pl_states);
    if (!pl_states) return SCARD_E_NO_MEMORY;
    /* Only the name and current state go in. The name pointer is the caller's own string, which
       lives for the whole call. */
    for (i = 0; i < count; ++i) {
        pl_states[i].reader = states[i].szReader;
        pl_states[i].current_state = states[i].dwCurrentState;
    }
    rv = pl.status_change((pl_long)context, timeout, pl_states, count);
    for (i = 0; i < count; ++i) {
        states[i].dwEventState = (DWORD)pl_states[i].event_state;
        /* The ATR length is clamped to pcsc-lite's 33-byte array. That always fits the 36-byte
           Windows rgbAtr. */
        states[i].cbAtr = (DWORD)(pl_states[i].atr_length <= 33 ? pl_states[i].atr_length : 33);
        memcpy(states[i].rgbAtr, pl_states[i].atr, states[i].cbAtr);
    }
    free(pl_states);
    return win_rv(rv);
}

/* The W states differ from the A ones only in the reader name's type: the A call on copies
 * with UTF-8 names. */
LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout,
                                  LPSCARD_READERSTATEW states, DWORD count)
{
    SCARD_READERSTATEA *a_states;
    LONG rv = SCARD_S_SUCCESS;
    DWORD i;
    /* No pl_loaded check here: the A call below makes it, and its SCARD_E_NO_SERVICE comes back
       unchanged. */
    if (count && !states) return SCARD_E_INVALID_PARAMETER;
    a_states = calloc(count ? count : 1, sizeof *a_states);
    if (!a_states) return SCARD_E_NO_MEMORY;
    for (i = 0; i < count; ++i) {
        a_states[i].szReader = utf8_of(states[i].szReader);
        a_states[i].pvUserData = states[i].pvUserData;
        a_states[i].dwCurrentState = states[i].dwCurrentState;
        a_states[i].dwEventState = states[i].dwEventState;
        a_states[i].cbAtr = states[i].cbAtr;
        memcpy(a_states[i].rgbAtr, states[i].rgbAtr, sizeof a_states[i].rgbAtr);
        /* After a failed conversion the loop still runs to the end, so every copy is initialised
           and the cleanup loop frees only valid pointers or nulls. */
        if (states[i].szReader && !a_states[i].szReader) rv = SCARD_E_NO_MEMORY;
    }
    if (rv == SCARD_S_SUCCESS) {
        rv = SCardGetStatusChangeA(context, timeout, a_states, count);
        for (i = 0; i < count; ++i) {
            states[i].dwEventState = a_states[i].dwEventState;
            states[i].cbAtr = a_states[i].cbAtr;
            memcpy(states[i].rgbAtr, a_states[i].rgbAtr, sizeof states[i].rgbAtr);
        }
    }
    /* free(NULL) is harmless for entries whose reader name was null. */
    for (i = 0; i < count; ++i) free((char *)a_states[i].szReader);
    free(a_states);
    return rv;
}

LONG WINAPI SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST *send_pci, LPCBYTE send,
                          DWORD send_length, SCARD_IO_REQUEST *recv_pci, LPBYTE recv,
                          LPDWORD recv_length)
{
    pl_io_request pl_send, pl_recv;
    pl_dword n;
    pl_long rv;
    if (!send_pci || !recv_length) return SCARD_E_INVALID_PARAMETER;
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    pl_send.protocol = pl_protocols(send_pci->dwProtocol);
    /* pci_length is pcsc-lite's own struct size, not the caller's cbPciLength, since pcsc-lite
       reads its own layout. */
    pl_send.pci_length = sizeof pl_send;
    pl_recv = pl_send;
    /* The receive length goes in and out through an 8-byte local, and is copied back even on
       error. */
    n = *recv_length;
    rv = pl.transmit((pl_long)card, &pl_send, send, send_length, recv_pci ? &pl_recv : NULL, recv,
                     &n);
    *recv_length = (DWORD)n;
    if (recv_pci) {
        recv_pci->dwProtocol = win_protocols(pl_recv.protocol);
        /* cbPciLength is set to the Windows size, whatever pcsc-lite reported. */
        recv_pci->cbPciLength = sizeof *recv_pci;
    }
    return win_rv(rv);
}

LONG WINAPI SCardControl(SCARDHANDLE card, DWORD code, LPCVOID in, DWORD in_length, LPVOID out,
                         DWORD out_length, LPDWORD returned)
{
    pl_dword got = 0;
    pl_dword pl_code = code;
    pl_long rv;
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    /* CTL_CODE puts the device type in the top 16 bits and the function number times four in the
       low bits. So with no access bits, Windows code 0x310004 (function 1) becomes 0x42000001.
       Codes of any other device type pass through unchanged. */
    if ((code >> 16) == 0x31) pl_code = 0x42000000u + ((code & 0xFFFFu) >> 2);
    rv = pl.control((pl_long)card, pl_code, in, in_length, out, out_length, &got);
    if (returned) *returned = (DWORD)got;
    return win_rv(rv);
}

LONG WINAPI SCardGetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD length)
{
    pl_dword n;
    pl_long rv;
    if (!length) return SCARD_E_INVALID_PARAMETER;
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    /* SCARD_AUTOALLOCATE is mapped to pcsc-lite's marker. Any other length widens unchanged. */
    n = *length == SCARD_AUTOALLOCATE ? PL_AUTOALLOCATE : *length;
    rv = pl.get_attrib((pl_long)card, attribute, value, &n);
    *length = (DWORD)n;
    return win_rv(rv);
}

LONG WINAPI SCardCancel(SCARDCONTEXT context)
{
    if (!pl_loaded()) return SCARD_E_NO_SERVICE;
    return win_rv(pl.cancel((pl_long)context));
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory)
{
    (void)context;
    /* Frees the heap blocks that hand_out allocated for SCARD_AUTOALLOCATE callers. A null pointer
       is accepted and does nothing. */
    if (memory) HeapFree(GetProcessHeap(), 0, (void *)memory);
    return SCARD_S_SUCCESS;
}

/* The resource manager is always started here (the private pcscd runs before any program). */
HANDLE WINAPI SCardAccessStartedEvent(void)
{
    static HANDLE started;
    /* A manual-reset event created already signalled, so a wait on it returns at once. It is
       created on the first call and the same handle is returned to every later caller. */
    if (!started) started = CreateEventW(NULL, TRUE, TRUE, NULL);
    return started;
}

/* Does nothing, so the event from SCardAccessStartedEvent stays open for the life of the process. */
void WINAPI SCardReleaseStartedEvent(void)
{
}

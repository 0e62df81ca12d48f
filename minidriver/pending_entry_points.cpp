// Entry points of the context, property and PIN files that are still being written: each
// answers e_unsupported_feature until its own file defines it.
#include "minidriver/card_functions.h"

namespace halvesta::minidriver {

// Each use defines a function with the given name and unnamed parameters of the listed types,
// whose body returns e_unsupported_feature without reading any argument, so a null CARD_DATA or
// null output pointer gets the same answer as any other call.
#define HALVESTA_MD_PENDING(name, ...) \
    DWORD name(__VA_ARGS__) { return sc::e_unsupported_feature; }

// The types after each name must match the declaration in card_functions.h, since a different
// parameter list would declare a separate function instead of defining the declared one.
HALVESTA_MD_PENDING(CardQueryCapabilities, CARD_DATA*, CARD_CAPABILITIES*)
HALVESTA_MD_PENDING(CardQueryFreeSpace, CARD_DATA*, DWORD, CARD_FREE_SPACE_INFO*)
HALVESTA_MD_PENDING(CardQueryKeySizes, CARD_DATA*, DWORD, DWORD, CARD_KEY_SIZES*)
HALVESTA_MD_PENDING(CardGetProperty, CARD_DATA*, const WCHAR*, BYTE*, DWORD, DWORD*, DWORD)
HALVESTA_MD_PENDING(CardSetProperty, CARD_DATA*, const WCHAR*, BYTE*, DWORD, DWORD)
HALVESTA_MD_PENDING(CardAuthenticatePin, CARD_DATA*, WCHAR*, BYTE*, DWORD, DWORD*)
HALVESTA_MD_PENDING(CardGetChallenge, CARD_DATA*, BYTE**, DWORD*)
HALVESTA_MD_PENDING(CardAuthenticateChallenge, CARD_DATA*, BYTE*, DWORD, DWORD*)
HALVESTA_MD_PENDING(CardUnblockPin, CARD_DATA*, WCHAR*, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD)
HALVESTA_MD_PENDING(CardChangeAuthenticator, CARD_DATA*, WCHAR*, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD, DWORD*)
HALVESTA_MD_PENDING(CardDeauthenticate, CARD_DATA*, WCHAR*, DWORD)
HALVESTA_MD_PENDING(CardGetChallengeEx, CARD_DATA*, PIN_ID, BYTE**, DWORD*, DWORD)
HALVESTA_MD_PENDING(CardAuthenticateEx, CARD_DATA*, PIN_ID, DWORD, BYTE*, DWORD, BYTE**, DWORD*, DWORD*)
HALVESTA_MD_PENDING(CardChangeAuthenticatorEx, CARD_DATA*, DWORD, PIN_ID, BYTE*, DWORD, PIN_ID, BYTE*, DWORD, DWORD, DWORD*)
HALVESTA_MD_PENDING(CardDeauthenticateEx, CARD_DATA*, PIN_SET, DWORD)

}  // namespace halvesta::minidriver

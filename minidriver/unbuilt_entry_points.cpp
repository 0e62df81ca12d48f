// Entry points whose work is not built yet: each answers e_unsupported_feature. A file that
// builds one deletes its line here.
#include "minidriver/card_functions.h"

namespace halvesta::minidriver {

// Defines a function named by the first argument whose parameters are the remaining types, left
// unnamed and unused; its body returns sc::e_unsupported_feature without reading the card data or
// writing through any output pointer. A file that builds the entry point must remove its line
// here, or the program holds two definitions of one function.
#define HALVESTA_MD_UNBUILT(name, ...) \
    DWORD name(__VA_ARGS__) { return sc::e_unsupported_feature; }

// Each line gives an entry point's name, then its parameter types in order. They must match the
// declaration, or C++ takes the definition as a separate overload.
HALVESTA_MD_UNBUILT(CardCreateDirectory, CARD_DATA*, char*, DWORD)
HALVESTA_MD_UNBUILT(CardDeleteDirectory, CARD_DATA*, char*)
HALVESTA_MD_UNBUILT(CardCreateFile, CARD_DATA*, char*, char*, DWORD, DWORD)
HALVESTA_MD_UNBUILT(CardReadFile, CARD_DATA*, char*, char*, DWORD, BYTE**, DWORD*)
HALVESTA_MD_UNBUILT(CardWriteFile, CARD_DATA*, char*, char*, DWORD, BYTE*, DWORD)
HALVESTA_MD_UNBUILT(CardDeleteFile, CARD_DATA*, char*, char*, DWORD)
HALVESTA_MD_UNBUILT(CardEnumFiles, CARD_DATA*, char*, char**, DWORD*, DWORD)
HALVESTA_MD_UNBUILT(CardGetFileInfo, CARD_DATA*, char*, char*, CARD_FILE_INFO*)
HALVESTA_MD_UNBUILT(CardCreateContainer, CARD_DATA*, BYTE, DWORD, DWORD, DWORD, BYTE*)
HALVESTA_MD_UNBUILT(CardDeleteContainer, CARD_DATA*, BYTE, DWORD)
HALVESTA_MD_UNBUILT(CardGetContainerInfo, CARD_DATA*, BYTE, DWORD, CONTAINER_INFO*)
HALVESTA_MD_UNBUILT(CardGetContainerProperty, CARD_DATA*, BYTE, const WCHAR*, BYTE*, DWORD, DWORD*, DWORD)
HALVESTA_MD_UNBUILT(CardSetContainerProperty, CARD_DATA*, BYTE, const WCHAR*, BYTE*, DWORD, DWORD)
HALVESTA_MD_UNBUILT(CardSignData, CARD_DATA*, CARD_SIGNING_INFO*)
HALVESTA_MD_UNBUILT(CardRSADecrypt, CARD_DATA*, CARD_RSA_DECRYPT_INFO*)
HALVESTA_MD_UNBUILT(CardConstructDHAgreement, CARD_DATA*, CARD_DH_AGREEMENT_INFO*)
HALVESTA_MD_UNBUILT(CardDeriveKey, CARD_DATA*, CARD_DERIVE_KEY*)
HALVESTA_MD_UNBUILT(CardDestroyDHAgreement, CARD_DATA*, BYTE, DWORD)

}  // namespace halvesta::minidriver

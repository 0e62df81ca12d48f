// The token's CD area through the module's vendor functions (list version 1.1): its size, and
// storing and reading pieces of a disc image in whole 2048-byte sectors.
#include "mgrlib/edge.h"

namespace halvesta::mgrlib {
namespace {

// The module's vendor list, when it has the CD functions (appended in version 1.1).
const M_FUNCTION_LIST& cd_functions(const library_state& state) {
    const M_FUNCTION_LIST& m = state.loaded().vendor();
    require(m.version.major > 1 || (m.version.major == 1 && m.version.minor >= 1),
            errc::not_supported);
    return m;
}

// A piece of sectors as the module takes it; negative values or no sector at all are refused
// here, before the token is asked.
void require_piece(int first_sector, int sector_count, const void* buffer) {
    require(buffer != nullptr && first_sector >= 0 && sector_count > 0, errc::arguments);
}

}  // namespace
}  // namespace halvesta::mgrlib

using namespace halvesta::mgrlib;

extern "C" int token_get_cd_info(int idx, int* sectors) {
    return guarded([&](library_state& state) {
        require(sectors != nullptr, errc::arguments);
        const M_FUNCTION_LIST& m = cd_functions(state);
        CK_ULONG size = 0;
        CK_ULONG count = 0;
        state.check(idx, m.M_GetCDInfo(state.own_session(idx), &size, &count));
        require(size == HMGR_CD_SECTOR_SIZE && count <= 0x7FFFFFFF, errc::failed);
        *sectors = static_cast<int>(count);
    });
}

extern "C" int token_write_cd(int idx, int first_sector, int sector_count,
                              const unsigned char* buffer) {
    return guarded([&](library_state& state) {
        require_piece(first_sector, sector_count, buffer);
        const M_FUNCTION_LIST& m = cd_functions(state);
        // The module takes a non-const buffer; it only reads it.
        state.check(idx,
                    m.M_WriteCDSectors(state.own_session(idx), static_cast<CK_ULONG>(first_sector),
                                       static_cast<CK_ULONG>(sector_count),
                                       const_cast<unsigned char*>(buffer)));
    });
}

extern "C" int token_read_cd(int idx, int first_sector, int sector_count, unsigned char* buffer) {
    return guarded([&](library_state& state) {
        require_piece(first_sector, sector_count, buffer);
        const M_FUNCTION_LIST& m = cd_functions(state);
        state.check(idx,
                    m.M_ReadCDSectors(state.own_session(idx), static_cast<CK_ULONG>(first_sector),
                                      static_cast<CK_ULONG>(sector_count), buffer));
    });
}

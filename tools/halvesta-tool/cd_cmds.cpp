// `cd ...`: the token's CD area: its size, writing a disc image, reading it back.
#include "mgrlib/halvesta_mgrlib.h"
#include "tools/halvesta-tool/handlers.h"
#include "tools/halvesta-tool/session.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace halvesta::tool {
namespace {

// The same buffer size serves cd_read, which turns it into a sector count per call; cd_write's
// sector numbers assume each full piece ends on a sector boundary, which holds while piece is a
// multiple of HMGR_CD_SECTOR_SIZE.
constexpr size_t piece = 64 * 1024;  // written as the manager writes: 64 KiB at a time

// Size of the CD area of token idx in sectors; the text names the step for check to report if the
// call returns an error code.
int area_sectors(int idx) {
    int sectors = 0;
    check(token_get_cd_info(idx, &sectors), "reading the CD area's size");
    return sectors;
}

// Returns fallback when the option is absent; otherwise only 1 to 9 decimal digits are accepted,
// so std::stoi cannot overflow an int (at most 999999999), while an empty value, a sign or a space
// is a usage error, e.g. "--first -1" is refused.
int number_option(const arguments& args, const char* name, int fallback) {
    const auto v = args.get(name);
    if (!v) return fallback;
    if (v->empty() || v->size() > 9 || v->find_first_not_of("0123456789") != std::string::npos)
        throw usage_error{std::string(name) + " takes a number of sectors"};
    return std::stoi(*v);
}

}  // namespace

void cd_info(const arguments& args, value& out) {
    session s(args);
    const int sectors = area_sectors(s.idx);
    out.set("sectors", sectors);
    out.set("sector_size", HMGR_CD_SECTOR_SIZE);
    // The sector count is widened to 64 bits before multiplying so a large area cannot overflow an
    // int.
    out.set("bytes", static_cast<int64_t>(sectors) * HMGR_CD_SECTOR_SIZE);
}

// An image that does not fit is refused before anything is written.
void cd_write(const arguments& args, value& out) {
    const std::string& path = args.positionals[0];
    // Opening at the end (ios::ate) lets tellg give the file's size; seekg(0) rewinds before the
    // reads below.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw failure{HMGR_E_FILE, "reading " + path};
    const auto size = static_cast<size_t>(file.tellg());
    file.seekg(0);
    const int first = number_option(args, "--first", 0);
    session s(args);
    // Rounds up to whole sectors: with 2048-byte sectors a 5000-byte image needs (5000 + 2047) /
    // 2048 = 3 sectors.
    const size_t sectors = (size + HMGR_CD_SECTOR_SIZE - 1) / HMGR_CD_SECTOR_SIZE;
    // The image must end inside the area: with a 100-sector area, --first 98 and 3 sectors gives
    // 101 > 100, refused.
    if (sectors + static_cast<size_t>(first) > static_cast<size_t>(area_sectors(s.idx)))
        throw failure{HMGR_E_CD_RANGE, "writing " + path};
    // The PIN is asked for and the login made only once the image is known to fit.
    secret pin = user_pin(args);
    s.login_user(pin);
    std::vector<unsigned char> buffer(piece);
    size_t done = 0;
    while (done < size) {
        // Zeroing each pass pads the last, short piece's final partial sector with zeros instead
        // of bytes left from the previous piece.
        std::fill(buffer.begin(), buffer.end(), 0);
        const size_t n = std::min(piece, size - done);
        if (!file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(n)))
            throw failure{HMGR_E_FILE, "reading " + path};
        // Rounded up so the padded tail sector is written too; the start sector first + done /
        // sector size is exact because done grows by whole pieces until the last one.
        const int count = static_cast<int>((n + HMGR_CD_SECTOR_SIZE - 1) / HMGR_CD_SECTOR_SIZE);
        check(token_write_cd(s.idx, first + static_cast<int>(done / HMGR_CD_SECTOR_SIZE), count,
                             buffer.data()),
              "writing the image at byte " + std::to_string(done));
        done += n;
    }
    out.set("written", static_cast<int64_t>(size));
    out.set("sectors", static_cast<int64_t>(sectors));
}

// Reads count sectors from first in chunks of at most per_piece sectors and writes each whole
// sector, so the file is count times the sector size long.
void cd_read(const arguments& args, value& out) {
    const auto path = args.get("--out");
    if (!path) throw usage_error{"cd read needs --out FILE"};
    session s(args);
    const int first = number_option(args, "--first", 0);
    // By default reads from first to the area's end; a first at or past the end makes this zero or
    // less, refused on the next line.
    const int count = number_option(args, "--sectors", area_sectors(s.idx) - first);
    if (count < 1) throw failure{HMGR_E_CD_RANGE, "reading the CD area"};
    // Opened only after the range is checked; trunc replaces any existing file.
    std::ofstream file(*path, std::ios::binary | std::ios::trunc);
    if (!file) throw failure{HMGR_E_FILE, "writing " + *path};
    std::vector<unsigned char> buffer(piece);
    constexpr int per_piece = static_cast<int>(piece / HMGR_CD_SECTOR_SIZE);
    for (int at = 0; at < count; at += per_piece) {
        const int n = std::min(per_piece, count - at);
        check(token_read_cd(s.idx, first + at, n, buffer.data()), "reading the CD area");
        file.write(reinterpret_cast<const char*>(buffer.data()),
                   static_cast<std::streamsize>(n) * HMGR_CD_SECTOR_SIZE);
    }
    // A failed earlier write leaves the stream in a failed state, so this one test covers every
    // write as well as the flush.
    if (!file.flush()) throw failure{HMGR_E_FILE, "writing " + *path};
    out.set("read_sectors", count);
    out.set("file", *path);
}

}  // namespace halvesta::tool

// File commands: select (by id, name, path or parent), create, delete, read and update.
#include <algorithm>
#include <variant>

#include "protocol/bytes.h"
#include "protocol/files.h"
#include "token/os/access.h"
#include "token/os/commands.h"
#include "token/os/file_tree.h"

namespace halvesta::token {
namespace {

// Select by path takes at most 8 file ids, which is 16 bytes of data.
constexpr size_t max_path_ids = 8;

// A null target means the search found nothing.
struct found {
    node* target = nullptr;
    std::vector<uint16_t> dir_path;  // the directory that becomes current
};

// File ids that cmd_create_file refuses: the MF's own id, 0x3FFF and 0xFFFF.
bool reserved_fid(uint16_t fid) {
    return fid == mf_fid || fid == 0x3FFF || fid == 0xFFFF;
}

// The empty path is its own parent. For example, [A, B] gives [A].
std::vector<uint16_t> parent_of(const std::vector<uint16_t>& path) {
    return path.empty() ? path : std::vector<uint16_t>(path.begin(), path.end() - 1);
}

// Looks in the current directory, then the directory itself, its parent and the parent's
// other entries; the MF answers to its own id or name.
template <class Match>
found search(persistent_state& p, volatile_state& v, Match match) {
    node* cur = current_dir(p, v);
    const std::vector<uint16_t>& path = v.current;
    // A matching directory's path is the current path plus its fid. A matching file keeps the
    // current path. For example, with current [0x1000], a directory 0x2000 gives [0x1000, 0x2000].
    for (node& c : cur->children)
        if (match(c))
            return {&c, c.is_dir ? [&] { auto q = path; q.push_back(c.fid); return q; }() : path};
    // An empty path means the MF is current. The MF is tried last, at its own step.
    if (!path.empty() && match(*cur)) return {cur, path};
    if (!path.empty()) {
        auto up = parent_of(path);
        node* parent = dir_at(p, up);
        if (parent && match(*parent)) return {parent, up};
        if (parent)
            for (node& c : parent->children)
                if (&c != cur && match(c))
                    return {&c, c.is_dir ? [&] { auto q = up; q.push_back(c.fid); return q; }() : up};
    }
    // The MF's path is empty.
    if (match(*p.mf)) return {&*p.mf, {}};
    return {};
}

found select_by_path(persistent_state& p, std::span<const uint8_t> data) {
    protocol::byte_reader r(data);
    std::vector<uint16_t> ids;
    while (r.remaining() >= 2) ids.push_back(r.get_u16be());
    // A leading MF id is dropped, so [mf_fid, A, B] and [A, B] both walk A then B from the MF.
    if (!ids.empty() && ids.front() == mf_fid) ids.erase(ids.begin());
    node* at = &*p.mf;
    std::vector<uint16_t> path;
    for (size_t i = 0; i < ids.size(); ++i) {
        // A file in the middle of the path ends the walk as not found.
        if (!at->is_dir) return {};
        node* next = child_by_fid(*at, ids[i]);
        if (!next) return {};
        // Only directories extend the path. A final file leaves its parent directory as the new
        // current directory.
        if (next->is_dir) path.push_back(ids[i]);
        at = next;
    }
    return {at, path};
}

// The data of "ReadBinary", "UpdateBinary" and "DeleteFile" by name: malformed is 6700, a
// name that is no file name 6A80.
std::variant<protocol::named_file, uint16_t> named_request(
    const protocol::result<protocol::named_file>& req) {
    // A bad_length decode error maps to wrong_length; any other error maps to wrong_data.
    if (!req) return req.err() == protocol::error::bad_length ? sw::wrong_length : sw::wrong_data;
    if (!valid_name(req->name)) return sw::wrong_data;
    return *req;
}

// A binary file of the current directory by name; a directory or key file is not one.
node* named_file(card_context& ctx, const std::string& name) {
    node* dir = current_dir(ctx.p, ctx.v);
    if (!dir) return nullptr;
    node* f = child_by_name(*dir, name);
    // Directories are refused here. Key files get through, and the callers reject them with
    // is_binary.
    if (!f || f->is_dir) return nullptr;
    return f;
}

bool is_binary(const node& f) {
    // Both the binary and the data structure count as binary files.
    return f.structure == structure_binary || f.structure == structure_data;
}

}  // namespace

reply cmd_select_file(card_context& ctx, const command& c) {
    persistent_state& p = ctx.p;
    found f;
    switch (c.p1) {
        case 0x00:
        case 0x02: {
            if (c.p2 != 0) return fail(sw::wrong_p1p2);
            if (c.data.size() != 2) return fail(sw::wrong_length);
            if (!p.mf) return fail(sw::file_not_found);
            // The file id is big-endian.
            const uint16_t fid = static_cast<uint16_t>((c.data[0] << 8) | c.data[1]);
            // The MF's id selects the MF directly with an empty path, without searching.
            if (fid == mf_fid)
                f = {&*p.mf, {}};
            else
                f = search(p, ctx.v, [fid](const node& n) { return n.fid == fid; });
            break;
        }
        case 0x04: {
            // P2 may be 0 or 1. Nothing else here reads it.
            if (c.p2 > 1) return fail(sw::wrong_p1p2);
            if (c.data.empty() || c.data.size() > max_name) return fail(sw::wrong_length);
            if (!p.mf) return fail(sw::file_not_found);
            const std::string name(c.data.begin(), c.data.end());
            f = search(p, ctx.v,
                       [&name](const node& n) { return !n.name.empty() && n.name == name; });
            break;
        }
        case 0x08: {
            if (c.p2 != 0) return fail(sw::wrong_p1p2);
            // The data must be an even length from 2 to 16 bytes.
            if (c.data.empty() || c.data.size() % 2 != 0 || c.data.size() > 2 * max_path_ids)
                return fail(sw::wrong_length);
            if (!p.mf) return fail(sw::file_not_found);
            f = select_by_path(p, c.data);
            break;
        }
        case 0x03: {
            if (c.p2 != 0) return fail(sw::wrong_p1p2);
            if (!c.data.empty()) return fail(sw::wrong_length);
            if (!p.mf) return fail(sw::file_not_found);
            current_dir(p, ctx.v);
            // The MF has no parent, so selecting the parent from the MF fails.
            if (ctx.v.current.empty()) return fail(sw::file_not_found);
            auto up = parent_of(ctx.v.current);
            f = {dir_at(p, up), up};
            break;
        }
        default: return fail(sw::wrong_p1p2);
    }
    // On any failure the current directory stays as it was, because ctx.v.current changes only
    // after the reply has been sized.
    if (!f.target) return fail(sw::file_not_found);
    auto info = file_information(*f.target);
    // With Ne 0 the selection still takes effect, but no file information is returned. A reply
    // that would be too long fails before the selection changes.
    if (c.ne == 0)
        info.clear();
    else if (info.size() > answer_limit(c))
        return fail(sw::wrong_length);
    ctx.v.current = std::move(f.dir_path);
    return answer(std::move(info));
}

reply cmd_create_file(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto req = protocol::create_request::decode(c.data);
    if (!req)
        return fail(req.err() == protocol::error::bad_length ? sw::wrong_length : sw::wrong_data);
    const bool is_dir = req->is_directory();

    node n;
    n.is_dir = is_dir;
    // A directory keeps only two access bytes, and its third byte and its structure are forced to
    // 0.
    n.access = {req->access[0], req->access[1], is_dir ? uint8_t{0} : req->access[2]};
    n.structure = is_dir ? uint8_t{0} : req->structure;
    n.byte5 = req->byte5;
    n.fid = req->fid;
    n.byte24 = req->byte24;
    const uint16_t size = req->size;
    const auto name = parse_name_field(req->name);
    // An unparsable name field or a reserved fid gives wrong_data.
    if (!name || reserved_fid(n.fid)) return fail(sw::wrong_data);
    n.name = *name;
    if (!is_dir) {
        switch (n.structure) {
            case structure_binary:
            // Binary and data files get zero-filled content of the requested size. Key files start
            // empty.
            case structure_data: n.content.assign(size, 0); break;
            case structure_public_key:
            case structure_private_key: break;  // sized by the key it will hold
            default: return fail(sw::wrong_data);
        }
    }

    node* dir = current_dir(ctx.p, ctx.v);
    if (!dir) return fail(sw::file_not_found);
    // Creating a child needs the parent directory's first access byte.
    if (!access_allows(dir->access[0], ctx.v)) return fail(sw::security_status);
    // A new directory is refused with no_memory when the current path is already max_depth long.
    if (is_dir && ctx.v.current.size() >= max_depth) return fail(sw::no_memory);
    // The new fid may not equal the directory's own fid or any sibling's fid. Its name may not
    // equal any sibling's name.
    if (n.fid == dir->fid || child_by_fid(*dir, n.fid) || child_by_name(*dir, n.name))
        return fail(sw::file_exists);
    if (!fits(ctx.p, node_cost(n))) return fail(sw::no_memory);
    // The fid is copied before n is moved into the tree.
    const uint16_t fid = n.fid;
    dir->children.push_back(std::move(n));
    if (is_dir) ctx.v.current.push_back(fid);  // a new directory selects itself
    ctx.changed = true;
    return done();
}

reply cmd_delete_file(card_context& ctx, const command& c) {
    node* dir = current_dir(ctx.p, ctx.v);
    protocol::byte_reader r(c.data);
    node* target = nullptr;
    if (c.p1 == 0x02) {
        if (c.p2 != 0) return fail(sw::wrong_p1p2);
        if (c.data.size() != 2) return fail(sw::wrong_length);
        if (!dir) return fail(sw::file_not_found);
        const uint16_t fid = r.get_u16be();
        // The MF can't be deleted by id.
        if (fid == mf_fid) return fail(sw::security_status);
        target = child_by_fid(*dir, fid);
        // When nothing below matches, a non-MF current directory can be deleted by its own fid.
        if (!target && !ctx.v.current.empty() && dir->fid == fid) target = dir;
    } else if (c.p1 == 0x03) {
        if (c.p2 > 1) return fail(sw::wrong_p1p2);
        const auto req = named_request(protocol::decode_delete_by_name(c.data));
        if (const auto* s = std::get_if<uint16_t>(&req)) return fail(*s);
        if (!dir) return fail(sw::file_not_found);
        target = child_by_name(*dir, std::get<protocol::named_file>(req).name);
    } else {
        return fail(sw::wrong_p1p2);
    }
    if (!target) return fail(sw::file_not_found);
    if (!access_allows(target->access[1], ctx.v)) return fail(sw::security_status);
    // Only empty directories can be deleted: no children and no credentials.
    if (target->is_dir && (!target->children.empty() || !target->credentials.empty()))
        return fail(sw::not_supported);

    if (target == dir) {  // deleting the current directory makes its parent current
        const uint16_t fid = dir->fid;
        // The current path is shortened first, so current_dir then returns the parent, and the
        // directory is erased from the parent by fid.
        ctx.v.current.pop_back();
        node* parent = current_dir(ctx.p, ctx.v);
        std::erase_if(parent->children, [fid](const node& n) { return n.fid == fid; });
    } else {
        const uint16_t fid = target->fid;
        // Erasing by fid removes only the target, because cmd_create_file keeps sibling fids
        // unique.
        std::erase_if(dir->children, [fid](const node& n) { return n.fid == fid; });
    }
    ctx.changed = true;
    return done();
}

reply cmd_read_binary(card_context& ctx, const command& c) {
    if (c.p1 != 0x40 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto req = named_request(protocol::decode_read_binary(c.data));
    // Ne 0 is checked before the decode result, so it gives wrong_length even when the data is
    // also malformed.
    if (c.ne == 0) return fail(sw::wrong_length);
    if (const auto* s = std::get_if<uint16_t>(&req)) return fail(*s);
    const uint16_t offset = std::get<protocol::named_file>(req).offset;
    node* f = named_file(ctx, std::get<protocol::named_file>(req).name);
    if (!f) return fail(sw::file_not_found);
    if (!is_binary(*f)) return fail(sw::conditions);
    if (!access_allows(f->access[0], ctx.v)) return fail(sw::security_status);
    // An offset equal to the file size is allowed and returns an empty answer.
    if (offset > f->content.size()) return fail(sw::wrong_offset);
    // For example, a 100-byte file with offset 90 and Ne 256 returns 10 bytes.
    const size_t count = std::min<size_t>(c.ne, f->content.size() - offset);
    const auto first = f->content.begin() + offset;
    return answer(std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(count)));
}

reply cmd_update_binary(card_context& ctx, const command& c) {
    if (c.p1 != 0x40 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto req = named_request(protocol::decode_update_binary(c.data));
    if (const auto* s = std::get_if<uint16_t>(&req)) return fail(*s);
    const auto& [name, offset, flag, bytes] = std::get<protocol::named_file>(req);
    // The flag must be 0 or 1. Its value isn't used further here.
    if (flag > 1) return fail(sw::wrong_data);
    node* f = named_file(ctx, name);
    if (!f) return fail(sw::file_not_found);
    if (!is_binary(*f)) return fail(sw::conditions);
    if (!access_allows(f->access[1], ctx.v)) return fail(sw::security_status);
    // Checking the length against size - offset only after offset <= size is known avoids any
    // overflow. For example, size 100 and offset 90 allow at most 10 bytes.
    if (offset > f->content.size() || bytes.size() > f->content.size() - offset)
        return fail(sw::wrong_offset);
    std::copy(bytes.begin(), bytes.end(), f->content.begin() + offset);
    ctx.changed = true;
    return done();
}

}  // namespace halvesta::token

/*
 * Serialises the persistent state into the token image and reads it back. encode_image writes the
 * body in a fixed order: flags, capacity, info block, device keys, optional MF tree, saved keys,
 * CD area. It then prefixes a header that carries the body's SHA-256. decode_image checks size,
 * magic, version, reserved bytes, length and digest before handing the body to decoder, which
 * reads fields in exactly the order put_credential and put_node write them. A change to one side
 * must therefore be made on the other.
 */
#include "token/os/image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <set>

#include "protocol/bytes.h"
#include "token/crypto/session_key.h"
#include "token/os/file_tree.h"

namespace halvesta::token {
namespace {

constexpr std::array<uint8_t, 8> magic{'H', 'V', 'T', 'O', 'K', 'I', 'M', 'G'};
constexpr uint8_t key_public = 1;
constexpr uint8_t key_private = 2;
constexpr size_t max_content = 0xFFFF;
constexpr size_t max_stored_key = 8192;

std::optional<std::array<uint8_t, 32>> sha256(std::span<const uint8_t> body) {
    std::array<uint8_t, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_Digest(body.data(), body.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != 32)
        return std::nullopt;
    std::array<uint8_t, 32> out{};
    std::copy_n(md.begin(), 32, out.begin());
    return out;
}

// ---- encoding -------------------------------------------------------------------------------

void put_credential(protocol::byte_builder& b, const credential& c) {
    b.u8(c.id).u32be(c.type).u8(c.kind).u8(c.max_tries).u8(c.tries);
    // The proof key's length goes in one byte ahead of it; get_credential accepts 16 for PINs and
    // 16, 24 or 32 for keys.
    b.u8(static_cast<uint8_t>(c.proof_key.size())).bytes(c.proof_key.view());
    b.u8(c.access1)
        .u8(c.access2)
        .u8(c.must_change_policy)
        .u8(c.state_bit)
        .u8(c.must_change ? 1 : 0);
}

void put_node(protocol::byte_builder& b, const node& n) {
    // Nodes are written in pre-order: fixed fields, content with a 32-bit length, an optional key,
    // then a count of credentials and a count of children, each followed by its records.
    b.u8(n.is_dir ? 1 : 0).u8(static_cast<uint8_t>(n.name.size()));
    b.bytes({reinterpret_cast<const uint8_t*>(n.name.data()), n.name.size()});
    b.u16be(n.fid).u8(n.access[0]).u8(n.access[1]).u8(n.access[2]);
    b.u8(n.structure).u8(n.byte5).u8(n.byte24);
    b.u32be(static_cast<uint32_t>(n.content.size())).bytes(n.content);
    // A key with neither a public nor a private part loaded is written as absent.
    const bool has_key = n.key && (n.key->pub || n.key->priv);
    b.u8(has_key ? 1 : 0);
    if (has_key) {
        b.u32be(n.key->algorithm).u8(n.key->byte8).u8(n.key->usage);
        // The marker tells the decoder which loader to use; it must agree with the file's
        // structure, or the image is refused.
        b.u8(n.key->priv ? key_private : key_public);
        b.u32be(static_cast<uint32_t>(n.key->stored.size())).bytes(n.key->stored.view());
    }
    b.u16be(static_cast<uint16_t>(n.credentials.size()));
    for (const credential& c : n.credentials) put_credential(b, c);
    b.u16be(static_cast<uint16_t>(n.children.size()));
    for (const node& c : n.children) put_node(b, c);
}

// ---- decoding -------------------------------------------------------------------------------

class decoder {
public:
    decoder(std::span<const uint8_t> body, uint16_t version) : r_(body), version_(version) {}

    std::optional<persistent_state> run(std::string& why) {
        persistent_state p;
        // A bad flag byte does not stop reading: failed_ is set, and the image is refused at the
        // failed_ check further down with "flag byte".
        p.formatted = flag();
        p.option = r_.get_u8();
        p.cd_enabled = flag();
        p.capacity = r_.get_u32be();
        p.info = r_.get_array<info_block_size>();
        for (size_t i = 0; i < device_key_count; ++i) {
            auto c = get_credential();
            // Slots must carry kind_device_key and ids 1, 2, ... in order, as blank_state numbers
            // them.
            if (!c || c->kind != kind_device_key || c->id != i + 1)
                return bad(why, "device key record");
            p.device_keys[i] = std::move(*c);
        }
        if (p.capacity < min_capacity || p.capacity > max_capacity) return bad(why, "capacity");
        if (flag()) {
            auto mf = get_node(0);
            if (!mf || !mf->is_dir || mf->fid != mf_fid)
                return bad(why, error_.empty() ? "MF" : error_);
            p.mf = std::move(*mf);
        }
        const uint16_t saved = r_.get_u16be();
        if (saved > max_saved_keys) return bad(why, "saved key count");
        // Saved keys and CD sectors come in ascending order, as written: an image loads only in
        // the one form it is written in.
        for (uint16_t i = 0; i < saved && r_.ok(); ++i) {
            const uint8_t number = r_.get_u8();
            stored_secret s;
            s.type = r_.get_u32be();
            const uint8_t len = r_.get_u8();
            s.value = crypto::secret_bytes(r_.get_bytes(len));
            // Type 0 keys are 32 bytes, and other types take their symmetric key length; a type
            // with length 0 is refused. Numbers must rise: 1 then 3 loads, while 3 then 1, or 2
            // twice, fails.
            const size_t want = s.type == 0 ? 32 : protocol::sym_key_length(s.type);
            const bool ascending = p.saved_keys.empty() || number > p.saved_keys.rbegin()->first;
            if (want == 0 || len != want || !ascending) return bad(why, "saved key");
            p.saved_keys.emplace(number, std::move(s));
        }
        // The size field is read only from version 2 bodies; a version 1 body has no such four
        // bytes before the sector count.
        p.cd_size = version_ == image_version_fixed_cd ? fixed_cd_sectors : r_.get_u32be();
        if (p.cd_size > max_cd_sectors) return bad(why, "CD area size");
        const uint32_t sectors = r_.get_u32be();
        if (sectors > p.cd_size) return bad(why, "CD sector count");
        for (uint32_t i = 0; i < sectors && r_.ok(); ++i) {
            const uint32_t at = r_.get_u32be();
            const auto bytes = r_.get_bytes(cd_sector_size);
            // Only stored sectors are listed, each below cd_size and above the previous index;
            // with cd_size 8, indexes 0, 5, 7 load and 5, 5 does not.
            const bool ascending = p.cd_sectors.empty() || at > p.cd_sectors.rbegin()->first;
            if (at >= p.cd_size || !ascending) return bad(why, "CD sector");
            p.cd_sectors.emplace(at, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
        if (failed_) return bad(why, error_);
        // The loops above stop early on a short body, so a truncated image ends up here as
        // "truncated body", while bytes left over after a complete parse are "trailing bytes".
        if (!r_.done()) return bad(why, r_.ok() ? "trailing bytes" : "truncated body");
        // Checked last because it needs the whole tree and the saved keys; an image holding more
        // than its capacity allows is refused.
        if (used_memory(p) > p.capacity) return bad(why, "contents exceed the capacity");
        return p;
    }

private:
    static std::nullopt_t bad(std::string& why, std::string_view what) {
        why = "corrupt token image: ";
        why += what;
        return std::nullopt;
    }

    // A flag byte is 0 or 1; anything else fails the whole image, wherever it stands.
    bool flag() {
        const uint8_t v = r_.get_u8();
        if (v > 1) fail_node("flag byte");
        // Once any failure is recorded, every later flag reads as 0, so optional records such as
        // the MF or a key are not parsed after an error.
        return v == 1 && !failed_;
    }

    std::optional<credential> get_credential() {
        credential c;
        c.id = r_.get_u8();
        c.type = r_.get_u32be();
        c.kind = r_.get_u8();
        c.max_tries = r_.get_u8();
        c.tries = r_.get_u8();
        const uint8_t len = r_.get_u8();
        c.proof_key = crypto::secret_bytes(r_.get_bytes(len));
        c.access1 = r_.get_u8();
        c.access2 = r_.get_u8();
        c.must_change_policy = r_.get_u8();
        c.state_bit = r_.get_u8();
        const uint8_t mark = r_.get_u8();
        // A reader error, an earlier failure, a must-change byte above 1 or tries above max_tries
        // rejects the record; the caller chooses the message.
        if (!r_.ok() || failed_ || mark > 1 || c.tries > c.max_tries) return std::nullopt;
        c.must_change = mark == 1;
        const bool key_ok = c.kind == kind_pin ? len == 16
                            : (c.kind == kind_key || c.kind == kind_device_key)
                                ? (len == 16 || len == 24 || len == 32)
                                : false;
        if (!key_ok) return std::nullopt;
        return c;
    }

    std::optional<node> get_node(size_t depth) {
        // Each level of nesting adds one, the MF being depth 0, so recursion is bounded by
        // max_depth.
        if (depth > max_depth) return fail_node("directories nested too deep");
        node n;
        n.is_dir = flag();
        const uint8_t name_len = r_.get_u8();
        const auto name = r_.get_bytes(name_len);
        n.name.assign(name.begin(), name.end());
        n.fid = r_.get_u16be();
        n.access = {r_.get_u8(), r_.get_u8(), r_.get_u8()};
        n.structure = r_.get_u8();
        n.byte5 = r_.get_u8();
        n.byte24 = r_.get_u8();
        const uint32_t content = r_.get_u32be();
        // Checked before get_bytes, so a huge length is refused without reading; the limit also
        // fits the 16-bit size in the "SelectFile" answer.
        if (content > max_content) return fail_node("file size");
        const auto bytes = r_.get_bytes(content);
        n.content.assign(bytes.begin(), bytes.end());
        if (!r_.ok() || failed_ || !valid_name(n.name)) return fail_node("file record");
        // A directory must carry no content and structure 0; a file must use one of the four known
        // structures.
        if (n.is_dir && (content != 0 || n.structure != 0)) return fail_node("directory record");
        if (!n.is_dir && n.structure != structure_binary && n.structure != structure_data &&
            n.structure != structure_public_key && n.structure != structure_private_key)
            return fail_node("file structure");
        if (flag()) {
            if (n.is_dir ||
                (n.structure != structure_public_key && n.structure != structure_private_key))
                return fail_node("key in a file that is not a key file");
            auto k = get_key(n.structure);
            if (!k) return fail_node("stored key");
            n.key = std::move(*k);
        }
        const uint16_t creds = r_.get_u16be();
        std::set<uint8_t> ids;
        for (uint16_t i = 0; i < creds && r_.ok(); ++i) {
            auto c = get_credential();
            // Credentials belong only to directories, device keys never appear in the tree, and
            // ids are unique within one directory; a second credential with id 2 there fails.
            if (!n.is_dir || !c || c->kind == kind_device_key || !ids.insert(c->id).second)
                return fail_node("credential");
            n.credentials.push_back(std::move(*c));
        }
        const uint16_t children = r_.get_u16be();
        if (children != 0 && !n.is_dir) return fail_node("file with children");
        std::set<uint16_t> fids;
        std::set<std::string> names;
        for (uint16_t i = 0; i < children && r_.ok(); ++i) {
            auto c = get_node(depth + 1);
            // The child has already recorded its error in error_, so it is passed up unchanged.
            if (!c) return std::nullopt;
            // Siblings need distinct ids and distinct names, except that several unnamed siblings
            // are allowed.
            if (!fids.insert(c->fid).second || (!c->name.empty() && !names.insert(c->name).second))
                return fail_node("duplicate file");
            n.children.push_back(std::move(*c));
        }
        if (!r_.ok()) return fail_node("truncated file tree");
        return n;
    }

    std::optional<key_content> get_key(uint8_t structure) {
        key_content k;
        k.algorithm = r_.get_u32be();
        k.byte8 = r_.get_u8();
        k.usage = r_.get_u8();
        const uint8_t which = r_.get_u8();
        const uint32_t len = r_.get_u32be();
        if (len > max_stored_key) return std::nullopt;
        const auto der = r_.get_bytes(len);
        if (!r_.ok()) return std::nullopt;
        k.stored = crypto::secret_bytes(der);
        // The marker must match the structure, the DER must load, and the loaded key's algorithm
        // must equal the stored one; a private marker in a public key file fails.
        if (which == key_private && structure == structure_private_key) {
            auto priv = crypto::private_key::load(der);
            if (!priv || priv->algorithm() != k.algorithm) return std::nullopt;
            k.priv = std::move(*priv);
        } else if (which == key_public && structure == structure_public_key) {
            auto pub = crypto::public_key::load(der);
            if (!pub || pub->algorithm() != k.algorithm) return std::nullopt;
            k.pub = std::move(*pub);
        } else {
            return std::nullopt;
        }
        return k;
    }

    std::nullopt_t fail_node(std::string_view what) {
        // Only the first message is kept, and outer checks such as the MF check reuse it instead
        // of their own.
        if (error_.empty()) error_ = what;
        failed_ = true;
        return std::nullopt;
    }

    protocol::byte_reader r_;
    uint16_t version_;
    bool failed_ = false;
    std::string error_;
};

}  // namespace

std::vector<uint8_t> encode_image(const persistent_state& p) {
    protocol::byte_builder body;
    body.u8(p.formatted ? 1 : 0).u8(p.option).u8(p.cd_enabled ? 1 : 0).u32be(p.capacity);
    body.bytes(p.info);
    for (const credential& k : p.device_keys) put_credential(body, k);
    body.u8(p.mf ? 1 : 0);
    if (p.mf) put_node(body, *p.mf);
    body.u16be(static_cast<uint16_t>(p.saved_keys.size()));
    for (const auto& [number, key] : p.saved_keys) {
        body.u8(number)
            .u32be(key.type)
            .u8(static_cast<uint8_t>(key.value.size()))
            .bytes(key.value.view());
    }
    body.u32be(p.cd_size).u32be(static_cast<uint32_t>(p.cd_sectors.size()));
    for (const auto& [at, sector] : p.cd_sectors) body.u32be(at).bytes(sector);

    const auto digest = sha256(body.view());
    protocol::byte_builder out;
    out.bytes(magic).u16be(image_version).u16be(0).u32be(static_cast<uint32_t>(body.view().size()));
    out.bytes(digest ? std::span<const uint8_t>(*digest) : std::span<const uint8_t>());
    if (!digest) return {};  // an image without its digest would never load; write nothing
    out.bytes(body.view());
    return out.take();
}

std::optional<persistent_state> decode_image(std::span<const uint8_t> raw, std::string* why) {
    std::string reason;
    auto result = [&]() -> std::optional<persistent_state> {
        // Rejecting sizes first ensures the 48 header bytes exist before any field is read and
        // bounds the digest work at 80 MiB.
        if (raw.size() < image_header_size || raw.size() > max_image_size) {
            reason = "token image has a wrong size";
            return std::nullopt;
        }
        protocol::byte_reader r(raw);
        const auto m = r.get_bytes(magic.size());
        if (!std::equal(m.begin(), m.end(), magic.begin())) {
            reason = "not a token image";
            return std::nullopt;
        }
        const uint16_t version = r.get_u16be();
        const uint16_t reserved = r.get_u16be();
        const uint32_t length = r.get_u32be();
        const auto digest = r.get_bytes(32);
        if (version != image_version && version != image_version_fixed_cd) {
            reason = "token image version " + std::to_string(version) + " is not supported";
            return std::nullopt;
        }
        if (reserved != 0) {
            reason = "corrupt token image: reserved header bytes";
            return std::nullopt;
        }
        // The length must match the bytes after the header exactly; for example a 1000-byte file
        // needs a length of 952.
        if (length != r.remaining()) {
            reason = "corrupt token image: length";
            return std::nullopt;
        }
        const auto body = r.get_rest();
        const auto actual = sha256(body);
        // A single changed body byte fails here, before any field of the body is parsed.
        if (!actual || !std::equal(digest.begin(), digest.end(), actual->begin())) {
            reason = "corrupt token image: digest";
            return std::nullopt;
        }
        return decoder(body, version).run(reason);
    }();
    // The reason is written only on failure, so a caller's *why keeps its earlier text when
    // decoding succeeds.
    if (!result && why) *why = reason;
    return result;
}

}  // namespace halvesta::token

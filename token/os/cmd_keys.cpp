// Key-pair commands on the key files of the current directory: generation, import, export of
// the public key, and the private-key operations, each gated by the key file's access bytes.
#include "protocol/bytes.h"
#include "protocol/crypto.h"
#include "protocol/key_blob.h"
#include "protocol/key_commands.h"
#include "token/os/access.h"
#include "token/os/commands.h"
#include "token/os/file_tree.h"

namespace halvesta::token {
namespace {

// bad_input_length maps to wrong_length, wrong_key_type to conditions and backend to sw_internal.
// Every other crypto error maps to wrong_data.
uint16_t status_of(crypto::error e) {
    using crypto::error;
    switch (e) {
        case error::bad_input_length: return sw::wrong_length;
        case error::wrong_key_type: return sw::conditions;
        case error::backend: return sw_internal;
        default: return sw::wrong_data;
    }
}

// A key file of the current directory with the wanted structure: the file or a status word.
std::variant<node*, uint16_t> key_file(card_context& ctx, uint16_t fid, uint8_t structure) {
    node* dir = current_dir(ctx.p, ctx.v);
    node* f = dir ? child_by_fid(*dir, fid) : nullptr;
    if (!f || f->is_dir) return sw::file_not_found;
    // A missing file or a directory gives file_not_found. A file with the wrong structure gives
    // conditions.
    if (f->structure != structure) return sw::conditions;
    return f;
}

// A key file's space cost is the size of its stored serialized key, and 0 when it holds none. The
// commands below use it to check only the growth.
size_t key_cost(const node& f) {
    return f.key ? f.key->stored.size() : 0;
}

bool has_public(const node& f) {
    return f.key && f.key->pub;
}
bool has_private(const node& f) {
    return f.key && f.key->priv;
}

std::optional<key_content> public_content(crypto::result<crypto::public_key> pub, uint8_t byte8,
                                          uint8_t usage) {
    if (!pub) return std::nullopt;
    auto der = pub->serialize();
    if (!der) return std::nullopt;
    key_content k;
    k.algorithm = pub->algorithm();
    k.byte8 = byte8;
    k.usage = usage;
    // The serialized public key is what gets stored and what key_cost counts.
    k.stored = crypto::secret_bytes(*der);
    k.pub = std::move(*pub);
    return k;
}

std::optional<key_content> private_content(crypto::private_key priv, uint8_t byte8, uint8_t usage) {
    auto der = priv.serialize();
    if (!der) return std::nullopt;
    key_content k;
    k.algorithm = priv.algorithm();
    k.byte8 = byte8;
    k.usage = usage;
    // The serialized private key is moved into stored, and the key object is kept next to it for
    // later operations.
    k.stored = std::move(*der);
    k.priv = std::move(priv);
    return k;
}

// The private key of a file for an operation that needs `usage`, or a status word.
std::variant<const crypto::private_key*, uint16_t> usable_key(card_context& ctx, uint16_t fid,
                                                              uint8_t usage) {
    auto f = key_file(ctx, fid, structure_private_key);
    if (auto* s = std::get_if<uint16_t>(&f)) return *s;
    const node& file = *std::get<node*>(f);
    // The third access byte gates private-key operations. The usage test needs at least one
    // requested bit, so usage_sign | usage_decipher accepts a key with either bit.
    if (!access_allows(file.access[2], ctx.v)) return sw::security_status;
    if (!has_private(file) || (file.key->usage & usage) == 0) return sw::conditions;
    return &*file.key->priv;
}

// Result answers: the result's length (4 bytes, big-endian), then the result.
reply with_length(crypto::result<std::vector<uint8_t>> r) {
    if (!r) return fail(status_of(r.err()));
    protocol::byte_builder b;
    b.u32be(static_cast<uint32_t>(r->size())).bytes(*r);
    return answer(b.take());
}

// RSA has its own layout. Every other key kind uses the EC layout.
size_t private_blob_size(const crypto::asym_algorithm& a) {
    return a.kind == crypto::key_kind::rsa ? protocol::rsa_private_layout::size
                                           : protocol::ec_private_layout::size;
}
size_t public_blob_size(const crypto::asym_algorithm& a) {
    return a.kind == crypto::key_kind::rsa ? protocol::rsa_public_layout::size
                                           : protocol::ec_public_layout::size;
}

}  // namespace

reply cmd_asym_gen_keypair(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto req = protocol::gen_keypair_request::decode(c.data);
    if (!req) return fail(sw::wrong_length);
    const auto [pub_fid, priv_fid, alg, byte8, usage] = *req;
    // The algorithm must be known, and the two files must differ.
    if (!crypto::find_asym_algorithm(alg) || pub_fid == priv_fid) return fail(sw::wrong_data);
    auto pf = key_file(ctx, pub_fid, structure_public_key);
    if (auto* s = std::get_if<uint16_t>(&pf)) return fail(*s);
    auto qf = key_file(ctx, priv_fid, structure_private_key);
    if (auto* s = std::get_if<uint16_t>(&qf)) return fail(*s);
    node& pub_file = *std::get<node*>(pf);
    node& priv_file = *std::get<node*>(qf);
    // Both files need their second access byte.
    if (!access_allows(pub_file.access[1], ctx.v) || !access_allows(priv_file.access[1], ctx.v))
        return fail(sw::security_status);

    auto key = crypto::private_key::generate(alg);
    if (!key) return fail(status_of(key.err()));
    auto pub = public_content(key->public_part(), byte8, usage);
    auto priv = private_content(std::move(*key), byte8, usage);
    if (!pub || !priv) return fail(sw_internal);
    // Only the growth over the two old keys is checked. For example, old keys of 300 and 100 bytes
    // and new ones of 500 and 150 give need 650, freed 400, and fits is asked for 250.
    const size_t need = pub->stored.size() + priv->stored.size();
    const size_t freed = key_cost(pub_file) + key_cost(priv_file);
    if (need > freed && !fits(ctx.p, need - freed)) return fail(sw::no_memory);
    // The files change only after every check has passed, so a failure leaves both old keys in
    // place.
    pub_file.key = std::move(*pub);
    priv_file.key = std::move(*priv);
    ctx.changed = true;
    return done();
}

reply cmd_asym_import_pub(card_context& ctx, const command& c) {
    if (c.p1 != 1 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto req = protocol::import_public_request::decode(c.data);
    if (!req) return fail(sw::wrong_length);
    const auto [fid, alg, byte6, usage, blob] = *req;
    const auto* a = crypto::find_asym_algorithm(alg);
    if (!a) return fail(sw::wrong_data);
    // The blob must be exactly the public layout size for the algorithm's kind.
    if (blob.size() != public_blob_size(*a)) return fail(sw::wrong_length);
    auto ff = key_file(ctx, fid, structure_public_key);
    if (auto* s = std::get_if<uint16_t>(&ff)) return fail(*s);
    node& file = *std::get<node*>(ff);
    if (!access_allows(file.access[1], ctx.v)) return fail(sw::security_status);
    auto pub = crypto::public_key::from_blob(alg, blob, protocol::key_size_order::wire);
    if (!pub) return fail(status_of(pub.err()));
    auto k = public_content(std::move(pub), byte6, usage);
    if (!k) return fail(sw_internal);
    // As in generation, only the growth over the file's current key is checked against free
    // memory.
    if (k->stored.size() > key_cost(file) && !fits(ctx.p, k->stored.size() - key_cost(file)))
        return fail(sw::no_memory);
    file.key = std::move(*k);
    ctx.changed = true;
    return done();
}

reply cmd_asym_import_pri(card_context& ctx, const command& c) {
    if (c.p1 != 0) return fail(sw::wrong_p1p2);
    const auto req = protocol::import_private_request::decode(c.data);
    if (!req) return fail(sw::wrong_length);
    const auto [priv_fid, pub_fid, alg, byte8, usage, wrapped] = *req;
    const auto* a = crypto::find_asym_algorithm(alg);
    if (!a || priv_fid == pub_fid) return fail(sw::wrong_data);
    // AES key wrap adds 8 bytes to the data it wraps, so the wrapped blob is the private layout
    // size plus 8.
    if (wrapped.size() != private_blob_size(*a) + 8) return fail(sw::wrong_length);
    auto qf = key_file(ctx, priv_fid, structure_private_key);
    if (auto* s = std::get_if<uint16_t>(&qf)) return fail(*s);
    auto pf = key_file(ctx, pub_fid, structure_public_key);
    if (auto* s = std::get_if<uint16_t>(&pf)) return fail(*s);
    node& priv_file = *std::get<node*>(qf);
    node& pub_file = *std::get<node*>(pf);
    // The public file is filled only when it holds no public key. Otherwise its existing key is
    // passed to from_blob and must have the same algorithm.
    const bool fill_public = !has_public(pub_file);
    if (!access_allows(priv_file.access[1], ctx.v) ||
        (fill_public && !access_allows(pub_file.access[1], ctx.v)))
        return fail(sw::security_status);
    // An RSA private key can be imported only next to a public key that is already present.
    if (a->kind == crypto::key_kind::rsa && fill_public) return fail(sw::conditions);
    const crypto::public_key* pub = fill_public ? nullptr : &*pub_file.key->pub;
    if (pub && pub->algorithm() != alg) return fail(sw::wrong_data);

    // P2 picks the KEK from the volatile key store. An unknown P2 gives conditions.
    auto kek = ctx.v.keks.find(c.p2);
    if (kek == ctx.v.keks.end()) return fail(sw::conditions);
    auto unwrapped = protocol::aes_key_unwrap(kek->second.view(), wrapped);
    if (!unwrapped) return fail(sw::wrong_data);
    // The unwrapped bytes are copied into secret_bytes, and then the plain vector is zeroed.
    const crypto::secret_bytes blob(*unwrapped);
    std::fill(unwrapped->begin(), unwrapped->end(), uint8_t{0});
    auto key =
        crypto::private_key::from_blob(alg, blob.view(), protocol::key_size_order::wire, pub);
    if (!key) return fail(status_of(key.err()));

    std::optional<key_content> pub_content;
    if (fill_public) {
        pub_content = public_content(key->public_part(), byte8, usage);
        if (!pub_content) return fail(sw_internal);
    }
    auto k = private_content(std::move(*key), byte8, usage);
    if (!k) return fail(sw_internal);
    const size_t need = k->stored.size() + (pub_content ? pub_content->stored.size() : 0);
    // The public file's old key counts as freed only when that file is rewritten.
    const size_t freed = key_cost(priv_file) + (pub_content ? key_cost(pub_file) : 0);
    if (need > freed && !fits(ctx.p, need - freed)) return fail(sw::no_memory);
    priv_file.key = std::move(*k);
    if (pub_content) pub_file.key = std::move(*pub_content);
    ctx.changed = true;
    return done();
}

reply cmd_asym_export_pub(card_context& ctx, const command& c) {
    if (c.p1 != 1 || c.p2 != 0) return fail(sw::wrong_p1p2);
    if (c.data.size() != 2) return fail(sw::wrong_length);
    const uint16_t fid = static_cast<uint16_t>((c.data[0] << 8) | c.data[1]);
    auto ff = key_file(ctx, fid, structure_public_key);
    if (auto* s = std::get_if<uint16_t>(&ff)) return fail(*s);
    const node& file = *std::get<node*>(ff);
    // Exporting needs the public file's first access byte.
    if (!access_allows(file.access[0], ctx.v)) return fail(sw::security_status);
    if (!has_public(file)) return fail(sw::conditions);
    auto a = file.key->pub->export_answer(file.key->byte8, file.key->usage);
    if (!a) return fail(sw_internal);
    return answer(std::move(*a));
}

reply cmd_asym_sign(card_context& ctx, const command& c) {
    if (c.p1 != 1 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto req = protocol::private_key_request::decode(c.data, true);
    if (!req) return fail(sw::wrong_length);
    auto k = usable_key(ctx, req->private_fid, usage_sign);
    if (auto* s = std::get_if<uint16_t>(&k)) return fail(*s);
    return with_length(std::get<const crypto::private_key*>(k)->sign(req->scheme, req->input));
}

reply cmd_asym_en_decrypt(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto req = protocol::private_key_request::decode(c.data, false);
    if (!req) return fail(sw::wrong_length);
    auto k = usable_key(ctx, req->private_fid, usage_decipher);
    if (auto* s = std::get_if<uint16_t>(&k)) return fail(*s);
    return with_length(std::get<const crypto::private_key*>(k)->decrypt(req->input));
}

reply cmd_asym_key_operation(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto req = protocol::private_key_request::decode(c.data, false);
    if (!req) return fail(sw::wrong_length);
    auto k = usable_key(ctx, req->private_fid, usage_sign | usage_decipher);
    if (auto* s = std::get_if<uint16_t>(&k)) return fail(*s);
    return with_length(std::get<const crypto::private_key*>(k)->raw_private(req->input));
}

}  // namespace halvesta::token

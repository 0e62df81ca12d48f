#include "protocol/kas.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>

#include "protocol/bytes.h"
#include "protocol/commands.h"
#include "protocol/crypto.h"
#include "protocol/random.h"

namespace halvesta::protocol {

namespace {

// RAII for an mbed TLS point and big number.
struct point {
    point() { mbedtls_ecp_point_init(&p); }
    ~point() { mbedtls_ecp_point_free(&p); }
    point(const point&) = delete;
    point& operator=(const point&) = delete;
    mbedtls_ecp_point p;
};

struct mpi {
    mpi() { mbedtls_mpi_init(&m); }
    ~mpi() { mbedtls_mpi_free(&m); }
    mpi(const mpi&) = delete;
    mpi& operator=(const mpi&) = delete;
    mbedtls_mpi m;
};

const std::array<uint8_t, kas_other_info_size> zero_other_info{};

}  // namespace

struct ephemeral_key::state {
    state() {
        mbedtls_ecp_group_init(&grp);
        mbedtls_mpi_init(&d);
        mbedtls_ecp_point_init(&q);
    }
    ~state() {
        mbedtls_ecp_point_free(&q);
        mbedtls_mpi_free(&d);  // mbed TLS zeroes the limbs it frees
        mbedtls_ecp_group_free(&grp);
    }
    state(const state&) = delete;
    state& operator=(const state&) = delete;

    mbedtls_ecp_group grp;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
};

std::array<uint8_t, key_block_size> encode_key_block(const key_block& b) noexcept {
    std::array<uint8_t, key_block_size> out{};
    byte_writer w(out);
    w.put_u32le(b.key_bits);
    w.put_bytes(b.x);
    w.put_bytes(b.y);
    w.put_u32le(b.trailer);
    return out;
}

std::optional<key_block> decode_key_block(std::span<const uint8_t> raw) noexcept {
    byte_reader r(raw);
    key_block b;
    b.key_bits = r.get_u32le();
    b.x = r.get_array<key_block_coord_size>();
    b.y = r.get_array<key_block_coord_size>();
    b.trailer = r.get_u32le();
    if (!r.done()) return std::nullopt;
    return b;
}

ephemeral_key::ephemeral_key(std::unique_ptr<state> s, const key_block& b) noexcept : s_(std::move(s)), block_(b) {}
ephemeral_key::ephemeral_key(ephemeral_key&&) noexcept = default;
ephemeral_key& ephemeral_key::operator=(ephemeral_key&&) noexcept = default;
ephemeral_key::~ephemeral_key() = default;

result<ephemeral_key> ephemeral_key::generate() {
    auto s = std::make_unique<state>();
    if (mbedtls_ecp_group_load(&s->grp, MBEDTLS_ECP_DP_SECP521R1) != 0) return error::curve_setup;
    if (mbedtls_ecp_gen_keypair(&s->grp, &s->d, &s->q, mbedtls_random, nullptr) != 0)
        return error::key_generation;
    key_block b;
    b.key_bits = p521_bits;
    if (mbedtls_mpi_write_binary(&s->q.X, b.x.data(), b.x.size()) != 0 ||
        mbedtls_mpi_write_binary(&s->q.Y, b.y.data(), b.y.size()) != 0)
        return error::coordinate_export;
    return ephemeral_key(std::move(s), b);
}

result<shared_secret> ephemeral_key::agree(const key_block& peer) const {
    point p;
    if (mbedtls_mpi_read_binary(&p.p.X, peer.x.data(), peer.x.size()) != 0 ||
        mbedtls_mpi_read_binary(&p.p.Y, peer.y.data(), peer.y.size()) != 0 || mbedtls_mpi_lset(&p.p.Z, 1) != 0)
        return error::invalid_point;
    if (mbedtls_ecp_check_pubkey(&s_->grp, &p.p) != 0) return error::invalid_point;
    mpi z;
    if (mbedtls_ecdh_compute_shared(&s_->grp, &z.m, &p.p, &s_->d, mbedtls_random, nullptr) != 0)
        return error::point_multiplication;
    shared_secret out{};
    if (mbedtls_mpi_write_binary(&z.m, out.data(), out.size()) != 0) return error::coordinate_export;
    return out;
}

result<channel_keys> derive_channel_keys(const shared_secret& z) {
    auto k = sskdf_sha512(z, zero_other_info, 64);
    if (!k) return k.err();
    channel_keys keys;
    std::copy_n(k->begin(), 32, keys.mac.begin());
    std::copy_n(k->begin() + 32, 32, keys.enc.begin());
    mbedtls_platform_zeroize(k->data(), k->size());
    return keys;
}

result<std::vector<uint8_t>> derive_kek(const shared_secret& z, uint32_t key_type) {
    return sskdf_sha512(z, zero_other_info, sym_key_length(key_type));
}

std::vector<uint8_t> encode_kas_begin(const kas_begin& m) {
    return byte_builder().u32be(m.scheme).u8(m.option).take();
}

std::optional<kas_begin> decode_kas_begin(std::span<const uint8_t> raw) noexcept {
    byte_reader r(raw);
    kas_begin m;
    m.scheme = r.get_u32be();
    m.option = r.get_u8();
    if (!r.done()) return std::nullopt;
    return m;
}

std::vector<uint8_t> encode_kas_begin_answer(const kas_begin_answer& m) {
    return byte_builder().bytes(m.head).bytes(encode_key_block(m.block)).take();
}

std::optional<kas_begin_answer> decode_kas_begin_answer(std::span<const uint8_t> raw) noexcept {
    byte_reader r(raw);
    kas_begin_answer m;
    m.head = r.get_array<4>();
    auto block = decode_key_block(r.get_bytes(key_block_size));
    if (!r.ok() || !block) return std::nullopt;
    m.block = *block;
    return m;
}

result<std::vector<uint8_t>> encode_kas_finish(const kas_finish& m) {
    if (m.other_info.size() > kas_identity_max) return error::invalid_argument;
    byte_builder b;
    b.u32be(m.scheme).u32be(m.hash);
    if (m.key_type) b.u32be(*m.key_type);
    b.bytes(m.other_info).bytes(encode_key_block(m.block));
    return b.take();
}

std::optional<kas_finish> decode_kas_finish(std::span<const uint8_t> raw, bool with_key_type) {
    byte_reader r(raw);
    kas_finish m;
    m.scheme = r.get_u32be();
    m.hash = r.get_u32be();
    if (with_key_type) m.key_type = r.get_u32be();
    if (!r.ok() || r.remaining() < key_block_size) return std::nullopt;
    const size_t info_len = r.remaining() - key_block_size;
    if (info_len > kas_identity_max) return std::nullopt;
    if (!with_key_type && info_len != kas_other_info_size) return std::nullopt;
    auto info = r.get_bytes(info_len);
    m.other_info.assign(info.begin(), info.end());
    auto block = decode_key_block(r.get_bytes(key_block_size));
    if (!r.done() || !block) return std::nullopt;
    m.block = *block;
    return m;
}

}  // namespace halvesta::protocol

#include "token/crypto/rsa_check.h"

namespace halvesta::token::crypto::detail {
namespace {

// Attempts at recovering the factors; each base succeeds with probability at least 1/2.
constexpr unsigned recovery_bases = 100;

ossl::bn_ptr bn_new() {
    return ossl::bn_ptr(BN_secure_new());
}

// Factors n from (n, e, d): with k = d e - 1 = 2^s t, t odd, some base g has a square root of
// 1 other than +-1 in the sequence g^t, g^2t, ...; its gcd with n is a factor.
status recover_factors(rsa_private_numbers& k, BN_CTX* ctx) {
    auto t = bn_new(), n1 = bn_new(), y = bn_new(), x = bn_new(), g = bn_new(), f = bn_new();
    if (!t || !n1 || !y || !x || !g || !f) return error::backend;
    if (BN_mul(t.get(), k.d.get(), k.e.get(), ctx) != 1 || BN_sub_word(t.get(), 1) != 1)
        return error::backend;
    if (BN_is_zero(t.get()) || BN_is_odd(t.get())) return error::bad_key;
    int s = 0;
    while (!BN_is_odd(t.get())) {
        if (BN_rshift1(t.get(), t.get()) != 1) return error::backend;
        ++s;
    }
    BN_set_flags(t.get(), BN_FLG_CONSTTIME);
    if (!BN_copy(n1.get(), k.n.get()) || BN_sub_word(n1.get(), 1) != 1) return error::backend;

    for (unsigned base = 2; base < 2 + recovery_bases; ++base) {
        if (BN_set_word(g.get(), base) != 1 ||
            BN_mod_exp(y.get(), g.get(), t.get(), k.n.get(), ctx) != 1)
            return error::backend;
        if (BN_is_one(y.get()) || BN_cmp(y.get(), n1.get()) == 0) continue;
        bool next_base = false;
        for (int i = 0; i < s && !next_base; ++i) {
            if (BN_mod_sqr(x.get(), y.get(), k.n.get(), ctx) != 1) return error::backend;
            if (BN_is_one(x.get())) {
                // y is a non-trivial square root of 1: gcd(y - 1, n) is a factor.
                if (BN_sub_word(y.get(), 1) != 1 || BN_gcd(f.get(), y.get(), k.n.get(), ctx) != 1)
                    return error::backend;
                auto p = bn_new(), q = bn_new(), rem = bn_new();
                if (!p || !q || !rem || !BN_copy(p.get(), f.get()) ||
                    BN_div(q.get(), rem.get(), k.n.get(), p.get(), ctx) != 1)
                    return error::backend;
                if (BN_is_one(p.get()) || !BN_is_zero(rem.get())) return error::bad_key;
                k.p = std::move(p);
                k.q = std::move(q);
                return {};
            }
            // -1 before the last step: this base finds nothing, try the next one.
            next_base = BN_cmp(x.get(), n1.get()) == 0 && i + 1 < s;
            if (!BN_copy(y.get(), x.get())) return error::backend;
        }
        // g^(d e - 1) is not 1: d does not belong to (n, e).
        if (!next_base) return error::bad_key;
    }
    return error::bad_key;
}

// d mod (r - 1) into out.
bool crt_exponent(BIGNUM* out, const BIGNUM* d, const BIGNUM* r, BN_CTX* ctx) {
    auto r1 = bn_new();
    return r1 && BN_copy(r1.get(), r) && BN_sub_word(r1.get(), 1) == 1 &&
           BN_mod(out, d, r1.get(), ctx) == 1;
}

// e * d = 1 modulo r - 1.
bool inverse_mod_pm1(const BIGNUM* e, const BIGNUM* d, const BIGNUM* r, BN_CTX* ctx) {
    auto r1 = bn_new(), prod = bn_new();
    if (!r1 || !prod || !BN_copy(r1.get(), r) || BN_sub_word(r1.get(), 1) != 1) return false;
    return BN_mod_mul(prod.get(), e, d, r1.get(), ctx) == 1 && BN_is_one(prod.get());
}

}  // namespace

status complete_rsa_key(rsa_private_numbers& k) {
    ossl::bn_ctx_ptr ctx(BN_CTX_secure_new());
    if (!ctx || !k.n || !k.e || !k.d) return error::backend;
    if (BN_cmp(k.d.get(), BN_value_one()) <= 0 || BN_cmp(k.d.get(), k.n.get()) >= 0)
        return error::bad_key;

    const bool have_crt = k.p && k.q && k.dp && k.dq && k.qinv;
    if (!have_crt) {
        if (auto s = recover_factors(k, ctx.get()); !s) return s;
    }
    auto prod = bn_new();
    if (!prod || BN_mul(prod.get(), k.p.get(), k.q.get(), ctx.get()) != 1) return error::backend;
    if (BN_cmp(prod.get(), k.n.get()) != 0 || BN_cmp(k.p.get(), k.q.get()) == 0)
        return error::bad_key;
    if (BN_check_prime(k.p.get(), ctx.get(), nullptr) != 1 ||
        BN_check_prime(k.q.get(), ctx.get(), nullptr) != 1) {
        ossl::clear_errors();
        return error::bad_key;
    }
    if (!inverse_mod_pm1(k.e.get(), k.d.get(), k.p.get(), ctx.get()) ||
        !inverse_mod_pm1(k.e.get(), k.d.get(), k.q.get(), ctx.get()))
        return error::bad_key;

    auto dp = bn_new(), dq = bn_new(), qinv = bn_new();
    if (!dp || !dq || !qinv || !crt_exponent(dp.get(), k.d.get(), k.p.get(), ctx.get()) ||
        !crt_exponent(dq.get(), k.d.get(), k.q.get(), ctx.get()) ||
        !BN_mod_inverse(qinv.get(), k.q.get(), k.p.get(), ctx.get())) {
        ossl::clear_errors();
        return error::bad_key;
    }
    if (have_crt) {
        if (BN_cmp(dp.get(), k.dp.get()) != 0 || BN_cmp(dq.get(), k.dq.get()) != 0 ||
            BN_cmp(qinv.get(), k.qinv.get()) != 0)
            return error::bad_key;
    } else {
        k.dp = std::move(dp);
        k.dq = std::move(dq);
        k.qinv = std::move(qinv);
    }
    return {};
}

}  // namespace halvesta::token::crypto::detail

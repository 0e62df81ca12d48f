// The rules behind the file, container and key entry points, in process: minidriver names,
// access bytes, container record edits, CryptoAPI key blobs against OpenSSL keys, and the PSS
// encoding checked by OpenSSL's own PSS verification.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "minidriver/capi_keys.h"
#include "minidriver/container_edit.h"
#include "minidriver/file_access.h"
#include "minidriver/file_names.h"
#include "minidriver/pss.h"
#include "minidriver/sign_algorithms.h"
#include "protocol/algorithms.h"
#include "tests/minidriver/md_openssl.h"

namespace halvesta::minidriver {
namespace {

// Runs the minidriver's pure rules in process and compares each result with a fixed expectation:
// name checks for files, directories and directory creation, certificate file names, access bytes
// and the security-state checks, and container record edits. The key blob tests make an RSA key
// with OpenSSL, parse its private blob, and rebuild the public blob handed out back into an
// OpenSSL key to compare with the original. The PSS tests apply raw RSA to the encoding and hand
// the result to OpenSSL's PSS verification. No test relies on state left by another.
struct name_case {
    const char* test;
    const char* name;
    name_verdict file;
    name_verdict dir;
    name_verdict dir_for_create;  // an empty directory is the root there, and length is not checked
};

// Each row gives the expected verdicts of check_file_name, of check_dir_name, and of
// check_dir_name with its second argument true. Eight characters pass and nine fail everywhere as
// invalid_name. Only for a plain directory does the verdict change, to bad_parameter at seventeen
// characters, so the sixteen and seventeen rows bracket that second limit. The empty name is a bad
// parameter except for creation, which accepts it.
const name_case name_cases[] = {
    {"plain", "cardid", name_verdict::ok, name_verdict::ok, name_verdict::ok},
    {"upper_case", "CARDID", name_verdict::ok, name_verdict::ok, name_verdict::ok},
    {"eight", "abcdefgh", name_verdict::ok, name_verdict::ok, name_verdict::ok},
    {"nine", "abcdefghi", name_verdict::invalid_name, name_verdict::invalid_name,
     name_verdict::invalid_name},
    {"sixteen", "abcdefghijklmnop", name_verdict::invalid_name, name_verdict::invalid_name,
     name_verdict::invalid_name},
    {"seventeen", "abcdefghijklmnopq", name_verdict::invalid_name, name_verdict::bad_parameter,
     name_verdict::invalid_name},
    {"empty", "", name_verdict::bad_parameter, name_verdict::bad_parameter, name_verdict::ok},
    {"colon", "a:b", name_verdict::invalid_name, name_verdict::invalid_name,
     name_verdict::invalid_name},
    {"control", "a\x1f", name_verdict::invalid_name, name_verdict::invalid_name,
     name_verdict::invalid_name},
    {"pipe", "a|", name_verdict::invalid_name, name_verdict::invalid_name,
     name_verdict::invalid_name},
    {"question", "?", name_verdict::invalid_name, name_verdict::invalid_name,
     name_verdict::invalid_name},
    {"backslash", "a\\b", name_verdict::invalid_name, name_verdict::invalid_name,
     name_verdict::invalid_name},
    {"space_and_dot", "a b.c", name_verdict::ok, name_verdict::ok, name_verdict::ok},
};

class names : public ::testing::TestWithParam<name_case> {};

// A row that expects different verdicts from the three checks shows which rule a name crosses. The
// "seventeen" row, for example, differs only for a plain directory.
TEST_P(names, follow_the_rule_for_files_directories_and_file_creation) {
    const auto& c = GetParam();
    EXPECT_EQ(check_file_name(c.name), c.file);
    EXPECT_EQ(check_dir_name(c.name), c.dir);
    EXPECT_EQ(check_dir_name(c.name, true), c.dir_for_create);
}

// The generator makes each row's test field the instance's name. gtest accepts only letters,
// digits and underscores there, and every test field in the table keeps to that.
INSTANTIATE_TEST_SUITE_P(cases, names, ::testing::ValuesIn(name_cases),
                         [](const auto& p) { return std::string(p.param.test); });

// For directories, null and the empty string differ: without creation, null is accepted as the
// root while the empty string is bad_parameter.
TEST(names, null_directory_is_the_root_and_null_file_a_bad_parameter) {
    EXPECT_EQ(check_dir_name(nullptr), name_verdict::ok);
    EXPECT_EQ(check_file_name(nullptr), name_verdict::bad_parameter);
}

TEST(names, lowercase_in_place_touches_ascii_letters_only) {
    // Only the ASCII letters K, C and Z may change. The byte 0xC4 lies outside ASCII and must come
    // through unchanged, as must the digits and the hyphen.
    char name[] = "KxC03-\xC4Z";
    lowercase_in_place(name);
    EXPECT_STREQ(name, "kxc03-\xC4z");
    // The whole name is compared: one character more or one fewer fails, and so does a null
    // pointer.
    EXPECT_TRUE(is_key_dir_name("MSCP"));
    EXPECT_FALSE(is_key_dir_name("mscpx"));
    EXPECT_FALSE(is_key_dir_name("msc"));
    EXPECT_FALSE(is_key_dir_name(nullptr));
}

TEST(names, certificate_files_name_their_container_and_usage) {
    struct row {
        const char* name;
        bool cert;
        uint32_t usage;
        uint32_t container;
    };
    // A name is the kxc or ksc prefix followed by a container number. The number may be a single
    // digit or carry many leading zeros, so kxc0000000000000000001 gives container 1. Container 7
    // is accepted, while 8 and 99 are refused, and a prefix with no number or a different prefix
    // is refused as well.
    for (const row& r : {row{"kxc03", true, cert_usage_exchange, 3},
                         row{"ksc00", true, cert_usage_signature, 0},
                         row{"ksc7", true, cert_usage_signature, 7},
                         row{"ksc08", false, 0, 0}, row{"kxc", false, 0, 0},
                         row{"kxc99", false, 0, 0}, row{"cert00", false, 0, 0},
                         row{"kxc0000000000000000001", true, cert_usage_exchange, 1}}) {
        SCOPED_TRACE(r.name);
        const auto ref = cert_file_of(r.name);
        // ASSERT returns from the whole test on a wrong presence, so later rows are not run and an
        // empty optional is never dereferenced.
        ASSERT_EQ(ref.has_value(), r.cert);
        if (ref) {
            EXPECT_EQ(ref->usage, r.usage);
            EXPECT_EQ(ref->container, r.container);
        }
    }
    // names_cert_file accepts xkscx, which neither starts with the prefix nor ends in a number, so
    // it does not follow cert_file_of's rule. cardcf is refused.
    EXPECT_TRUE(names_cert_file("xkscx"));
    EXPECT_FALSE(names_cert_file("cardcf"));
}

TEST(access, file_conditions_give_their_bytes_and_are_reported_back) {
    // Each of the five named conditions must round-trip: its byte pair, passed to
    // reported_condition, gives the same condition back.
    for (const uint32_t c : {everyone_read_user_write_ac, user_write_execute_ac,
                             everyone_read_admin_write_ac, user_read_write_ac,
                             admin_read_write_ac}) {
        const auto bytes = file_access_bytes(c);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(reported_condition(*bytes), c) << c;
    }
    // Conditions 0 and 4 yield the pair {0,0} rather than nothing, but {0,0} reports back as
    // unknown_ac, so those two do not round-trip. Condition 7 yields no pair.
    EXPECT_EQ(file_access_bytes(0), (access_pair{0, 0}));
    EXPECT_EQ(file_access_bytes(4), (access_pair{0, 0}));
    EXPECT_FALSE(file_access_bytes(7));
    EXPECT_EQ(reported_condition({0, 0}), unknown_ac);
    EXPECT_EQ(reported_condition({0xFF, 0x00}), unknown_ac);
    // Only levels 0, 1 and 2 give a directory byte in these checks; level 3 gives none.
    EXPECT_EQ(dir_access_byte(1), uint8_t{0x11});
    EXPECT_EQ(dir_access_byte(2), uint8_t{0x10});
    EXPECT_EQ(dir_access_byte(0), uint8_t{0x00});
    EXPECT_FALSE(dir_access_byte(3));
}

TEST(access, rules_for_information_and_deletion_by_security_state) {
    struct row {
        uint8_t s, c;
        bool info, del_dir, del_file;
    };
    // Each row sets security state s against access byte c. Byte 0xFF lets any state read
    // information, state 0 included. State 0x10 passes bytes 0x10 and 0x01 but not 0x20 or 0x00.
    // State 0x01 passes 0x11 but not 0x10 or 0x00. For state 0 with byte 0x11 only the information
    // read is refused, so the delete checks are not expected to turn state 0 away themselves.
    for (const row& r : {
             row{0x00, 0xFF, true, true, true},   // nobody: only "always" reads
             row{0x00, 0x11, false, true, true},  // (deletion refuses state 0 before the rules)
             row{0x01, 0x11, true, true, true},
             row{0x01, 0x10, false, false, false},  // the user against an admin byte
             row{0x01, 0x00, false, false, false},
             row{0x10, 0x10, true, true, true},
             row{0x10, 0x01, true, true, true},
             row{0x10, 0x20, false, false, false},
             row{0x10, 0x00, false, false, false},
             row{0x11, 0x01, true, true, true},
             row{0x01, 0xFF, true, true, true},
         }) {
        // The trace prints state and byte in hex, as in 10/20. int{} widens each uint8_t so the
        // stream prints a number and not a character.
        SCOPED_TRACE(::testing::Message() << std::hex << int{r.s} << "/" << int{r.c});
        EXPECT_EQ(may_read_info(r.s, r.c), r.info);
        EXPECT_EQ(may_delete_dir(r.s, r.c), r.del_dir);
        EXPECT_EQ(may_delete_file(r.s, r.c), r.del_file);
    }
}

TEST(container_edit, recording_a_key_then_clearing_keys_keeps_ids_flags_and_certificates) {
    // The map and record start without magic. The first record_key turns the record into a default
    // record and makes the map valid. bits_of then returns the recorded size for each key spec and
    // 0 for any other spec, such as 3.
    cardfs::container_map_record m;
    cardfs::container_record r;  // no magic: becomes a default record
    record_key(m, r, key_spec_signature, 2048);
    EXPECT_TRUE(r.has_magic());
    EXPECT_TRUE(m.is_valid());
    EXPECT_EQ(view_of(m, r).bits_of(key_spec_signature), 2048);
    record_key(m, r, key_spec_exchange, 1024);
    EXPECT_EQ(view_of(m, r).bits_of(key_spec_exchange), 1024);
    EXPECT_EQ(view_of(m, r).bits_of(3), 0);

    // These non-key fields are set by hand so that the clear_keys checks below can show which
    // fields it leaves untouched.
    r.signature_id_length = 5;
    r.signature.public_key.key_type = cardfs::key_type_ec;
    r.signature.certificate.flags = 9;
    // set_cert_flag returns true only when it changes the flag, so the second identical call
    // returns false.
    EXPECT_TRUE(set_cert_flag(r, cert_usage_exchange, true));
    EXPECT_FALSE(set_cert_flag(r, cert_usage_exchange, true));
    EXPECT_EQ(r.exchange_cert_present, 1);

    // clear_keys empties the view and zeroes the key blocks but keeps the id length, the
    // certificate presence and the certificate flags.
    clear_keys(m, r);
    EXPECT_TRUE(view_of(m, r).empty());
    EXPECT_TRUE(m.is_valid());
    EXPECT_EQ(r.signature_id_length, 5);
    EXPECT_EQ(r.exchange_cert_present, 1);
    EXPECT_EQ(r.signature.certificate.flags, 9u);
    EXPECT_EQ(r.signature.public_key, cardfs::key_block{});
    EXPECT_EQ(r.exchange.private_key, cardfs::key_block{});
    // The bytes of the cleared blocks are zero in the stored record.
    const auto raw = cardfs::encode_container_record(r);
    for (size_t i = 136; i < 282; ++i) ASSERT_EQ(raw[i], 0) << i;
    for (size_t i = 351; i < 497; ++i) ASSERT_EQ(raw[i], 0) << i;
}

// A recorded key's type and uses: the key spec's blocks get the size's type and default flags,
// also after a deletion zeroed them; a record whose type was never written reads by its size.
TEST(container_edit, recorded_keys_carry_their_type_and_default_flags) {
    struct row {
        uint32_t key_spec;
        uint32_t bits;
        uint32_t type;
    };
    // For either key spec, sizes 256 and 521 give the elliptic-curve type and sizes 1024 and 2048
    // give the RSA type.
    for (const row r : {row{key_spec_signature, 256, cardfs::key_type_ec},
                        row{key_spec_signature, 521, cardfs::key_type_ec},
                        row{key_spec_signature, 2048, cardfs::key_type_rsa},
                        row{key_spec_exchange, 1024, cardfs::key_type_rsa},
                        row{key_spec_exchange, 256, cardfs::key_type_ec}}) {
        SCOPED_TRACE(::testing::Message() << r.key_spec << "/" << r.bits);
        cardfs::container_map_record m;
        cardfs::container_record rec = cardfs::default_container_record();
        // clear_keys zeroes this stray type 7, so the type checked afterwards can only have been
        // written by record_key.
        rec.half(r.key_spec).public_key.key_type = 7;
        clear_keys(m, rec);  // a deleted key: blocks zeroed, magic kept
        record_key(m, rec, r.key_spec, r.bits);
        const cardfs::container_half& half = rec.half(r.key_spec);
        EXPECT_EQ(half.public_key.key_type, r.type);
        EXPECT_EQ(half.private_key.key_type, r.type);
        EXPECT_EQ(half.public_key.flags, cardfs::default_public_flags);
        EXPECT_EQ(half.private_key.flags, cardfs::default_private_flags);
        EXPECT_EQ(view_of(m, rec).key_type, r.type);
    }
    // Type 0 (never written) with an elliptic-curve size, and a size that names no family.
    cardfs::container_map_record m;
    // With the record's types still 0, view_of falls back on the size. A signature size of 256
    // gives EC, and so does an exchange size of 521 once the signature size is 0. The size 768
    // names no family, so at the end the EC type written in the signature public block decides the
    // result.
    cardfs::container_record rec = cardfs::default_container_record();
    m.signature_bits = 256;
    EXPECT_EQ(view_of(m, rec).key_type, cardfs::key_type_ec);
    m.signature_bits = 0;
    m.exchange_bits = 521;
    EXPECT_EQ(view_of(m, rec).key_type, cardfs::key_type_ec);
    m.exchange_bits = 768;
    rec.signature.public_key.key_type = cardfs::key_type_ec;
    EXPECT_EQ(view_of(m, rec).key_type, cardfs::key_type_ec);
}

TEST(container_edit, containers_get_distinct_guid_names_once) {
    std::array<uint8_t, 16> random{};
    random.fill(0xFF);
    // The 16 random bytes become a braced, lowercase GUID with the version-4 nibble and the
    // variant bits forced. All ones therefore read 4fff and bfff in those groups, and all zeros
    // read 4000 and 8000.
    EXPECT_EQ(container_guid(random), "{ffffffff-ffff-4fff-bfff-ffffffffffff}");
    random.fill(0x00);
    EXPECT_EQ(container_guid(random), "{00000000-0000-4000-8000-000000000000}");

    cardfs::container_map map;
    // Names are stored as UTF-16 units. A name that another slot holds is refused and leaves that
    // slot unnamed. For a slot that already has a name the call returns true but keeps the old
    // name, so {c} never replaces {a}.
    ASSERT_TRUE(name_container(map, 1, "{a}"));
    EXPECT_FALSE(name_container(map, 2, "{a}")) << "a name another container has";
    EXPECT_TRUE(map[2].name_units().empty());
    ASSERT_TRUE(name_container(map, 2, "{b}"));
    ASSERT_TRUE(name_container(map, 1, "{c}")) << "a named container keeps its name";
    EXPECT_EQ(map[1].name_units(), u"{a}");
    EXPECT_EQ(map[2].name_units(), u"{b}");
}

TEST(key_blobs, private_key_blob_becomes_the_token_blobs_of_the_same_key) {
    // For each size, the header alone must give the blob's full size, and the parse must yield a
    // pair with the requested bits. The modulus, d and the second prime must sit big-endian at the
    // end of the token's wider fields, which is why OpenSSL's little-endian values are reversed.
    for (const unsigned bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        const auto key = test::rsa_key(bits);
        ASSERT_TRUE(key);
        const auto blob = test::private_key_blob(key.get());
        ASSERT_EQ(private_key_blob_size(std::span<const uint8_t, private_blob_header_size>(
                      blob.data(), private_blob_header_size)),
                  blob.size());
        const auto pair = parse_private_key_blob(blob, bits);
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->public_key.key_bits, bits);
        EXPECT_EQ(pair->private_key.key_bits, bits);
        // n is the modulus length in bytes, 128 or 256; the prime is half of that.
        const size_t n = bits / 8;
        const auto modulus = test::reversed(test::le_param(key.get(), "n", n));
        EXPECT_TRUE(std::equal(modulus.begin(), modulus.end(),
                               pair->public_key.modulus.end() - static_cast<std::ptrdiff_t>(n)));
        const auto d = test::reversed(test::le_param(key.get(), "d", n));
        EXPECT_TRUE(std::equal(d.begin(), d.end(),
                               pair->private_key.private_exponent.end() -
                                   static_cast<std::ptrdiff_t>(n)));
        const auto q = test::reversed(test::le_param(key.get(), "rsa-factor2", n / 2));
        EXPECT_TRUE(std::equal(q.begin(), q.end(),
                               pair->private_key.prime2.end() - static_cast<std::ptrdiff_t>(n / 2)));

        // And the public blob handed out rebuilds the same key for OpenSSL.
        const auto pub = rsa_public_key_blob(pair->public_key, calg_rsa_keyx);
        // The public blob is a 20-byte header followed by the n modulus bytes, so it is 148 bytes
        // for 1024 bits and 276 bytes for 2048 bits.
        ASSERT_EQ(pub.size(), n + 20);
        EXPECT_EQ(pub[0], publickeyblob);
        EXPECT_EQ(pub[1], blob_version);
        EXPECT_EQ(pub[5], 0xA4);
        const auto rebuilt = test::key_of_public_blob(pub);
        ASSERT_TRUE(rebuilt);
        // EVP_PKEY_eq returns 1 only when the rebuilt public key matches the original one.
        EXPECT_EQ(EVP_PKEY_eq(rebuilt.get(), key.get()), 1);
    }
}

TEST(key_blobs, malformed_private_key_blobs_are_refused) {
    const auto key = test::rsa_key(1024);
    const auto good = test::private_key_blob(key.get());
    struct row {
        const char* what;
        size_t at;
        uint8_t value;
        uint32_t bits;
    };
    // Each row edits one byte of a good 1024-bit blob, or asks for a size other than the blob's,
    // and the parse must fail. The type, the magic, the requested size and an odd size are each
    // checked on their own.
    for (const row& r : {row{"public blob type", 0, 0x06, 1024}, row{"magic RSA1", 11, 0x31, 1024},
                         row{"key size not the one asked", 0, 0x07, 2048},
                         row{"odd key size", 13, 0x04, 1028}}) {
        SCOPED_TRACE(r.what);
        auto blob = good;
        blob[r.at] = r.value;
        EXPECT_FALSE(parse_private_key_blob(blob, r.bits));
    }
    // A blob one byte short of its full size is refused.
    EXPECT_FALSE(parse_private_key_blob(std::span(good).first(good.size() - 1), 1024));
    auto big = good;
    big[13] = 0x10;  // 4096 bits: more than the token's fields hold
    // The size function returns 0 instead of a size when the header's key exceeds the token's
    // fields, so 0 marks a refused header.
    EXPECT_EQ(private_key_blob_size(
                  std::span<const uint8_t, private_blob_header_size>(big.data(),
                                                                     private_blob_header_size)),
              0u);
}

TEST(key_blobs, ecc_blobs_for_both_curves_and_nothing_else) {
    protocol::ec_public_blob k;
    // x and y get different fill patterns, so each blob offset can be traced to one array index.
    for (size_t i = 0; i < k.x.size(); ++i) {
        k.x[i] = static_cast<uint8_t>(i);
        k.y[i] = static_cast<uint8_t>(0x80 + i);
    }
    k.key_bits = 256;
    auto b = ecc_public_key_blob(k);
    // The blob is an 8-byte header, then X, then Y, each the curve's byte length: 32 gives 8 + 64
    // = 72 bytes. Byte 4 holds that length. b[8] is x[36] here and x[2] for P-521, so the
    // coordinates are taken right-aligned from 68-byte arrays.
    ASSERT_EQ(b.size(), 72u);
    EXPECT_EQ(b[0], 'E');
    EXPECT_EQ(b[3], '1');
    EXPECT_EQ(b[4], 32);
    EXPECT_EQ(b[8], k.x[36]);
    EXPECT_EQ(b[71], k.y[67]);
    k.key_bits = 521;
    b = ecc_public_key_blob(k);
    ASSERT_EQ(b.size(), 140u);
    EXPECT_EQ(b[3], '5');
    EXPECT_EQ(b[8], k.x[2]);
    k.key_bits = 384;
    // Only 256 and 521 bits produce a blob; 384 gives an empty one.
    EXPECT_TRUE(ecc_public_key_blob(k).empty());
}

struct pss_case {
    const char* test;
    uint32_t token_id;
    const char* md;
    unsigned bits;
    bool hashed;  // the message given is already its hash
};

// When hashed is false the encoder is given the raw message and hashes it itself. The 1025-bit
// case expects (1025+7)/8 = 129 bytes while EMSA-PSS's emBits of 1024 needs only 128, so the
// output starts with a zero byte. 1040 bits gives SHA-512 exactly the room it needs.
const pss_case pss_cases[] = {
    {"sha256_2048_hash", protocol::alg::sha256, "SHA256", 2048, true},
    {"sha256_2048_message", protocol::alg::sha256, "SHA256", 2048, false},
    {"sha1_1024", protocol::alg::sha1, "SHA1", 1024, true},
    {"sha384_2048", protocol::alg::sha384, "SHA384", 2048, true},
    {"sha512_2048", protocol::alg::sha512, "SHA512", 2048, false},
    {"md5_1024", protocol::alg::md5, "MD5", 1024, true},
    {"sha256_1025_leading_zero", protocol::alg::sha256, "SHA256", 1025, true},
    {"sha512_1040", protocol::alg::sha512, "SHA512", 1040, true},
};

class pss : public ::testing::TestWithParam<pss_case> {};

TEST_P(pss, encoding_signed_raw_verifies_with_openssl_pss) {
    const auto& c = GetParam();
    const auto key = test::rsa_key(c.bits);
    ASSERT_TRUE(key);
    const std::vector<uint8_t> message(100, 0x5A);
    const auto hash = test::digest(c.md, message);
    // Raw RSA with the private key is applied to the encoding, and OpenSSL must accept the result
    // as a PSS signature over the hash. Its length is the modulus length in bytes, 256 for 2048
    // bits.
    const auto em = emsa_pss_encode(c.token_id, c.hashed ? hash : message, c.bits);
    ASSERT_EQ(em.size(), (c.bits + 7) / 8);
    const auto sig = test::raw_private(key.get(), em);
    ASSERT_FALSE(sig.empty());
    EXPECT_TRUE(test::verify(key.get(), c.md, hash, sig, static_cast<int>(hash.size())));
    // A second encoding has a fresh salt.
    EXPECT_NE(emsa_pss_encode(c.token_id, hash, c.bits), em);
}

INSTANTIATE_TEST_SUITE_P(cases, pss, ::testing::ValuesIn(pss_cases),
                         [](const auto& p) { return std::string(p.param.test); });

TEST(pss_limits, short_modulus_or_unknown_hash_gives_no_encoding) {
    const std::vector<uint8_t> hash(64, 1);
    // 130 = 64 + 64 + 2, the EMSA-PSS minimum when the salt is as long as the 64-byte hash. At
    // 1032 bits there is one byte too few.
    EXPECT_EQ(emsa_pss_encode(protocol::alg::sha512, hash, 1040).size(), 130u);
    EXPECT_TRUE(emsa_pss_encode(protocol::alg::sha512, hash, 1032).empty());  // emLen 129 < 130
    // Hash id 0, and an id that names an RSA key size rather than a hash, also give no encoding.
    EXPECT_TRUE(emsa_pss_encode(0, hash, 2048).empty());
    EXPECT_TRUE(emsa_pss_encode(protocol::alg::rsa2048, hash, 2048).empty());
}

TEST(sign_algorithms, hash_ids_and_padding_names_choose_token_ids) {
    // The CryptoAPI SHA-256 id maps to the token's SHA-256. find_by_name is case-sensitive, so
    // sha384 is not found. 0x8005 has no entry in find_by_alg_id but is still among the ids signed
    // as given; 0 and 0x8007 are not.
    EXPECT_EQ(find_by_alg_id(0x800C)->token_id, protocol::alg::sha256);
    EXPECT_EQ(find_by_name(u"SHA384")->token_id, protocol::alg::sha384);
    EXPECT_EQ(find_by_name(u"sha384"), nullptr);
    EXPECT_EQ(find_by_alg_id(0x8005), nullptr);
    for (const uint32_t alg : {0x8005u, 0x8008u, 0x8009u, 0x800Au, 0x800Bu, 0xA003u})
        EXPECT_TRUE(signs_as_given(alg)) << alg;
    EXPECT_FALSE(signs_as_given(0));
    EXPECT_FALSE(signs_as_given(0x8007));
}

}  // namespace
}  // namespace halvesta::minidriver

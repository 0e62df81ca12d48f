/*
 * Puts a certificate, optionally with the private key that belongs to it, into one half of a token
 * container, or onto the token as a standalone certificate, by creating PKCS #11 objects from
 * object_template attribute lists. import_into_container first checks the half, the key and the
 * token, then pushes a pending_import onto state.pending before it writes anything. It creates the
 * container if needed, writes the key (plus a public key object for EC) and writes the certificate
 * last. On failure it runs undo and drops the record, unless the token cannot be reached.
 * finish_pending_imports later keeps the records of a token that completed confirms and undoes the
 * rest.
 */
#include "mgrlib/import.h"

#include "mgrlib/containers.h"
#include "mgrlib/errors.h"
#include "mgrlib/files.h"
#include "mgrlib/halvesta_mgrlib.h"
#include "mgrlib/token_objects.h"

#include <openssl/sha.h>

#include <algorithm>

namespace halvesta::mgrlib {
namespace {

// A template of attributes whose values live in the template's own storage.
class object_template {
public:
    // Types and values sit at the same index in two parallel vectors, and attributes() pairs them
    // by that index.
    void add(CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> value) {
        values_.push_back(std::move(value));
        types_.push_back(type);
    }
    // Stores the CK_ULONG's own bytes in host size and byte order, the form PKCS #11 uses for
    // ulong attributes.
    void add_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        add(type, std::vector<uint8_t>(p, p + sizeof value));
    }
    void add_bool(CK_ATTRIBUTE_TYPE type, bool value) {
        // A boolean attribute is one byte holding CK_TRUE or CK_FALSE.
        add(type, std::vector<uint8_t>{static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)});
    }
    void add_text(CK_ATTRIBUTE_TYPE type, const std::string& text) {
        add(type, std::vector<uint8_t>(text.begin(), text.end()));
    }
    // Each CK_ATTRIBUTE points into values_, so the list is only usable while this template lives;
    // an empty value gives length 0.
    std::vector<CK_ATTRIBUTE> attributes() {
        std::vector<CK_ATTRIBUTE> out;
        for (size_t i = 0; i < types_.size(); ++i)
            out.push_back({types_[i], values_[i].data(), static_cast<CK_ULONG>(values_[i].size())});
        return out;
    }
    // Overwrites every value with zeros before release, because private key parts pass through
    // these templates.
    ~object_template() {
        for (auto& v : values_) std::fill(v.begin(), v.end(), 0);
    }

private:
    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<std::vector<uint8_t>> values_;
};

// id is key_id_of the public key, or the SHA-1 of the raw public key bits when the key could not
// be read into facts.
struct certificate_facts {
    std::vector<uint8_t> der;
    std::optional<public_key_facts> key;  // none for a key the token could not hold
    std::vector<uint8_t> id;
    std::vector<uint8_t> subject;  // DER name
    int kind = HMGR_CERT_END_ENTITY;
};

// Throws file_format for DER that does not decode or whose subject cannot be re-encoded; the
// subject is encoded in two passes.
certificate_facts facts_of(std::span<const uint8_t> der) {
    const x509_ptr certificate = decode_certificate(der);
    require(certificate != nullptr, errc::file_format);
    certificate_facts out;
    out.der.assign(der.begin(), der.end());
    out.kind = certificate_kind(certificate.get());
    const X509_NAME* subject = X509_get_subject_name(certificate.get());
    // With a null output pointer i2d only returns the length, which sizes the buffer for the
    // second call that writes through cursor.
    const int subject_length = i2d_X509_NAME(subject, nullptr);
    require(subject_length > 0, errc::file_format);
    out.subject.resize(static_cast<size_t>(subject_length));
    unsigned char* cursor = out.subject.data();
    require(i2d_X509_NAME(subject, &cursor) == subject_length, errc::file_format);
    // public_facts_of throws for key types and curves it does not handle; the fallback leaves key
    // empty and still gives the certificate an id.
    try {
        out.key = public_facts_of(X509_get0_pubkey(certificate.get()));
        out.id = key_id_of(*out.key);
    } catch (const error&) {
        // A CA's key the token cannot hold: its certificate is still kept.
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(certificate.get());
        require(bits != nullptr, errc::file_format);
        out.id.resize(SHA_DIGEST_LENGTH);
        SHA1(bits->data, static_cast<size_t>(bits->length), out.id.data());
    }
    return out;
}

// Reads the token object's modulus and EC point; same_public_key uses whichever one fits
// facts.type.
bool public_key_matches(library_state& state, int idx, CK_OBJECT_HANDLE key,
                        const public_key_facts& facts) {
    return same_public_key(facts, attribute_bytes(state, idx, key, CKA_MODULUS),
                           attribute_bytes(state, idx, key, CKA_EC_POINT));
}

// DER OCTET STRING, tag 0x04: short length form below 128 bytes, 0x81 plus one length byte from
// 128 up to 255. A 65-byte point becomes 04 41 and the point; a 133-byte point becomes 04 81 85
// and the point.
std::vector<uint8_t> der_octet_string(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out{0x04};
    if (bytes.size() >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Binds an object to one container half: a token object carrying the shared CKA_ID and the
// container name and key spec attributes.
void tie(object_template& t, const std::string& container, CK_ULONG key_spec,
         const std::vector<uint8_t>& id) {
    t.add_bool(CKA_TOKEN, true);
    t.add(CKA_ID, id);
    t.add_text(cka_container_name, container);
    t.add_ulong(cka_key_spec, key_spec);
}

// Writes the private key object with its class, type, container half and flags, plus every
// attribute from material.
void write_key(library_state& state, int idx, const std::string& container, CK_ULONG key_spec,
               const private_key_material& material, const std::vector<uint8_t>& id) {
    const bool rsa = material.facts().type == HMGR_KEY_RSA;
    object_template t;
    t.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    t.add_ulong(CKA_KEY_TYPE, rsa ? CKK_RSA : CKK_EC);
    tie(t, container, key_spec, id);
    t.add_bool(CKA_PRIVATE, true);
    t.add_bool(CKA_SENSITIVE, true);
    t.add_bool(CKA_SIGN, true);
    // Only an exchange half may decrypt (RSA) or derive (EC); every half may sign.
    if (rsa) t.add_bool(CKA_DECRYPT, key_spec == HMGR_SPEC_EXCHANGE);
    if (!rsa) t.add_bool(CKA_DERIVE, key_spec == HMGR_SPEC_EXCHANGE);
    for (const auto& [type, value] : material.values()) t.add(type, value);
    std::vector<CK_ATTRIBUTE> attributes = t.attributes();
    // A token that refuses a 1024-bit RSA key as unsupported is reported as rsa1024_refused; any
    // other error is rethrown as it is.
    try {
        create_object(state, idx, attributes);
    } catch (const error& e) {
        const bool rsa1024 = rsa && material.facts().bits == 1024;
        if (rsa1024 && e.reason() == errc::unsupported_key) fail(errc::rsa1024_refused);
        throw;
    }
    // RSA needs one object; EC goes on to the public key object.
    if (rsa) return;
    // The EC private value carries no point: the public half goes in as its own object.
    object_template p;
    p.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    p.add_ulong(CKA_KEY_TYPE, CKK_EC);
    tie(p, container, key_spec, id);
    p.add_bool(CKA_VERIFY, true);
    p.add(CKA_EC_PARAMS, material.facts().ec_params);
    // The point is stored wrapped as a DER OCTET STRING, a form same_public_key also accepts.
    p.add(CKA_EC_POINT, der_octet_string(material.facts().ec_point));
    std::vector<CK_ATTRIBUTE> public_attributes = p.attributes();
    create_object(state, idx, public_attributes);
}

// With a container the certificate joins that half under facts.id, the same CKA_ID its key gets;
// with a null container it is only a token object with an empty CKA_ID.
void write_certificate(library_state& state, int idx, const std::string* container, CK_ULONG key_spec,
                       const certificate_facts& facts) {
    object_template t;
    t.add_ulong(CKA_CLASS, CKO_CERTIFICATE);
    t.add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    if (container != nullptr) {
        tie(t, *container, key_spec, facts.id);
    } else {
        t.add_bool(CKA_TOKEN, true);
        t.add(CKA_ID, {});  // no identifier: the module keeps it outside containers
    }
    t.add(CKA_SUBJECT, facts.subject);
    t.add(CKA_VALUE, facts.der);
    std::vector<CK_ATTRIBUTE> attributes = t.attributes();
    create_object(state, idx, attributes);
}

// The vendor calls take a non-const CK_CHAR_PTR; the pointer stays valid only while the string
// lives unchanged.
CK_CHAR_PTR name_of(const std::string& container) {
    return reinterpret_cast<CK_CHAR_PTR>(const_cast<char*>(container.c_str()));
}

// Takes away what the import added. Throws when the token cannot be reached.
void undo(library_state& state, int idx, const pending_import& p) {
    const M_FUNCTION_LIST& m = state.loaded().vendor();
    // Deleting a container the import made removes everything it wrote.
    if (p.made_container) {
        state.check(idx, m.M_DeleteContainer(state.own_session(idx), name_of(p.container)));
    } else {
        // Only objects the half did not have before the import are destroyed, so existing keys and
        // certificates stay.
        if (!p.had_certificate) {
            if (auto c = find_in_container(state, idx, CKO_CERTIFICATE, p.container, p.key_spec))
                destroy_object(state, idx, c->handle);
        }
        if (!p.had_key) {
            if (auto k = find_in_container(state, idx, CKO_PRIVATE_KEY, p.container, p.key_spec))
                destroy_object(state, idx, k->handle);
        }
        // The module deletes a container left with neither keys nor certificates: one that was
        // there before the import is there after it.
        const std::vector<std::string> names = container_names(state, idx);
        if (std::find(names.begin(), names.end(), p.container) == names.end())
            state.check(idx, m.M_CreateContainer(state.own_session(idx), name_of(p.container)));
    }
    // Makes the module read the token's objects again after the deletions and creations.
    m.M_ReloadObjects(state.own_session(idx));
}

// True only when the container exists and the half reports a certificate that can also be found,
// and, for an import with a key, the half reports key bits and a private key object is found.
bool completed(library_state& state, int idx, const pending_import& p) {
    const std::vector<std::string> names = container_names(state, idx);
    if (std::find(names.begin(), names.end(), p.container) == names.end()) return false;
    const half_info half = container_half(state, idx, p.container, p.key_spec);
    const bool certificate =
        half.has_certificate &&
        find_in_container(state, idx, CKO_CERTIFICATE, p.container, p.key_spec).has_value();
    const bool key =
        !p.with_key ||
        (half.key_bits > 0 && find_in_container(state, idx, CKO_PRIVATE_KEY, p.container, p.key_spec));
    return certificate && key;
}

// Removes every record with the same serial, container and key spec, duplicates included.
void drop_pending(library_state& state, const pending_import& p) {
    auto& list = state.pending;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const pending_import& q) {
                                  return q.serial == p.serial && q.container == p.container &&
                                         q.key_spec == p.key_spec;
                              }),
               list.end());
}

}  // namespace

// Returns the first public key object that has a container and matches facts; a key spec of 0 is
// reported as the signature half.
std::optional<key_place> container_of_key(library_state& state, int idx,
                                          const public_key_facts& facts) {
    for (const token_object& key : find_objects(state, idx, CKO_PUBLIC_KEY)) {
        if (key.container.empty() || !public_key_matches(state, idx, key.handle, facts)) continue;
        return key_place{key.container, key.key_spec != 0 ? key.key_spec : HMGR_SPEC_SIGNATURE};
    }
    return std::nullopt;
}

void import_into_container(library_state& state, int idx, const std::string& container,
                           CK_ULONG key_spec, std::span<const uint8_t> der, EVP_PKEY* key,
                           key_match match) {
    const certificate_facts facts = facts_of(der);
    std::optional<private_key_material> material;
    // The given key must be the certificate's own key; a certificate whose key could not be read
    // (facts.key empty) fails here as well.
    if (key != nullptr) {
        material.emplace(key);
        require(facts.key && same_public_key(*facts.key, material->facts().modulus,
                                             material->facts().ec_point),
                errc::file_format);
    }
    const std::vector<std::string> names = container_names(state, idx);
    const bool exists = std::find(names.begin(), names.end(), container) != names.end();
    pending_import p;
    p.serial = state.token(idx).serial;
    p.container = container;
    p.key_spec = key_spec;
    p.made_container = !exists;
    p.with_key = material.has_value();
    // In an existing half: a certificate already there, or a key there while another key is given,
    // gives container_exists. A key there must match the certificate, and a half with no key and
    // none given is only accepted with key_match::optional.
    if (exists) {
        const half_info half = container_half(state, idx, container, key_spec);
        p.had_key = half.key_bits > 0;
        p.had_certificate = half.has_certificate;
        require(!p.had_certificate, errc::container_exists);  // that half is taken
        require(!(p.had_key && material), errc::container_exists);
        if (p.had_key) {
            const auto public_key = find_in_container(state, idx, CKO_PUBLIC_KEY, container, key_spec);
            require(facts.key && public_key &&
                        public_key_matches(state, idx, public_key->handle, *facts.key),
                    errc::no_key);
        } else if (!material) {
            require(match == key_match::optional, errc::no_key);
        }
    } else {
        // A new container needs a key unless the match is optional, and it must fit below
        // HMGR_CONTAINER_MAX containers.
        require(match == key_match::optional || material, errc::no_key);
        require(names.size() < HMGR_CONTAINER_MAX, errc::containers_full);
    }
    // A key the token already holds (the same PKCS #12 file again) would be a second copy of it.
    if (material) require(!container_of_key(state, idx, material->facts()), errc::key_exists);

    // Recorded before the first write, so an import cut off midway is left for
    // finish_pending_imports.
    state.pending.push_back(p);
    // The certificate is written last, after the key, which is why completed() looks for the
    // certificate and, when expected, the key.
    try {
        if (!exists) {
            state.check(idx, state.loaded().vendor().M_CreateContainer(state.own_session(idx),
                                                                       name_of(container)));
        }
        if (material) write_key(state, idx, container, key_spec, *material, facts.id);
        write_certificate(state, idx, &container, key_spec, facts);
    } catch (const error&) {
        // If undo throws, the record stays in state.pending while the original error is rethrown.
        try {
            undo(state, idx, p);
            drop_pending(state, p);
        } catch (...) {
            // The token is out of reach: the next login completes the clean-up.
        }
        throw;
    }
    drop_pending(state, p);
    // The module lists the public half of an imported key pair once it reads the container again.
    if (material) state.check(idx, state.loaded().vendor().M_ReloadObjects(state.own_session(idx)));
}

// One object creation and no pending record: nothing is left to undo when it fails.
void import_standalone(library_state& state, int idx, std::span<const uint8_t> der) {
    write_certificate(state, idx, nullptr, 0, facts_of(der));
}

// Copies the token's records first, since drop_pending edits state.pending during the loop. An
// exception stops the loop, and the records not yet handled stay.
void finish_pending_imports(library_state& state, int idx) noexcept {
    try {
        const std::string serial = state.token(idx).serial;
        const std::vector<pending_import> mine = [&] {
            std::vector<pending_import> out;
            for (const pending_import& p : state.pending)
                if (p.serial == serial) out.push_back(p);
            return out;
        }();
        for (const pending_import& p : mine) {
            if (!completed(state, idx, p)) undo(state, idx, p);
            drop_pending(state, p);
        }
    } catch (...) {
        // Still out of reach: tried again at the next login.
    }
}

}  // namespace halvesta::mgrlib

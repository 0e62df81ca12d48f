// Data objects and secret keys written to, read from and deleted on an in-process token through
// the token's object store; what another process changes is played by writing the records
// directly and moving the change counters.
#include "cardfs/file_io.h"
#include "cardfs/objects.h"
#include "pkcs11/objects/data_objects.h"
#include "pkcs11/objects/secret_objects.h"
#include "pkcs11/objects/token_objects.h"
#include "tests/pkcs11/card_bench.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace halvesta::pkcs11::test {
namespace {

const std::string so_pin = "so-secret-1";
const std::string user_pin = "user-pin-1";

std::vector<uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// A template that owns its values.
class tmpl {
public:
    tmpl& add(CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> value) {
        values_.push_back({type, std::move(value)});
        return *this;
    }
    tmpl& text(CK_ATTRIBUTE_TYPE type, std::string_view s) { return add(type, bytes_of(s)); }
    tmpl& flag(CK_ATTRIBUTE_TYPE type, bool on) {
        return add(type, {static_cast<uint8_t>(on ? 1 : 0)});
    }
    tmpl& number(CK_ATTRIBUTE_TYPE type, CK_ULONG n) {
        std::vector<uint8_t> v(sizeof n);
        std::memcpy(v.data(), &n, sizeof n);
        return add(type, v);
    }
    std::vector<CK_ATTRIBUTE> entries() {
        std::vector<CK_ATTRIBUTE> out;
        for (auto& [type, value] : values_)
            out.push_back({type, value.data(), static_cast<CK_ULONG>(value.size())});
        return out;
    }

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> values_;
};

tmpl data_template(std::string_view label, std::string_view value, bool priv) {
    tmpl t;
    t.number(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).flag(CKA_PRIVATE, priv);
    t.text(CKA_LABEL, label).text(CKA_APPLICATION, "store-test").text(CKA_VALUE, value);
    t.add(CKA_OBJECT_ID, {0x06, 0x03, 0x2A, 0x03, 0x04});
    return t;
}

tmpl secret_template(std::string_view label, std::vector<uint8_t> value) {
    tmpl t;
    t.number(CKA_CLASS, CKO_SECRET_KEY).flag(CKA_TOKEN, true).number(CKA_KEY_TYPE, CKK_AES);
    t.text(CKA_LABEL, label).add(CKA_ID, {0x01, 0x02}).add(CKA_VALUE, std::move(value));
    return t;
}

// The attributes a stored object is read back with.
constexpr CK_ATTRIBUTE_TYPE data_fields[] = {
    CKA_CLASS,      CKA_TOKEN,     CKA_PRIVATE,           CKA_MODIFIABLE,       CKA_LABEL,
    CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE_LEN,         CKA_DATA_OBJECT_INDEX, CKA_OBJECT_FILE_NAME,
    CKA_VALUE,
};
constexpr CK_ATTRIBUTE_TYPE secret_fields[] = {
    CKA_CLASS,   CKA_TOKEN,     CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL,   CKA_ID,
    CKA_KEY_TYPE, CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT,    CKA_EXTRACTABLE, CKA_VALUE,
    CKA_VALUE_LEN, CKA_SESSION_KEY_SLOT,
};

class ObjectStore : public card_bench {
protected:
    void SetUp() override {
        plug(reader0);
        ASSERT_EQ(hot_plug(), 0u);
        initialise(0, so_pin, user_pin);
        session_ = open(0, true);
        ASSERT_EQ(login_as(session_, CKU_USER, user_pin), CKR_OK);
    }

    pkcs11_token_objects& objects() { return objects_of(token(0)); }
    device::device_base& device() { return *token(0).device(); }

    CK_RV create(tmpl t, pkcs11_object** out = nullptr) {
        std::vector<CK_ATTRIBUTE> entries = t.entries();
        CK_OBJECT_CLASS cls = 0;
        std::memcpy(&cls, entries[0].pValue, sizeof cls);
        auto object = pkcs11_object::create(cls, entries, session_);
        if (object == nullptr) return CKR_TEMPLATE_INCONSISTENT;
        objects().load_for(entries);
        return objects().add(std::move(object), out);
    }

    // The listed objects of a class, in list order.
    std::vector<pkcs11_object*> listed(CK_OBJECT_CLASS cls) {
        std::vector<pkcs11_object*> out;
        objects().list().for_each([&](pkcs11_object& o) {
            if (o.object_class() == cls) out.push_back(&o);
        });
        return out;
    }
    void search(CK_OBJECT_CLASS cls) {
        tmpl t;
        t.number(CKA_CLASS, cls);
        std::vector<CK_ATTRIBUTE> entries = t.entries();
        objects().load_for(entries);
    }
    // As a new process sees the token: nothing listed, then the class loaded.
    std::vector<pkcs11_object*> reread(CK_OBJECT_CLASS cls) {
        objects().reset();
        search(cls);
        return listed(cls);
    }
    std::vector<cardfs::data_object_entry> stored_data() {
        std::vector<cardfs::data_object_entry> out;
        EXPECT_EQ(cardfs::enumerate_data_objects(device(), out), 0u);
        return out;
    }
    std::vector<cardfs::secret_key_entry> stored_secrets() {
        std::vector<cardfs::secret_key_entry> out;
        EXPECT_EQ(cardfs::enumerate_secret_keys(device(), out), 0u);
        return out;
    }
    static void expect_same(pkcs11_object& a, pkcs11_object& b,
                            std::span<const CK_ATTRIBUTE_TYPE> fields) {
        for (CK_ATTRIBUTE_TYPE type : fields) {
            const pkcs11_attribute* x = a.attributes().find(type);
            const pkcs11_attribute* y = b.attributes().find(type);
            ASSERT_TRUE(x != nullptr && y != nullptr) << std::hex << type;
            EXPECT_EQ(x->value, y->value) << std::hex << type;
        }
    }

    CK_SESSION_HANDLE session_ = 0;
};

TEST_F(ObjectStore, DataObjectsReadBackAsWritten) {
    pkcs11_object* pub = nullptr;
    pkcs11_object* priv = nullptr;
    ASSERT_EQ(create(data_template("public one", "public value", false), &pub), CKR_OK);
    std::string big(3000, 'x');  // spans several 1024-byte pieces
    ASSERT_EQ(create(data_template("private one", big, true), &priv), CKR_OK);
    EXPECT_EQ(pub->attributes().ulong_value(CKA_DATA_OBJECT_INDEX), 0u);
    EXPECT_EQ(priv->attributes().ulong_value(CKA_DATA_OBJECT_INDEX), 1u);
    EXPECT_EQ(pub->attributes().bytes(CKA_OBJECT_FILE_NAME).size(), 5u);
    EXPECT_EQ(priv->attributes().ulong_value(CKA_VALUE_LEN), 3000u);

    // Keep copies: reading again replaces the list.
    auto pub_copy = pub->clone();
    auto priv_copy = priv->clone();
    std::vector<pkcs11_object*> again = reread(CKO_DATA);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_FALSE(again[0]->attributes().has(CKA_VALUE));  // read when needed
    for (pkcs11_object* o : again) ASSERT_EQ(objects().read_value(*o), CKR_OK);
    expect_same(*pub_copy, *again[0], data_fields);
    expect_same(*priv_copy, *again[1], data_fields);
}

// Loading again (after a session close or a log out) adds nothing twice, and objects already
// listed keep their handles.
TEST_F(ObjectStore, LoadingAgainKeepsListedObjects) {
    pkcs11_object* first = nullptr;
    ASSERT_EQ(create(data_template("one", "1", false), &first), CKR_OK);
    ASSERT_EQ(create(data_template("two", "22", true), nullptr), CKR_OK);
    const CK_OBJECT_HANDLE handle = first->handle();
    objects().data_loaded = false;
    search(CKO_DATA);
    search(CKO_DATA);
    ASSERT_EQ(listed(CKO_DATA).size(), 2u);
    EXPECT_EQ(listed(CKO_DATA)[0]->handle(), handle);

    // Log out drops the private one; the next search brings it back once.
    objects().drop_private();
    ASSERT_EQ(listed(CKO_DATA).size(), 1u);
    search(CKO_DATA);
    ASSERT_EQ(listed(CKO_DATA).size(), 2u);
    EXPECT_EQ(listed(CKO_DATA)[0]->handle(), handle);
}

TEST_F(ObjectStore, DataObjectUpdateKeepsLabelAndValue) {
    pkcs11_object* o = nullptr;
    ASSERT_EQ(create(data_template("before", "short", false), &o), CKR_OK);
    o->attributes().set(CKA_LABEL, std::string_view("after"));
    o->attributes().set(CKA_VALUE, std::string_view("a rather longer value than before"));
    ASSERT_EQ(objects().update(*o), CKR_OK);
    EXPECT_EQ(o->attributes().ulong_value(CKA_VALUE_LEN), 33u);

    std::vector<pkcs11_object*> again = reread(CKO_DATA);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_EQ(objects().read_value(*again[0]), CKR_OK);
    EXPECT_EQ(again[0]->attributes().bytes(CKA_VALUE).size(), 33u);
    const auto label = again[0]->attributes().bytes(CKA_LABEL);
    EXPECT_EQ(std::string(label.begin(), label.end()), "after");

    // A label change of an object whose value was never read leaves the value as it was.
    again[0]->attributes().set(CKA_LABEL, std::string_view("third"));
    again[0]->attributes().remove(CKA_VALUE);
    ASSERT_EQ(objects().update(*again[0]), CKR_OK);
    again = reread(CKO_DATA);
    ASSERT_EQ(objects().read_value(*again[0]), CKR_OK);
    EXPECT_EQ(again[0]->attributes().bytes(CKA_VALUE).size(), 33u);
}

TEST_F(ObjectStore, RemovedObjectsAreGoneFromTheToken) {
    pkcs11_object* data = nullptr;
    pkcs11_object* key = nullptr;
    ASSERT_EQ(create(data_template("doomed", "value", true), &data), CKR_OK);
    ASSERT_EQ(create(secret_template("doomed key", std::vector<uint8_t>(16, 7)), &key), CKR_OK);
    ASSERT_EQ(objects().remove(*data), CKR_OK);
    ASSERT_EQ(objects().remove(*key), CKR_OK);
    EXPECT_TRUE(stored_data().empty());
    EXPECT_TRUE(stored_secrets().empty());
    EXPECT_TRUE(reread(CKO_DATA).empty());
    EXPECT_TRUE(reread(CKO_SECRET_KEY).empty());
}

// Values or fields that do not fit the records are refused before anything is written.
TEST_F(ObjectStore, OversizedFieldsAreRefused) {
    struct row {
        const char* what;
        tmpl t;
        CK_RV rv;
    };
    std::vector<row> rows = {
        {"data label of 64 bytes", data_template(std::string(64, 'l'), "v", false),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"data object id of 33 bytes",
         data_template("l", "v", false).add(CKA_OBJECT_ID, std::vector<uint8_t>(33, 1)),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"data value of 65536 bytes", data_template("l", std::string(65536, 'v'), false),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"secret value of 33 bytes", secret_template("k", std::vector<uint8_t>(33, 1)),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"secret id of 65 bytes",
         secret_template("k", {1}).add(CKA_ID, std::vector<uint8_t>(65, 1)),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"secret label of 64 bytes", secret_template(std::string(64, 'l'), {1}),
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (row& r : rows) EXPECT_EQ(create(r.t), r.rv) << r.what;
    EXPECT_TRUE(stored_data().empty());
    EXPECT_TRUE(stored_secrets().empty());
}

TEST_F(ObjectStore, SecretKeyWithoutARecordAttributeIsRefused) {
    std::vector<CK_ATTRIBUTE> none;
    auto key = pkcs11_object::make_empty(CKO_SECRET_KEY, session_);
    key->attributes().set_ulong(CKA_CLASS, CKO_SECRET_KEY);
    key->attributes().set_bool(CKA_TOKEN, true);
    key->attributes().set(CKA_LABEL, std::string_view("bare"));
    objects().load_for(none);
    EXPECT_EQ(objects().add(std::move(key)), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_TRUE(stored_secrets().empty());
}

TEST_F(ObjectStore, SecretKeysReadBackAsWritten) {
    pkcs11_object* a = nullptr;
    pkcs11_object* b = nullptr;
    ASSERT_EQ(create(secret_template("first", std::vector<uint8_t>(32, 0xA5)), &a), CKR_OK);
    ASSERT_EQ(create(secret_template("second", std::vector<uint8_t>(16, 0x5A))
                         .flag(CKA_SENSITIVE, true)
                         .flag(CKA_EXTRACTABLE, true),
                     &b),
              CKR_OK);
    EXPECT_EQ(a->attributes().ulong_value(CKA_SESSION_KEY_SLOT), 0u);
    EXPECT_EQ(b->attributes().ulong_value(CKA_SESSION_KEY_SLOT), 1u);
    const auto stored = stored_secrets();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].record.slot, 1u);

    auto a_copy = a->clone();
    auto b_copy = b->clone();
    std::vector<pkcs11_object*> again = reread(CKO_SECRET_KEY);
    ASSERT_EQ(again.size(), 2u);
    expect_same(*a_copy, *again[0], secret_fields);
    expect_same(*b_copy, *again[1], secret_fields);
    // Sensitive but extractable: still sensitive after reading it back.
    EXPECT_TRUE(again[1]->is_sensitive());

    again[1]->attributes().set(CKA_LABEL, std::string_view("renamed"));
    again[1]->attributes().set_bool(CKA_ENCRYPT, false);
    ASSERT_EQ(objects().update(*again[1]), CKR_OK);
    auto changed = again[1]->clone();
    again = reread(CKO_SECRET_KEY);
    ASSERT_EQ(again.size(), 2u);
    expect_same(*changed, *again[1], secret_fields);
}

// A full index or a full token: CKR_DEVICE_MEMORY, and the stored objects are as before.
TEST_F(ObjectStore, FullTokenGivesDeviceMemoryAndChangesNothing) {
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(create(secret_template("k" + std::to_string(i), {1, 2, 3})), CKR_OK) << i;
    const auto secrets = stored_secrets();
    EXPECT_EQ(create(secret_template("one too many", {1})), CKR_DEVICE_MEMORY);
    EXPECT_EQ(stored_secrets(), secrets);

    // Large values until the token's memory runs out.
    CK_RV rv = CKR_OK;
    int made = 0;
    for (; made < 64 && rv == CKR_OK; ++made)
        rv = create(data_template("big" + std::to_string(made), std::string(60000, 'b'), false));
    ASSERT_EQ(rv, CKR_DEVICE_MEMORY) << "made " << made;
    const auto full = stored_data();
    EXPECT_EQ(full.size(), static_cast<size_t>(made - 1));
    // A small one still fits in what is left; then every index entry is used.
    for (int i = static_cast<int>(full.size()); i < 64; ++i)
        ASSERT_EQ(create(data_template("small" + std::to_string(i), "s", false)), CKR_OK) << i;
    const auto all = stored_data();
    ASSERT_EQ(all.size(), 64u);
    EXPECT_EQ(create(data_template("one too many", "s", false)), CKR_DEVICE_MEMORY);
    EXPECT_EQ(stored_data(), all);
}

// Another process's writes show at the next search; objects it did not touch keep their
// handles, and a record it replaced is never deleted through the stale object.
TEST_F(ObjectStore, SearchPicksUpWhatAnotherProcessChanged) {
    pkcs11_object* kept = nullptr;
    pkcs11_object* replaced = nullptr;
    ASSERT_EQ(create(data_template("kept", "k", false), &kept), CKR_OK);
    ASSERT_EQ(create(data_template("replaced", "r", false), &replaced), CKR_OK);
    const CK_OBJECT_HANDLE kept_handle = kept->handle();
    auto stale = replaced->clone();

    // The other process deletes the second object and writes another in its place.
    auto stored = stored_data();
    ASSERT_EQ(cardfs::delete_data_object(device(), stored[1].record), 0u);
    cardfs::data_object_record r;
    r.label_length = 5;
    std::memcpy(r.label.data(), "other", 5);
    const std::vector<uint8_t> value = bytes_of("theirs");
    uint32_t index = 0;
    ASSERT_EQ(cardfs::allocate_data_object(device(), r, value, index), 0u);
    ASSERT_EQ(index, 1u);
    // Not yet announced: the list is as it was.
    search(CKO_DATA);
    ASSERT_EQ(listed(CKO_DATA).size(), 2u);
    EXPECT_EQ(listed(CKO_DATA)[1], replaced);

    ASSERT_EQ(cardfs::bump_cache_freshness(device()), 0u);
    search(CKO_DATA);
    std::vector<pkcs11_object*> now = listed(CKO_DATA);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0]->handle(), kept_handle);
    const auto label = now[1]->attributes().bytes(CKA_LABEL);
    EXPECT_EQ(std::string(label.begin(), label.end()), "other");

    // Destroying through a stale copy of the old object leaves their record alone.
    objects().list().add(std::move(stale));
    pkcs11_object* old = listed(CKO_DATA).back();
    EXPECT_EQ(objects().remove(*old), CKR_OK);
    EXPECT_EQ(stored_data().size(), 2u);

    // Our own writes are no change for us: the next search reads the counters and nothing else.
    ASSERT_EQ(create(data_template("ours", "o", false)), CKR_OK);
    int exchanges = 0;
    intercept = [&](std::span<const uint8_t>) -> std::optional<std::vector<uint8_t>> {
        ++exchanges;
        return std::nullopt;
    };
    search(CKO_DATA);
    intercept = nullptr;
    EXPECT_LE(exchanges, 3);
}

}  // namespace
}  // namespace halvesta::pkcs11::test

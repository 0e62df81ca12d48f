#pragma once
// What the managers of the token's record files share (data objects in "ObjFileIdx", secret
// keys in "keyObjects"): the calls the token's object list makes, the key directory opened on
// the token's device, a stored record read by its number, the failure of an allocation, and
// loading in line with the records. Runs under the module lock.

#include "cardfs/file_io.h"
#include "pkcs11/cryptoki.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/object_mgr.h"
#include "vexaapi/results.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace halvesta::pkcs11 {

class pkcs11_token;

// A record file: where its records stand, how one is read and how all are listed.
template <class Entry>
struct record_file {
    using record = decltype(Entry::record);
    std::string_view name;
    std::size_t header_size;
    std::size_t record_size;
    std::size_t record_count;
    std::optional<record> (*decode)(std::span<const uint8_t>) noexcept;
    uint32_t (*enumerate)(device::device_base&, std::vector<Entry>&);
};

// How a manager's objects meet its records, for loading.
template <class Entry>
struct record_rules {
    using record = decltype(Entry::record);
    CK_OBJECT_CLASS object_class;
    // The record number an object names, if any.
    std::optional<uint32_t> (*index_of)(const pkcs11_object&);
    // Whether a listed object still stands for a stored record.
    bool (*stands_for)(const pkcs11_object&, const record&);
    // A kept object brought up to date with its record (nullptr: nothing to do).
    void (*keep)(pkcs11_object&, const record&);
    // A new object for a record no listed object stands for (nullptr when none can be made).
    std::unique_ptr<pkcs11_object> (*object_of)(const Entry&);
};

class pkcs11_record_store {
public:
    explicit pkcs11_record_store(pkcs11_token& token) : token_(token) {}
    pkcs11_record_store(const pkcs11_record_store&) = delete;
    pkcs11_record_store& operator=(const pkcs11_record_store&) = delete;
    virtual ~pkcs11_record_store() = default;

    // Appends an object for each stored item to the list; failures are not reported.
    virtual void load(pkcs11_object_mgr& list) = 0;
    // Writes a new token object (generated: the token made the key, nothing is imported).
    virtual CK_RV store(pkcs11_object& object, bool generated) = 0;
    // Writes a changed token object again.
    virtual CK_RV update(pkcs11_object& object) = 0;
    // Deletes a token object from the token.
    virtual CK_RV remove(pkcs11_object& object) = 0;
    // Fills in what loading left out.
    virtual CK_RV read_value(pkcs11_object& object) = 0;

protected:
    // The token's device with the key directory selected, or the device layer's failure.
    CK_RV open_key_dir(device::device_base*& device);

    // Brings the list's token objects of the rules' class in line with the records of `file`:
    // a listed object stays (keeping its handle) while it still stands for its record; those
    // whose record went or changed leave the list; each record no object stands for gets a new
    // object; nothing is listed twice. When the records cannot be read the list stays as it is.
    template <class Entry>
    void load_in_line(pkcs11_object_mgr& list, const record_file<Entry>& file,
                      const record_rules<Entry>& rules);

    pkcs11_token& token_;

private:
    // 0 with `device` set, or the device layer's failure.
    uint32_t device_of(device::device_base*& device);
};

// The stored record at an index ("mscp" current).
template <class Entry>
uint32_t read_record(device::device_base& device, const record_file<Entry>& file, uint32_t index,
                     typename record_file<Entry>::record& out) {
    std::vector<uint8_t> raw(file.record_size);
    if (const uint32_t rc =
            cardfs::read_exact(device, file.name, file.header_size + index * file.record_size, raw);
        rc != 0)
        return rc;
    out = file.decode(raw).value_or(typename record_file<Entry>::record{});
    return 0;
}

// The result of an allocation that failed: all records in use is the token out of memory.
template <class Entry>
CK_RV allocation_rv(device::device_base& device, uint32_t rc, const record_file<Entry>& file) {
    if (rc == vexaapi::result_failed) {
        std::vector<Entry> entries;
        if (file.enumerate(device, entries) == 0 && entries.size() == file.record_count)
            return CKR_DEVICE_MEMORY;
    }
    return device_rv(rc);
}

template <class Entry>
void pkcs11_record_store::load_in_line(pkcs11_object_mgr& list, const record_file<Entry>& file,
                                       const record_rules<Entry>& rules) {
    device::device_base* device = nullptr;
    if (device_of(device) != 0) return;
    std::vector<Entry> entries;
    if (file.enumerate(*device, entries) != 0) return;

    std::vector<bool> listed(entries.size(), false);
    std::vector<const pkcs11_object*> gone;
    list.for_each([&](pkcs11_object& o) {
        if (o.object_class() != rules.object_class || !o.is_token()) return;
        const std::optional<uint32_t> index = rules.index_of(o);
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const auto& e) { return index && e.index == *index; });
        const std::size_t i = static_cast<std::size_t>(it - entries.begin());
        if (it == entries.end() || listed[i] || !rules.stands_for(o, it->record)) {
            gone.push_back(&o);
            return;
        }
        listed[i] = true;
        if (rules.keep != nullptr) rules.keep(o, it->record);
    });
    for (const pkcs11_object* o : gone) list.remove(o);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (listed[i]) continue;
        if (std::unique_ptr<pkcs11_object> o = rules.object_of(entries[i])) list.add(std::move(o));
    }
}

}  // namespace halvesta::pkcs11

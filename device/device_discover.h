#pragma once
// The reader-list manager: which readers belong to tokens, one device per reader, kept in
// PC/SC order of discovery.

#include "device/device_base.h"
#include "device/device_winscard.h"
#include "device/rq_node_list.h"

#include <array>

namespace halvesta::device {

inline constexpr int max_listed_readers = 32;
inline constexpr size_t reader_list_size = 1024;  // the PC/SC reader multi-string

using reader_entry = std::array<char, reader_name_size>;
using reader_entries = std::array<reader_entry, max_listed_readers>;

class device_discover {
public:
    virtual ~device_discover() = default;

    // Names of the token readers whose name contains `filter`; returns their number.
    virtual int list_readers(const char*, reader_entries&) { return -1; }
    virtual int refresh(const char*) { return -1; }
    // Marks listed devices present, the others gone, and adds devices for new readers.
    virtual int scan(int*, int*, const char*) { return 0; }
    virtual device_base* device_at(int) const { return nullptr; }
    virtual int count() const { return -1; }
    virtual device_base* first(rq_node*&) const { return nullptr; }
    virtual device_base* next(rq_node*&) const { return nullptr; }
    virtual device_base* node_device(const rq_node*) const { return nullptr; }
    virtual int remove_gone() { return 0; }
    virtual device_base* adopt(const char*, SCARDCONTEXT, SCARDHANDLE) { return nullptr; }
    virtual device_base* open(const char*) { return nullptr; }
    virtual int remove(const rq_node*) { return 0; }
    virtual int forget(const char*) { return 0; }
};

}  // namespace halvesta::device

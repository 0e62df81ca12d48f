#pragma once
// The PC/SC reader-list manager and its one process-wide instance.

#include "device/device_discover.h"

namespace halvesta::device {

class device_sc_manager final : public device_discover {
public:
    device_sc_manager() = default;
    ~device_sc_manager() override;  // deletes every node and device

    // On this platform a token reader is listed only while it holds a card: pcscd keeps the
    // virtual readers for ever, and plugging a token in is inserting its card.
    int list_readers(const char* filter, reader_entries& out) override;
    int refresh(const char* filter) override;
    int scan(int* gone, int* added, const char* filter) override;
    device_base* device_at(int index) const override;
    int count() const override { return list_.size(); }
    device_base* first(rq_node*& cursor) const override;
    device_base* next(rq_node*& cursor) const override;
    device_base* node_device(const rq_node* node) const override;
    int remove_gone() override;
    device_base* adopt(const char* reader, SCARDCONTEXT context, SCARDHANDLE card) override;
    device_base* open(const char* reader) override;
    int remove(const rq_node* node) override;
    int forget(const char* reader) override;

    rq_node* find(const device_base* device) const { return list_.find(device); }
    rq_node* find(const char* reader) const;
    int matching_readers() const { return matching_; }
    // Deletes every device (tests, and a module that is being unloaded).
    void clear();

private:
    rq_node_list list_;
    int matching_ = 0;
};

// The instance every device API function uses. Never destroyed, so that code running in
// static destructors of the libraries above may still call the device API. A child process
// made by fork gets a new, empty one (device/inherited_state.h).
device_sc_manager& device_manager();

}  // namespace halvesta::device

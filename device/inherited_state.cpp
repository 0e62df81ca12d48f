#include "device/inherited_state.h"

namespace halvesta::device {

namespace {

struct kept_node {
    const void* object;
    const kept_node* next;
};

const kept_node* kept_objects = nullptr;

}  // namespace

void keep_for_ever(const void* object) {
    kept_objects = new kept_node{object, kept_objects};
}

// The parts allocate; a child that cannot is left with what it has (nothing better remains).
void forget_inherited_state() noexcept {
    try {
        forget_inherited_secure_messaging();
        forget_inherited_context();
        forget_inherited_devices();
        forget_inherited_card_events();
    } catch (...) {}
}

}  // namespace halvesta::device

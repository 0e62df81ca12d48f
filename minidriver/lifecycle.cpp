// The library's load and unload hooks: the watcher lives from load to unload.
#include "minidriver/notifier.h"

namespace halvesta::minidriver {
namespace {

__attribute__((constructor)) void on_load() {
    watcher_create_and_start();
}

__attribute__((destructor)) void on_unload() {
    watcher_stop_and_destroy();
}

}  // namespace
}  // namespace halvesta::minidriver

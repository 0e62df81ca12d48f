#pragma once
// The twelve pages of the window, in page order (their index in `RPC`).

#include "manager/ui/pages/about_page.h"
#include "manager/ui/pages/cert_page.h"
#include "manager/ui/pages/disc_image_page.h"
#include "manager/ui/pages/info_page.h"
#include "manager/ui/pages/init_page.h"
#include "manager/ui/pages/label_page.h"
#include "manager/ui/pages/login_page.h"
#include "manager/ui/pages/remote_page.h"
#include "manager/ui/pages/so_pin_page.h"
#include "manager/ui/pages/system_page.h"
#include "manager/ui/pages/unlock_page.h"
#include "manager/ui/pages/user_pin_page.h"

class QTabWidget;

namespace halvesta::manager {

struct window_pages {
    // Creates the pages as tabs of `area`, which owns them.
    explicit window_pages(QTabWidget* area);

    info_page* info;
    user_pin_page* user_pin;
    label_page* label;
    login_page* login;
    cert_page* certs;
    system_page* system;
    about_page* about;
    init_page* format;
    so_pin_page* so_pin;
    unlock_page* unlock;
    disc_image_page* disc_image;
    remote_page* remote;
};

}  // namespace halvesta::manager

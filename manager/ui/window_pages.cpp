/*
 * Builds the window's twelve pages as tabs of one QTabWidget, each titled by its objectName.
 * Members are initialised in declaration order, so each page's tab index follows the field order
 * of window_pages.
 */
#include "manager/ui/window_pages.h"

#include <QTabWidget>

namespace halvesta::manager {

namespace {

template <class Page>
Page* add(QTabWidget* area, Page* page) {
    area->addTab(page, page->objectName());
    return page;
}

}  // namespace

window_pages::window_pages(QTabWidget* area)
    : info(add(area, new info_page)),
      user_pin(add(area, new user_pin_page)),
      label(add(area, new label_page)),
      login(add(area, new login_page)),
      certs(add(area, new cert_page)),
      system(add(area, new system_page)),
      about(add(area, new about_page)),
      format(add(area, new init_page)),
      so_pin(add(area, new so_pin_page)),
      unlock(add(area, new unlock_page)),
      disc_image(add(area, new disc_image_page)),
      remote(add(area, new remote_page)) {}

}  // namespace halvesta::manager

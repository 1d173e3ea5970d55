/*
 * Centres a shown window on its monitor's work area in GTK builds; without an X11 work area, or in
 * other builds, the window stays where it is.
 */
#include "placement.hpp"

#include "tc/vurur_window_view.hpp"

#ifdef TC_VURUR_GTK
#include "tc/ui/gtk.hpp"
#include "work_area_x11.hpp"
#endif

namespace tc::vurur {

void place_on_work_area([[maybe_unused]] ui::Window& window) {
#ifdef TC_VURUR_GTK
  int x = 0, y = 0, width = 0, height = 0;
  if (!x11_work_area(ui::gtk_window_of(window), x, y, width, height)) return;
  window.move_to(centred_origin(ui::Rect::from_size(x, y, width, height), window.client_size()));
#endif
}

}  // namespace tc::vurur

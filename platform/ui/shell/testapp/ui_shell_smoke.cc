// Opens the framework's test component in the desktop window, pictures the
// window once the page has rendered, and checks the picture shows the page:
// the counter button's blue must be there.
#include "../../testapp/test_component.h"
#include "pv/ui/shell.h"

#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int count_button_pixels(const std::string& png) {
  cairo_surface_t* img = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) return -1;
  cairo_surface_flush(img);
  int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
  int stride = cairo_image_surface_get_stride(img);
  const unsigned char* data = cairo_image_surface_get_data(img);
  int hits = 0;
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < w; ++x) {
      uint32_t p = row[x];
      int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      if (std::abs(r - 0x21) < 8 && std::abs(g - 0x96) < 8 && std::abs(b - 0xF3) < 8) ++hits;
    }
  }
  cairo_surface_destroy(img);
  return hits;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = argc > 1 ? argv[1] : "ui_shell_smoke.png";
  pv::ui::DesktopOptions options;
  options.snapshot_png = out;
  options.on_snapshot = [](const std::string& png) {
    int hits = count_button_pixels(png);
    std::printf("snapshot %s: %d pixels of the button colour\n", png.c_str(), hits);
    return hits > 100 ? 0 : 3;
  };
  return pv::ui::run_desktop(pv::ui::component(pv::ui::testapp::TestRoot), std::move(options));
}

// The application's icon: the embedded PNGs (icons_gtk.S) on every window
// and, as a file, on the tray.
#include <array>
#include <string>

#include "cmd/desktop/native_gtk.h"
#include "common/logger.h"

extern "C" {
// Declares the two symbols that bound one embedded PNG. The arrays have no known size, so a length
// can only come from the distance between them.
#define QEL_ICON(size) extern const unsigned char qel_icon_##size##_begin[], qel_icon_##size##_end[];
QEL_ICON(16)
QEL_ICON(24)
QEL_ICON(32)
QEL_ICON(48)
QEL_ICON(64)
QEL_ICON(128)
QEL_ICON(256)
#undef QEL_ICON
}

namespace qel {

namespace {

// The bytes run from `begin` up to but not including `end`.
struct EmbeddedIcon {
  const unsigned char* begin;
  const unsigned char* end;
};

#define QEL_ICON(size) EmbeddedIcon{qel_icon_##size##_begin, qel_icon_##size##_end}
// Kept in ascending size: WriteAppIconFile takes the last entry as the largest.
const std::array<EmbeddedIcon, 7> kIcons = {QEL_ICON(16), QEL_ICON(24),  QEL_ICON(32), QEL_ICON(48),
                                            QEL_ICON(64), QEL_ICON(128), QEL_ICON(256)};
#undef QEL_ICON

// Returns a new reference that the caller owns, or null when the data does not decode.
GdkPixbuf* Decode(const EmbeddedIcon& icon) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* image = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, icon.begin, icon.end - icon.begin, nullptr) != FALSE;
  // The close comes first in the condition so that the loader is closed even after a failed write.
  if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
    image = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the image it hands out, so a reference is taken before the loader is
    // released.
    if (image != nullptr) g_object_ref(image);
  }
  g_object_unref(loader);
  return image;
}

}  // namespace

GList* AppIconList() {
  // Decoded on the first call and kept for the life of the process; callers share the list and
  // must not free it. An image that fails to decode is left out, and the list is null only if all
  // fail.
  static GList* const list = [] {
    GList* images = nullptr;
    for (const EmbeddedIcon& icon : kIcons) {
      if (GdkPixbuf* image = Decode(icon)) images = g_list_append(images, image);
    }
    if (images == nullptr) QLOG("desktop: the window icon could not be loaded; windows keep the default icon");
    return images;
  }();
  return list;
}

void ApplyWindowIcon(GtkWindow* window) {
  if (GList* images = AppIconList()) gtk_window_set_icon_list(window, images);
}

// Writes the embedded PNG bytes as they are, without decoding them. `dir` must exist already.
bool WriteAppIconFile(const std::string& dir, const std::string& name) {
  const EmbeddedIcon& largest = kIcons.back();
  const std::string path = dir + "/" + name + ".png";
  return g_file_set_contents(path.c_str(), reinterpret_cast<const char*>(largest.begin), largest.end - largest.begin,
                             nullptr) != FALSE;
}

}  // namespace qel

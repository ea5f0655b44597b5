/* SPDX-License-Identifier: MIT */
// Ownership of the GLib objects the tools' units hold.
#ifndef CONFIGURATION_EVENT_TOOLS_GLIB_OWNED_H
#define CONFIGURATION_EVENT_TOOLS_GLIB_OWNED_H

#include <gio/gio.h>  // GIOErrorEnum for the units' errors

#include <memory>

namespace tools_common {

template <typename T, void (*release)(T *)>
struct Releaser {
  void operator()(T *pointer) const noexcept { release(pointer); }
};
template <typename T, void (*release)(T *)>
using Owned = std::unique_ptr<T, Releaser<T, release>>;

inline void free_text(gchar *text) noexcept { g_free(text); }

using LoopPtr = Owned<GMainLoop, g_main_loop_unref>;
using VariantPtr = Owned<GVariant, g_variant_unref>;
using HashTablePtr = Owned<GHashTable, g_hash_table_unref>;
using ErrorPtr = Owned<GError, g_error_free>;
using CharPtr = Owned<gchar, free_text>;
using KeyFilePtr = Owned<GKeyFile, g_key_file_unref>;
using SourcePtr = Owned<GSource, g_source_unref>;

// A main context source, removed when this goes.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) noexcept : id_(id) {}
  ~SourceId() { reset(); }
  SourceId(SourceId &&other) noexcept : id_(other.release()) {}
  SourceId &operator=(SourceId &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  void reset(guint id = 0) noexcept {
    if (id_ != 0) g_source_remove(id_);
    id_ = id;
  }
  // The source removed itself (its callback returned G_SOURCE_REMOVE).
  guint release() noexcept {
    const guint id = id_;
    id_ = 0;
    return id;
  }
  explicit operator bool() const noexcept { return id_ != 0; }

 private:
  guint id_ = 0;
};

}  // namespace tools_common

#endif  // CONFIGURATION_EVENT_TOOLS_GLIB_OWNED_H

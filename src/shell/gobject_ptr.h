// Owners for what GLib hands out: a reference to a GObject, and values
// that GLib frees or unreferences with a function of their own (strings,
// variants, byte buffers, errors). Nothing in src/ pairs these by hand.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace corvandel::shell {

// One reference to a GObject, dropped with g_object_unref.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;

  // Takes over the reference the caller was given: what a constructor or a
  // "transfer full" function returns.
  [[nodiscard]] static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  // Takes a reference of its own to an object someone else holds
  // ("transfer none"); a floating reference is sunk, as GTK expects.
  [[nodiscard]] static GObjectPtr ref(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return GObjectPtr(object);
  }

  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference up to the caller ("transfer full" arguments).
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Frees with the GLib function given.
template <auto Free>
struct GFreeWith {
  template <class T>
  void operator()(T* value) const {
    Free(value);
  }
};

// What a "transfer full" GLib function returns and the named function ends.
template <class T, auto Free>
using GOwned = std::unique_ptr<T, GFreeWith<Free>>;

using GCharPtr = GOwned<char, g_free>;
using GStrvPtr = GOwned<char*, g_strfreev>;
using GVariantPtr = GOwned<GVariant, g_variant_unref>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;
using GErrorPtr = GOwned<GError, g_error_free>;

}  // namespace corvandel::shell

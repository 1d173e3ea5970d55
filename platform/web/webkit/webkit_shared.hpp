// Helpers shared by the files of the WebKitGTK engine.
#pragma once

#include <glib-object.h>

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace tc::web {

// Runs page code called from a GLib signal: an exception must not unwind
// through the engine's C frames, so it ends here.
template <class Fn>
void guarded(const char* where, Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Web view: %s failed: %s\n", where, error.what());
  } catch (...) {
    std::fprintf(stderr, "Web view: %s failed.\n", where);
  }
}

inline std::string text_of(const char* text) { return text ? std::string(text) : std::string(); }

// An owned GObject reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns.
  static Ref adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own (a floating one is sunk).
  static Ref retain(T* object) {
    Ref ref;
    ref.object_ = object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr;
    return ref;
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (object_) g_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace tc::web

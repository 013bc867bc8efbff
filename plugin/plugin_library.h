#pragma once

#include <string>

#include "filesystem/path.h"

namespace velkor {

// Owns one opened shared library, or nothing, and finds its exported
// functions. Movable, not copyable: the moved-from object owns nothing. The
// library is closed when its owner is destroyed, so no address taken from it
// may be used afterwards. Main thread only.
class PluginLibrary {
 public:
  // Opens the library at `library` with every symbol bound at once and kept
  // out of the global namespace. A missing file or one the loader refuses
  // leaves the object owning nothing, with the loader's reason in error().
  explicit PluginLibrary(const filesystem::path& library);
  ~PluginLibrary();

  PluginLibrary(PluginLibrary&& other) noexcept;
  PluginLibrary& operator=(PluginLibrary&& other) noexcept;
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }

  // The address of the exported function `name`; null when nothing is owned
  // or the library has no such symbol.
  void* getSymbol(const char* name) const;

  // Why the library could not be opened; empty when it was.
  const std::string& error() const { return error_; }

 private:
  void close();

  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace velkor

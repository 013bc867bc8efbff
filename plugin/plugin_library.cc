#include "plugin/plugin_library.h"

#include <dlfcn.h>

#include <utility>

namespace velkor {

PluginLibrary::PluginLibrary(const filesystem::path& library) {
  std::string text = library.toUnixyPath();
  // A name without a slash would make the loader search the library path and
  // open some other file of that name.
  if (text.find('/') == std::string::npos) text = "./" + text;
  handle_ = dlopen(text.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc keeps dlerror's text per thread.
    const char* reason = dlerror();
    error_ = reason != nullptr ? reason : "the library could not be opened";
  }
}

PluginLibrary::~PluginLibrary() { close(); }

PluginLibrary::PluginLibrary(PluginLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      error_(std::exchange(other.error_, std::string())) {}

PluginLibrary& PluginLibrary::operator=(PluginLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::exchange(other.error_, std::string());
  }
  return *this;
}

void* PluginLibrary::getSymbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  void* address = dlsym(handle_, name);
  // Consume the reason for a missing symbol so that it cannot be mistaken
  // for a later failure.
  if (address == nullptr) dlerror();  // NOLINT(concurrency-mt-unsafe): per thread, as above
  return address;
}

void PluginLibrary::close() {
  if (handle_ != nullptr) dlclose(std::exchange(handle_, nullptr));
}

}  // namespace velkor

/*
 * Opens a shared library when one of its functions is first asked for, so a missing library is an
 * error only at that point. A lookup first gets the handle, which comes from the first listed file
 * that loads and is then kept; a failed load is not remembered, so the next call tries again.
 */
#include "vk/lazy_library.h"

#include <dlfcn.h>

namespace vk {

LazyLibrary::LazyLibrary(std::vector<std::string> files, std::string name, std::string needed_for, std::string install)
    : files_(std::move(files)),
      name_(std::move(name)),
      needed_for_(std::move(needed_for)),
      install_(std::move(install)) {}

void* LazyLibrary::handle() const {
  std::lock_guard lock(mutex_);
  if (handle_) return handle_;
  std::string reasons;
  for (const std::string& file : files_) {
    // RTLD_LOCAL: the library's symbols stay out of the way of any other library's.
    if (void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle_ = h;
    const char* reason = dlerror();
    if (!reasons.empty()) reasons += "; ";
    reasons += reason ? reason : file + ": not loadable";
  }
  throw LibraryMissing(name_ + " (needed for " + needed_for_ + ") could not be loaded: " + reasons + "; " + install_);
}

void* LazyLibrary::symbol(const char* symbol) const {
  // Fetched before locking, because handle() takes the same mutex.
  void* h = handle();
  std::lock_guard lock(mutex_);
  // Clears any error text left by an earlier call.
  dlerror();
  if (void* address = dlsym(h, symbol)) return address;
  throw LibraryMissing(name_ + " (needed for " + needed_for_ + ") has no function " + symbol +
                       ": the installed one is too old or not the expected library; " + install_);
}

}  // namespace vk

// Shared libraries opened on first use instead of at program start. The dynamic loader
// binds every library a program links before main() runs, and a few large ones (the PDF
// reader, the HTTP client and server with their TLS stacks) cost more than a whole
// search; a command that needs none of them loads none of them. A library opened here is
// never closed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vk/errors.h"

namespace vk {

// A library the operation needs could not be loaded. The message names the library, says
// what needs it and how to install it, and carries the loader's reason.
struct LibraryMissing : Error {
  using Error::Error;
};

class LazyLibrary {
 public:
  // `files`: what dlopen() is given, tried in order (a soname such as "libcurl.so.4" is
  // looked for where the system keeps libraries; a path is taken as it is). Messages call
  // the library `name` ("libcurl"), say it is needed for `needed_for` ("HTTP requests")
  // and end with `install`, how to get it ("install Debian's libcurl4 package").
  LazyLibrary(std::vector<std::string> files, std::string name, std::string needed_for, std::string install);
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of `symbol`, opening the library on the first call (safe from any thread).
  // Throws LibraryMissing when the library or the symbol is not there.
  void* symbol(const char* symbol) const;

  // Points `slot` at the function `symbol`.
  template <class Function>
  void bind(Function*& slot, const char* symbol) const {
    slot = reinterpret_cast<Function*>(this->symbol(symbol));
  }

 private:
  void* handle() const;

  std::vector<std::string> files_;
  std::string name_, needed_for_, install_;
  mutable std::mutex mutex_;
  mutable void* handle_ = nullptr;
};

// A table of functions (below) bound once, on the first call: `bind_all(library, table)`
// fills it. A throw leaves it unmade, and the next call tries again.
template <class Table, class BindAll>
const Table& bound_once(const LazyLibrary& library, BindAll bind_all) {
  static const Table table = [&] {
    Table t;
    bind_all(library, t);
    return t;
  }();
  return table;
}

}  // namespace vk

// A table of a C library's functions is a struct of pointers, one per function, declared
// from the library's own header (which is compiled, never linked): list the functions once
// as F(name) in a macro, then declare the members with VK_LAZY_SLOT and bind them with
// VK_LAZY_BIND. `prefix` is the library's name prefix (curl_), `name` the rest.
#define VK_LAZY_SLOT(prefix, name) decltype(&::prefix##name) name = nullptr;
#define VK_LAZY_BIND(library, table, prefix, name) (library).bind((table).name, #prefix #name);

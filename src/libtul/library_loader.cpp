// Shared libraries loaded on first use, with dlopen.
#define TUL_MODULE "library_loader"
#include "tul_i.h"

#include "library_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

namespace {

std::mutex load_lock;  // one load at a time, so that each library is bound once
thread_local char last_error[256];

}  // namespace

bool tli_library_load(tli_library_t *lib) {
  std::lock_guard<std::mutex> hold(load_lock);
  if (lib->loaded) return true;
  // Local: the library's symbols serve only the functions looked up here. Bound now, so that
  // a library that cannot serve them fails here and not in the middle of a file.
  void *handle = dlopen(lib->file, RTLD_NOW | RTLD_LOCAL);
  if (handle && lib->bind(handle)) {
    lib->loaded = true;  // kept open for the rest of the process
    return true;
  }
  const char *why = dlerror();
  snprintf(last_error, sizeof last_error, "cannot load the %s library: %s", lib->what,
           why ? why : lib->file);
  if (handle) dlclose(handle);
  return false;
}

const char *tli_library_error(void) { return last_error; }

void tli_library_use_file(tli_library_t *lib, const char *file) {
  std::lock_guard<std::mutex> hold(load_lock);
  lib->file = file ? file : lib->built_file;
}

void *tli_library_symbol(void *handle, const char *name) {
  dlerror();  // a null symbol is told from a missing one by dlerror
  return dlsym(handle, name);
}

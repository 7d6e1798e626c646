// Shared libraries loaded on first use. A codec library that only one handler or effect needs
// is not linked: the program would map it and bind its symbols on every run, also a look at a
// small WAV file that never touches it. The handler loads it, and looks up the functions it
// calls, the first time it needs them.
//
// In the module that uses a library:
//   #define WV_FUNCTIONS(X) X(WavpackOpenFileInputEx64) X(WavpackCloseFile) ...
//   struct wv_functions { TLI_LIBRARY_FUNCTIONS(wv_functions, WV_FUNCTIONS) };
//   wv_functions wv;
//   tli_library_t tli_wavpack_library = TLI_LIBRARY("WavPack", TUL_WAVPACK_LIBRARY, wv);
// and before the first call: if (!tli_library_load(&tli_wavpack_library)) fail with
// tli_library_error(&tli_wavpack_library). Calls go through the pointers: wv.WavpackCloseFile(c).
#pragma once

#include <cstddef>

// One library. Its functions are found once; while it cannot be loaded every use tries again.
typedef struct tli_library_t {
  const char *what;  // its name in messages: "cannot load the <what> library: <why>"
  const char *file;  // what the loader is asked for: the library's SONAME found at build time
  // Looks up every function in the opened library `handle` and keeps them; false (keeping
  // none) when one is missing.
  bool (*bind)(void *handle);
  const char *built_file;  // `file` as built, for tli_library_use_file(lib, nullptr)
  bool loaded;
} tli_library_t;

// True once the library and all its functions are loaded, loading them the first time. False
// while it cannot be: tli_library_error then holds why, in the loader's own words.
bool tli_library_load(tli_library_t *lib);

// Why the last tli_library_load of any library failed, on this thread: "cannot load the <what>
// library: <the loader's words>".
const char *tli_library_error(void);

// Makes the next loads ask for `file` instead (null: the file the build found). For tests, and
// for no library that is loaded already.
void tli_library_use_file(tli_library_t *lib, const char *file);

// The opened library's function `name`; null when it has none.
void *tli_library_symbol(void *handle, const char *name);

// The members of a record of function pointers, one per function of `list` (an X-macro list
// of the functions' names, declared by the library's header), and the `bind` of
// tli_library_t for a global record `instance` of that type.
#define TLI_LIBRARY_POINTER_(name) decltype(&::name) name;
#define TLI_LIBRARY_LOOKUP_(name)                                             \
  found.name = reinterpret_cast<decltype(found.name)>(tli_library_symbol(handle, #name)); \
  if (!found.name) return false;
#define TLI_LIBRARY_FUNCTIONS(type, list)                                     \
  list(TLI_LIBRARY_POINTER_)                                                   \
  template <type *instance> static bool bind(void *handle) {                  \
    type found{};                                                              \
    list(TLI_LIBRARY_LOOKUP_)                                                  \
    *instance = found;                                                         \
    return true;                                                               \
  }

// The tli_library_t of a library named `what` in messages, loaded from `file`, whose
// functions go into the global record `instance`.
#define TLI_LIBRARY(what, file, instance)                                     \
  { what, file, &decltype(instance)::bind<&instance>, file, false }

// The libraries loaded this way, each when its module is built.
#if TUL_HAVE_WAVPACK
extern tli_library_t tli_wavpack_library;
#endif
#if TUL_HAVE_EBUR128
extern tli_library_t tli_ebur128_library;
#endif
#if TUL_HAVE_MP3
extern tli_library_t tli_id3tag_library;
#endif

// Shared libraries loaded on first use. A codec library that only one handler or effect needs
// is not linked: the program would map it and bind its symbols on every run, also a look at a
// small WAV file that never touches it. The handler loads it, and looks up the functions it
// calls, the first time it needs them.
//
// In the module that uses a library, the X-macro list of the functions it calls (by the names
// the library's header declares), and the library with a record of pointers to them:
//   #define TLI_WAVPACK_FUNCTIONS(X) X(WavpackOpenFileInputEx64) X(WavpackCloseFile) ...
//   TLI_LIBRARY_DEFINE(tli_wavpack_library, "WavPack", TUL_WAVPACK_LIBRARY,
//                      TLI_WAVPACK_FUNCTIONS, wv);
// Before the first call: if (!tli_library_load(&tli_wavpack_library)) fail with
// tli_library_error(). Calls go through the record: wv.WavpackCloseFile(context).
// TUL_<LIB>_LIBRARY, the library's SONAME, comes from CMakeLists.txt.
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

// Defines the tli_library_t `library`, named `what` in messages and loaded from `file`, and,
// local to the source file, the record `instance` of pointers to its functions `list`: one
// member per function, of the type the library's header declares, and the `bind` that fills
// them all or none.
#define TLI_LIBRARY_POINTER_(name) decltype(&::name) name;
#define TLI_LIBRARY_LOOKUP_(name)                                                         \
  found.name = reinterpret_cast<decltype(found.name)>(tli_library_symbol(handle, #name)); \
  if (!found.name) return false;
#define TLI_LIBRARY_DEFINE(library, what, file, list, instance)                           \
  namespace {                                                                              \
  struct instance##_functions {                                                            \
    list(TLI_LIBRARY_POINTER_)                                                             \
    static bool bind(void *handle);                                                        \
  };                                                                                       \
  instance##_functions instance;                                                           \
  bool instance##_functions::bind(void *handle) {                                          \
    instance##_functions found{};                                                          \
    list(TLI_LIBRARY_LOOKUP_)                                                              \
    instance = found;                                                                      \
    return true;                                                                           \
  }                                                                                        \
  }                                                                                        \
  tli_library_t library = {what, file, &instance##_functions::bind, file, false}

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
#if TUL_HAVE_SNDFILE
extern tli_library_t tli_sndfile_library;
#endif

// The format registry and the stream lifecycle: open, read, write, seek and close.
#define TUL_MODULE "formats"
#include "tul_i.h"

#include <cmath>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Registry

static const tul_format_tab_t tul_format_fns[] = {
#define TUL_FORMAT(name) {nullptr, tli_##name##_format_fn},
#include "formats_registry.h"
#undef TUL_FORMAT
    {nullptr, nullptr}};

// Set by tul_format_init or by a lookup that finds nothing; from then on tul_format_init returns
// TUL_EOF.
static bool format_initialised;

// Handlers added at run time (tests), tried after the registry.
static tul_format_fn_t *extra_fns;
// Bounds every walk over extra_fns, which has no terminating null entry, unlike the registry
// table.
static size_t extra_count;

// Grows the array by one slot per call. Handlers are searched in the order they were added and
// after the registry, so a name the registry already answers to cannot be overridden here.
void tli_add_format_fn(tul_format_fn_t fn) {
  extra_fns = (tul_format_fn_t *)tli_realloc(extra_fns, (extra_count + 1) * sizeof *extra_fns);
  extra_fns[extra_count++] = fn;
}

int tul_format_init(void) {
  if (format_initialised) return TUL_EOF;
  format_initialised = true;
  return TUL_SUCCESS;
}

void tul_format_quit(void) {}

const tul_format_tab_t *tul_get_format_fns(void) { return tul_format_fns; }

// Asks the format function for its handler and compares name with each of the handler's names,
// ignoring case. A null handler, one without a name list, or a device when no_devices is set
// counts as no match.
static const tul_format_handler_t *match_handler(tul_format_fn_t fn, const char *name, bool no_devices) {
  const tul_format_handler_t *h = fn();
  if (!h || (no_devices && (h->flags & TUL_FILE_DEVICE)) || !h->names) return nullptr;
  for (const char *const *n = h->names; *n; ++n)
    if (tli_strcasecmp(name, *n) == 0) return h;
  return nullptr;
}

// The first match wins, so the order of the registry, then of the added handlers, decides between
// formats that share a name.
static const tul_format_handler_t *search_handlers(const char *name, bool no_devices) {
  for (const tul_format_tab_t *t = tul_format_fns; t->fn; ++t)
    if (const tul_format_handler_t *h = match_handler(t->fn, name, no_devices)) return h;
  for (size_t i = 0; i < extra_count; ++i)
    if (const tul_format_handler_t *h = match_handler(extra_fns[i], name, no_devices)) return h;
  return nullptr;
}

const tul_format_handler_t *tul_find_format(const char *name, bool no_devices) {
  if (!name) return nullptr;
  // Only the first clause of a MIME type counts ("audio/mpeg; ...").
  char *copy = tli_strdup(name);
  // The cut is made in a private copy because the caller's string is const. Text without a
  // semicolon is searched whole.
  if (char *semi = strchr(copy, ';')) *semi = '\0';
  const tul_format_handler_t *h = search_handlers(copy, no_devices);
  if (!h && !format_initialised) {
    format_initialised = true;
    h = search_handlers(copy, no_devices);
  }
  tli_free(copy);
  return h;
}

// Returns a pointer into pathname, so it lives only as long as that string. The search starts
// after the last slash: "a.b/c" has no extension, "x.tar.gz" gives "gz", and "name." gives an
// empty string rather than null.
const char *tli_find_file_extension(const char *pathname) {
  if (!pathname) return nullptr;
  const char *slash = strrchr(pathname, '/');
  const char *base = slash ? slash + 1 : pathname;
  const char *dot = strrchr(base, '.');
  return dot ? dot + 1 : nullptr;
}

// Either function is enough: a handler with startread but no read still opens, and tul_read then
// returns 0 for it.
static bool is_readable(const tul_format_handler_t *h) { return h->startread || h->read; }
static bool is_writable(const tul_format_handler_t *h) { return h->startwrite || h->write; }

// chosen_type also switches the messages on: with null the function is a silent probe. On success
// it points into filetype or path, not at a copy, so the caller must keep those strings alive
// while using it.
const tul_format_handler_t *tul_write_handler(const char *path, const char *filetype, const char **chosen_type) {
  const tul_format_handler_t *h;
  const char *type = filetype;
  if (filetype) {
    if (!(h = tul_find_format(filetype, false))) {
      if (chosen_type) tli_fail("no handler for given file type `%s'", filetype);
      return nullptr;
    }
  } else {
    if (!path) return nullptr;
    if (!(type = tli_find_file_extension(path))) {
      if (chosen_type) tli_fail("can't determine type of `%s'", path);
      return nullptr;
    }
    // Devices are excluded when the type comes from an extension, so a file whose extension
    // happens to match a device's name is not taken for that device. An explicit filetype may name
    // one.
    if (!(h = tul_find_format(type, true))) {
      if (chosen_type) tli_fail("no handler for file extension `%s'", type);
      return nullptr;
    }
  }
  if (!is_writable(h)) {
    if (chosen_type) tli_fail("file type `%s' isn't writable", type);
    return nullptr;
  }
  if (chosen_type) *chosen_type = type;
  return h;
}

// ---------------------------------------------------------------------------
// Streams

static const char *kind_label(tul_io_kind_t kind) {
  // Each label ends in a blank so that messages can put the quoted name straight after it.
  switch (kind) {
    case TUL_IO_PIPE: return "pipe ";
    case TUL_IO_URL: return "file URL ";
    default: return "file ";
  }
}

// The kind of stream before its quoted name, with the blank that separates them; nothing at all
// for standard input, whose name "-" says it.
static const char *stream_label(const tul_format_t *ft) {
  if (ft->file == stdin || (ft->handler.flags & TUL_FILE_NO_STDIO)) return "";
  return kind_label(ft->io_kind);
}

// A device the user hears or records from (not a file, not a pretend device).
static bool is_audio_device(const tul_format_handler_t *h) {
  return (h->flags & TUL_FILE_DEVICE) && !(h->flags & TUL_FILE_PHONY);
}

// Prefers the text stored in the stream, then the text for its error code, then a fixed phrase, so
// the result is never null for a stored text. The pointer may lead into ft, so use it before
// free_stream.
static const char *error_text_of(const tul_format_t *ft) {
  if (ft->error_text[0]) return ft->error_text;
  return ft->error_code ? tul_strerror(ft->error_code) : "unspecified error";
}

// Closes the stream's file (never standard input or output, which are only flushed).
// Returns 0, or -1 with the reason in `why`.
static int close_file(tul_format_t *ft, char *why, size_t why_size) {
  FILE *fp = ft->file;
  // Cleared before anything else, so a second call finds no file and returns 0. abandon relies on
  // this after a handler that does its own I/O has had its file closed early.
  ft->file = nullptr;
  if (!fp || fp == stdin) return 0;
  if (fp == stdout) {
    if (fflush(stdout) == 0) return 0;
    snprintf(why, why_size, "%s", strerror(errno));
    return -1;
  }
  return tli_xfclose(fp, ft->io_kind, why, why_size);
}

// Frees the memory the stream owns and the stream itself. It neither closes ft->file nor removes
// the temporary file, so callers do both first, while the paths are still there.
static void free_stream(tul_format_t *ft) {
  tli_free(ft->temp_path);
  tli_free(ft->final_path);
  tli_free(ft->priv);
  tli_free(ft->filename);
  tli_free(ft->filetype);
  tul_delete_comments(&ft->oob.comments);
  tli_pushback_free(ft);
  tli_free(ft);
}

// Releases a stream whose open failed. `started`: the handler's start succeeded, so its stop
// releases what it holds. `created`: the regular file this open created or truncated.
static tul_format_t *abandon(tul_format_t *ft, bool started, const struct stat *created = nullptr) {
  // The handler stops before the file is closed, since it may still use it. Without `started` it
  // is not called at all, so a start function that fails must release what it had acquired itself.
  if (started) {
    if (ft->mode == 'r' && ft->handler.stopread) ft->handler.stopread(ft);
    if (ft->mode == 'w' && ft->handler.stopwrite) ft->handler.stopwrite(ft);
  }
  char why[256];
  const char *path = ft->filename;
  // The reason is dropped: the caller has already reported why the open failed.
  close_file(ft, why, sizeof why);
  if (ft->temp_path) unlink(ft->temp_path);
  struct stat now;
  // Device and inode must both match, so a different file that has since taken over the path is
  // left alone.
  if (created && path && stat(path, &now) == 0 && now.st_dev == created->st_dev && now.st_ino == created->st_ino)
    unlink(path);
  free_stream(ft);
  return nullptr;
}

// The checks every opened stream must pass, whatever its handler found in a header.
static bool check_format(tul_format_t *ft) {
  // Only the first failed check is reported, and its text is what both open functions print from
  // ft->error_text. The zero test comes first to tell a missing rate from an invalid one; NaN
  // passes that test and is caught by isfinite. The encoding number is range-checked before it
  // indexes the encodings table.
  ft->error_code = 0;
  const double rate = ft->signal.rate;
  if (rate == 0)
    tli_fail_errno(ft, TUL_E_FORMAT, "sampling rate was not specified");
  else if (!std::isfinite(rate) || rate < 0)
    tli_fail_errno(ft, TUL_E_FORMAT, "sampling rate %g is not a positive finite number", rate);
  else if (ft->signal.channels > TLI_MAX_CHANNELS)
    tli_fail_errno(ft, TUL_E_FORMAT, "%u channels is more than the %u allowed", ft->signal.channels,
                   TLI_MAX_CHANNELS);
  else if (ft->signal.precision == 0 && ft->encoding.bits_per_sample != 0 &&
           ft->encoding.encoding > TUL_ENCODING_UNKNOWN && ft->encoding.encoding < TUL_ENCODINGS)
    tli_fail_errno(ft, TUL_E_FORMAT, "a sample size of %u bits is not valid for %s data",
                   ft->encoding.bits_per_sample, tul_get_encodings_info()[ft->encoding.encoding].desc);
  else if (ft->signal.precision == 0 && ft->encoding.bits_per_sample != 0)
    tli_fail_errno(ft, TUL_E_FORMAT, "a sample size of %u bits is not valid", ft->encoding.bits_per_sample);
  else if (ft->signal.precision == 0)
    tli_fail_errno(ft, TUL_E_FORMAT, "data encoding or sample size was not specified");
  else
    return true;
  return false;
}

// With no encoding from the caller, the struct is zeroed and then given its initial values.
static void init_encoding(tul_format_t *ft, const tul_encodinginfo_t *encoding) {
  if (encoding) {
    ft->encoding = *encoding;
  } else {
    ft->encoding = tul_encodinginfo_t{};
    tul_init_encodinginfo(&ft->encoding);
  }
}

// With a filetype the handler is chosen before the file is opened. Without one the file is opened
// first, its leading bytes are examined, and the extension is the fallback. Then the handler
// starts and its findings are checked. Failures go through abandon, which returns null. A null
// path is treated as an empty one.
tul_format_t *tli_open_read_flags(const char *path, const tul_signalinfo_t *signal,
                                  const tul_encodinginfo_t *encoding, const char *filetype, unsigned flags) {
  tul_globals_t *g = tul_get_globals();
  // Zeroed memory lets abandon run at any point below: pointers not yet set are null and are
  // skipped or freed harmlessly.
  auto *ft = (tul_format_t *)tli_calloc(1, sizeof(tul_format_t));
  const size_t input_bufsiz = g->input_bufsiz ? g->input_bufsiz : g->bufsiz;
  const tul_format_handler_t *h = nullptr;
  const char *type = filetype;
  if (!path) path = "";
  // Serves twice: as a hint to the detection and as the type itself when nothing is detected.
  const char *extension = tli_find_file_extension(path);
  ft->filename = tli_strdup(path);

  if (filetype) {
    if (!(h = tul_find_format(filetype, false))) {
      tli_fail("no handler for given file type `%s'", filetype);
      return abandon(ft, false);
    }
    ft->handler = *h;
  }

  // Without a filetype the handler is still unknown, so the file must be opened to look at its
  // bytes. If the detected handler does its own I/O, the file is closed again further down.
  if (!h || !(h->flags & TUL_FILE_NO_STDIO)) {
    // With TLI_OPEN_LITERAL, "-" is an ordinary file name.
    if (!(flags & TLI_OPEN_LITERAL) && strcmp(path, "-") == 0) {
      // Standard input can feed one reader only; two would each get part of the bytes.
      if (g->stdin_in_use_by) {
        tli_fail("`-' (stdin) already in use by `%s'", g->stdin_in_use_by);
        return abandon(ft, false);
      }
      g->stdin_in_use_by = "audio input";
      ft->file = stdin;
    } else if (!(ft->file = tli_xfopen(path, "rb", flags, &ft->io_kind))) {
      tli_fail("can't open input %s`%s': %s", kind_label(ft->io_kind), path, strerror(errno));
      return abandon(ft, false);
    }
    if (struct stat st; fstat(fileno(ft->file), &st) == 0 && S_ISDIR(st.st_mode)) {
      // Reading would fail with EISDIR in whatever the handler reads first.
      tli_fail("can't open input %s`%s': %s", kind_label(ft->io_kind), path, strerror(EISDIR));
      return abandon(ft, false);
    }
    // Set before the detection below reads anything, since stdio wants the buffer chosen before
    // the first read.
    if (tli_set_stream_buffer(ft->file, input_bufsiz) != 0) {
      tli_fail("Can't set read buffer");
      return abandon(ft, false);
    }
    ft->seekable = tli_is_regular_file(ft->file);
  }

  if (!filetype) {
    const char *detected = nullptr;
    if (ft->seekable) {
      unsigned char buf[4096];
      // Standard input redirected from a file may already stand past byte 0, so the position is
      // remembered and restored. If ftello fails with -1, the seek goes to 0.
      const off_t start = ftello(ft->file);
      const size_t n = fread(buf, 1, sizeof buf, ft->file);
      detected = tli_auto_detect_format(buf, n, extension);
      // A file shorter than the 4096-byte buffer leaves end-of-file set, and a read error would
      // outlast the seek.
      clearerr(ft->file);
      if (fseeko(ft->file, start > 0 ? start : 0, SEEK_SET) != 0) {
        tli_fail("can't open input %s`%s': %s", stream_label(ft), path, strerror(errno));
        return abandon(ft, false);
      }
      ft->byte_offset = 0;
    } else if (input_bufsiz >= 256) {
      // A pipe cannot be rewound: hand the handler the bytes looked at in front of the stream.
      // A few more are looked at where the first ones cannot decide.
      unsigned char buf[4096];
      size_t n = tli_readbuf(ft, buf, 256);
      detected = tli_auto_detect_format(buf, n, extension);
      // More bytes are requested only if nothing was detected and the first 256 all arrived; a
      // shorter read means the stream has ended. If 1024 are wanted, 768 more are read and
      // detection runs again over all 1024. A wish beyond the 4096-byte buffer is ignored.
      if (const size_t wants = detected || n < 256 ? 0 : tli_auto_detect_wants(buf, n);
          wants > n && wants <= sizeof buf) {
        n += tli_readbuf(ft, buf + n, wants - n);
        detected = tli_auto_detect_format(buf, n, extension);
      }
      // All n bytes go back, including the extra ones, so the handler starts at the first byte and
      // its offset count starts at 0.
      tli_unreadbuf(ft, buf, n);
      ft->byte_offset = 0;
      // A command or download that failed is reported by its own status, before its output is
      // judged as an audio format.
      char why[128];
      if (n < sizeof buf && ft->io_kind != TUL_IO_FILE &&
          tli_child_ended_badly(ft->file, ft->io_kind, why, sizeof why)) {
        tli_fail("can't open input %s`%s': %s", stream_label(ft), path, why);
        return abandon(ft, false);
      }
    }
    if (detected) {
      tli_report("detected file format type `%s'", detected);
      if (!(h = tul_find_format(detected, false))) {
        tli_fail("no handler for detected file type `%s'", detected);
        return abandon(ft, false);
      }
      type = detected;
    } else {
      // Tested before the extension because a pipe's path is a command, whose text after the last
      // dot says nothing about the data.
      if (ft->io_kind == TUL_IO_PIPE) {
        type = "tul";
        tli_report("assuming input pipe `%s' has file-type `tul'", path);
      } else if (!(type = extension)) {
        tli_fail("can't determine type of %s`%s'", stream_label(ft), path);
        return abandon(ft, false);
      }
      if (!(h = tul_find_format(type, true))) {
        tli_fail("no handler for file extension `%s'", type);
        return abandon(ft, false);
      }
    }
    ft->handler = *h;
    // This handler opens its source itself, so the file used for detection and the bytes pushed
    // back are released.
    if (h->flags & TUL_FILE_NO_STDIO) {
      char why[256];
      close_file(ft, why, sizeof why);
      tli_pushback_free(ft);
    }
  }

  if (!is_readable(h)) {
    tli_fail("file type `%s' isn't readable", type);
    return abandon(ft, false);
  }

  ft->mode = 'r';
  ft->filetype = tli_strdup(type);
  // The caller's values go in before startread, so the handler begins with them and may replace
  // them with what it finds. The originals are compared with the outcome at the end.
  if (signal) ft->signal = *signal;
  init_encoding(ft, encoding);
  tli_set_endiannesses(ft);
  if ((h->flags & TUL_FILE_DEVICE) && !(h->flags & TUL_FILE_PHONY)) tli_set_signal_defaults(ft);
  // Zero-filled handler state, owned by the stream and freed in free_stream; handlers must not
  // free it.
  if (h->priv_size) ft->priv = tli_calloc(1, h->priv_size);

  if (h->startread && h->startread(ft) != TUL_SUCCESS) {
    // A header cut short by a failed command or download: its status says more.
    char why[128];
    const bool child =
        ft->file && ft->io_kind != TUL_IO_FILE && tli_child_ended_badly(ft->file, ft->io_kind, why, sizeof why);
    if (is_audio_device(h))
      tli_fail("can't open audio device `%s': %s", path, error_text_of(ft));
    else
      tli_fail("can't open input %s`%s': %s", stream_label(ft), path, child ? why : error_text_of(ft));
    return abandon(ft, false);
  }

  // A request to ignore the header's length that the handler passed through means "unknown".
  if (ft->signal.length == TUL_IGNORE_LENGTH) ft->signal.length = 0;
  // A precision derived from the encoding replaces the handler's own; a result of 0 leaves the
  // handler's value in place.
  if (const unsigned p = tul_precision(ft->encoding.encoding, ft->encoding.bits_per_sample)) ft->signal.precision = p;
  // A missing channel count means mono, except for pretend devices, which keep their 0.
  if (!(h->flags & TUL_FILE_PHONY) && ft->signal.channels == 0) ft->signal.channels = 1;

  // startread has succeeded by now, so the failure path passes true and stopread runs.
  if (!check_format(ft)) {
    tli_fail("bad input format for %s`%s': %s", stream_label(ft), path, ft->error_text);
    return abandon(ft, true);
  }

  // A mismatch is not an error: asking for 44100 on a 48000 stream warns and reads at 48000.
  if (signal) {
    if (signal->rate != 0 && signal->rate != ft->signal.rate)
      tli_warn("can't set sample rate %g; using %g", signal->rate, ft->signal.rate);
    if (signal->channels != 0 && signal->channels != ft->signal.channels)
      tli_warn("can't set %u channels; using %u", signal->channels, ft->signal.channels);
  }
  return ft;
}

tul_format_t *tul_open_read(const char *path, const tul_signalinfo_t *signal, const tul_encodinginfo_t *encoding,
                            const char *filetype) {
  return tli_open_read_flags(path, signal, encoding, filetype, 0);
}

// Opens the output for regular file `path` (which need not exist yet) as a new file in the
// same directory, so the target stays as it was until the output is complete. Through a
// symbolic link the target is the link's final file. `existing`: path's stat, or null when it
// does not exist. Returns null when no such file can be made; the caller then writes in place.
static FILE *open_temp_output(tul_format_t *ft, const char *path, const struct stat *existing) {
  std::string target = path;
  if (existing) {
    // realpath allocates the result with malloc, so it is released with free, not tli_free.
    char *resolved = realpath(path, nullptr);
    if (!resolved) return nullptr;
    target = resolved;
    free(resolved);
  } else {
    struct stat lst;
    if (lstat(path, &lst) == 0) return nullptr;  // a dangling symbolic link: write through it
  }
  // The slash stays with the directory: "out/a.wav" splits into "out/" and "a.wav", and the
  // temporary name becomes "out/.a.wav.tul-123-0" for process 123. Sharing the directory keeps
  // both names on one file system, which rename requires.
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // An existing file passes on its permission, set-id and sticky bits; a new one starts from 0666,
  // narrowed by the umask.
  const mode_t mode = existing ? (existing->st_mode & 07777) : 0666;
  // Keeps names distinct between calls in one process, while the process id separates processes. A
  // name that exists anyway leads to the next number, up to 100 tries.
  static unsigned counter;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".tul-%ld-%u", (long)getpid(), counter++);
    const std::string temp = dir + "." + base + suffix;
    // O_EXCL refuses a name that already exists, even as a symbolic link, so nobody's file is
    // truncated. Any error other than EEXIST ends the attempts.
    const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      tli_debug("can't create temporary output `%s': %s", temp.c_str(), strerror(errno));
      return nullptr;
    }
    // The umask applies to new files only: an existing target's permissions carry over whole.
    if (existing && fchmod(fd, mode) != 0) tli_debug("can't set permissions of `%s'", temp.c_str());
    FILE *fp = fdopen(fd, "w+b");
    // fdopen did not take over the descriptor, so it is closed here and the empty file removed.
    if (!fp) {
      close(fd);
      unlink(temp.c_str());
      return nullptr;
    }
    // A non-null temp_path is what tells tul_close to rename, and abandon and tul_close_discard to
    // remove.
    ft->temp_path = tli_strdup(temp.c_str());
    ft->final_path = tli_strdup(target.c_str());
    return fp;
  }
  return nullptr;
}

tul_format_t *tul_open_write(const char *path, const tul_signalinfo_t *signal, const tul_encodinginfo_t *encoding,
                             const char *filetype, const tul_oob_t *oob,
                             tul_overwrite_permitted_t overwrite_permitted) {
  tul_globals_t *g = tul_get_globals();
  auto *ft = (tul_format_t *)tli_calloc(1, sizeof(tul_format_t));
  struct stat created;
  bool have_created = false;

  if (!path || !signal) {
    tli_fail("must specify file name and signal parameters to write file");
    return abandon(ft, false);
  }
  ft->filename = tli_strdup(path);
  const char *type = nullptr;
  const tul_format_handler_t *h = tul_write_handler(path, filetype, &type);
  if (!h) return abandon(ft, false);
  ft->handler = *h;
  ft->mode = 'w';

  if (!(h->flags & TUL_FILE_NO_STDIO)) {
    if (strcmp(path, "-") == 0) {
      if (g->stdout_in_use_by) {
        tli_fail("`-' (stdout) already in use by `%s'", g->stdout_in_use_by);
        return abandon(ft, false);
      }
      g->stdout_in_use_by = "audio output";
      ft->file = stdout;
    } else {
      struct stat st;
      const bool exists = stat(path, &st) == 0;
      // The callback is consulted only for an existing regular file; a null callback means
      // permission is given.
      if (exists && S_ISREG(st.st_mode) && overwrite_permitted && !overwrite_permitted(path)) {
        tli_fail("permission to overwrite `%s' denied", path);
        return abandon(ft, false);
      }
      // Sound Designer II keeps its header in a second file named after the output: written in place.
      const bool own_name = h->names && h->names[0] && tli_strcasecmp(h->names[0], "sd2") == 0;
      // Existing devices and FIFOs are written in place, because a rename would replace the node
      // itself. An empty path also skips the temporary file.
      if (*path && !own_name && (!exists || S_ISREG(st.st_mode))) ft->file = open_temp_output(ft, path, exists ? &st : nullptr);
      // The fallback truncates the target immediately, so its old content is lost even if the open
      // fails later.
      if (!ft->file && !(ft->file = fopen(path, "w+be"))) {
        tli_fail("can't open output file `%s': %s", path, strerror(errno));
        return abandon(ft, false);
      }
      // From here a failed open removes what it created or truncated (regular files only).
      have_created = !ft->temp_path && fstat(fileno(ft->file), &created) == 0 && S_ISREG(created.st_mode);
    }
    if (tli_set_stream_buffer(ft->file, g->bufsiz) != 0) {
      tli_fail("Can't set write buffer");
      return abandon(ft, false, have_created ? &created : nullptr);
    }
    ft->seekable = tli_is_regular_file(ft->file);
  }
  // Null when a temporary file is in use, as abandon removes that through temp_path and the target
  // was not touched.
  const struct stat *made = have_created ? &created : nullptr;

  ft->filetype = tli_strdup(type);
  ft->signal = *signal;
  init_encoding(ft, encoding);
  tli_set_endiannesses(ft);
  if (oob) {
    // The struct copy would share the caller's comments, so they are replaced by a copy that
    // free_stream can delete.
    ft->oob = *oob;
    ft->oob.comments = tul_copy_comments(oob->comments);
  }

  // May settle on another rate or channel count than requested, which is why the length is
  // recomputed from the original signal below.
  tli_choose_output_format(ft);

  // Keep the announced duration at the chosen rate and channel count. Lengths at or beyond
  // the chain's "unknown" markers are unknown here too.
  if (signal->rate != 0 && signal->channels != 0) {
    if (signal->length >= TUL_IGNORE_LENGTH) {
      ft->signal.length = 0;
    } else {
      // Lengths count samples over all channels. Ten seconds of stereo at 44100 is 882000 samples;
      // written as mono at 22050 that gives 1 * (882000 * 22050 / 44100) / 2 = 220500. The added
      // 0.5 makes the cast round to nearest.
      const double len = (double)ft->signal.channels * ((double)signal->length * ft->signal.rate / signal->rate) /
                             signal->channels +
                         0.5;
      // The bound is 2 to the power 64: converting a double outside the range of uint64_t is
      // undefined, so such values become 0, unknown. NaN fails the comparisons and ends there too.
      ft->signal.length = len >= 0 && len < 18446744073709551616.0 ? (uint64_t)len : 0;
    }
  }

  // A REWIND format gets its final count by a return to byte 0 in tul_close, which needs a
  // seekable file.
  if ((h->flags & TUL_FILE_REWIND) && tli_strcasecmp(h->names[0], "tul") != 0 && ft->signal.length == 0 &&
      !ft->seekable)
    tli_warn("can't seek in output file `%s'; length in file header will be unspecified", path);

  if (h->priv_size) ft->priv = tli_calloc(1, h->priv_size);
  if (h->startwrite && h->startwrite(ft) != TUL_SUCCESS) {
    tli_fail(is_audio_device(h) ? "can't open audio device `%s': %s" : "can't open output file `%s': %s", path,
             error_text_of(ft));
    return abandon(ft, false, made);
  }

  if (!check_format(ft)) {
    tli_fail(is_audio_device(h) ? "bad format for audio device `%s': %s" : "bad format for output file `%s': %s", path,
             ft->error_text);
    return abandon(ft, true, made);
  }

  // A device may settle on its own rate or channel count, so a difference is only reported.
  if (h->flags & TUL_FILE_DEVICE) {
    if (signal->rate != 0 && signal->rate != ft->signal.rate)
      tli_report("can't set sample rate %g; using %g", signal->rate, ft->signal.rate);
    if (signal->channels != 0 && signal->channels != ft->signal.channels)
      tli_report("can't set %u channels; using %u", signal->channels, ft->signal.channels);
  }
  return ft;
}

// This system keeps no streams in memory: these behave as opens of an empty path.
tul_format_t *tul_open_mem_read(void *, size_t, const tul_signalinfo_t *signal, const tul_encodinginfo_t *encoding,
                                const char *filetype) {
  return tul_open_read("", signal, encoding, filetype);
}

tul_format_t *tul_open_mem_write(void *, size_t, const tul_signalinfo_t *signal, const tul_encodinginfo_t *encoding,
                                 const char *filetype, const tul_oob_t *oob) {
  return tul_open_write("", signal, encoding, filetype, oob, nullptr);
}

tul_format_t *tul_open_memstream_write(char **, size_t *, const tul_signalinfo_t *signal,
                                       const tul_encodinginfo_t *encoding, const char *filetype,
                                       const tul_oob_t *oob) {
  return tul_open_write("", signal, encoding, filetype, oob, nullptr);
}

size_t tul_read(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  if (!ft || !ft->handler.read) return 0;
  // A length of 0 means unknown and sets no limit. With 1000 announced and 900 transferred, a
  // request for 256 is cut to 100. The comparison keeps the unsigned subtraction from wrapping.
  if (ft->signal.length != 0) {
    const uint64_t left = ft->transferred < ft->signal.length ? ft->signal.length - ft->transferred : 0;
    if (len > left) len = (size_t)left;
  }
  if (len == 0) return 0;
  size_t n = ft->handler.read(ft, buf, len);
  // A count above the request, such as -1 returned as size_t, is taken as nothing read, so
  // transferred stays correct.
  if (n > len) n = 0;
  ft->transferred += n;
  return n;
}

size_t tul_write(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  if (!ft || !ft->handler.write) return 0;
  const size_t n = ft->handler.write(ft, buf, len);
  // tul_close compares this total with the announced length to decide whether the header is
  // rewritten.
  ft->transferred += n;
  return n;
}

// Only absolute offsets are accepted; any other whence, an unseekable stream or a handler without
// seek gives TUL_EOF.
int tul_seek(tul_format_t *ft, uint64_t offset, int whence) {
  if (!ft || whence != TUL_SEEK_SET || !ft->seekable || !ft->handler.seek) return TUL_EOF;
  return ft->handler.seek(ft, offset);
}

int tul_close(tul_format_t *ft) {
  if (!ft) return TUL_EOF;
  // A reference into ft, so it must not be used after free_stream.
  const tul_format_handler_t &h = ft->handler;
  int result = TUL_SUCCESS;
  if (ft->mode == 'r') {
    if (h.stopread) result = h.stopread(ft);
  } else if (!(h.flags & TUL_FILE_REWIND)) {
    if (h.stopwrite) result = h.stopwrite(ft);
  } else if (ft->transferred != ft->signal.length && ft->seekable) {
    // The header announced another count: rewrite it at byte 0.
    if (tli_seeki(ft, 0, SEEK_SET) != 0) {
      result = TUL_EOF;
    } else if (h.stopwrite) {
      result = h.stopwrite(ft);
    } else if (h.startwrite) {
      // Without a stopwrite, the header is rewritten by running startwrite a second time on the
      // same private state, so such a handler must tolerate that. The offset is reset to match the
      // new file position.
      ft->byte_offset = 0;
      result = h.startwrite(ft);
    }
  }
  if (ft->mode == 'w' && result != TUL_SUCCESS)
    tli_fail(is_audio_device(&h) ? "can't finish playing on audio device `%s': %s" : "can't finish output file `%s': %s",
             ft->filename, error_text_of(ft));

  // Taken before close_file, which clears ft->file; afterwards standard input would no longer be
  // recognised.
  const char *label = stream_label(ft);
  char why[256] = "";
  // Buffered data may reach the disk only now, so a full disk can show up here. An earlier handler
  // failure keeps its own result code.
  if (close_file(ft, why, sizeof why) != 0) {
    if (ft->mode == 'w')
      tli_fail("error writing output file `%s': %s", ft->filename, why);
    else
      tli_fail("error reading input %s`%s': %s", label, ft->filename, why);
    if (result == TUL_SUCCESS) result = TUL_EOF;
  }
  // The target is replaced only after the handler and the close have both succeeded, so it holds
  // either the old content or the complete new one. On any failure, including that of the rename,
  // the temporary file is removed.
  if (ft->temp_path) {
    if (result == TUL_SUCCESS && rename(ft->temp_path, ft->final_path) != 0) {
      tli_fail("can't replace output file `%s': %s", ft->filename, strerror(errno));
      result = TUL_EOF;
    }
    if (result != TUL_SUCCESS) unlink(ft->temp_path);
  }
  free_stream(ft);
  return result;
}

void tul_close_discard(tul_format_t *ft) {
  if (!ft) return;
  // Without a temporary file the output was written in place, so there is nothing separate to drop
  // and the stream closes normally.
  if (!ft->temp_path) {
    tul_close(ft);
    return;
  }
  // Called so the handler can release what it holds; its result does not matter because the file
  // is deleted next.
  if (ft->mode == 'w' && ft->handler.stopwrite) ft->handler.stopwrite(ft);
  char why[256];
  close_file(ft, why, sizeof why);
  unlink(ft->temp_path);
  free_stream(ft);
}

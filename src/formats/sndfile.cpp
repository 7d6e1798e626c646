// The libsndfile adapter: `sndfile` (and `sds`) reads and writes any file type the library
// knows, and nine handlers (caf, mat4, mat5, paf, fap, w64, xi, pvf, sd2) reuse it for file
// types only the library serves here. All bytes pass through the stream by the library's
// virtual I/O; its log is passed on as warnings and debug messages.
#define TUL_MODULE "sndfile"
#include "tul_i.h"

#include "adapter_io.h"
#include "library_loader.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>

// The library is loaded when one of its file types is first read or written.
#define TLI_SNDFILE_FUNCTIONS(X)                                                          \
  X(sf_open) X(sf_open_virtual) X(sf_close) X(sf_command) X(sf_format_check)              \
  X(sf_strerror) X(sf_read_int) X(sf_read_double) X(sf_write_int) X(sf_write_double)      \
  X(sf_seek)

TLI_LIBRARY_DEFINE(tli_sndfile_library, "sndfile", TUL_SNDFILE_LIBRARY,
                   TLI_SNDFILE_FUNCTIONS, libsf);

namespace {

constexpr size_t kLogSize = 2048;

// True once the library is loaded; otherwise the stream fails with the loader's words.
bool load_library(tul_format_t *ft) {
  if (tli_library_load(&tli_sndfile_library)) return true;
  tli_fail_errno(ft, TUL_E_NOTSUP, "%s", tli_library_error());
  return false;
}

struct priv_t {
  SNDFILE *handle;
  FILE *spool;  // a piped input's copy, or null
  SF_INFO *info;
  char *log;
  size_t log_pos;
  // Float and double data hold full scale as 1.0, but the library's integer calls pass the
  // values unscaled (a sample of 2^30 would be stored as 1073741824.0, and a file's 0.5 read
  // as 0): such data goes through the library's double calls.
  bool floats;
};
TLI_PLAIN_PRIV(priv_t);

bool float_data(int format) {
  const int sub = format & SF_FORMAT_SUBMASK;
  return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

struct format_entry {
  const char *name;
  int code;
};
constexpr format_entry format_map[] = {
    {"aif", SF_FORMAT_AIFF},   {"aiff", SF_FORMAT_AIFF},  {"wav", SF_FORMAT_WAV},
    {"au", SF_FORMAT_AU},      {"snd", SF_FORMAT_AU},     {"caf", SF_FORMAT_CAF},
    {"flac", SF_FORMAT_FLAC},  {"wve", SF_FORMAT_WVE},    {"ogg", SF_FORMAT_OGG},
    {"svx", SF_FORMAT_SVX},    {"8svx", SF_FORMAT_SVX},   {"paf", SF_ENDIAN_BIG | SF_FORMAT_PAF},
    {"fap", SF_ENDIAN_LITTLE | SF_FORMAT_PAF},            {"gsm", SF_FORMAT_RAW | SF_FORMAT_GSM610},
    {"nist", SF_FORMAT_NIST},  {"sph", SF_FORMAT_NIST},   {"ircam", SF_FORMAT_IRCAM},
    {"sf", SF_FORMAT_IRCAM},   {"voc", SF_FORMAT_VOC},    {"w64", SF_FORMAT_W64},
    {"raw", SF_FORMAT_RAW},    {"mat4", SF_FORMAT_MAT4},  {"mat5", SF_FORMAT_MAT5},
    {"mat", SF_FORMAT_MAT4},   {"pvf", SF_FORMAT_PVF},    {"sds", SF_FORMAT_SDS},
    {"sd2", SF_FORMAT_SD2},    {"vox", SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM},
    {"xi", SF_FORMAT_XI},
};

// The library's sub-format for a stream's encoding and size (0 when there is none).
int sub_format(const tul_encodinginfo_t *e, unsigned precision) {
  const unsigned size = e->bits_per_sample ? e->bits_per_sample : precision;
  switch (e->encoding) {
    case TUL_ENCODING_ULAW: return size == 8 ? SF_FORMAT_ULAW : 0;
    case TUL_ENCODING_ALAW: return size == 8 ? SF_FORMAT_ALAW : 0;
    case TUL_ENCODING_SIGNED:
    case TUL_ENCODING_FLAC:
      switch (size) {
        case 8: return SF_FORMAT_PCM_S8;
        case 16: return SF_FORMAT_PCM_16;
        case 24: return SF_FORMAT_PCM_24;
        case 32: return SF_FORMAT_PCM_32;
        default: return 0;
      }
    case TUL_ENCODING_UNSIGNED: return size == 8 ? SF_FORMAT_PCM_U8 : 0;
    case TUL_ENCODING_FLOAT: return size == 32 ? SF_FORMAT_FLOAT : size == 64 ? SF_FORMAT_DOUBLE : 0;
    case TUL_ENCODING_G721: return size == 4 ? SF_FORMAT_G721_32 : 0;
    case TUL_ENCODING_G723: return size == 3 ? SF_FORMAT_G723_24 : size == 5 ? SF_FORMAT_G723_40 : 0;
    case TUL_ENCODING_MS_ADPCM: return size == 4 ? SF_FORMAT_MS_ADPCM : 0;
    case TUL_ENCODING_IMA_ADPCM: return size == 4 ? SF_FORMAT_IMA_ADPCM : 0;
    case TUL_ENCODING_OKI_ADPCM: return size == 4 ? SF_FORMAT_VOX_ADPCM : 0;
    case TUL_ENCODING_DPCM: return size == 8 ? SF_FORMAT_DPCM_8 : size == 16 ? SF_FORMAT_DPCM_16 : 0;
    case TUL_ENCODING_DWVW:
      return size == 12 ? SF_FORMAT_DWVW_12 : size == 16 ? SF_FORMAT_DWVW_16 : size == 24 ? SF_FORMAT_DWVW_24 : 0;
    case TUL_ENCODING_DWVWN: return size == 0 ? SF_FORMAT_DWVW_N : 0;
    case TUL_ENCODING_GSM: return size == 0 ? SF_FORMAT_GSM610 : 0;
    default: return 0;
  }
}

// The encoding and size of an opened file's sub-format; false when there is none.
bool encoding_of(int format, tul_encoding_t *enc, unsigned *size) {
  const bool flac = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: *enc = flac ? TUL_ENCODING_FLAC : TUL_ENCODING_SIGNED, *size = 8; break;
    case SF_FORMAT_PCM_16: *enc = flac ? TUL_ENCODING_FLAC : TUL_ENCODING_SIGNED, *size = 16; break;
    case SF_FORMAT_PCM_24: *enc = flac ? TUL_ENCODING_FLAC : TUL_ENCODING_SIGNED, *size = 24; break;
    case SF_FORMAT_PCM_32: *enc = TUL_ENCODING_SIGNED, *size = 32; break;
    case SF_FORMAT_PCM_U8: *enc = TUL_ENCODING_UNSIGNED, *size = 8; break;
    case SF_FORMAT_FLOAT: *enc = TUL_ENCODING_FLOAT, *size = 32; break;
    case SF_FORMAT_DOUBLE: *enc = TUL_ENCODING_FLOAT, *size = 64; break;
    case SF_FORMAT_ULAW: *enc = TUL_ENCODING_ULAW, *size = 8; break;
    case SF_FORMAT_ALAW: *enc = TUL_ENCODING_ALAW, *size = 8; break;
    case SF_FORMAT_IMA_ADPCM: *enc = TUL_ENCODING_IMA_ADPCM, *size = 4; break;
    case SF_FORMAT_MS_ADPCM: *enc = TUL_ENCODING_MS_ADPCM, *size = 4; break;
    case SF_FORMAT_GSM610: *enc = TUL_ENCODING_GSM, *size = 0; break;
    case SF_FORMAT_VOX_ADPCM: *enc = TUL_ENCODING_OKI_ADPCM, *size = 4; break;
    case SF_FORMAT_G721_32: *enc = TUL_ENCODING_G721, *size = 4; break;
    case SF_FORMAT_G723_24: *enc = TUL_ENCODING_G723, *size = 3; break;
    case SF_FORMAT_G723_40: *enc = TUL_ENCODING_G723, *size = 5; break;
    case SF_FORMAT_DWVW_12: *enc = TUL_ENCODING_DWVW, *size = 12; break;
    case SF_FORMAT_DWVW_16: *enc = TUL_ENCODING_DWVW, *size = 16; break;
    case SF_FORMAT_DWVW_24: *enc = TUL_ENCODING_DWVW, *size = 24; break;
    case SF_FORMAT_DWVW_N: *enc = TUL_ENCODING_DWVWN, *size = 0; break;
    case SF_FORMAT_DPCM_8: *enc = TUL_ENCODING_DPCM, *size = 8; break;
    case SF_FORMAT_DPCM_16: *enc = TUL_ENCODING_DPCM, *size = 16; break;
    default: return false;
  }
  return true;
}

// The container code for a file type or path: the lower-cased text after its last '.', or the
// whole name when it has none, each at most 15 characters.
int container_of(const char *name) {
  char key[16];
  const char *dot = strrchr(name, '.');
  if (dot) {
    size_t i = 0;
    for (const char *s = dot + 1; *s && i < sizeof key - 1; ++s)
      key[i++] = (char)tolower((unsigned char)*s);
    key[i] = '\0';
  } else {
    snprintf(key, sizeof key, "%s", name);
  }
  for (const format_entry &e : format_map)
    if (!strcmp(e.name, key)) return e.code;
  return 0;
}

// Virtual I/O on the stream.
sf_count_t vio_length(void *user) {
  tul_format_t *ft = (tul_format_t *)user;
  tli_flush(ft);
  return (sf_count_t)tli_filelength(ft);
}

// The library expects the new offset, or -1 when the seek failed.
sf_count_t vio_seek(sf_count_t offset, int whence, void *user) {
  tul_format_t *ft = (tul_format_t *)user;
  if (tli_seeki(ft, offset, whence) != 0) return -1;
  return (sf_count_t)tli_tell(ft);
}

sf_count_t vio_read(void *ptr, sf_count_t count, void *user) {
  return (sf_count_t)tli_readbuf((tul_format_t *)user, ptr, (size_t)count);
}

sf_count_t vio_write(const void *ptr, sf_count_t count, void *user) {
  return (sf_count_t)tli_writebuf((tul_format_t *)user, ptr, (size_t)count);
}

sf_count_t vio_tell(void *user) { return (sf_count_t)tli_tell((tul_format_t *)user); }

SF_VIRTUAL_IO vio = {vio_length, vio_seek, vio_read, vio_write, vio_tell};

// A piped input is copied to a temporary file first: the library's parsers seek about the
// file (to chunks after the data, back to the data), which a pipe cannot do.
sf_count_t spool_length(void *user) {
  FILE *f = (FILE *)user;
  const off_t here = ftello(f);
  fseeko(f, 0, SEEK_END);
  const off_t end = ftello(f);
  fseeko(f, here, SEEK_SET);
  return end;
}
sf_count_t spool_seek(sf_count_t offset, int whence, void *user) {
  FILE *f = (FILE *)user;
  return fseeko(f, offset, whence) == 0 ? (sf_count_t)ftello(f) : -1;
}
sf_count_t spool_read(void *ptr, sf_count_t count, void *user) {
  return (sf_count_t)fread(ptr, 1, (size_t)count, (FILE *)user);
}
sf_count_t spool_write(const void *, sf_count_t, void *) { return 0; }
sf_count_t spool_tell(void *user) { return (sf_count_t)ftello((FILE *)user); }

SF_VIRTUAL_IO spool_vio = {spool_length, spool_seek, spool_read, spool_write, spool_tell};

FILE *spool_input(tul_format_t *ft) {
  FILE *f = tli_tmpfile();
  if (!f) {
    tli_fail_errno(ft, errno, "can't create a temporary file for a piped input");
    return nullptr;
  }
  char buf[65536];
  for (size_t n; (n = tli_readbuf(ft, buf, sizeof buf)) > 0;)
    if (fwrite(buf, 1, n, f) != n) {
      tli_fail_errno(ft, errno, "can't write a temporary file for a piped input");
      fclose(f);
      return nullptr;
    }
  if (tli_error(ft)) {
    fclose(f);
    return nullptr;
  }
  rewind(f);
  return f;
}

// Passes on the log lines the library wrote since the last call.
void pass_on_log(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  if (!p->log) return;
  libsf.sf_command(p->handle, SFC_GET_LOG_INFO, p->log, (int)kLogSize);
  p->log[kLogSize - 1] = '\0';
  const size_t len = strlen(p->log);
  const char *name = ft->filename ? ft->filename : "";
  static const char warning[] = "*** Warning : ";
  while (p->log_pos < len) {
    const char *line = p->log + p->log_pos;
    const char *nl = strchr(line, '\n');
    const int n = (int)(nl ? nl - line : (ptrdiff_t)strlen(line));
    if (!strncmp(line, warning, sizeof warning - 1))
      tli_warn("`%s': %.*s", name, n - (int)(sizeof warning - 1), line + sizeof warning - 1);
    else if (n)
      tli_debug("`%s': %.*s", name, n, line);
    p->log_pos += (size_t)n + (nl ? 1 : 0);
  }
}

void release(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  if (p->spool) fclose(p->spool);
  p->spool = nullptr;
  tli_free(p->info);
  tli_free(p->log);
  p->info = nullptr;
  p->log = nullptr;
}

int open_failed(tul_format_t *ft) {
  pass_on_log(ft);
  if (!ft->error_code) {  // else the spooling of a piped input failed and said why
    snprintf(ft->error_text, sizeof ft->error_text, "%s", libsf.sf_strerror(nullptr));
    ft->error_code = TUL_E_FORMAT;
  }
  release(ft);
  return TUL_EOF;
}

// A failed start after the library opened the file: close it and free everything.
int start_failed(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  if (p->handle) libsf.sf_close(p->handle);
  p->handle = nullptr;
  release(ft);
  return TUL_EOF;
}

// Sound Designer II keeps its rate and format in a resource fork (a second file beside the
// data on this system), which the library reaches only through the file's name.
bool needs_path(tul_format_t *ft) {
  const char *type = ft->filetype ? ft->filetype : "";
  const char *name = !strcmp(type, "sndfile") && ft->filename ? ft->filename : type;
  return container_of(name) == SF_FORMAT_SD2 && ft->io_kind == TUL_IO_FILE && ft->filename &&
         strcmp(ft->filename, "-") != 0;
}

SNDFILE *open_library(tul_format_t *ft, int mode) {
  priv_t *p = tli_priv<priv_t>(ft);
  if (needs_path(ft)) {
    if (mode == SFM_WRITE) tli_flush(ft);
    return libsf.sf_open(ft->filename, mode, p->info);
  }
  if (mode == SFM_READ && !ft->seekable) {
    p->spool = spool_input(ft);
    return p->spool ? libsf.sf_open_virtual(&spool_vio, mode, p->info, p->spool) : nullptr;
  }
  return libsf.sf_open_virtual(&vio, mode, p->info, ft);
}

void common_start(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  const int sub = sub_format(&ft->encoding, ft->signal.precision);
  p->log = (char *)tli_calloc(kLogSize, 1);
  p->log_pos = 0;
  p->info = (SF_INFO *)tli_calloc(1, sizeof *p->info);
  if (sub) {
    const char *type = ft->filetype ? ft->filetype : "";
    const char *name = !strcmp(type, "sndfile") && ft->filename ? ft->filename : type;
    const int container = container_of(name);
    p->info->format = sub | container;
  }
  // The library keeps the rate in an int; a rate beyond it is left for the checks to refuse.
  const double rate = std::floor(ft->signal.rate + 0.5);
  p->info->samplerate = rate >= 1 && rate <= INT_MAX ? (int)rate : 0;
  p->info->channels = (int)ft->signal.channels;
  if (ft->signal.channels && ft->signal.length < TUL_IGNORE_LENGTH)
    p->info->frames = (sf_count_t)(ft->signal.length / ft->signal.channels);
}

int startread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  const char *name = ft->filename ? ft->filename : "";
  if (!load_library(ft)) return TUL_EOF;
  common_start(ft);
  // The library opens a headerless file only with a rate.
  const bool raw = (p->info->format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW;
  if (raw && p->info->samplerate <= 0) {
    tli_warn("`%s': sample rate not specified; trying 8kHz", name);
    p->info->samplerate = 8000;
  }
  p->handle = open_library(ft, SFM_READ);
  if (!p->handle) return open_failed(ft);
  pass_on_log(ft);

  tul_encoding_t enc;
  unsigned size;
  const SF_INFO *info = p->info;
  if (!encoding_of(info->format, &enc, &size)) {
    tli_fail_errno(ft, TUL_E_FORMAT, "unsupported sndfile encoding %#x", (unsigned)info->format);
    return start_failed(ft);
  }
  const double rate = info->samplerate;
  // Float and double data convert at full scale 1.0 = 2^31, with values beyond it clipped
  // rather than wrapped. (The library's peak-scaling option would change the level of every
  // file to its own peak.)
  p->floats = float_data(info->format);
  if (info->channels <= 0 || (unsigned)info->channels > TLI_MAX_CHANNELS || info->frames < 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "`%s': the library reports %d channels", name,
                   info->channels);
    return start_failed(ft);
  }
  const uint64_t frames = (uint64_t)info->frames;
  ft->signal.length = frames > UINT64_MAX / 2 / (unsigned)info->channels
                          ? 0
                          : frames * (unsigned)info->channels;
  if (ft->signal.channels && ft->signal.channels != (unsigned)info->channels)
    tli_warn("`%s': overriding number of channels", name);
  else
    ft->signal.channels = (unsigned)info->channels;
  if (rate != 0 && ft->signal.rate != 0 && ft->signal.rate != rate)
    tli_warn("`%s': overriding sample rate", name);
  else
    ft->signal.rate = rate;
  if (ft->encoding.encoding != TUL_ENCODING_UNKNOWN && ft->encoding.encoding != enc)
    tli_warn("`%s': overriding encoding type", name);
  else
    ft->encoding.encoding = enc;
  if (size && ft->encoding.bits_per_sample && ft->encoding.bits_per_sample != size)
    tli_warn("`%s': overriding encoding size", name);
  ft->encoding.bits_per_sample = size;
  if (!tul_precision(ft->encoding.encoding, ft->encoding.bits_per_sample)) {
    tli_fail_errno(ft, EINVAL, "invalid format for this file type");
    return start_failed(ft);
  }
  return TUL_SUCCESS;
}

int startwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  // The library's own limits: an int rate and at most 1024 channels.
  if (tli_check_header_fields(ft, INT_MAX, 1024) != TUL_SUCCESS) return TUL_EOF;
  if (!load_library(ft)) return TUL_EOF;
  common_start(ft);
  SF_INFO *info = p->info;
  if (!libsf.sf_format_check(info)) {
    int count = 0;
    libsf.sf_command(nullptr, SFC_GET_SIMPLE_FORMAT_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
      SF_FORMAT_INFO f = {};
      f.format = i;
      libsf.sf_command(nullptr, SFC_GET_SIMPLE_FORMAT, &f, sizeof f);
      if ((f.format & SF_FORMAT_TYPEMASK) == (info->format & SF_FORMAT_TYPEMASK)) {
        info->format = f.format;
        break;
      }
    }
    if (!libsf.sf_format_check(info)) {
      tli_fail_errno(ft, TUL_E_FORMAT, "cannot find a usable output encoding");
      release(ft);
      return TUL_EOF;
    }
    if ((info->format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RAW)
      tli_warn("cannot use desired output encoding, choosing default");
  }
  // Without seeking the library cannot complete most headers at close, and would append a
  // second one at the end of the data.
  if (!ft->seekable && (info->format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RAW) {
    tli_fail_errno(ft, TUL_E_NOTSUP, "this file type can be written through libsndfile only to "
                                     "a seekable file");
    release(ft);
    return TUL_EOF;
  }
  p->handle = open_library(ft, SFM_WRITE);
  if (!p->handle) return open_failed(ft);
  pass_on_log(ft);
  p->floats = float_data(info->format);
  return TUL_SUCCESS;
}

constexpr size_t kFloatChunk = 1024;

size_t read_samples(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  if (!p->floats) {
    const sf_count_t n = libsf.sf_read_int(p->handle, buf, (sf_count_t)len);
    return n > 0 ? (size_t)n : 0;
  }
  double chunk[kFloatChunk];
  size_t done = 0;
  uint64_t clips = 0;
  while (done < len) {
    const size_t want = std::min(len - done, kFloatChunk);
    const sf_count_t n = libsf.sf_read_double(p->handle, chunk, (sf_count_t)want);
    if (n <= 0) break;
    for (sf_count_t i = 0; i < n; ++i) buf[done + (size_t)i] = tli_sample_from_float(chunk[i], clips);
    done += (size_t)n;
    if ((size_t)n < want) break;
  }
  ft->clips += clips;
  return done;
}

size_t write_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  if (!p->floats) {
    const sf_count_t n = libsf.sf_write_int(p->handle, buf, (sf_count_t)len);
    return n > 0 ? (size_t)n : 0;
  }
  double chunk[kFloatChunk];
  size_t done = 0;
  while (done < len) {
    const size_t want = std::min(len - done, kFloatChunk);
    for (size_t i = 0; i < want; ++i) chunk[i] = buf[done + i] * (1.0 / 2147483648.0);
    const sf_count_t n = libsf.sf_write_double(p->handle, chunk, (sf_count_t)want);
    if (n > 0) done += (size_t)n;
    if (n <= 0 || (size_t)n < want) break;
  }
  return done;
}

int seek(tul_format_t *ft, uint64_t offset) {
  priv_t *p = tli_priv<priv_t>(ft);
  const unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
  return libsf.sf_seek(p->handle, (sf_count_t)(offset / channels), SEEK_SET) < 0 ? TUL_EOF
                                                                                  : TUL_SUCCESS;
}

int stop(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  int result = TUL_SUCCESS;
  if (p->handle) {
    pass_on_log(ft);
    if (libsf.sf_close(p->handle) != 0) {
      tli_fail_errno(ft, TUL_E_FORMAT, "%s", libsf.sf_strerror(nullptr));
      result = TUL_EOF;
    }
    p->handle = nullptr;
  }
  release(ft);
  return result;
}

constexpr const char *sndfile_names[] = {"sndfile", "sds", nullptr};
constexpr unsigned sndfile_encodings[] = {
    TUL_ENCODING_SIGNED, 16, 24, 32, 8, 0, TUL_ENCODING_UNSIGNED, 8, 0, TUL_ENCODING_FLOAT, 32, 64, 0,
    TUL_ENCODING_ALAW, 8, 0, TUL_ENCODING_ULAW, 8, 0, TUL_ENCODING_IMA_ADPCM, 4, 0,
    TUL_ENCODING_MS_ADPCM, 4, 0, TUL_ENCODING_OKI_ADPCM, 4, 0, TUL_ENCODING_GSM, 0, 0};

// The record of every type served by the library, with its own names and encodings.
constexpr tul_format_handler_t record(const char *description, const char *const *names,
                                      const unsigned *encodings, const double *rates = nullptr) {
  return {
      .description = description,
      .names = names,
      .startread = startread,
      .read = read_samples,
      .stopread = stop,
      .startwrite = startwrite,
      .write = write_samples,
      .stopwrite = stop,
      .seek = seek,
      .write_encodings = encodings,
      .write_rates = rates,
      .priv_size = tli_priv_size<priv_t>(),
  };
}

}  // namespace

const tul_format_handler_t *tli_sndfile_format_fn(void) {
  static const tul_format_handler_t handler =
      record("Pseudo format to use libsndfile", sndfile_names, sndfile_encodings);
  return &handler;
}

#define TLI_SNDFILE_TYPE(type, description, ...)                                     \
  const tul_format_handler_t *tli_##type##_format_fn(void) {                         \
    static const char *const names[] = {__VA_ARGS__, nullptr};                       \
    static const tul_format_handler_t handler = record(description, names, type##_encodings); \
    return &handler;                                                                 \
  }

namespace {
constexpr unsigned caf_encodings[] = {TUL_ENCODING_SIGNED, 16, 24, 32, 8, 0, TUL_ENCODING_FLOAT, 32,
                                      64, 0, TUL_ENCODING_ALAW, 8, 0, TUL_ENCODING_ULAW, 8, 0, 0};
constexpr unsigned mat4_encodings[] = {TUL_ENCODING_SIGNED, 16, 32, 0, TUL_ENCODING_FLOAT, 32, 64,
                                       0, 0};
constexpr const unsigned *mat5_encodings = mat4_encodings;
constexpr unsigned paf_encodings[] = {TUL_ENCODING_SIGNED, 24, 16, 8, 0, 0};
constexpr const unsigned *fap_encodings = paf_encodings;
constexpr unsigned w64_encodings[] = {
    TUL_ENCODING_SIGNED, 16, 24, 32, 0, TUL_ENCODING_UNSIGNED, 8, 0, TUL_ENCODING_FLOAT, 32, 64, 0,
    TUL_ENCODING_ALAW, 8, 0, TUL_ENCODING_ULAW, 8, 0, TUL_ENCODING_IMA_ADPCM, 4, 0,
    TUL_ENCODING_MS_ADPCM, 4, 0, TUL_ENCODING_GSM, 0, 0};
constexpr unsigned xi_encodings[] = {TUL_ENCODING_DPCM, 16, 8, 0, 0};
constexpr unsigned pvf_encodings[] = {TUL_ENCODING_SIGNED, 32, 16, 8, 0, 0};
constexpr const unsigned *sd2_encodings = paf_encodings;
}  // namespace

TLI_SNDFILE_TYPE(caf, "Apples's Core Audio Format", "caf")
TLI_SNDFILE_TYPE(mat4, "Gnu Octave 2.0 format", "mat4", "mat")
TLI_SNDFILE_TYPE(mat5, "Gnu Octave 2.1 format", "mat5")
TLI_SNDFILE_TYPE(paf, "Ensoniq PARIS digitial audio editing system (big endian)", "paf")
TLI_SNDFILE_TYPE(fap, "Ensoniq PARIS digitial audio editing system (little endian)", "fap")
TLI_SNDFILE_TYPE(w64, "Sound Forge Audio Format", "w64")
// The library writes every Fasttracker 2 instrument at 44100 Hz, whatever rate it is given.
const tul_format_handler_t *tli_xi_format_fn(void) {
  static const char *const names[] = {"xi", nullptr};
  static constexpr double rates[] = {44100, 0};
  static const tul_format_handler_t handler = record("Fasttracker 2", names, xi_encodings, rates);
  return &handler;
}
TLI_SNDFILE_TYPE(pvf, "Portable Voice Format", "pvf")
TLI_SNDFILE_TYPE(sd2, "Sound Designer II", "sd2")

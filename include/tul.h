// libtul: the public interface of the audio library behind the tul program. A C++ header
// (its records carry default member initialisers): programs using it are C++.
#pragma once

#ifndef __cplusplus
#error "tul.h is a C++ header: build the program that includes it as C++"
#endif

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(__GNUC__)
#define TUL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TUL_PRINTF(f, a)
#endif

// ---------------------------------------------------------------------------
// Basic types and status values

typedef int32_t tul_sample_t;
#define TUL_SAMPLE_MAX ((tul_sample_t)0x7fffffff)
#define TUL_SAMPLE_MIN ((tul_sample_t)(-0x7fffffff - 1))

#define TUL_SUCCESS 0
#define TUL_EOF (-1)
#define TUL_E_HEADER 2000
#define TUL_E_FORMAT 2001
#define TUL_E_NOMEM 2002
#define TUL_E_PERM 2003
#define TUL_E_NOTSUP 2004
#define TUL_E_INVAL 2005
#define TUL_EFFECT_NO_OP 32

#define TUL_UNKNOWN_LEN ((uint64_t)-1)
#define TUL_IGNORE_LENGTH ((uint64_t)-2)
#define TUL_SEEK_SET 0

#define TUL_LIB_VERSION_CODE 0x0E0402u

typedef enum { TUL_OPTION_NO = 0, TUL_OPTION_YES = 1, TUL_OPTION_DEFAULT = 2 } tul_option_t;
typedef enum { tul_plot_off = 0, tul_plot_octave = 1, tul_plot_gnuplot = 2, tul_plot_data = 3 } tul_plot_t;

// ---------------------------------------------------------------------------
// Settings, messages, version

typedef void (*tul_output_message_handler_t)(unsigned level, const char *filename, const char *fmt,
                                             va_list ap);

typedef struct tul_globals_t {
  unsigned verbosity;
  tul_output_message_handler_t output_message_handler;
  bool repeatable;
  size_t bufsiz;
  size_t input_bufsiz;
  int32_t random_state;
  const char *stdin_in_use_by;
  const char *stdout_in_use_by;
  const char *subsystem;
  char *temp_directory;
  bool use_magic;
  bool use_threads;
  size_t dft_min_log2;
  // Set by the application (from its signal handler) when the user stops the run: blocking
  // waits for an audio device give up.
  volatile sig_atomic_t interrupted = 0;
} tul_globals_t;

typedef struct tul_effects_globals_t {
  tul_plot_t plot;
  tul_globals_t *globals;
} tul_effects_globals_t;

typedef struct tul_version_info_t {
  size_t size;
  unsigned flags;
  uint32_t version_code;
  const char *version;
  const char *version_extra;
  const char *time;
  const char *distro;
  const char *compiler;
  const char *arch;
} tul_version_info_t;

tul_globals_t *tul_get_globals(void);
tul_effects_globals_t *tul_get_effects_globals(void);
const char *tul_strerror(int code);
const char *tul_version(void);
const tul_version_info_t *tul_version_info(void);
size_t tul_basename(char *dst, size_t size, const char *path);
// Prepares the library; call it once before anything else. From then on an allocation that
// fails anywhere, inside standard containers too, ends the process with status 2 after the
// message "out of memory".
int tul_init(void);
int tul_quit(void);

// ---------------------------------------------------------------------------
// Encodings, signals, comments

typedef enum {
  TUL_ENCODING_UNKNOWN,
  TUL_ENCODING_SIGNED,
  TUL_ENCODING_UNSIGNED,
  TUL_ENCODING_FLOAT,
  TUL_ENCODING_FLOAT_TEXT,
  TUL_ENCODING_FLAC,
  TUL_ENCODING_HCOM,
  TUL_ENCODING_WAVPACK,
  TUL_ENCODING_WAVPACK_FLOAT,
  TUL_ENCODING_ULAW,
  TUL_ENCODING_ALAW,
  TUL_ENCODING_G721,
  TUL_ENCODING_G723,
  TUL_ENCODING_CL_ADPCM8,
  TUL_ENCODING_CL_ADPCM16,
  TUL_ENCODING_MS_ADPCM,
  TUL_ENCODING_IMA_ADPCM,
  TUL_ENCODING_OKI_ADPCM,
  TUL_ENCODING_DPCM,
  TUL_ENCODING_DWVW,
  TUL_ENCODING_DWVWN,
  TUL_ENCODING_GSM,
  TUL_ENCODING_MPEG,
  TUL_ENCODING_VORBIS,
  TUL_ENCODING_AMR_WB,
  TUL_ENCODING_AMR_NB,
  TUL_ENCODING_CVSD,
  TUL_ENCODING_LPC10,
  TUL_ENCODING_OPUS,
  TUL_ENCODING_DSD,
  TUL_ENCODINGS
} tul_encoding_t;

#define TUL_LOSSY1 1u
#define TUL_LOSSY2 2u

typedef struct tul_encodings_info_t {
  unsigned flags;
  const char *name;
  const char *desc;
} tul_encodings_info_t;

typedef struct tul_signalinfo_t {
  double rate;
  unsigned channels;
  unsigned precision;
  uint64_t length;
  double *mult;
} tul_signalinfo_t;

typedef struct tul_encodinginfo_t {
  tul_encoding_t encoding;
  unsigned bits_per_sample;
  double compression;
  tul_option_t reverse_bytes;
  tul_option_t reverse_nibbles;
  tul_option_t reverse_bits;
  bool opposite_endian;
} tul_encodinginfo_t;

typedef char **tul_comments_t;

typedef struct tul_instrinfo_t {
  int8_t midi_note;
  int8_t midi_low;
  int8_t midi_high;
  uint8_t loop_mode;
  unsigned num_loops;
} tul_instrinfo_t;

typedef struct tul_loopinfo_t {
  uint64_t start;
  uint64_t length;
  unsigned count;
  uint8_t type;
} tul_loopinfo_t;

#define TUL_MAX_NLOOPS 8

typedef struct tul_oob_t {
  tul_comments_t comments;
  tul_instrinfo_t instr;
  tul_loopinfo_t loops[TUL_MAX_NLOOPS];
} tul_oob_t;

const tul_encodings_info_t *tul_get_encodings_info(void);
unsigned tul_precision(tul_encoding_t encoding, unsigned bits_per_sample);
void tul_init_encodinginfo(tul_encodinginfo_t *e);

size_t tul_num_comments(tul_comments_t comments);
void tul_append_comment(tul_comments_t *comments, const char *comment);
void tul_append_comments(tul_comments_t *comments, const char *comment);
tul_comments_t tul_copy_comments(tul_comments_t comments);
void tul_delete_comments(tul_comments_t *comments);
const char *tul_find_comment(tul_comments_t comments, const char *id);

// ---------------------------------------------------------------------------
// Format handlers and streams

#define TUL_FILE_NO_STDIO 0x0001u
#define TUL_FILE_DEVICE 0x0002u
#define TUL_FILE_PHONY 0x0004u
#define TUL_FILE_REWIND 0x0008u
#define TUL_FILE_BIT_REVERSED 0x0010u
#define TUL_FILE_NIBBLE_REVERSED 0x0020u
#define TUL_FILE_ENDIAN 0x0040u
#define TUL_FILE_BIG_ENDIAN 0x0080u
#define TUL_FILE_MONO 0x0100u
#define TUL_FILE_STEREO 0x0200u
#define TUL_FILE_QUAD 0x0400u
#define TUL_FILE_CHANNELS (TUL_FILE_MONO | TUL_FILE_STEREO | TUL_FILE_QUAD)

typedef enum { TUL_IO_FILE = 0, TUL_IO_PIPE = 1, TUL_IO_URL = 2 } tul_io_kind_t;

struct tul_format_t;

typedef struct tul_format_handler_t {
  // Records are written with designated initialisers; a field left out takes its default.
  uint32_t version_code = TUL_LIB_VERSION_CODE;
  const char *description = nullptr;
  const char *const *names = nullptr;
  uint32_t flags = 0;
  int (*startread)(struct tul_format_t *ft) = nullptr;
  size_t (*read)(struct tul_format_t *ft, tul_sample_t *buf, size_t len) = nullptr;
  int (*stopread)(struct tul_format_t *ft) = nullptr;
  int (*startwrite)(struct tul_format_t *ft) = nullptr;
  size_t (*write)(struct tul_format_t *ft, const tul_sample_t *buf, size_t len) = nullptr;
  int (*stopwrite)(struct tul_format_t *ft) = nullptr;
  int (*seek)(struct tul_format_t *ft, uint64_t offset) = nullptr;
  const unsigned *write_encodings = nullptr;
  const double *write_rates = nullptr;
  size_t priv_size = 0;
} tul_format_handler_t;

typedef const tul_format_handler_t *(*tul_format_fn_t)(void);

typedef struct tul_format_tab_t {
  const char *name;
  tul_format_fn_t fn;
} tul_format_tab_t;

// Bytes pushed back in front of a stream (content detection on pipes).
typedef struct tul_pushback_t {
  unsigned char *data;
  size_t size;
  size_t pos;
} tul_pushback_t;

typedef struct tul_format_t {
  char *filename;
  tul_signalinfo_t signal;
  tul_encodinginfo_t encoding;
  char *filetype;
  tul_oob_t oob;
  bool seekable;
  char mode;
  uint64_t transferred;
  uint64_t clips;
  int error_code;
  char error_text[256];
  FILE *file;
  tul_io_kind_t io_kind;
  uint64_t byte_offset;
  uint64_t data_start;
  tul_format_handler_t handler;
  void *priv;
  tul_pushback_t pushback;
  // A regular-file output is written to `temp_path` beside its target and renamed over
  // `final_path` when it closes successfully; both are null for other outputs.
  char *temp_path;
  char *final_path;
} tul_format_t;

typedef int (*tul_overwrite_permitted_t)(const char *filename);

tul_format_t *tul_open_read(const char *path, const tul_signalinfo_t *signal,
                            const tul_encodinginfo_t *encoding, const char *filetype);
tul_format_t *tul_open_write(const char *path, const tul_signalinfo_t *signal,
                             const tul_encodinginfo_t *encoding, const char *filetype,
                             const tul_oob_t *oob, tul_overwrite_permitted_t overwrite_permitted);
tul_format_t *tul_open_mem_read(void *buffer, size_t buffer_size, const tul_signalinfo_t *signal,
                                const tul_encodinginfo_t *encoding, const char *filetype);
tul_format_t *tul_open_mem_write(void *buffer, size_t buffer_size, const tul_signalinfo_t *signal,
                                 const tul_encodinginfo_t *encoding, const char *filetype,
                                 const tul_oob_t *oob);
tul_format_t *tul_open_memstream_write(char **buffer_location, size_t *size_location,
                                       const tul_signalinfo_t *signal,
                                       const tul_encodinginfo_t *encoding, const char *filetype,
                                       const tul_oob_t *oob);
size_t tul_read(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_write(tul_format_t *ft, const tul_sample_t *buf, size_t len);
int tul_seek(tul_format_t *ft, uint64_t offset, int whence);
int tul_close(tul_format_t *ft);
// Closes a stream whose output is not wanted: an output written through a temporary file is
// removed and its target left as it was.
void tul_close_discard(tul_format_t *ft);

// The raw sample converters. A read takes up to `len` values of the named encoding from the
// stream, in its byte order (single bytes also in its bit and nibble order), and returns how
// many samples it delivered into `buf`; a write converts `len` samples, rounding to nearest
// and counting every clipped one in ft->clips, writes them and returns how many were written,
// leaving `buf` as it was. Names: sb/ub signed/unsigned 8-bit, ulawb/alawb G.711 u-law/A-law
// bytes, sw/uw 16-bit, s3/u3 24-bit, sdw/udw 32-bit, suf 32-bit float, sudf 64-bit float
// (floats map +-1.0 to full scale).
size_t tul_read_sb_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_read_ub_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_read_ulawb_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_read_alawb_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_read_sw_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_read_uw_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_read_s3_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_read_u3_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_read_sdw_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_read_udw_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_read_suf_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_read_sudf_samples(tul_format_t *ft, tul_sample_t *buf, size_t len);
size_t tul_write_sb_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);
size_t tul_write_ub_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);
size_t tul_write_ulawb_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);
size_t tul_write_alawb_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);
size_t tul_write_sw_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);
size_t tul_write_uw_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);
size_t tul_write_s3_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);
size_t tul_write_u3_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);
size_t tul_write_sdw_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);
size_t tul_write_udw_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);
size_t tul_write_suf_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);
size_t tul_write_sudf_samples(tul_format_t *ft, const tul_sample_t *buf, size_t len);

const tul_format_handler_t *tul_find_format(const char *name, bool no_devices);
const tul_format_handler_t *tul_write_handler(const char *path, const char *filetype,
                                              const char **chosen_type);
int tul_format_init(void);
void tul_format_quit(void);
const tul_format_tab_t *tul_get_format_fns(void);
bool tul_format_supports_encoding(const char *path, const char *filetype,
                                  const tul_encodinginfo_t *encoding);

// Playlists
typedef int (*tul_playlist_callback_t)(void *callback_data, const char *filename);
bool tul_is_playlist(const char *filename);
int tul_parse_playlist(tul_playlist_callback_t callback, void *p, const char *listname);

// ---------------------------------------------------------------------------
// Effects

#define TUL_EFFECT_CHANGES_CHANNELS 1u
#define TUL_EFFECT_CHANGES_RATE 2u
#define TUL_EFFECT_CHANGES_PRECISION 4u
#define TUL_EFFECT_CHANGES_LENGTH 8u
#define TUL_EFFECT_MULTICHANNEL 16u
#define TUL_EFFECT_DEPRECATED 64u
#define TUL_EFFECT_HANDLES_GAIN 128u
#define TUL_EFFECT_KEEPS_VALUES 256u
#define TUL_EFFECT_EXPERIMENTAL 512u
#define TUL_EFFECT_LIBRARY_ONLY 1024u
#define TUL_EFFECT_PLOTS 2048u  // with --plot, prints its response instead of processing audio

struct tul_effect_t;

typedef struct tul_effect_handler_t {
  // Records are written with designated initialisers; a field left out takes its default
  // (the engine supplies default getopts, start, flow, drain, stop and kill functions).
  const char *name = nullptr;
  const char *usage = nullptr;
  unsigned flags = 0;
  int (*getopts)(struct tul_effect_t *effp, int argc, char *argv[]) = nullptr;
  int (*start)(struct tul_effect_t *effp) = nullptr;
  int (*flow)(struct tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf,
              size_t *isamp, size_t *osamp) = nullptr;
  int (*drain)(struct tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) = nullptr;
  int (*stop)(struct tul_effect_t *effp) = nullptr;
  void (*kill)(struct tul_effect_t *effp) = nullptr;
  size_t priv_size = 0;
  // Optional, for an effect that changes the length: the output length (samples over all
  // channels) that the effect, as its options set it, makes of an input described by
  // `effp->in_signal` (rate, channels and a known length), or TUL_UNKNOWN_LEN when it cannot
  // tell. Asked before the effect starts, so that an output can announce its length; it must
  // give what start will, and prints nothing (start reports any problem).
  uint64_t (*output_length)(struct tul_effect_t *effp) = nullptr;
} tul_effect_handler_t;

typedef const tul_effect_handler_t *(*tul_effect_fn_t)(void);

typedef struct tul_effect_t {
  tul_effects_globals_t *globals;
  tul_signalinfo_t in_signal;
  tul_signalinfo_t out_signal;
  const tul_encodinginfo_t *input_encoding;
  const tul_encodinginfo_t *output_encoding;
  tul_effect_handler_t handler;
  uint64_t clips;
  size_t flow_count;
  size_t flow_index;
  void *priv;
  // Engine-owned from here on.
  tul_sample_t *out_buffer;
  size_t out_start;
  size_t out_end;
  size_t min_input;
} tul_effect_t;

typedef struct tul_effects_chain_t {
  tul_effect_t **table;
  size_t count;
  tul_effects_globals_t globals;
  const tul_encodinginfo_t *input_encoding;
  const tul_encodinginfo_t *output_encoding;
  size_t capacity;
  tul_sample_t *interleave_buffer;
} tul_effects_chain_t;

typedef int (*tul_flow_effects_callback_t)(bool all_done, void *client_data);

const tul_effect_fn_t *tul_get_effect_fns(void);
const tul_effect_handler_t *tul_find_effect(const char *name);
tul_effect_t *tul_create_effect(const tul_effect_handler_t *eh);
int tul_effect_options(tul_effect_t *effp, int argc, char *const argv[]);
tul_effects_chain_t *tul_create_effects_chain(const tul_encodinginfo_t *input_encoding,
                                              const tul_encodinginfo_t *output_encoding);
void tul_delete_effects_chain(tul_effects_chain_t *ecp);
int tul_add_effect(tul_effects_chain_t *chain, tul_effect_t *effp, tul_signalinfo_t *in,
                   const tul_signalinfo_t *out);
int tul_flow_effects(tul_effects_chain_t *chain, tul_flow_effects_callback_t callback,
                     void *client_data);
uint64_t tul_effects_clips(tul_effects_chain_t *chain);
uint64_t tul_stop_effect(tul_effect_t *effp);
void tul_delete_effect(tul_effect_t *effp);
void tul_delete_effects(tul_effects_chain_t *chain);
void tul_push_effect_last(tul_effects_chain_t *chain, tul_effect_t *effp);
tul_effect_t *tul_pop_effect_last(tul_effects_chain_t *chain);
void tul_delete_effect_last(tul_effects_chain_t *chain);

// trim's seek hooks, used by the front end to seek a single input to trim's start.
uint64_t tul_trim_get_start(tul_effect_t *effp);
void tul_trim_clear_start(tul_effect_t *effp);
// gain's scan hooks: a gain (or norm) that needs only the peaks of its input can take them
// from the front end, which scans a seekable input file and reads it again, instead of keeping
// a temporary copy. Set before the effect starts.
bool tul_gain_wants_peaks(const tul_effect_t *effp);
void tul_gain_set_peaks(tul_effect_t *effp, tul_sample_t min, tul_sample_t max);

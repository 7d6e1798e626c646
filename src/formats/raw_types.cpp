// Headerless audio: `raw` (everything from the user), the fixed-encoding types s1..s4,
// u1..u4, f4, f8, al, la, ul, lu, and the Asterisk `sln` type.
#define TUL_MODULE "raw"
#include "tul_i.h"

namespace {

// Fixed-encoding types default a missing rate and channel count (with a warning) and take
// their length from the file size; one start routine serves reading and writing.
template <tul_encoding_t E, unsigned Bits> int start_fixed(tul_format_t *ft) {
  // The two leading flags switch on the defaults for rate and channels, which start_raw leaves
  // off. Encoding and width come from the template arguments, so s2, for instance, asks for signed
  // 16-bit.
  return tli_rawstart(ft, true, true, true, E, Bits);
}

// With no header to consult and no defaults requested, this passes an unknown encoding and a width
// of 0, leaving rate, channels, encoding and size to what the user gave.
int start_raw(tul_format_t *ft) {
  return tli_rawstart(ft, false, false, true, TUL_ENCODING_UNKNOWN, 0);
}

// Builds the handler for one type. Each distinct set of arguments instantiates its own function
// with its own static tables, so the returned pointers differ between types and stay valid until
// the program ends.
template <tul_encoding_t E, unsigned Bits, uint32_t Flags, const char *const *Names>
const tul_format_handler_t *fixed_handler() {
  // An encoding is followed by its widths and a 0, and a further 0 ends the whole list. For s2
  // this reads signed, 16, end of widths, end of list.
  static const unsigned encodings[] = {E, Bits, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "Raw audio",
      .names = Names,
      .flags = Flags,
      .startread = start_fixed<E, Bits>,
      .read = tli_rawread,
      .startwrite = start_fixed<E, Bits>,
      .write = tli_rawwrite,
      .write_encodings = encodings,
  };
  return &handler;
}

// These arrays are template arguments, so they must be constants with static storage; a local or
// computed array would not compile. The null entry marks the end of each list, and the other
// strings are alternative names for the same handler.
constexpr const char *s1_names[] = {"s1", "s8", "sb", nullptr};
constexpr const char *s2_names[] = {"s2", "s16", "sw", nullptr};
constexpr const char *s3_names[] = {"s3", "s24", nullptr};
constexpr const char *s4_names[] = {"s4", "s32", "sl", nullptr};
constexpr const char *u1_names[] = {"u1", "u8", "ub", "sou", "fssd", nullptr};
constexpr const char *u2_names[] = {"u2", "u16", "uw", nullptr};
constexpr const char *u3_names[] = {"u3", "u24", nullptr};
constexpr const char *u4_names[] = {"u4", "u32", nullptr};
constexpr const char *al_names[] = {"al", nullptr};
constexpr const char *la_names[] = {"la", nullptr};
constexpr const char *ul_names[] = {"ul", nullptr};
constexpr const char *lu_names[] = {"lu", nullptr};
constexpr const char *f4_names[] = {"f4", "f32", nullptr};
constexpr const char *f8_names[] = {"f8", "f64", nullptr};

}  // namespace

const tul_format_handler_t *tli_raw_format_fn(void) {
  static const char *const names[] = {"raw", nullptr};
  // Several widths may follow one encoding before its closing 0; the last 0 stands where another
  // encoding would begin and ends the list.
  static const unsigned encodings[] = {
      TUL_ENCODING_SIGNED, 32, 24, 16, 8, 0, TUL_ENCODING_UNSIGNED, 32, 24, 16, 8, 0,
      TUL_ENCODING_ULAW,   8,  0,  TUL_ENCODING_ALAW, 8, 0, TUL_ENCODING_FLOAT, 64, 32, 0,
      0};
  static const tul_format_handler_t handler = {
      .description = "Raw PCM, mu-law, or A-law",
      .names = names,
      .startread = start_raw,
      .read = tli_rawread,
      .startwrite = start_raw,
      .write = tli_rawwrite,
      .seek = tli_rawseek,
      .write_encodings = encodings,
  };
  return &handler;
}

// Plain functions wrap the template instantiations because the template and its name lists are
// private to this file. A new type needs a name list above and a wrapper here.
const tul_format_handler_t *tli_s1_format_fn(void) { return fixed_handler<TUL_ENCODING_SIGNED, 8, 0, s1_names>(); }
const tul_format_handler_t *tli_s2_format_fn(void) { return fixed_handler<TUL_ENCODING_SIGNED, 16, 0, s2_names>(); }
const tul_format_handler_t *tli_s3_format_fn(void) { return fixed_handler<TUL_ENCODING_SIGNED, 24, 0, s3_names>(); }
const tul_format_handler_t *tli_s4_format_fn(void) { return fixed_handler<TUL_ENCODING_SIGNED, 32, 0, s4_names>(); }
const tul_format_handler_t *tli_u1_format_fn(void) { return fixed_handler<TUL_ENCODING_UNSIGNED, 8, 0, u1_names>(); }
const tul_format_handler_t *tli_u2_format_fn(void) { return fixed_handler<TUL_ENCODING_UNSIGNED, 16, 0, u2_names>(); }
const tul_format_handler_t *tli_u3_format_fn(void) { return fixed_handler<TUL_ENCODING_UNSIGNED, 24, 0, u3_names>(); }
const tul_format_handler_t *tli_u4_format_fn(void) { return fixed_handler<TUL_ENCODING_UNSIGNED, 32, 0, u4_names>(); }
const tul_format_handler_t *tli_al_format_fn(void) { return fixed_handler<TUL_ENCODING_ALAW, 8, 0, al_names>(); }
const tul_format_handler_t *tli_la_format_fn(void) {
  // Same encoding and width as al; only the bit-reversed flag and the names differ, as with lu and
  // ul.
  return fixed_handler<TUL_ENCODING_ALAW, 8, TUL_FILE_BIT_REVERSED, la_names>();
}
const tul_format_handler_t *tli_ul_format_fn(void) { return fixed_handler<TUL_ENCODING_ULAW, 8, 0, ul_names>(); }
const tul_format_handler_t *tli_lu_format_fn(void) {
  return fixed_handler<TUL_ENCODING_ULAW, 8, TUL_FILE_BIT_REVERSED, lu_names>();
}
const tul_format_handler_t *tli_f4_format_fn(void) { return fixed_handler<TUL_ENCODING_FLOAT, 32, 0, f4_names>(); }
const tul_format_handler_t *tli_f8_format_fn(void) { return fixed_handler<TUL_ENCODING_FLOAT, 64, 0, f8_names>(); }

// Asterisk's signed linear: always 16-bit little-endian mono at 8000 Hz.
namespace {
// Consumes no bytes, so the first sample read starts at the beginning of the file. The sample
// count is passed as 0 because there is no header to supply one.
int sln_startread(tul_format_t *ft) {
  return tli_check_read_params(ft, 1, 8000, TUL_ENCODING_SIGNED, 16, 0, false);
}
}  // namespace

const tul_format_handler_t *tli_sln_format_fn(void) {
  static const char *const names[] = {"sln", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_SIGNED, 16, 0, 0};
  static const double rates[] = {8000, 0};
  // There is no startwrite because nothing precedes the samples. The mono flag and the
  // single-entry rate list hold output to the same shape that sln_startread assumes.
  static const tul_format_handler_t handler = {
      .description = "Asterisk PBX headerless format",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_MONO,
      .startread = sln_startread,
      .read = tli_rawread,
      .write = tli_rawwrite,
      .seek = tli_rawseek,
      .write_encodings = encodings,
      .write_rates = rates,
  };
  return &handler;
}

// `htk`: the waveform files of the HMM speech toolkit: a 12-byte big-endian header (sample
// count, sample period in 100 ns units, bytes per sample, parameter kind 0) and 16-bit samples.
#define TUL_MODULE "htk"
#include "tul_i.h"

#include <cmath>

namespace {

// Reads and writes the 12-byte header here and leaves the samples themselves to the raw read,
// write and seek handlers. Writing calls write_header twice: at the start with the length known so
// far, and at close with the number of samples transferred. The private state only links those two
// calls.
struct priv_t {
  // Set by the first rounding warning, so the header written at close does not repeat it.
  bool period_warned;
};
TLI_PLAIN_PRIV(priv_t);

const char *const kinds[] = {"Sampled waveform",      "Linear prediction filter",
                             "Linear prediction",     "LPC cepstral",
                             "LPC cepstra plus delta", "LPC reflection coef in",
                             "Mel-frequency cepstral", "Log mel-filter bank",
                             "Linear mel-filter bank", "User defined sample",
                             "Vector quantised data", "Unknown"};

int startread(tul_format_t *ft) {
  uint32_t count, period;
  uint16_t bytes, kind;
  if (tli_readdw(ft, &count) || tli_readdw(ft, &period) || tli_readw(ft, &bytes) ||
      tli_readw(ft, &kind))
    return TUL_EOF;
  if (kind) {
    // The low six bits pick the name; index 11 and above share "Unknown". Kind 9, for example,
    // reports "User defined sample".
    const unsigned k = kind & 077;
    tli_fail_errno(ft, TUL_E_FORMAT, "unsupported HTK type `%s' (0%o)", kinds[k < 11 ? k : 11],
                   kind);
    return TUL_EOF;
  }
  // Must come before the division below, which would give an infinite rate.
  if (!period) {
    tli_fail_errno(ft, TUL_E_HEADER, "HTK header gives a sample period of 0");
    return TUL_EOF;
  }
  // A period of 625 units gives 1e7 / 625 = 16000 Hz, and 2 bytes become 16 bits.
  return tli_check_read_params(ft, 1, 1e7 / period, TUL_ENCODING_SIGNED, bytes * 8u, count, true);
}

int write_header(tul_format_t *ft, bool at_close) {
  priv_t *p = tli_priv<priv_t>(ft);
  // At close the transferred count is used even when it is zero; before that, zero falls back to
  // the signal's length.
  uint64_t samples = at_close || ft->transferred ? ft->transferred : ft->signal.length;
  if (samples > UINT32_MAX) {
    tli_warn("length greater than 32 bits - cannot fit actual length in header");
    samples = UINT32_MAX;
  }
  // 44100 Hz gives about 226.76, stored as 227, which reads back as about 44052.9 Hz.
  const double period = 1e7 / ft->signal.rate;
  if (!p->period_warned && period != std::round(period)) {
    tli_warn("rounding sample period %f (x 100ns) to nearest integer", period);
    p->period_warned = true;
  }
  const double rounded = std::round(period);
  // Written as a negated range so that NaN fails too. It has to precede the cast to unsigned
  // below.
  if (!(rounded >= 1 && rounded <= UINT32_MAX)) {
    tli_fail_errno(ft, TUL_E_INVAL,
                   "a .htk header cannot hold a sample rate of %.15g Hz (sample periods of 1 to 4294967295 x 100 ns)",
                   ft->signal.rate);
    return TUL_EOF;
  }
  if (tli_writedw(ft, (unsigned)samples) || tli_writedw(ft, (unsigned)rounded) ||
      tli_writew(ft, ft->encoding.bits_per_sample / 8) || tli_writew(ft, 0))
    return TUL_EOF;
  return TUL_SUCCESS;
}

int startwrite(tul_format_t *ft) { return write_header(ft, false); }
int stopwrite(tul_format_t *ft) { return write_header(ft, true); }

}  // namespace

const tul_format_handler_t *tli_htk_format_fn(void) {
  static const char *const names[] = {"htk", nullptr};
  static const unsigned write_encodings[] = {TUL_ENCODING_SIGNED, 16, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "PCM format used for Hidden Markov Model speech processing",
      .names = names,
      .flags = TUL_FILE_REWIND | TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN | TUL_FILE_MONO,
      .startread = startread,
      .read = tli_rawread,
      .startwrite = startwrite,
      .write = tli_rawwrite,
      .stopwrite = stopwrite,
      .seek = tli_rawseek,
      .write_encodings = write_encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

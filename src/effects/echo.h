// What echo, echos and chorus share: their arguments are read as single-precision numbers, the
// gains are checked alike, and they work on a 24-bit scale (input samples divided by 256,
// results truncated, limited to 24 bits and multiplied by 256 again).
#pragma once

#include "tul_i.h"

#include <algorithm>
#include <cmath>

// At most this many delays (echo, echos) or voices (chorus).
inline constexpr int TLI_ECHO_MAX_DELAYS = 7;

// An argument read as a float: a text that is not a number leaves *value 0. False when the
// text is not finite ("nan", "inf"), which no gain, delay or rate of these effects can use.
bool tli_echo_argument(const char *text, float *value);

// The checks of gain-in (0 to 1) and gain-out (at least 0) in this order, failing with
// "<name>: gain-in must be positive!", "<name>: gain-in must be less than 1.0!" or
// "<name>: gain-out must be positive!".
bool tli_echo_check_gains(tul_effect_t *effp, float gain_in, float gain_out);

// A result already multiplied by gain-out: truncated toward zero, limited to the 24-bit range
// (each limited value counted in clips) and scaled to the full sample range. Saturation keeps
// the sign: the limit is applied before any conversion to an integer.
template <typename T> inline tul_sample_t tli_echo_output(T v, uint64_t &clips) {
  if (v >= T(8388608)) return ++clips, 8388607 * 256;
  if (v <= T(-8388609)) return ++clips, -8388608 * 256;
  return (tul_sample_t)v * 256;
}

// The flow and the drain of these effects. Steps(p, in, out, n, clips) runs n steps on the
// input, or on silence when in is null; the member Tail counts the tail samples still to come.
template <typename P, void (*Steps)(P *, const tul_sample_t *, tul_sample_t *, size_t, uint64_t &)>
int tli_echo_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf,
                  size_t *isamp, size_t *osamp) {
  const size_t n = std::min(*isamp, *osamp);
  Steps(tli_priv<P>(effp), ibuf, obuf, n, effp->clips);
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}

template <typename P, void (*Steps)(P *, const tul_sample_t *, tul_sample_t *, size_t, uint64_t &),
          int64_t P::*Tail>
int tli_echo_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  P *p = tli_priv<P>(effp);
  const size_t n = (size_t)std::min<uint64_t>(*osamp, (uint64_t)(p->*Tail));
  Steps(p, nullptr, obuf, n, effp->clips);
  p->*Tail -= (int64_t)n;
  *osamp = n;
  return p->*Tail ? TUL_SUCCESS : TUL_EOF;
}

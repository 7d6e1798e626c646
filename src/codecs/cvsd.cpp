// The CVSD coder: encoder and decoder share the integrator and step logic, so that the
// decoder's estimate follows the encoder's bit for bit.
#define TUL_MODULE "cvsd"
#include "tul_i.h"

#include "cvsd.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPrincipalSeconds = 0.001;
constexpr double kSyllabicSeconds = 0.005;
// The largest step, per second of bits: a full-scale 1 kHz tone climbs 2*pi*1000 a second,
// plus what the leak takes back (1/kPrincipalSeconds at full scale), with some room.
constexpr double kStepMaxPerSecond = 8000;
constexpr double kStepRange = 64;  // largest step / smallest step
constexpr unsigned kRunMask = 7;   // three equal bits
// The decoder's low-pass, relative to the rate (3.2 kHz at 16 kbit/s).
constexpr double kCutoffRatio = 0.2;

void update(tli_cvsd_t *c, unsigned bit) {
  c->history = ((c->history << 1) | bit) & kRunMask;
  const bool run = c->history == 0 || c->history == kRunMask;
  c->step = c->syllabic * c->step + (1 - c->syllabic) * (run ? c->step_max : c->step_min);
  c->estimate = c->leak * c->estimate + (bit ? c->step : -c->step);
  c->estimate = std::clamp(c->estimate, -1.0, 1.0);
}

}  // namespace

void tli_cvsd_init(tli_cvsd_t *c, double rate, bool filter) {
  *c = tli_cvsd_t{};
  const double r = rate > 0 && std::isfinite(rate) ? rate : 8000;
  c->step_max = std::min(1.0, kStepMaxPerSecond / r);
  c->step_min = c->step_max / kStepRange;
  c->step = c->step_min;
  c->leak = std::exp(-1 / (kPrincipalSeconds * r));
  c->syllabic = std::exp(-1 / (kSyllabicSeconds * r));
  c->history = 1;  // neither run: the step starts at its floor
  c->filter = filter;
  // Second-order Butterworth low-pass by the bilinear transform.
  const double k = std::tan(M_PI * kCutoffRatio), q = M_SQRT1_2;
  const double norm = 1 / (1 + k / q + k * k);
  c->b0 = k * k * norm;
  c->b1 = 2 * c->b0;
  c->b2 = c->b0;
  c->a1 = 2 * (k * k - 1) * norm;
  c->a2 = (1 - k / q + k * k) * norm;
}

unsigned tli_cvsd_encode(tli_cvsd_t *c, double x) {
  const unsigned bit = x >= c->estimate;
  update(c, bit);
  return bit;
}

double tli_cvsd_decode(tli_cvsd_t *c, unsigned bit) {
  update(c, bit & 1);
  if (!c->filter) return c->estimate;
  const double in = c->estimate, out = c->b0 * in + c->z1;
  c->z1 = c->b1 * in - c->a1 * out + c->z2;
  c->z2 = c->b2 * in - c->a2 * out;
  return out;
}

// Continuously variable slope delta modulation: one bit per sample, the decoder's estimate
// climbing or falling by a step that grows while the bits keep repeating.
//
// Choices, and why:
// - Bit rate: the stream's sample rate is the bit rate (one bit a sample), so any rate works;
//   16 and 32 kbit/s are the rates tactical voice links use.
// - Constants: the principal integrator leaks with a 1 ms time constant and the syllabic
//   filter that sets the step has a 5 ms one, the values of the military voice standard;
//   both become per-sample factors from the rate, so the codec sounds alike at every rate.
//   Three equal bits in a row (the standard's run length) push the step toward its largest
//   value, which lets a full-scale 1 kHz tone through at 16 kbit/s without slope overload;
//   otherwise it decays toward a floor 1/64 of that, which keeps idle noise low.
// - Bit order (in the handlers): the first sample is the least significant bit of a byte.
#pragma once

#include <cstdint>

struct tli_cvsd_t {
  double estimate;   // the integrator, in full-scale units
  double step;       // the current step size
  double step_min, step_max;
  double leak;       // principal integrator decay per sample
  double syllabic;   // syllabic filter decay per sample
  unsigned history;  // the last bits, newest in bit 0
  bool filter;       // the decoder low-passes its output
  double b0, b1, b2, a1, a2, z1, z2;  // the output low-pass (a biquad, transposed form)
};

// Sets up a coder for `rate` bits a second; `filter` adds the decoder's output low-pass.
void tli_cvsd_init(tli_cvsd_t *c, double rate, bool filter);
// One input value (full scale +-1) to one bit.
unsigned tli_cvsd_encode(tli_cvsd_t *c, double x);
// One bit to one output value (full scale +-1).
double tli_cvsd_decode(tli_cvsd_t *c, unsigned bit);

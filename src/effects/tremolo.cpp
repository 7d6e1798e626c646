// tremolo: amplitude modulation by a sine; synth multiplying its input by a sine of the given
// speed that swings between 1 - depth and 1.
#define TUL_MODULE "tremolo"
#include "tul_i.h"

#include <cmath>
#include <cstdio>

namespace {

int getopts(tul_effect_t *effp, int argc, char **argv) {
  double speed, depth = 40;
  char dummy;
  if (argc < 2 || argc > 3 || sscanf(argv[1], "%lf %c", &speed, &dummy) != 1 ||
      !(speed >= 0) || !std::isfinite(speed) ||
      (argc == 3 && (sscanf(argv[2], "%lf %c", &depth, &dummy) != 1 || !(depth > 0) ||
                     !(depth <= 100))))
    return tli_usage(effp);
  // An offset of 100 - depth/2 percent with a phase of a quarter period: a cosine from 1 down
  // to 1 - depth/100 and back.
  char offset[32];
  snprintf(offset, sizeof offset, "%g", 100 - depth / 2);
  char sine[] = "sine", fmod[] = "fmod", phase[] = "25";
  char *synth_argv[] = {argv[0], sine, fmod, argv[1], offset, phase};
  return tli_synth_effect_fn()->getopts(effp, (int)TUL_ARRAY_LEN(synth_argv), synth_argv);
}

}  // namespace

const tul_effect_handler_t *tli_tremolo_effect_fn(void) {
  static const tul_effect_handler_t handler =
      tli_effect_alias(tli_synth_effect_fn(), "tremolo", "speed_Hz [depth_percent]", getopts);
  return &handler;
}

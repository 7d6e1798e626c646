// norm: `gain -n` under its own name, with an optional level in dB.
#define TUL_MODULE "norm"
#include "tul_i.h"

namespace {

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  char n_option[] = "-n";
  char *args[3] = {argv[0], n_option, nullptr};
  int count = 2;
  --argc, ++argv;
  if (argc) args[count++] = *argv, --argc, ++argv;
  if (argc) return tli_usage(effp);
  return tli_gain_effect_fn()->getopts(effp, count, args);
}

}  // namespace

const tul_effect_handler_t *tli_norm_effect_fn(void) {
  static const tul_effect_handler_t handler =
      tli_effect_alias(tli_gain_effect_fn(), "norm", "[level]", getopts);
  return &handler;
}

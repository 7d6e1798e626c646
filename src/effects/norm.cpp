// norm: `gain -n` under its own name, with an optional level in dB.
#define TUL_MODULE "norm"
#include "tul_i.h"

const tul_effect_handler_t *tli_gain_effect_fn(void);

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
  static tul_effect_handler_t handler;
  if (!handler.name) {
    handler = *tli_gain_effect_fn();  // after gain has built its usage text
    handler.name = "norm";
    handler.usage = "[level]";
    handler.getopts = getopts;
  }
  return &handler;
}

// oops: two identical channels holding channel 1 minus channel 2 ("out of phase stereo"),
// which is remix with the mix 1,2i for both outputs.
#define TUL_MODULE "oops"
#include "tul_i.h"

namespace {

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  if (argc != 1) return tli_usage(effp);
  char mix1[] = "1,2i", mix2[] = "1,2i";
  char *args[] = {argv[0], mix1, mix2, nullptr};
  return tli_remix_effect_fn()->getopts(effp, 3, args);
}

}  // namespace

const tul_effect_handler_t *tli_oops_effect_fn(void) {
  static const tul_effect_handler_t handler =
      tli_effect_alias(tli_remix_effect_fn(), "oops", nullptr, getopts);
  return &handler;
}

// The library's source effect: drains samples from a stream opened for reading.
#define TUL_MODULE "input"
#include "tul_i.h"

namespace {

struct input_priv {
  tul_format_t *file;
};
TLI_PLAIN_PRIV(input_priv);

// The single argument is not text but the open stream itself.
int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  input_priv *p = tli_priv<input_priv>(effp);
  if (argc != 2) return TUL_EOF;
  tul_format_t *ft = reinterpret_cast<tul_format_t *>(argv[1]);
  // Refusing a null stream or one not open for reading here lets drain use p->file unchecked.
  if (!ft || ft->mode != 'r') return TUL_EOF;
  p->file = ft;
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  input_priv *p = tli_priv<input_priv>(effp);
  unsigned ch = effp->out_signal.channels ? effp->out_signal.channels : 1;
  // Only whole frames are requested: room for 1001 samples in stereo becomes 1000. Counting zero
  // channels as one keeps the modulo defined.
  size_t want = *osamp - *osamp % ch;
  *osamp = want ? tul_read(p->file, obuf, want) : 0;
  // A short read still succeeds; the end is reported by a call that reads nothing.
  if (*osamp) return TUL_SUCCESS;
  // End of input and a read error both return TUL_EOF; only the error is also logged.
  if (p->file->error_code)
    tli_fail("%s: %s", p->file->filename ? p->file->filename : "",
             p->file->error_text[0] ? p->file->error_text : tul_strerror(p->file->error_code));
  return TUL_EOF;
}

}  // namespace

const tul_effect_handler_t *tli_input_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "input",
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_LIBRARY_ONLY,
      .getopts = getopts,
      .drain = drain,
      .priv_size = tli_priv_size<input_priv>(),
  };
  return &handler;
}

// The library's sink effect: writes every sample it receives to a stream opened for writing.
#define TUL_MODULE "output"
#include "tul_i.h"

namespace {

struct output_priv {
  tul_format_t *file;
};
TLI_PLAIN_PRIV(output_priv);

// The single argument is not text but the open stream itself.
int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  output_priv *p = tli_priv<output_priv>(effp);
  if (argc != 2) return TUL_EOF;
  tul_format_t *ft = reinterpret_cast<tul_format_t *>(argv[1]);
  if (!ft || ft->mode != 'w') return TUL_EOF;
  p->file = ft;
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  (void)obuf;
  output_priv *p = tli_priv<output_priv>(effp);
  *osamp = 0;
  if (*isamp == 0) return TUL_SUCCESS;
  size_t written = tul_write(p->file, ibuf, *isamp);
  if (written == *isamp) return TUL_SUCCESS;
  *isamp = written;
  tli_fail("%s: %s", p->file->filename ? p->file->filename : "",
           p->file->error_text[0] ? p->file->error_text : tul_strerror(p->file->error_code));
  return TUL_EOF;
}

}  // namespace

const tul_effect_handler_t *tli_output_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "output",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_LIBRARY_ONLY,
      .getopts = getopts,
      .flow = flow,
      .priv_size = tli_priv_size<output_priv>(),
  };
  return &handler;
}

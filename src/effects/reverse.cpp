// reverse: keeps the whole input in a temporary file and gives it out backwards, last sample
// first. One instance runs per channel, each with its own file, so frames keep their channels.
#define TUL_MODULE "reverse"
#include "tul_i.h"

#include <algorithm>
#include <cstdio>

#include <sys/types.h>

namespace {

// Offsets into the file are 64-bit: an input may well be larger than 2 GiB.
static_assert(sizeof(off_t) >= 8, "temporary file offsets need 64 bits");

struct priv_t {
  bool draining;       // the file's size has been taken
  uint64_t remaining;  // samples not yet given out
  FILE *temp_file;
};
TLI_PLAIN_PRIV(priv_t);

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->draining = false;
  p->remaining = 0;
  p->temp_file = tli_tmpfile();
  if (!p->temp_file) {
    tli_effect_fail(effp, "can't create temporary file: %s", strerror(errno));
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  (void)obuf;
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = *isamp;
  *osamp = 0;
  if (n && fwrite(ibuf, sizeof *ibuf, n, p->temp_file) != n) {
    tli_effect_fail(effp, "error writing temporary file: %s", strerror(errno));
    *isamp = 0;
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t room = *osamp;
  *osamp = 0;
  if (!p->draining) {
    p->draining = true;
    const off_t size = fflush(p->temp_file) == 0 && fseeko(p->temp_file, 0, SEEK_END) == 0
                           ? ftello(p->temp_file)
                           : -1;
    if (size < 0) {
      tli_effect_fail(effp, "error reading temporary file: %s", strerror(errno));
      return TUL_EOF;
    }
    if (size % sizeof(tul_sample_t)) {
      tli_effect_fail(effp, "temporary file has incorrect size");
      return TUL_EOF;
    }
    p->remaining = static_cast<uint64_t>(size) / sizeof(tul_sample_t);
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(room, p->remaining));
  if (n == 0) return p->remaining ? TUL_SUCCESS : TUL_EOF;
  p->remaining -= n;
  if (fseeko(p->temp_file, static_cast<off_t>(p->remaining * sizeof(tul_sample_t)), SEEK_SET) !=
          0 ||
      fread(obuf, sizeof *obuf, n, p->temp_file) != n) {
    tli_effect_fail(effp, "error reading temporary file: %s",
                    ferror(p->temp_file) ? strerror(errno) : "unexpected end of file");
    return TUL_EOF;
  }
  std::reverse(obuf, obuf + n);
  *osamp = n;
  return p->remaining ? TUL_SUCCESS : TUL_EOF;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->temp_file) fclose(p->temp_file);
  p->temp_file = nullptr;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_reverse_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "reverse",
      .flags = TUL_EFFECT_KEEPS_VALUES,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

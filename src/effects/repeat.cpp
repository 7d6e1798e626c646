// repeat: passes the input through, keeping a copy in a temporary file, then plays the copy
// again a given number of times, or without end.
#define TUL_MODULE "repeat"
#include "tul_i.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint32_t endless = UINT32_MAX;

struct priv_t {
  uint32_t count;         // repetitions after the first pass; `endless` for no end
  uint32_t repeats_left;  // repetitions still to start
  uint64_t stored;        // samples in the temporary file
  uint64_t pass_left;     // samples still to read in the current repetition
  FILE *temp_file;
};
TLI_PLAIN_PRIV(priv_t);

int getopts(tul_effect_t *effp, int argc, char *argv[]) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  p->count = 1;
  if (argc == 0) return TUL_SUCCESS;
  if (argc > 1) return tli_usage(effp);
  if (!strcmp(argv[0], "-")) {
    p->count = endless;
    return TUL_SUCCESS;
  }
  char *end;
  const double d = strtod(argv[0], &end);
  if (end == argv[0]) return tli_usage(effp);
  if (*end || !(d >= 0 && d <= endless - 1.)) {  // NaN too
    tli_effect_fail(effp, "parameter `%s' must be between %g and %g", "num_repeats", 0.,
                    endless - 1.);
    return tli_usage(effp);
  }
  p->count = static_cast<uint32_t>(d);
  return TUL_SUCCESS;
}

// The output length for an input of `length` samples: every pass plays the whole input.
uint64_t repeated_length(const priv_t *p, uint64_t length) {
  const uint64_t passes = uint64_t{p->count} + 1;
  if (length == TUL_UNKNOWN_LEN || p->count == endless || length > (TUL_UNKNOWN_LEN - 1) / passes)
    return TUL_UNKNOWN_LEN;
  return length * passes;
}

uint64_t output_length(tul_effect_t *effp) {
  return repeated_length(tli_priv<priv_t>(effp), effp->in_signal.length);
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->count == 0) return TUL_EFFECT_NO_OP;
  p->temp_file = tli_tmpfile();
  if (!p->temp_file) {
    tli_effect_fail(effp, "can't create temporary file: %s", strerror(errno));
    return TUL_EOF;
  }
  p->stored = p->pass_left = 0;
  p->repeats_left = p->count;
  effp->out_signal.length = repeated_length(p, effp->in_signal.length);
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t n = std::min(*isamp, *osamp);
  *isamp = *osamp = 0;
  if (n && fwrite(ibuf, sizeof *ibuf, n, p->temp_file) != n) {
    tli_effect_fail(effp, "error writing temporary file: %s", strerror(errno));
    return TUL_EOF;
  }
  std::copy(ibuf, ibuf + n, obuf);
  p->stored += n;
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const size_t ch = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const size_t room = *osamp - *osamp % ch;
  size_t produced = 0;
  *osamp = 0;
  // Nothing stored gives nothing however often it is repeated.
  if (p->stored == 0) return TUL_EOF;
  while (p->pass_left > 0 || p->repeats_left > 0) {
    if (produced == room) {
      *osamp = produced;
      return TUL_SUCCESS;
    }
    if (p->pass_left == 0) {
      p->pass_left = p->stored;
      if (p->repeats_left != endless) --p->repeats_left;
      rewind(p->temp_file);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(room - produced, p->pass_left));
    if (fread(obuf + produced, sizeof *obuf, n, p->temp_file) != n) {
      tli_effect_fail(effp, "error reading temporary file: %s",
                      ferror(p->temp_file) ? strerror(errno) : "unexpected end of file");
      return TUL_EOF;
    }
    p->pass_left -= n;
    produced += n;
  }
  *osamp = produced;
  return TUL_EOF;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  if (p->temp_file) fclose(p->temp_file);
  p->temp_file = nullptr;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_repeat_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "repeat",
      .usage = "[count (1)]",
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
      .output_length = output_length,
  };
  return &handler;
}

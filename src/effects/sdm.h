// The one-bit sigma-delta modulator shared by the `sdm` effect and 1-bit `dither`.
#pragma once

#include "tul_i.h"

struct sdm_state_t;

// The modulator for the given loop filter (null: the first suitable for the rate) and input
// rate. trellis_order 0 selects the plain modulator; otherwise a trellis search keeps
// trellis_num paths (0: 8) and decides each bit trellis_latency samples late (0: 1024).
// Failures are reported and give null.
sdm_state_t *sdm_init(const char *filter_name, double rate, unsigned trellis_order,
                      unsigned trellis_num, unsigned trellis_latency);

// Modulates up to *ilen input samples into at most *olen output samples of +-2147483647; on
// return the counts hold what was consumed and produced. The trellis consumes its first
// `latency' samples without output, so that every output sample is the decision for the input
// sample at the same position.
int sdm_process(sdm_state_t *p, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *ilen,
                size_t *olen);

// Emits the decisions still pending (trellis only) into at most *olen samples. Returns
// TUL_SUCCESS while something was produced, TUL_EOF when nothing is left.
int sdm_drain(sdm_state_t *p, tul_sample_t *obuf, size_t *olen);

// Reports convergence failures of the trellis and releases the state (null is allowed).
void sdm_close(sdm_state_t *p);

// A front stage of `rate' for one-bit input: the first few half-band decimators of the cascade
// done as one filter at the input rate. Where every sample of a window is +A or -A, an output
// is A times a sum of table entries, one per eight taps, indexed by the packed signs; other
// windows are filtered directly in doubles. The result equals the cascade's up to rounding.
#pragma once

#include "rate_stages.h"

#include <cstddef>

namespace tli_rate {

struct onebit_t;

// The first `stages` (2 or 3) half-band decimators of filter `index' (as half_band_fn),
// each primed as the cascade primes it, as one filter decimating by 2^stages.
onebit_t *onebit_create(int index, int stages);
void onebit_delete(onebit_t *ob);

// Queues n input samples (zeros when x is null).
void onebit_push(onebit_t *ob, const tul_sample_t *x, size_t n);

// onebit_push and onebit_run together, reading the windows that lie inside x in place.
bool onebit_take(onebit_t *ob, const tul_sample_t *x, size_t n, fifo_t *out, size_t out_limit);

// Appends every output the queued input determines to `out', while it holds fewer than
// out_limit items. Returns whether it produced anything.
bool onebit_run(onebit_t *ob, fifo_t *out, size_t out_limit);

}  // namespace tli_rate

// The effect registry, effect instances, effects chains and the chain engine that moves
// samples from a chain's source through its effects into its sink.
#define TUL_MODULE "effects"
#include "tul_i.h"

#include <algorithm>
#include <numeric>

// ---------------------------------------------------------------------------
// Registry

static const tul_effect_fn_t tul_effect_fns[] = {
#define TUL_EFFECT(name) tli_##name##_effect_fn,
#include "effects_registry.h"
#undef TUL_EFFECT
    nullptr};

// The table ends with a null pointer, so callers walk it until they meet null; no count is
// exported.
const tul_effect_fn_t *tul_get_effect_fns(void) { return tul_effect_fns; }

// Copies the base handler by value and swaps in a new name, usage and option parser; flags,
// private size and the other functions stay those of the base. Only the pointers are stored, so
// name and usage must outlive the returned handler.
tul_effect_handler_t tli_effect_alias(const tul_effect_handler_t *base, const char *name,
                                      const char *usage,
                                      int (*getopts)(tul_effect_t *, int, char *[])) {
  tul_effect_handler_t h = *base;
  h.name = name;
  h.usage = usage;
  h.getopts = getopts;
  return h;
}

// Asks each registered function for its handler and returns the first whose name matches without
// regard to case. A null name or no match gives null.
const tul_effect_handler_t *tul_find_effect(const char *name) {
  if (!name) return nullptr;
  for (const tul_effect_fn_t *fn = tul_effect_fns; *fn; ++fn) {
    const tul_effect_handler_t *eh = (*fn)();
    if (eh && eh->name && tli_strcasecmp(eh->name, name) == 0) return eh;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Default handler functions

static int default_getopts(tul_effect_t *effp, int argc, char *argv[]) {
  (void)argv;
  // argv[0] holds the effect's name, put there by tul_effect_options, so argc is 1 when the user
  // gave no arguments.
  return argc > 1 ? tli_usage(effp) : TUL_SUCCESS;
}

static int default_function(tul_effect_t *effp) {
  (void)effp;
  return TUL_SUCCESS;
}

static void default_kill(tul_effect_t *effp) { (void)effp; }

static int default_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  (void)effp;
  (void)obuf;
  *osamp = 0;
  // Zero samples with TUL_EOF tells the engine that nothing is held back, so the next effect can
  // become the source.
  return TUL_EOF;
}

// Consumes and produces the same number of samples, limited by the smaller side: 100 offered with
// room for 60 moves 60, and the engine presents the other 40 again later.
int tli_flow_copy(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf,
                  size_t *isamp, size_t *osamp) {
  (void)effp;
  size_t len = std::min(*isamp, *osamp);
  if (len) memcpy(obuf, ibuf, len * sizeof *obuf);
  *isamp = *osamp = len;
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Instances

static void *alloc_priv(size_t size) { return tli_calloc(1, size ? size : 1); }

// A byte-wise copy: pointers inside the private area are shared with the original rather than
// duplicated. The area is non-null even for size 0, because alloc_priv asks for at least one byte.
static void *copy_priv(const void *priv, size_t size) {
  void *copy = alloc_priv(size);
  if (size && priv) memcpy(copy, priv, size);
  return copy;
}

// Copies the handler into the record and fills its empty slots, so later code calls every handler
// function without testing for null. flow_count stays 0 until tul_add_effect runs, which is how
// other functions recognise a record that was never added.
tul_effect_t *tul_create_effect(const tul_effect_handler_t *eh) {
  tul_effect_t *effp = static_cast<tul_effect_t *>(tli_calloc(1, sizeof *effp));
  effp->globals = tul_get_effects_globals();
  effp->handler = *eh;
  tul_effect_handler_t &h = effp->handler;
  if (!h.getopts) h.getopts = default_getopts;
  if (!h.start) h.start = default_function;
  if (!h.flow) h.flow = tli_flow_copy;
  if (!h.drain) h.drain = default_drain;
  if (!h.stop) h.stop = default_function;
  if (!h.kill) h.kill = default_kill;
  effp->priv = alloc_priv(h.priv_size);
  return effp;
}

// Rebuilds the arguments in main's form, with the effect name first, and passes them to the
// handler's parser. For two arguments the array has four slots: name, two arguments, null.
int tul_effect_options(tul_effect_t *effp, int argc, char *const argv[]) {
  if (argc < 0) argc = 0;
  // A null entry after the last argument lets getopts scan like main's argv.
  char **v = static_cast<char **>(tli_malloc((size_t(argc) + 2) * sizeof *v));
  v[0] = const_cast<char *>(effp->handler.name ? effp->handler.name : "");
  for (int i = 0; i < argc; ++i) v[i + 1] = argv[i];
  v[argc + 1] = nullptr;
  int result = effp->handler.getopts(effp, argc + 1, v);
  // Only the pointer array is released. A parser may not keep v itself; the argument strings still
  // belong to the caller.
  tli_free(v);
  return result;
}

// ---------------------------------------------------------------------------
// Chains

tul_effects_chain_t *tul_create_effects_chain(const tul_encodinginfo_t *input_encoding,
                                              const tul_encodinginfo_t *output_encoding) {
  // The encodings are kept as pointers and must outlive the chain, whereas the effects globals are
  // copied, so each chain has its own record for its effects to point to.
  tul_effects_chain_t *chain = static_cast<tul_effects_chain_t *>(tli_calloc(1, sizeof *chain));
  chain->globals = *tul_get_effects_globals();
  chain->input_encoding = input_encoding;
  chain->output_encoding = output_encoding;
  return chain;
}

// Makes room for one more entry, eight slots at a time. It must run before each append, and a
// pointer into the table taken earlier may be stale afterwards because the table can move.
static void grow_table(tul_effects_chain_t *chain, const char *who) {
  if (chain->count < chain->capacity) return;
  chain->capacity += 8;
  tli_debug_more("%s: extending effects table, new size = %lu", who,
                 static_cast<unsigned long>(chain->capacity));
  chain->table = static_cast<tul_effect_t **>(
      tli_realloc(chain->table, chain->capacity * sizeof *chain->table));
}

// Output length from input length; counts stay in whole frames of the output signal.
static uint64_t derived_length(const tul_effect_t *effp) {
  // Lengths count samples over all channels. An unknown length stays unknown, and one that neither
  // a rate nor a channel change affects passes through untouched.
  uint64_t length = effp->in_signal.length;
  if (length == TUL_UNKNOWN_LEN) return length;
  unsigned flags = effp->handler.flags;
  if (!(flags & (TUL_EFFECT_CHANGES_CHANNELS | TUL_EFFECT_CHANGES_RATE))) return length;
  unsigned in_ch = effp->in_signal.channels, out_ch = effp->out_signal.channels;
  if (!in_ch || !out_ch) return TUL_UNKNOWN_LEN;
  uint64_t frames = length / in_ch;
  if (flags & TUL_EFFECT_CHANGES_RATE) {
    double in_rate = effp->in_signal.rate, out_rate = effp->out_signal.rate;
    if (!(in_rate > 0) || !(out_rate > 0)) return TUL_UNKNOWN_LEN;
    // Rounds to the nearest frame. A stereo length of 441000 at 44100 Hz is 220500 frames or 5
    // seconds; at 48000 Hz that gives 240000 frames, and the length returned is 480000.
    double f = static_cast<double>(frames) / in_rate * out_rate + 0.5;
    // The bound is 2^64 divided by the channel count, so the cast below stays in range. Writing
    // the test negated also sends NaN to the unknown result.
    if (!(f < 18446744073709551616.0 / out_ch)) return TUL_UNKNOWN_LEN;
    frames = static_cast<uint64_t>(f);
  }
  // Keeps the product at or below TUL_UNKNOWN_LEN - 1, so a real length can neither overflow nor
  // be mistaken for the unknown marker.
  if (frames > (TUL_UNKNOWN_LEN - 1) / out_ch) return TUL_UNKNOWN_LEN;
  return frames * out_ch;
}

// Starts effp for the signal *in and appends it to the chain as an array of instances, then sets
// *in to the effect's output so the next call continues from there. On success the chain owns the
// private area, while the record effp stays with the caller. An effect that reports
// TUL_EFFECT_NO_OP is not added, its private area is freed, *in stays as it was and the result is
// still success.
int tul_add_effect(tul_effects_chain_t *chain, tul_effect_t *effp, tul_signalinfo_t *in,
                   const tul_signalinfo_t *out) {
  unsigned flags = effp->handler.flags;
  effp->globals = &chain->globals;
  effp->in_signal = *in;
  effp->out_signal = *out;
  effp->input_encoding = chain->input_encoding;
  effp->output_encoding = chain->output_encoding;
  // What the effect does not declare it changes is taken from the input, overriding the wanted
  // output in *out. This precedes start, so start sees the settled signal.
  if (!(flags & TUL_EFFECT_CHANGES_CHANNELS)) effp->out_signal.channels = in->channels;
  if (!(flags & TUL_EFFECT_CHANGES_RATE)) effp->out_signal.rate = in->rate;
  if (!(flags & TUL_EFFECT_CHANGES_PRECISION))
    effp->out_signal.precision = (flags & TUL_EFFECT_KEEPS_VALUES) ? in->precision : 32;
  if (!(flags & TUL_EFFECT_HANDLES_GAIN)) effp->out_signal.mult = in->mult;
  // A multichannel effect runs once on interleaved frames; other effects run one instance per
  // channel, so a stereo signal gives two.
  effp->flow_count = (flags & TUL_EFFECT_MULTICHANNEL) ? 1 : in->channels;
  if (effp->flow_count == 0) effp->flow_count = 1;
  effp->clips = 0;
  effp->min_input = 0;

  // The per-channel instances start from the state before the first instance's start.
  tul_effect_t templ = *effp;
  templ.priv = copy_priv(effp->priv, effp->handler.priv_size);

  // start may still adjust out_signal, flow_count and min_input, which is why the length, the
  // instance count and *in are settled only after it returns.
  int r = effp->handler.start(effp);
  if (r == TUL_EFFECT_NO_OP) {
    tli_effect_report(effp, "has no effect in this configuration");
    tli_free(templ.priv);
    // kill runs before the private area goes, since it may need to release what the options stored
    // there.
    effp->handler.kill(effp);
    tli_free(effp->priv);
    effp->priv = nullptr;
    return TUL_SUCCESS;
  }
  if (r != TUL_SUCCESS) {
    tli_free(templ.priv);
    // The record and its private area remain with the caller, who has to dispose of both.
    return TUL_EOF;
  }
  if (in->mult) tli_effect_debug(effp, "mult=%g", *in->mult);

  // Worked out after start because the result depends on the output rate and channel count that
  // start may have set. Effects that change the length are trusted to have set it themselves.
  if (!(flags & TUL_EFFECT_CHANGES_LENGTH)) effp->out_signal.length = derived_length(effp);
  *in = effp->out_signal;

  grow_table(chain, "tul_add_effect");
  size_t count = effp->flow_count ? effp->flow_count : 1;
  effp->flow_count = count;
  tul_effect_t *instances = static_cast<tul_effect_t *>(tli_calloc(count, sizeof *instances));
  // The first instance takes over the private pointer of effp instead of a copy, because start has
  // already built its state there.
  instances[0] = *effp;
  for (size_t f = 1; f < count; ++f) {
    tul_effect_t *inst = &instances[f];
    *inst = templ;
    // mult points to a single value for the whole signal. Only the first instance keeps it as
    // input, so the starts of the other channels cannot apply a gain to it again through
    // in_signal.
    inst->in_signal.mult = nullptr;
    inst->flow_count = count;
    inst->flow_index = f;
    inst->priv = copy_priv(templ.priv, templ.handler.priv_size);
    // TUL_EFFECT_NO_OP counts as a failure here: once the first instance runs, each of its
    // siblings has to run too.
    if (inst->handler.start(inst) != TUL_SUCCESS) {
      // Undo what was started; the caller keeps its record and its private area, as after a
      // failing start of the first instance.
      for (size_t g = 0; g < f; ++g) instances[g].handler.stop(&instances[g]);
      for (size_t g = 1; g <= f; ++g) tli_free(instances[g].priv);
      tli_free(instances);
      tli_free(templ.priv);
      return TUL_EOF;
    }
  }
  chain->table[chain->count++] = instances;
  tli_free(templ.priv);
  return TUL_SUCCESS;
}

// Leaves out the first and last entries, the chain's source and sink. Writing the test as i + 1 <
// count keeps it from wrapping on an empty chain.
uint64_t tul_effects_clips(tul_effects_chain_t *chain) {
  uint64_t clips = 0;
  for (size_t i = 1; i + 1 < chain->count; ++i)
    for (size_t f = 0; f < chain->table[i][0].flow_count; ++f) clips += chain->table[i][f].clips;
  return clips;
}

// Stops every instance and returns their clips added up. For a record that was never added
// flow_count is 0, so stop is not called on something that never started.
uint64_t tul_stop_effect(tul_effect_t *effp) {
  uint64_t clips = 0;
  for (size_t f = 0; f < effp->flow_count; ++f) {
    effp[f].handler.stop(&effp[f]);
    clips += effp[f].clips;
  }
  return clips;
}

// Takes the whole instance array, as stored in the chain's table: stops it, reports clips and
// unread output, then frees it. The order matters, since stop and kill both need the private
// areas.
void tul_delete_effect(tul_effect_t *effp) {
  if (!effp) return;
  uint64_t clips = tul_stop_effect(effp);
  if (clips)
    tli_effect_warn(effp, "%s clipped %llu samples; decrease volume?", effp->handler.name,
             static_cast<unsigned long long>(clips));
  if (effp->out_end > effp->out_start) {
    unsigned ch = effp->out_signal.channels ? effp->out_signal.channels : 1;
    tli_effect_debug(effp, "output buffer still held %lu samples; dropped.",
              static_cast<unsigned long>((effp->out_end - effp->out_start) / ch));
  }
  // kill runs once, for the first instance. The other private areas began as byte copies of it and
  // share its option pointers, so a kill per instance would release those twice.
  effp->handler.kill(effp);
  // A record that was never added to a chain has no instances yet, but still owns the
  // private area it was created with.
  const size_t privs = effp->flow_count ? effp->flow_count : 1;
  for (size_t f = 0; f < privs; ++f) tli_free(effp[f].priv);
  tli_free(effp->out_buffer);
  tli_free(effp);
}

// Empties the chain but keeps the table and its capacity, so effects can be added again.
void tul_delete_effects(tul_effects_chain_t *chain) {
  for (size_t i = 0; i < chain->count; ++i) {
    tul_delete_effect(chain->table[i]);
    chain->table[i] = nullptr;
  }
  chain->count = 0;
}

void tul_delete_effects_chain(tul_effects_chain_t *chain) {
  if (!chain) return;
  tul_delete_effects(chain);
  tli_free(chain->table);
  tli_free(chain->interleave_buffer);
  tli_free(chain);
}

// Appends an instance array as it is, without starting it or fitting its signal. It must already
// be set up as tul_add_effect leaves it, because the engine divides by flow_count. The chain takes
// ownership.
void tul_push_effect_last(tul_effects_chain_t *chain, tul_effect_t *effp) {
  grow_table(chain, "tul_push_effect_last");
  chain->table[chain->count++] = effp;
}

// Hands the last effect to the caller, still started and with its pending output, or gives null
// for an empty chain. Clearing the slot leaves no second reference in the table.
tul_effect_t *tul_pop_effect_last(tul_effects_chain_t *chain) {
  if (chain->count == 0) return nullptr;
  tul_effect_t *effp = chain->table[--chain->count];
  chain->table[chain->count] = nullptr;
  return effp;
}

void tul_delete_effect_last(tul_effects_chain_t *chain) {
  if (chain->count) tul_delete_effect(tul_pop_effect_last(chain));
}

// For use from start, as tul_add_effect resets min_input to 0 just before. The buffer is shared
// among the instances: with bufsiz 8192 and two instances each has 4096 samples, so an imin of
// 5000 is refused.
int tli_effect_set_imin(tul_effect_t *effp, size_t imin) {
  size_t f = effp->flow_count ? effp->flow_count : 1;
  if (effp->globals->globals->bufsiz / f < imin) {
    tli_effect_fail(effp, "tul_bufsiz not big enough");
    return TUL_EOF;
  }
  effp->min_input = imin;
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// The engine
//
// An effect's out_buffer is laid out for the effect that reads it: interleaved, or split into
// G equal segments (one per channel) when the next effect runs G > 1 instances. Positions
// out_start and out_end always count samples over all channels; in the split layout channel f
// of the pending output lies at [out_start / G, out_end / G) of segment f.

namespace {

// Stereo, the usual case, is split and joined four frames at a time in vector registers.
typedef tul_sample_t v4s __attribute__((vector_size(16)));

// Splits interleaved stereo into two channel arrays. The vectors are loaded and stored with memcpy
// because positions inside the buffers need not be 16-byte aligned.
void split_pairs(const tul_sample_t *src, tul_sample_t *left, tul_sample_t *right, size_t frames) {
  size_t k = 0;
  for (; k + 4 <= frames; k += 4) {
    v4s a, b;
    memcpy(&a, src + 2 * k, sizeof a);
    memcpy(&b, src + 2 * k + 4, sizeof b);
    // Indices 0 to 3 select from a and 4 to 7 from b. With a = L0 R0 L1 R1 and b = L2 R2 L3 R3,
    // picking 0, 2, 4, 6 gives L0 L1 L2 L3.
    const v4s l = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    const v4s r = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    memcpy(left + k, &l, sizeof l);
    memcpy(right + k, &r, sizeof r);
  }
  // Handles the up to three frames left over after the groups of four.
  for (; k < frames; ++k) {
    left[k] = src[2 * k];
    right[k] = src[2 * k + 1];
  }
}

// The inverse of split_pairs.
void join_pairs(const tul_sample_t *left, const tul_sample_t *right, tul_sample_t *dst,
                size_t frames) {
  size_t k = 0;
  for (; k + 4 <= frames; k += 4) {
    v4s l, r;
    memcpy(&l, left + k, sizeof l);
    memcpy(&r, right + k, sizeof r);
    // Here 0 to 3 are left samples and 4 to 7 right ones, so 0, 4, 1, 5 gives L0 R0 L1 R1 and the
    // next line the other two frames.
    const v4s a = __builtin_shufflevector(l, r, 0, 4, 1, 5);
    const v4s b = __builtin_shufflevector(l, r, 2, 6, 3, 7);
    memcpy(dst + 2 * k, &a, sizeof a);
    memcpy(dst + 2 * k + 4, &b, sizeof b);
  }
  for (; k < frames; ++k) {
    dst[2 * k] = left[k];
    dst[2 * k + 1] = right[k];
  }
}

// The working view of a chain during one tul_flow_effects call. It has no destructor: the caller
// allocates and frees the scratch buffer and counts. Buffer positions are kept in instance 0 of
// each effect and stand for all its instances.
struct engine {
  tul_effects_chain_t *chain;
  // Size of each out_buffer and of the scratch buffer, in samples over all channels.
  size_t bufsiz;
  bool stalled;    // a source drain was skipped for lack of room and nothing has moved since
  size_t *counts;  // per-instance output counts, one per instance of the widest effect

  tul_effect_t *eff(size_t i) const { return chain->table[i]; }
  size_t flows(size_t i) const { return eff(i)->flow_count; }
  // Layout of effect i's output: 1 interleaved, else the number of segments.
  size_t layout(size_t i) const { return i + 1 < chain->count ? flows(i + 1) : 1; }
  // Rounds down: 8192 samples in 3 parts give segments of 2730 and leave the last 2 samples
  // unused.
  size_t segment(size_t parts) const { return bufsiz / parts; }

  // Converts n samples (a whole number of frames of the destination layout) from layout `from`
  // in src, starting at sample position src_pos (all channels), into layout `to` in dst at
  // position dst_pos. Both buffers hold bufsiz samples.
  void convert(const tul_sample_t *src, size_t from, size_t src_pos, tul_sample_t *dst, size_t to,
               size_t dst_pos, size_t n) const {
    if (from == 1 && to == 1) {
      memcpy(dst + dst_pos, src + src_pos, n * sizeof *dst);
    } else if (from == 1 && to == 2) {
      // In a split buffer a position over all channels becomes a frame offset within each segment:
      // dst_pos 10 with two channels is offset 5 in both.
      size_t seg = segment(2), base = dst_pos / 2;
      split_pairs(src + src_pos, dst + base, dst + seg + base, n / 2);
    } else if (to == 1 && from == 2) {
      size_t seg = segment(2), base = src_pos / 2;
      join_pairs(src + base, src + seg + base, dst + dst_pos, n / 2);
    } else if (from == 1) {
      // The same mapping for any channel count: with three channels, dst_pos 6 starts at offset 2
      // of each segment, and channel c reads every third sample from src_pos + c.
      size_t seg = segment(to), frames = n / to, base = dst_pos / to;
      for (size_t c = 0; c < to; ++c) {
        tul_sample_t *d = dst + c * seg + base;
        const tul_sample_t *s = src + src_pos + c;
        for (size_t k = 0; k < frames; ++k) d[k] = s[k * to];
      }
    } else if (to == 1) {
      size_t seg = segment(from), frames = n / from, base = src_pos / from;
      for (size_t c = 0; c < from; ++c) {
        const tul_sample_t *s = src + c * seg + base;
        tul_sample_t *d = dst + dst_pos + c;
        for (size_t k = 0; k < frames; ++k) d[k * from] = s[k];
      }
    } else {
      // Segments of one count into segments of another: walk the interleaved order.
      size_t sseg = segment(from), dseg = segment(to);
      // Sample position 7 read from two segments is segment 1, offset 3; written to three segments
      // it is segment 1, offset 2.
      for (size_t i = 0; i < n; ++i) {
        size_t si = src_pos + i, di = dst_pos + i;
        dst[(di % to) * dseg + di / to] = src[(si % from) * sseg + si / from];
      }
    }
  }

  // Frame unit of what effect i delivers, in samples over all channels.
  size_t out_unit(size_t i) const {
    size_t ch = eff(i)->out_signal.channels ? eff(i)->out_signal.channels : 1;
    size_t f = flows(i), g = layout(i);
    // A multiple of both the writer's and the reader's frame, so a block divides evenly in either
    // layout. Two writing instances and three reading ones give 6.
    size_t unit = std::lcm(f > 1 ? f : ch, g);
    return unit ? unit : 1;
  }

  // Room for effect i's output, in whole units.
  size_t room(size_t i) const {
    size_t end = eff(i)->out_end;
    // The comparison keeps the unsigned subtraction from wrapping. With 8192 free and a unit of 6,
    // rounding down to whole units below leaves 8190.
    size_t r = end < bufsiz ? bufsiz - end : 0;
    return r - r % out_unit(i);
  }

  // Where instance f of effect i writes, and whether the scratch buffer is used.
  tul_sample_t *target(size_t i, size_t f, bool scratch) const {
    tul_effect_t *e = eff(i);
    size_t fl = flows(i);
    // A single instance writes interleaved samples from the start of the scratch buffer. Several
    // instances write at the offset they would have in the real buffer. commit picks its source
    // position by the same rule, so the two must change together.
    if (scratch) return chain->interleave_buffer + (fl > 1 ? f * segment(fl) + e->out_end / fl : 0);
    if (fl > 1) return e->out_buffer + f * segment(fl) + e->out_end / fl;
    return e->out_buffer + e->out_end;
  }

  // When the writer's and the reader's layouts agree, the effect writes straight into its output
  // buffer. Otherwise it writes to the one scratch buffer, which commit must empty before the next
  // effect uses it.
  bool uses_scratch(size_t i) const { return flows(i) != layout(i); }

  // Appends `produced` samples to effect i's output; they were written by target().
  void commit(size_t i, bool scratch, size_t produced) {
    tul_effect_t *e = eff(i);
    if (scratch && produced) {
      size_t fl = flows(i);
      convert(chain->interleave_buffer, fl, fl > 1 ? e->out_end : 0, e->out_buffer, layout(i),
              e->out_end, produced);
    }
    // Comes after the conversion, because convert needs the old end as its destination.
    e->out_end += produced;
    if (produced) stalled = false;
  }

  // Checks the produced count of effect i; drops a partial frame (the effect misbehaved).
  bool whole_frames(size_t i, size_t *produced) const {
    size_t unit = out_unit(i);
    if (*produced % unit == 0) return true;
    *produced -= *produced % unit;
    return false;
  }

  // Asks effect i for output without input, offering all the room to a single instance or an equal
  // share to each of several. The count appended goes to *produced_out, and the result is TUL_EOF
  // when an instance ended or the counts disagree.
  int drain(size_t i, size_t *produced_out) {
    tul_effect_t *e = eff(i);
    size_t fl = flows(i), r_room = room(i);
    bool scratch = uses_scratch(i);
    int r = TUL_SUCCESS;
    size_t produced = 0;
    if (fl == 1) {
      produced = r_room;
      r = e->handler.drain(e, target(i, 0, scratch), &produced);
      // The handler's count is clamped to what was offered, so a wrong one cannot push out_end
      // past the buffer.
      produced = std::min(produced, r_room);
      if (!whole_frames(i, &produced)) {
        tli_effect_fail(e, "multi-channel effect drained asymmetrically!");
        r = TUL_EOF;
      }
    } else {
      size_t share = r_room / fl, last = 0;
      for (size_t f = 0; f < fl; ++f) {
        size_t p = share;
        int rf = e[f].handler.drain(&e[f], target(i, f, scratch), &p);
        p = std::min(p, share);
        if (f > 0 && p != last) {
          tli_effect_fail(e, "drained asymmetrically!");
          r = TUL_EOF;
        }
        if (rf != TUL_SUCCESS) r = TUL_EOF;
        counts[f] = last = p;
      }
      // The last instance's count is used for all, since one out_end has to describe every
      // segment. Earlier instances that fell short are padded up to it.
      fill_short(i, scratch, counts, last);
      produced = fl * last;
      if (!whole_frames(i, &produced)) {
        tli_effect_fail(e, "drained asymmetrically!");
        r = TUL_EOF;
      }
    }
    // Samples delivered together with TUL_EOF are still appended; the result only says that no
    // more will come.
    commit(i, scratch, produced);
    *produced_out = produced;
    return r;
  }

  // Instances that delivered fewer samples than the count taken get silence, not stale data.
  void fill_short(size_t i, bool scratch, const size_t *got, size_t taken) {
    // Recomputes the write positions from the current out_end, so it has to run before commit
    // moves it.
    for (size_t f = 0; f < flows(i); ++f)
      if (got[f] < taken) {
        tul_sample_t *t = target(i, f, scratch);
        std::fill(t + got[f], t + taken, 0);
      }
  }

  // Runs effect i once on the pending output of effect i - 1, then advances both buffers by what
  // was consumed and produced. The input needs no conversion: the previous buffer is already laid
  // out for this effect's instance count.
  int flow(size_t i) {
    tul_effect_t *e = eff(i), *p = eff(i - 1);
    size_t fl = flows(i), available = p->out_end - p->out_start, r_room = room(i);
    bool scratch = uses_scratch(i);
    int r = TUL_SUCCESS;
    size_t consumed = 0, produced = 0;
    if (fl == 1) {
      size_t ch = e->in_signal.channels ? e->in_signal.channels : 1;
      // Offers whole input frames only: with 7 samples pending on a stereo signal, 6 are offered
      // and 1 waits.
      consumed = available - available % ch;
      produced = r_room;
      size_t offered_in = consumed;
      r = e->handler.flow(e, p->out_buffer + p->out_start, target(i, 0, scratch), &consumed,
                          &produced);
      consumed = std::min(consumed, offered_in);
      produced = std::min(produced, r_room);
      if (!whole_frames(i, &produced)) {
        tli_effect_fail(e, "multi-channel effect flowed asymmetrically!");
        r = TUL_EOF;
      }
    } else {
      size_t in_share = available / fl, out_share = r_room / fl;
      size_t in_seg = segment(fl), in_base = p->out_start / fl;
      size_t cmin = SIZE_MAX, cmax = 0, pmin = SIZE_MAX, pmax = 0;
      for (size_t f = 0; f < fl; ++f) {
        size_t c = in_share, o = out_share;
        int rf = e[f].handler.flow(&e[f], p->out_buffer + f * in_seg + in_base,
                                   target(i, f, scratch), &c, &o);
        c = std::min(c, in_share);
        o = std::min(o, out_share);
        cmin = std::min(cmin, c);
        cmax = std::max(cmax, c);
        pmin = std::min(pmin, o);
        pmax = std::max(pmax, o);
        counts[f] = o;
        if (rf != TUL_SUCCESS) r = TUL_EOF;
      }
      // Channels share one pair of positions per buffer, so they must consume and produce alike.
      // On a mismatch the largest counts are taken below and the shorter outputs are padded with
      // silence.
      if (cmin != cmax || pmin != pmax) {
        tli_effect_fail(e, "flowed asymmetrically!");
        r = TUL_EOF;
      }
      fill_short(i, scratch, counts, pmax);
      consumed = fl * cmax;
      produced = fl * pmax;
      if (!whole_frames(i, &produced)) {
        tli_effect_fail(e, "flowed asymmetrically!");
        r = TUL_EOF;
      }
    }
    if (consumed || produced) stalled = false;
    p->out_start += consumed;
    // An emptied buffer starts again at 0, which gives the previous effect its full room back.
    if (p->out_start >= p->out_end) {
      p->out_start = p->out_end = 0;
    } else if (p->out_end - p->out_start < e->min_input) {
      // Too little is left for this effect to run again, so the remainder moves to the front. Left
      // in place near the end of the buffer, it could leave no room for the input still needed. In
      // the split layout each segment moves its own n / g samples.
      size_t g = layout(i - 1), n = p->out_end - p->out_start;
      if (g == 1) {
        memmove(p->out_buffer, p->out_buffer + p->out_start, n * sizeof *p->out_buffer);
      } else {
        size_t seg = segment(g);
        for (size_t c = 0; c < g; ++c)
          memmove(p->out_buffer + c * seg, p->out_buffer + c * seg + p->out_start / g,
                  n / g * sizeof *p->out_buffer);
      }
      p->out_end = n;
      p->out_start = 0;
    }
    commit(i, scratch, produced);
    return r;
  }

  // Exchanges effect i's buffer with the scratch buffer and converts its pending output
  // between the interleaved layout and `to` (from the interleaved one when to_split).
  void relayout(size_t i, bool to_split) {
    tul_effect_t *e = eff(i);
    size_t g = layout(i);
    size_t n = e->out_end - e->out_start;
    // Both buffers hold bufsiz samples, so swapping the pointers makes the pending data the source
    // and the old scratch buffer the destination without an extra copy.
    std::swap(e->out_buffer, chain->interleave_buffer);
    if (to_split) {
      n -= n % g;  // only whole frames can be split
      // Packs the data to position 0, since a split position must be a multiple of g and an
      // interleaved start need not be one.
      convert(chain->interleave_buffer, 1, e->out_start, e->out_buffer, g, 0, n);
      e->out_start = 0;
      e->out_end = n;
    } else {
      convert(chain->interleave_buffer, g, e->out_start, e->out_buffer, 1, e->out_start, n);
    }
  }
};

}  // namespace

// Refuses a buffer that cannot hold one frame of any signal in the chain.
static bool buffer_holds_frames(tul_effects_chain_t *chain, size_t bufsiz) {
  for (size_t i = 0; i < chain->count; ++i) {
    tul_effect_t *e = chain->table[i];
    // The largest of the input channels, output channels and instances: an effect turning 2
    // channels into 6 needs at least 6 samples.
    size_t need = std::max<size_t>({e->in_signal.channels, e->out_signal.channels, e->flow_count});
    if (bufsiz < need || bufsiz == 0) {
      tli_effect_fail(e, "buffer size %lu is smaller than one frame (%lu samples)",
               static_cast<unsigned long>(bufsiz), static_cast<unsigned long>(need));
      return false;
    }
  }
  return true;
}

// Moves samples until every effect has been drained. e is the effect being worked on and source
// the first one that can still deliver without input; e steps forward after output and back when
// more input is needed. Output still pending from an earlier call is kept and continued.
int tul_flow_effects(tul_effects_chain_t *chain, tul_flow_effects_callback_t callback,
                     void *client_data) {
  engine en{chain, chain->globals.globals->bufsiz, false, nullptr};
  const size_t N = chain->count;
  if (N == 0) return TUL_SUCCESS;
  if (!buffer_holds_frames(chain, en.bufsiz)) return TUL_EOF;

  size_t max_flows = 1;
  for (size_t i = 0; i < N; ++i) {
    tul_effect_t *e = chain->table[i];
    // realloc keeps pending samples from an earlier run and adapts the buffer to the current
    // bufsiz.
    e->out_buffer = static_cast<tul_sample_t *>(
        tli_realloc(e->out_buffer, en.bufsiz * sizeof *e->out_buffer));
    if (e->out_end > en.bufsiz) {
      tli_effect_warn(e, "buffer size insufficient; buffered samples were dropped");
      e->out_start = e->out_end = 0;
    }
    max_flows = std::max(max_flows, e->flow_count);
  }
  tli_free(chain->interleave_buffer);
  chain->interleave_buffer = nullptr;
  // With one instance everywhere all layouts are interleaved and the scratch buffer is not
  // touched, so it can stay null.
  if (max_flows > 1)
    chain->interleave_buffer =
        static_cast<tul_sample_t *>(tli_malloc(en.bufsiz * sizeof *chain->interleave_buffer));
  en.counts = static_cast<size_t *>(tli_malloc(max_flows * sizeof *en.counts));
  // Between calls pending output is held interleaved. It is split here wherever the next effect
  // runs several instances; the last effect has no reader and is skipped.
  for (size_t i = 0; i + 1 < N; ++i)
    if (en.layout(i) > 1 && chain->table[i]->out_end > chain->table[i]->out_start)
      en.relayout(i, true);

  // Starting at the last effect lets leftovers from an earlier run flow on first. In a fresh chain
  // of three, e steps from 2 to 1 to 0, where the source is drained.
  size_t e = N - 1, source = 0;
  bool draining = true;
  int result = TUL_SUCCESS;
  while (source < N) {
    tul_effect_t *eff = chain->table[e];
    size_t before = eff->out_end - eff->out_start;
    // With min_input 0 this holds even when nothing is pending, so flow is also called with no
    // input and an effect can emit what it has stored.
    bool has_input =
        e > 0 && chain->table[e - 1]->out_end - chain->table[e - 1]->out_start >= eff->min_input;
    bool moved = false;
    // An effect that has just become the source has draining false: it first consumes its
    // remaining input and is drained once flow yields no more output.
    if (e == source && (draining || !has_input)) {
      if (en.room(e) == 0) {
        // A full buffer is not the end of the source: let the next effect take samples first,
        // unless that was tried and nothing moved.
        if (e + 1 < N && !en.stalled) {
          en.stalled = true;
          e += 1;
          moved = true;
        } else {
          // The next effect was tried and nothing moved, or there is none. Giving up this source
          // keeps the loop from running forever.
          source = e + 1;
          draining = false;
        }
      } else {
        size_t produced = 0;
        int r = en.drain(e, &produced);
        // An end or an empty drain finishes this effect, and the next one becomes the source.
        if (r != TUL_SUCCESS || produced == 0) {
          source = e + 1;
          draining = false;
        }
      }
    } else if (has_input) {
      if (en.flow(e) != TUL_SUCCESS) {
        result = TUL_EOF;
        // A failing sink ends the run. A failure further up abandons the effects before it, then
        // drains the failed one so that those behind it can still finish.
        if (e == N - 1) break;
        source = e;
        draining = true;
      }
    }
    if (!moved) {
      // New output goes to the next effect. Without any, a source is drained on the next turn, an
      // effect that is already finished gives way to the source, and any other effect steps back
      // for more input.
      if (eff->out_end - eff->out_start > before)
        e += 1;
      else if (e == source)
        draining = true;
      else if (e < source)
        e = source;
      else
        e -= 1;
    }
    if (e >= N) e = N - 1;  // only a misbehaving sink produces output
    // Called after each step; its first argument turns true once the last effect is finished. A
    // nonzero return stops the run with TUL_EOF.
    if (callback && callback(source == N, client_data)) {
      result = TUL_EOF;
      break;
    }
  }

  // Also reached after an early stop. Pending output goes back to the interleaved form a later
  // call expects, even if the effects around it have changed by then.
  for (size_t i = 0; i + 1 < N; ++i)
    if (en.layout(i) > 1 && chain->table[i]->out_end > chain->table[i]->out_start)
      en.relayout(i, false);
  tli_free(chain->interleave_buffer);
  chain->interleave_buffer = nullptr;
  tli_free(en.counts);
  return result;
}

// chorus: adds up to seven delayed copies of each channel whose delays are swept by a sine or a
// triangle wave; single precision on a 24-bit scale.
#define TUL_MODULE "chorus"
#include "echo.h"

#include <algorithm>
#include <cstring>

namespace {

// Keeps one ring of past input that all voices read, each at a delay taken from its own
// precomputed sweep table. The option parser fills the per-voice settings; start then checks them
// and builds the tables and the ring, which must exist before any samples are processed. One step
// function does the work for both flow and drain, and stop releases the buffers.
enum { mod_sine, mod_triangle };

// Entry k of each array belongs to voice k; only the first voice_count entries hold settings.
struct priv_t {
  int voice_count;
  int modulation[TLI_ECHO_MAX_DELAYS];
  int64_t counter;
  int64_t phase[TLI_ECHO_MAX_DELAYS];  // position in each sweep table
  float *chorus_ring;
  float gain_in, gain_out;
  float delay[TLI_ECHO_MAX_DELAYS];  // ms
  float decay[TLI_ECHO_MAX_DELAYS];
  float speed[TLI_ECHO_MAX_DELAYS];  // Hz
  float depth[TLI_ECHO_MAX_DELAYS];  // ms
  int64_t length[TLI_ECHO_MAX_DELAYS];  // sweep table lengths
  // The delays read, in samples. Kept reduced into 0 .. ring_len - 1, which reads the same ring
  // positions as the swept values themselves.
  int32_t *sweep_table[TLI_ECHO_MAX_DELAYS];
  int64_t depth_len[TLI_ECHO_MAX_DELAYS];
  // Delay plus depth of a voice in samples; the largest of these becomes ring_len.
  int64_t samples[TLI_ECHO_MAX_DELAYS];
  int64_t ring_len;
  int64_t tail_left;
};
TLI_PLAIN_PRIV(priv_t);

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  // Options given again start from the first voice, not after the earlier ones.
  p->voice_count = 0;
  // argc counts the effect name, so valid values are 8, 13, 18 and so on: name, two gains and five
  // words per voice.
  if (argc < 8 || (argc - 3) % 5 != 0) return tli_usage(effp);
  if (!tli_echo_argument(argv[1], &p->gain_in) || !tli_echo_argument(argv[2], &p->gain_out))
    return tli_usage(effp);
  for (int i = 3; i < argc; i += 5) {
    // Tested before the index is taken, so k stays inside the arrays.
    if (p->voice_count >= TLI_ECHO_MAX_DELAYS) {
      tli_effect_fail(effp, "chorus: to many delays, use less than %i delays",
                      TLI_ECHO_MAX_DELAYS);
      return TUL_EOF;
    }
    const int k = p->voice_count++;
    float *const values[] = {&p->delay[k], &p->decay[k], &p->speed[k], &p->depth[k]};
    for (int j = 0; j < 4; ++j)
      if (!tli_echo_argument(argv[i + j], values[j])) return tli_usage(effp);
    if (strcmp(argv[i + 4], "-s") == 0)
      p->modulation[k] = mod_sine;
    else if (strcmp(argv[i + 4], "-t") == 0)
      p->modulation[k] = mod_triangle;
    else
      return tli_usage(effp);
  }
  return TUL_SUCCESS;
}

// The design's range checks of one voice, in their order.
bool check_voice(tul_effect_t *effp, const priv_t *p, int i) {
  const char *text = nullptr;
  // The limits themselves are accepted, and the first failed check gives the message. These bounds
  // also limit the ring to about 110 ms and a sweep table to about 10 s of samples.
  if (p->delay[i] < 20)
    text = "chorus: delay must be more than 20.0 msec!";
  else if (p->delay[i] > 100)
    text = "chorus: delay must be less than 100.0 msec!";
  else if (p->speed[i] < 0.1f)
    text = "chorus: speed must be more than 0.1 Hz!";
  else if (p->speed[i] > 5)
    text = "chorus: speed must be less than 5.0 Hz!";
  else if (p->depth[i] < 0)
    text = "chorus: delay must be more positive!";
  else if (p->depth[i] > 10)
    text = "chorus: delay must be less than 10.0 msec!";
  else if (p->decay[i] < 0)
    text = "chorus: decay must be positive!";
  else if (p->decay[i] > 1)
    text = "chorus: decay must be less that 1.0!";
  if (text) tli_effect_fail(effp, "%s", text);
  return !text;
}

void free_tables(priv_t *p) {
  tli_free(p->chorus_ring);
  p->chorus_ring = nullptr;
  for (int32_t *&t : p->sweep_table) {
    tli_free(t);
    t = nullptr;
  }
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const double rate = effp->in_signal.rate;
  // The loop below only ever raises this maximum, so a value from an earlier start must not
  // remain.
  p->ring_len = 0;
  if (!tli_echo_check_gains(effp, p->gain_in, p->gain_out)) return TUL_EOF;
  // Every length is checked before anything is allocated.
  for (int i = 0; i < p->voice_count; ++i) {
    if (!check_voice(effp, p, i)) return TUL_EOF;
    size_t samples, length;
    if (!tli_table_length(effp, "delay line", (p->delay[i] + p->depth[i]) * rate / 1000,
                          &samples) ||
        !tli_table_length(effp, "sweep table", rate / p->speed[i], &length))
      return TUL_EOF;
    p->samples[i] = (int64_t)samples;
    p->depth_len[i] = (int64_t)(p->depth[i] * rate / 1000);
    p->length[i] = (int64_t)length;
    p->ring_len = std::max(p->ring_len, p->samples[i]);
  }
  for (int i = 0; i < p->voice_count; ++i) {
    const size_t n = (size_t)p->length[i];
    int32_t *table = p->sweep_table[i] = (int32_t *)tli_malloc(n * sizeof *table);
    // The triangle swings by the depth to each side of the delay. At 48000 Hz with delay 50 ms and
    // depth 2 ms, samples is 2496 and depth_len 96, so it runs from 2303 to 2495.
    if (p->modulation[i] == mod_sine)
      tli_generate_wave_table(TLI_WAVE_SINE, TLI_INT, table, n, 0, (double)p->depth_len[i], 0);
    else
      tli_generate_wave_table(TLI_WAVE_TRIANGLE, TLI_INT, table, n,
                              (double)(p->samples[i] - 1 - 2 * p->depth_len[i]),
                              (double)(p->samples[i] - 1), 3 * M_PI / 2);
    // At very low rates the triangle may reach below 0.
    const int64_t L = p->ring_len;
    // The remainder keeps the sign of a negative entry, hence the second step: with L = 100, -3
    // becomes 97. Entries below L let steps() correct a ring position with a single addition.
    for (size_t k = 0; k < n; ++k) table[k] = (int32_t)(((table[k] % L) + L) % L);
    p->phase[i] = 0;
  }
  // The 1 stands for the direct signal; with the decays it bounds the total gain when all copies
  // peak together. Exceeding the bound only warns, and start goes on.
  double sum = 1;
  for (int i = 0; i < p->voice_count; ++i) sum += p->decay[i];
  if (sum * p->gain_in > 1.0 / p->gain_out)
    tli_effect_warn(effp,
                    "chorus: warning >>> gain-out can cause saturation or clipping of output <<<");
  // Zeroed, so that voices read silence until real input reaches their delay.
  p->chorus_ring = (float *)tli_calloc((size_t)p->ring_len, sizeof *p->chorus_ring);
  p->counter = 0;
  // The last input can still be heard for up to a whole ring after the input ends.
  p->tail_left = p->ring_len;
  effp->out_signal.length = TUL_UNKNOWN_LEN;
  return TUL_SUCCESS;
}

// n steps: the input, or silence when in is null.
void steps(priv_t *p, const tul_sample_t *in, tul_sample_t *out, size_t n, uint64_t &clips) {
  const int count = p->voice_count;
  const float gain_in = p->gain_in, gain_out = p->gain_out;
  const int64_t len = p->ring_len;
  float *ring = p->chorus_ring;
  int64_t counter = p->counter;
  for (size_t i = 0; i < n; ++i) {
    // Dividing by 256 brings 32-bit samples to the 24-bit scale: 2^31 becomes 2^23.
    const float d_in = in ? (float)in[i] / 256.0f : 0.0f;
    float v = d_in * gain_in;
    for (int k = 0; k < count; ++k) {
      // With len 2496, counter 10 and a table entry of 2303, pos is -2293 and wraps to 203, the
      // input of 2303 steps ago.
      int64_t pos = counter - p->sweep_table[k][p->phase[k]];
      if (pos < 0) pos += len;
      v += p->decay[k] * ring[pos];
      if (++p->phase[k] == p->length[k]) p->phase[k] = 0;
    }
    out[i] = tli_echo_output(v * gain_out, clips);
    // Stored after the voices have read, so an entry of 0 yields the input from len steps ago. The
    // ring gets the plain input, without gain or copies, so there is no feedback.
    ring[counter] = d_in;
    if (++counter == len) counter = 0;
  }
  // Saved so that the next block continues where this one ended; the phases were advanced in
  // place.
  p->counter = counter;
}

int stop(tul_effect_t *effp) {
  free_tables(tli_priv<priv_t>(effp));
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_chorus_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "chorus",
      .usage = "gain-in gain-out delay decay speed depth [ -s | -t ]",
      .flags = TUL_EFFECT_CHANGES_LENGTH | TUL_EFFECT_HANDLES_GAIN,
      .getopts = getopts,
      .start = start,
      .flow = tli_echo_flow<priv_t, steps>,
      .drain = tli_echo_drain<priv_t, steps, &priv_t::tail_left>,
      .stop = stop,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}

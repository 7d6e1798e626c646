// What the effect fuzz targets share: a synthesised source and a counting sink as the two ends
// of a chain, a step bound, a silent message printer and a working directory of their own.
#pragma once

#include "tul_i.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace effect_fuzz {

constexpr size_t kMaxChannels = 32;
// Output beyond this ends the run: an effect asked for hours of padding or synthesis is not
// stuck, only long.
constexpr size_t kMaxOutput = size_t(1) << 18;
constexpr unsigned kMaxSteps = 200000;

struct run_t {
  size_t source_frames;  // frames the source gives in all
  size_t position;       // source frames given
  size_t output;         // samples the sink took
  unsigned steps;
  unsigned max_steps;    // steps before the run is ended; 0: kMaxSteps
};

struct endpoint_priv {
  run_t *run;
};
TLI_PLAIN_PRIV(endpoint_priv);

inline run_t *run_of(tul_effect_t *effp) { return tli_priv<endpoint_priv>(effp)->run; }

// A sine per channel, a different frequency each, at half scale.
inline int source_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  run_t *run = run_of(effp);
  const size_t ch = effp->out_signal.channels ? effp->out_signal.channels : 1;
  size_t frames = *osamp / ch;
  if (frames > run->source_frames - run->position) frames = run->source_frames - run->position;
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < ch; ++c)
      obuf[i * ch + c] =
          (tul_sample_t)(1073741824.0 * std::sin(0.05 * (double)(run->position + i) * (double)(c + 1)));
  run->position += frames;
  *osamp = frames * ch;
  return frames ? TUL_SUCCESS : TUL_EOF;
}

inline int sink_flow(tul_effect_t *effp, const tul_sample_t *, tul_sample_t *, size_t *isamp,
                     size_t *osamp) {
  run_t *run = run_of(effp);
  run->output += *isamp;
  *osamp = 0;
  return run->output >= kMaxOutput ? TUL_EOF : TUL_SUCCESS;
}

inline const tul_effect_handler_t source_handler = {
    .name = "source",
    .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
    .drain = source_drain,
    .priv_size = tli_priv_size<endpoint_priv>(),
};

inline const tul_effect_handler_t sink_handler = {
    .name = "sink",
    .flags = TUL_EFFECT_MULTICHANNEL,
    .flow = sink_flow,
    .priv_size = tli_priv_size<endpoint_priv>(),
};

inline int count_steps(bool, void *client) {
  run_t *run = static_cast<run_t *>(client);
  return ++run->steps >= (run->max_steps ? run->max_steps : kMaxSteps);
}

// Every message is formatted, as a printer would, and dropped; with TUL_FUZZ_MESSAGES set
// (reproducing a finding) it goes to standard error.
inline void swallow(unsigned level, const char *module, const char *fmt, va_list ap) {
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  if (getenv("TUL_FUZZ_MESSAGES")) fprintf(stderr, "%u %s: %s\n", level, module ? module : "", text);
}

// Adds an endpoint; it is the chain's from then on, or released here when refused.
inline bool add_endpoint(tul_effects_chain_t *chain, const tul_effect_handler_t *h, run_t *run,
                         tul_signalinfo_t *signal) {
  tul_effect_t *effp = tul_create_effect(h);
  tli_priv<endpoint_priv>(effp)->run = run;
  tul_signalinfo_t want = *signal;
  want.mult = nullptr;
  const int r = tul_add_effect(chain, effp, signal, &want);
  if (r != TUL_SUCCESS) tli_free(effp->priv);
  tli_free(effp);
  return r == TUL_SUCCESS;
}

// Releases an effect that is no chain's: what getopts or a failed start left is still its own.
inline void discard_effect(tul_effect_t *effp) {
  effp->handler.kill(effp);
  tli_free(effp->priv);
  tli_free(effp);
}

// Effects that write files (a noise profile, say) take their names from their arguments: they
// run in a directory of their own, removed at exit, and names with a '/' are refused. The
// fuzzer's own directory is current again between inputs (its corpus paths are relative).
inline std::string work_directory;

inline void remove_work_directory() {
  std::error_code ec;
  std::filesystem::remove_all(work_directory, ec);
}

inline void make_work_directory(const char *name) {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "_XXXXXX";
  if (!mkdtemp(templ.data())) abort();
  work_directory = templ;
  atexit(remove_work_directory);
}

// Settings every effect run starts from: silent, repeatable, no terminal, no standard output.
inline tul_globals_t prepare_library(const char *directory_name) {
  tul_globals_t *g = tul_get_globals();
  g->verbosity = getenv("TUL_FUZZ_MESSAGES") ? 6 : 0;
  g->output_message_handler = swallow;
  g->repeatable = true;
  // No effect may wait on the terminal or the test runner's input, nor fill the output with
  // what it writes to standard output.
  if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout)) abort();
  make_work_directory(directory_name);
  tul_init();
  return *g;
}

// Runs `f` inside the working directory, then restores the settings an effect may have claimed
// (standard input or output).
template <class F> void in_work_directory(const tul_globals_t &pristine, F &&f) {
  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || chdir(work_directory.c_str()) != 0) abort();
  f();
  if (fchdir(here) != 0) abort();
  close(here);
  *tul_get_globals() = pristine;
  *tul_get_effects_globals() = {tul_plot_off, tul_get_globals()};
}

}  // namespace effect_fuzz

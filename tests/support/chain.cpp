// Builds an effects chain from a test source, the requested effects and a sink, runs it and
// gathers the outcome. The source copies samples from the setup and the sink appends to the
// result; both reach the same Run through a pointer in their private areas. The signal description
// is handed from one add to the next, so each effect sees what the one before it produces. The
// first failure stops the building, and the chain then never flows but is still deleted.
#define TUL_MODULE "test_support"
#include "chain.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tul_i.h"

namespace tultest {

namespace {

struct Run {
  const ChainSetup &setup;
  ChainResult &result;
  size_t position = 0;  // the source's next sample
};

// The source and the sink reach the run through their private areas.
struct endpoint_priv {
  Run *run;
};
TLI_PLAIN_PRIV(endpoint_priv);

Run &run_of(tul_effect_t *effp) { return *static_cast<endpoint_priv *>(effp->priv)->run; }

int source_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  Run &run = run_of(effp);
  const ChainSetup &s = run.setup;
  // At least 1, so the division and remainder below are defined even for a signal without
  // channels.
  const unsigned ch = std::max(effp->out_signal.channels, 1u);
  size_t frames = *osamp / ch;
  if (s.max_frames) frames = std::min(frames, s.max_frames);
  size_t n = frames * ch;
  if (s.endless) {
    std::fill(obuf, obuf + n, 0);
  } else {
    // Clamping the position to the input size keeps the unsigned subtraction from wrapping if
    // before_flow moved it beyond the end.
    n = std::min(n, s.input.size() - std::min(run.position, s.input.size()));
    // Gives whole frames only: with 7 stereo samples left, 6 go out, and the next call finds 1,
    // rounds it to 0 and reports the end.
    n -= n % ch;
    std::copy_n(s.input.begin() + (long)run.position, n, obuf);
  }
  run.position += n;
  *osamp = n;
  return n ? TUL_SUCCESS : TUL_EOF;
}

int sink_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *, size_t *isamp,
              size_t *osamp) {
  Run &run = run_of(effp);
  std::vector<tul_sample_t> &out = run.result.output;
  out.insert(out.end(), ibuf, ibuf + *isamp);
  *osamp = 0;
  // The block is stored before the cap is tested, so the output can exceed the cap: with a cap of
  // 100 and blocks of 64, it ends at 128.
  return run.setup.cap && out.size() >= run.setup.cap ? TUL_EOF : TUL_SUCCESS;
}

const tul_effect_handler_t source_h = {
    "source",     nullptr, TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES, nullptr, nullptr,
    nullptr,      source_drain, nullptr, nullptr, sizeof(endpoint_priv)};
const tul_effect_handler_t sink_h = {"sink",  nullptr, TUL_EFFECT_MULTICHANNEL, nullptr,
                                     nullptr, sink_flow, nullptr, nullptr, nullptr,
                                     sizeof(endpoint_priv)};

const tul_effect_handler_t *find(const ChainSetup &s, const std::string &name) {
  // Test handlers are searched before the registry, so one may also stand in for a library effect
  // of the same name.
  for (const tul_effect_handler_t *h : s.extra_effects)
    if (h && h->name && name == h->name) return h;
  return tul_find_effect(name.c_str());
}

// Releases an effect record that is not (or no longer) the caller's to keep: after a failure
// the private area and what getopts allocated are still the caller's.
void release(tul_effect_t *effp, bool failed) {
  if (failed) {
    effp->handler.kill(effp);
    tli_free(effp->priv);
  }
  tli_free(effp);
}

}  // namespace

std::vector<tul_sample_t> ChainResult::channel(unsigned c, unsigned channels) const {
  std::vector<tul_sample_t> v;
  // Takes every channels-th sample from c on: c = 1 of 2 picks indexes 1, 3, 5.
  for (size_t i = c; i < output.size(); i += channels) v.push_back(output[i]);
  return v;
}

ChainResult run_effects(const ChainSetup &setup, const std::vector<EffectWords> &effects) {
  ChainResult r;
  Run run{setup, r};
  SavedGlobals saved;
  tul_globals_t *g = tul_get_globals();
  g->verbosity = setup.verbosity;
  if (setup.random_state) g->random_state = *setup.random_state;
  if (setup.bufsiz) g->bufsiz = setup.bufsiz;
  MessageCapture capture;

  tul_effects_chain_t *chain = tul_create_effects_chain(nullptr, nullptr);
  // The announced length counts samples over all channels and may deliberately differ from what
  // the source delivers.
  const uint64_t length =
      setup.endless ? TUL_UNKNOWN_LEN : setup.length.value_or(setup.input.size());
  tul_signalinfo_t signal = {setup.rate, setup.channels, setup.precision, length, setup.mult};
  auto want = [&] {
    if (setup.want) return setup.want(signal);
    tul_signalinfo_t w = signal;
    w.mult = nullptr;
    return w;
  };
  auto add_endpoint = [&](const tul_effect_handler_t &h) {
    tul_effect_t *effp = tul_create_effect(&h);
    static_cast<endpoint_priv *>(effp->priv)->run = &run;
    const tul_signalinfo_t w = want();
    const int res = tul_add_effect(chain, effp, &signal, &w);
    EXPECT_EQ(res, TUL_SUCCESS) << h.name;
    release(effp, res != TUL_SUCCESS);
    return res == TUL_SUCCESS;
  };

  bool ok = add_endpoint(source_h);
  for (const EffectWords &words : effects) {
    if (!ok) break;
    // Reset for each effect, so that after a failure the results describe the effect that failed,
    // not the one before it.
    r.getopts = r.add = TUL_EOF;
    r.in_chain = false;
    const tul_effect_handler_t *eh = words.empty() ? nullptr : find(setup, words[0]);
    if (!eh) {
      ok = false;
      break;
    }
    tul_effect_t *effp = tul_create_effect(eh);
    std::vector<char *> argv;
    // The effect's own name is left out, and the pointers refer to strings in the caller's list,
    // which outlives this call.
    for (size_t i = 1; i < words.size(); ++i) argv.push_back(const_cast<char *>(words[i].c_str()));
    r.getopts = tul_effect_options(effp, (int)argv.size(), argv.data());
    if (r.getopts != TUL_SUCCESS) {
      release(effp, true);
      ok = false;
      break;
    }
    const size_t count = chain->count;
    const tul_signalinfo_t w = want();
    r.add = tul_add_effect(chain, effp, &signal, &w);
    // Adding can succeed while leaving the effect out of the chain; only the count tells the two
    // apart.
    r.in_chain = chain->count > count;
    release(effp, r.add != TUL_SUCCESS);
    ok = r.add == TUL_SUCCESS;
  }
  if (ok) {
    r.added = true;
    r.after = signal;
    // Copied by value before the flow, because the signal holds just a pointer to the factor.
    r.after_mult = signal.mult ? *signal.mult : 0;
    if (setup.before_flow) setup.before_flow(chain, run.position);
    if (add_endpoint(sink_h)) {
      r.flow = tul_flow_effects(chain, nullptr, nullptr);
      r.clips = tul_effects_clips(chain);
    }
  }
  // Deletion comes before the messages are collected so that anything it reports is included, but
  // after the clips have been read from the chain.
  tul_delete_effects_chain(chain);
  r.random_state_after = g->random_state;
  r.messages = capture;
  return r;
}

ChainResult run_effect(const ChainSetup &setup, const std::string &name,
                       const std::vector<std::string> &args) {
  EffectWords words = {name};
  words.insert(words.end(), args.begin(), args.end());
  return run_effects(setup, {words});
}

}  // namespace tultest

// Test helper: runs effects through the chain engine between a test source that gives known
// samples and a sink that keeps what reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "messages.h"
#include "tul.h"

namespace tultest {

// One effect: its name, then its arguments.
using EffectWords = std::vector<std::string>;

struct ChainSetup {
  std::vector<tul_sample_t> input;  // interleaved whole frames the source gives
  double rate = 48000;
  unsigned channels = 1;
  unsigned precision = 32;
  std::optional<uint64_t> length;  // the length the source announces; default input.size()
  bool endless = false;            // the source gives silence without end, of unknown length
  size_t max_frames = 0;           // frames per source drain at most; 0 for as many as fit
  double *mult = nullptr;          // the headroom factor the source's signal carries
  size_t cap = 0;                  // the sink ends the run once it holds this many samples
  unsigned verbosity = 4;          // during the run
  std::optional<int32_t> random_state;  // set before the run
  size_t bufsiz = 0;  // samples per buffer during the run; 0 keeps the library's
  // What each effect is asked for, given the signal reaching it. By default that signal
  // without a headroom factor, as an output file asks: headroom passes on only by the chain.
  std::function<tul_signalinfo_t(const tul_signalinfo_t &)> want;
  // Handlers for names the registry does not know (test effects).
  std::vector<const tul_effect_handler_t *> extra_effects;
  // Called once every effect is added, before the sink: `position` is the source's next
  // sample, as a front end seeking its input would set it.
  std::function<void(tul_effects_chain_t *chain, size_t &position)> before_flow;
};

struct ChainResult {
  bool added = false;     // every effect was found, took its arguments and was added (or left
                          // out as having no effect)
  int getopts = TUL_EOF;  // of the last effect tried
  int add = TUL_EOF;      // tul_add_effect of the last effect tried; TUL_EOF if not tried
  bool in_chain = false;  // the last effect tried is in the chain (not left out)
  int flow = TUL_EOF;     // tul_flow_effects, run only when everything was added
  uint64_t clips = 0;     // of the effects between source and sink
  tul_signalinfo_t after{};  // the signal reaching the sink
  double after_mult = 0;     // *after.mult when the sink started (0 without a factor)
  std::vector<tul_sample_t> output;
  Messages messages;  // everything issued during the run, the chain's deletion included
  int32_t random_state_after = 0;

  // Channel c of the output, of `channels` interleaved channels.
  std::vector<tul_sample_t> channel(unsigned c, unsigned channels) const;
};

// source -> each effect -> sink. Library settings are put back afterwards.
ChainResult run_effects(const ChainSetup &setup, const std::vector<EffectWords> &effects);
ChainResult run_effect(const ChainSetup &setup, const std::string &name,
                       const std::vector<std::string> &args = {});

}  // namespace tultest

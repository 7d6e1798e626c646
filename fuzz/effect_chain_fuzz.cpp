// Builds chains of up to four effects from arbitrary bytes and runs them, in process, on a short
// synthesised input, as `tul in out effect args... effect args...` would:
//   byte 0  the channel count, 1 to 4;  byte 1  the rate (a table of common rates)
//   byte 2  the input's length in frames, 1 to 2048 (times 8)
// then per effect: a byte choosing its name (every effect a user can name), a byte giving how
// many argument words follow (0 to 5), and two bytes per word: a number, position or time from
// a dictionary followed by a unit, or a word from a dictionary of option letters and names.
// Nothing may crash, leak, hang or allocate without bound (the work is capped: a short input,
// a bound on steps and on output). And the length rules hold: when the last effect announces
// a known output length and the run ends by itself (no cap reached), the sink receives
// exactly that many samples, or at most that many when some effect had an input of unknown
// length (an announced length is then the most it can give).
#define TUL_MODULE "fuzz"
#include "tul_i.h"

#include "effect_fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace effect_fuzz;

constexpr size_t kMaxEffects = 4;
constexpr size_t kMaxArgs = 5;
// Each step moves at most a buffer through one effect: enough for a long chain on the short
// input, not for effects that stretch it a thousandfold one after another.
constexpr unsigned kChainSteps = 2000;

const double kRates[] = {8000, 11025, 16000, 22050, 44100, 48000, 96000, 1000};

// Numbers as effects take them: plain, signed, fractional, huge, tiny, positions and times.
const char *const kNumbers[] = {
    "0",     "1",      "2",     "3",      "4",     "-1",     "-2",    "0.5",    "-0.5",  "0.1",
    "0.01",  "0.001",  "10",    "-10",    "20",    "-20",    "100",   "-100",   "440",   "1000",
    "3000",  "20000",  "44100", "48000",  "1e3",   "1e9",    "-1e9",  "1e-9",   "1e300", "0.0",
    "=0",    "=0.01",  "=1",    "-0.01",  "-0",    "0:01",   "0:00.1", "1:00",  "00:00:00.05",
    "+0.02", "0.25",   "0.75",  "0.99",   "1.01",  "7",      "12",    "64",     "256",   "65536",
    "999999", "1.5",   "2.5",   "5",      "50",    "200",    "-6",    "-3",     "6",     "30",
    "90",    "180",    "360",   "nan",    "inf",   "-inf",   "0x10",  "1,2",    "0.3,0.1", "1:2",
};

// Units and suffixes as effects read them: samples, seconds, kilo, hertz, octaves, Q, slope,
// cents, decibels, percent.
const char *const kUnits[] = {"", "", "", "s", "k", "h", "o", "q", "d", "%", "dB", "c", "t", "p", "m"};

// Option letters, keywords and names effects accept.
const char *const kWords[] = {
    "-h",     "-l",     "-s",     "-q",     "-v",    "-b",     "-n",     "-p",     "-a",
    "-t",     "-r",     "-m",     "-o",     "-c",    "-d",     "-e",     "-f",     "-g",
    "-i",     "-x",     "-w",     "-u",     "-L",    "-M",     "-I",     "-H",     "-S",
    "sine",   "square", "triangle", "sawtooth", "trapezium", "exp", "noise", "whitenoise",
    "pinknoise", "brownnoise", "pluck", "tpdf", "mix", "amod", "fmod", "create",
    "amplitude", "power", "dB", "mid", "both", "left", "right", "cut", "gain", "linear",
    "-1", "reverse", "0", "1", "=0", "0.5", "a", "b", "c", "--", "-", "v", "f", "e", "k",
    "tmp_profile", "mid-side",
};

template <size_t N> const char *pick(const char *const (&table)[N], uint8_t b) { return table[b % N]; }

struct parsed_effect {
  const tul_effect_handler_t *handler;
  std::vector<std::string> args;
};

std::vector<const tul_effect_handler_t *> user_effects() {
  std::vector<const tul_effect_handler_t *> out;
  for (const tul_effect_fn_t *fn = tul_get_effect_fns(); *fn; ++fn) {
    const tul_effect_handler_t *h = (*fn)();
    // Nameless records (a base other effects build on) are no effect a user can name.
    if (h && h->name && !(h->flags & TUL_EFFECT_LIBRARY_ONLY)) out.push_back(h);
  }
  return out;
}

// The chain of effects the bytes describe.
std::vector<parsed_effect> parse(const std::vector<const tul_effect_handler_t *> &effects,
                                 const uint8_t *data, size_t size) {
  std::vector<parsed_effect> chain;
  size_t i = 0;
  while (chain.size() < kMaxEffects && i + 2 <= size) {
    parsed_effect e{effects[data[i] % effects.size()], {}};
    const size_t nargs = data[i + 1] % (kMaxArgs + 1);
    i += 2;
    for (size_t a = 0; a < nargs && i + 2 <= size; ++a, i += 2) {
      const uint8_t x = data[i], y = data[i + 1];
      if (x < 160)
        e.args.push_back(std::string(pick(kNumbers, x)) + pick(kUnits, y));
      else
        e.args.push_back(pick(kWords, y));
    }
    chain.push_back(std::move(e));
  }
  return chain;
}

std::string describe(const std::vector<parsed_effect> &chain) {
  std::string s;
  for (const parsed_effect &e : chain) {
    s += ' ';
    s += e.handler->name;
    for (const std::string &a : e.args) s += ' ' + a;
  }
  return s;
}

void run_chain(std::vector<parsed_effect> &parsed, unsigned channels, double rate, size_t frames) {
  // Every effect takes its options first, as the command line is parsed before any starts.
  std::vector<tul_effect_t *> created;
  for (parsed_effect &e : parsed) {
    tul_effect_t *effp = tul_create_effect(e.handler);
    std::vector<char *> argv;
    for (std::string &a : e.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (tul_effect_options(effp, (int)e.args.size(), argv.data()) != TUL_SUCCESS) {
      discard_effect(effp);
      for (tul_effect_t *c : created) discard_effect(c);
      return;
    }
    created.push_back(effp);
  }

  run_t run{};
  run.source_frames = frames;
  run.max_steps = kChainSteps;
  tul_effects_chain_t *chain = tul_create_effects_chain(nullptr, nullptr);
  tul_signalinfo_t signal = {rate, channels, 16, frames * channels, nullptr};
  bool ok = add_endpoint(chain, &source_handler, &run, &signal);
  size_t next = 0;
  // Whether every effect was given an input of known length: then the lengths it announces are
  // exact; after an effect that cannot tell (silence, vad), an announced length is a bound.
  bool known_inputs = true;
  for (; ok && next < created.size(); ++next) {
    tul_effect_t *effp = created[next];
    if (signal.length == TUL_UNKNOWN_LEN) known_inputs = false;
    tul_signalinfo_t want = signal;
    if (tul_add_effect(chain, effp, &signal, &want) != TUL_SUCCESS) {
      ok = false;
      effp->handler.kill(effp);  // start failed: what getopts allocated is still the effect's
      tli_free(effp->priv);
    }
    tli_free(effp);
    // Later effects see what this one gives; a chain beyond what a sink takes is not run.
    if (ok && (!signal.channels || signal.channels > kMaxChannels || !(signal.rate > 0)))
      ok = false;
  }
  // Effects never added are released as the front end releases them after a usage error.
  for (size_t k = next; k < created.size(); ++k) discard_effect(created[k]);
  const uint64_t announced = signal.length;
  if (ok && add_endpoint(chain, &sink_handler, &run, &signal)) {
    const int r = tul_flow_effects(chain, count_steps, &run);
    const bool capped = run.steps >= kChainSteps || run.output >= kMaxOutput;
    // An effect may end the stream early (trim reaching its end) and still report TUL_EOF from
    // the run; only a run that was cut short by the caps proves nothing about lengths.
    (void)r;
    const bool wrong = known_inputs ? announced != run.output : run.output > announced;
    if (!capped && announced != TUL_UNKNOWN_LEN && wrong) {
      fprintf(stderr, "effect chain finding: %u channels, %g Hz, %zu frames,%s: announced %llu samples, gave %zu\n",
              channels, rate, frames, describe(parsed).c_str(), (unsigned long long)announced, run.output);
      abort();
    }
  }
  tul_delete_effects_chain(chain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const tul_globals_t pristine = [] {
    prepare_library("tul_effect_chain");
    // Smaller buffers than a user's: each step of the bounded run does less work.
    tul_get_globals()->bufsiz = 2048;
    return *tul_get_globals();
  }();
  static const std::vector<const tul_effect_handler_t *> effects = user_effects();
  if (size < 5 || effects.empty()) return 0;
  const unsigned channels = 1 + data[0] % 4;
  const double rate = kRates[data[1] % (sizeof kRates / sizeof *kRates)];
  const size_t frames = 8 * (1 + (size_t)data[2]);
  std::vector<parsed_effect> chain = parse(effects, data + 3, size - 3);
  if (chain.empty()) return 0;
  if (getenv("TUL_FUZZ_MESSAGES"))
    fprintf(stderr, "chain: %u channels, %g Hz, %zu frames,%s\n", channels, rate, frames, describe(chain).c_str());
  in_work_directory(pristine, [&] { run_chain(chain, channels, rate, frames); });
  return 0;
}

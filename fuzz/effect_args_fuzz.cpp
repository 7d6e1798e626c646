// Feeds arbitrary argument words to every effect a user can name: the input is text, words
// split at blanks: a channel count, a sample rate, an effect name and its arguments, as in
//   2 44100 vol 0.5 amplitude
// The effect takes its options; when it accepts them it is started on a tiny chain (a source of
// a few hundred frames, the effect, a sink) and run to its end, then deleted. Nothing may crash,
// hang, leak or allocate without bound, whatever the words.
#define TUL_MODULE "fuzz"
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
#include <vector>

namespace {

constexpr size_t kSourceFrames = 300;
constexpr size_t kMaxWords = 24;
constexpr size_t kMaxWordLength = 256;
constexpr size_t kMaxChannels = 32;
// Output beyond this ends the run: an effect asked for hours of padding or synthesis is not
// stuck, only long.
constexpr size_t kMaxOutput = size_t(1) << 18;
constexpr unsigned kMaxSteps = 200000;

struct run_t {
  size_t position;  // source frames given
  size_t output;    // samples the sink took
  unsigned steps;
};

struct endpoint_priv {
  run_t *run;
};
TLI_PLAIN_PRIV(endpoint_priv);

run_t *run_of(tul_effect_t *effp) { return tli_priv<endpoint_priv>(effp)->run; }

// A sine per channel, a different frequency each, at half scale.
int source_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  run_t *run = run_of(effp);
  const size_t ch = effp->out_signal.channels ? effp->out_signal.channels : 1;
  size_t frames = *osamp / ch;
  if (frames > kSourceFrames - run->position) frames = kSourceFrames - run->position;
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < ch; ++c)
      obuf[i * ch + c] =
          (tul_sample_t)(1073741824.0 * std::sin(0.05 * (double)(run->position + i) * (double)(c + 1)));
  run->position += frames;
  *osamp = frames * ch;
  return frames ? TUL_SUCCESS : TUL_EOF;
}

int sink_flow(tul_effect_t *effp, const tul_sample_t *, tul_sample_t *, size_t *isamp,
              size_t *osamp) {
  run_t *run = run_of(effp);
  run->output += *isamp;
  *osamp = 0;
  return run->output >= kMaxOutput ? TUL_EOF : TUL_SUCCESS;
}

const tul_effect_handler_t source_handler = {
    .name = "source",
    .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
    .drain = source_drain,
    .priv_size = tli_priv_size<endpoint_priv>(),
};

const tul_effect_handler_t sink_handler = {
    .name = "sink",
    .flags = TUL_EFFECT_MULTICHANNEL,
    .flow = sink_flow,
    .priv_size = tli_priv_size<endpoint_priv>(),
};

int count_steps(bool, void *client) {
  run_t *run = static_cast<run_t *>(client);
  return ++run->steps >= kMaxSteps;
}

// Every message is formatted, as a printer would, and dropped.
void swallow(unsigned, const char *, const char *fmt, va_list ap) {
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
}

// Effects that write files (a noise profile, say) take their names from their arguments: they
// run in a directory of their own, removed at exit, and names with a '/' are refused. The
// fuzzer's own directory is current again between inputs (its corpus paths are relative).
std::string work_directory;

void remove_work_directory() {
  std::error_code ec;
  std::filesystem::remove_all(work_directory, ec);
}

void make_work_directory() {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tul_effect_args_XXXXXX";
  if (!mkdtemp(templ.data())) abort();
  work_directory = templ;
  atexit(remove_work_directory);
}

std::vector<std::string> split_words(const uint8_t *data, size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i <= size; ++i) {
    const char c = i < size ? (char)data[i] : ' ';
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (words.size() > kMaxWords) break;
    } else if (word.size() < kMaxWordLength) {
      word += c;
    }
  }
  return words;
}

// Adds an endpoint; it is the chain's from then on, or released here when refused.
bool add_endpoint(tul_effects_chain_t *chain, const tul_effect_handler_t *h, run_t *run,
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

void run_effect(const tul_effect_handler_t *h, unsigned channels, double rate,
                std::vector<std::string> &args) {
  tul_effect_t *effp = tul_create_effect(h);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (tul_effect_options(effp, (int)args.size(), argv.data()) != TUL_SUCCESS) {
    effp->handler.kill(effp);
    tli_free(effp->priv);
    tli_free(effp);
    return;
  }
  run_t run{};
  tul_effects_chain_t *chain = tul_create_effects_chain(nullptr, nullptr);
  tul_signalinfo_t signal = {rate, channels, 16, kSourceFrames * channels, nullptr};
  if (!add_endpoint(chain, &source_handler, &run, &signal)) {
    effp->handler.kill(effp);
    tli_free(effp->priv);
    tli_free(effp);
    tul_delete_effects_chain(chain);
    return;
  }
  tul_signalinfo_t want = signal;
  const bool added = tul_add_effect(chain, effp, &signal, &want) == TUL_SUCCESS;
  if (!added) {
    effp->handler.kill(effp);  // start failed: what getopts allocated is still the effect's
    tli_free(effp->priv);
  }
  tli_free(effp);
  if (added && signal.channels && signal.channels <= kMaxChannels &&
      add_endpoint(chain, &sink_handler, &run, &signal))
    tul_flow_effects(chain, count_steps, &run);
  tul_delete_effects_chain(chain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const tul_globals_t pristine = [] {
    tul_globals_t *g = tul_get_globals();
    g->verbosity = 0;
    g->output_message_handler = swallow;
    g->repeatable = true;
    // No effect may wait on the terminal or the test runner's input, nor fill the output
    // with what it writes to standard output.
    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout)) abort();
    make_work_directory();
    tul_init();
    return *g;
  }();

  std::vector<std::string> words = split_words(data, size);
  if (words.size() < 3) return 0;
  for (const std::string &w : words)
    if (w.find('/') != std::string::npos) return 0;

  const long channels = strtol(words[0].c_str(), nullptr, 10);
  const double rate = strtod(words[1].c_str(), nullptr);
  if (channels < 1 || channels > (long)kMaxChannels || !(rate >= 1 && rate <= 1e7)) return 0;
  const tul_effect_handler_t *h = tul_find_effect(words[2].c_str());
  // Library-only effects take a stream, not words, as their argument.
  if (!h || (h->flags & TUL_EFFECT_LIBRARY_ONLY)) return 0;

  std::vector<std::string> args(words.begin() + 3, words.end());
  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || chdir(work_directory.c_str()) != 0) abort();
  run_effect(h, (unsigned)channels, rate, args);
  if (fchdir(here) != 0) abort();
  close(here);

  *tul_get_globals() = pristine;  // what an effect claimed (standard input or output) is free again
  *tul_get_effects_globals() = {tul_plot_off, tul_get_globals()};
  return 0;
}

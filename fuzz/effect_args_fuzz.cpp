// Feeds arbitrary argument words to every effect a user can name: the input is text, words
// split at blanks: a channel count, a sample rate, an effect name and its arguments, as in
//   2 44100 vol 0.5 amplitude
// The effect takes its options; when it accepts them it is started on a tiny chain (a source of
// a few hundred frames, the effect, a sink) and run to its end, then deleted. Nothing may crash,
// hang, leak or allocate without bound, whatever the words.
#define TUL_MODULE "fuzz"
#include "tul_i.h"

#include "effect_fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace effect_fuzz;

constexpr size_t kSourceFrames = 300;
constexpr size_t kMaxWords = 24;
constexpr size_t kMaxWordLength = 256;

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

void run_effect(const tul_effect_handler_t *h, unsigned channels, double rate,
                std::vector<std::string> &args) {
  tul_effect_t *effp = tul_create_effect(h);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (tul_effect_options(effp, (int)args.size(), argv.data()) != TUL_SUCCESS) {
    discard_effect(effp);
    return;
  }
  run_t run{};
  run.source_frames = kSourceFrames;
  tul_effects_chain_t *chain = tul_create_effects_chain(nullptr, nullptr);
  tul_signalinfo_t signal = {rate, channels, 16, kSourceFrames * channels, nullptr};
  if (!add_endpoint(chain, &source_handler, &run, &signal)) {
    discard_effect(effp);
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
  static const tul_globals_t pristine = prepare_library("tul_effect_args");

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
  in_work_directory(pristine, [&] { run_effect(h, (unsigned)channels, rate, args); });
  return 0;
}

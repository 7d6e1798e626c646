// The tul program: mode from the program name, the message printer, the file list and the
// effects chains from the command line, opening the inputs, the processing runs, the clipping
// reports and the cleanup.
#define TUL_MODULE "tul"
#include "tul_i.h"
#include "tul_fe.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// State

const char *myname;
int tul_mode = TUL_MODE_NORMAL;
bool stdin_is_a_tty;

file_entry_t **files;
size_t file_count;
size_t input_count;

bool is_player;
int combine_method = COMBINE_NOT_GIVEN;
tul_option_t show_progress = TUL_OPTION_DEFAULT;
int replay_gain_mode = RG_DEFAULT;
bool uservolume;
bool interactive;
bool is_guarded;
bool do_guarded_norm;
char *norm_level;
char *play_rate_arg;
bool no_clobber;
bool no_dither;
char *effects_filename;

size_t eff_chain_count;
size_t current_eff_chain;
size_t *nuser_effects;
effect_args_t **user_effargs;
size_t *user_effargs_size;
tul_effect_t **user_efftab;
size_t user_efftab_size;
static size_t eff_chain_slots;  // allocated entries of the three per-chain arrays

tul_signalinfo_t ofile_signal_options;
tul_encodinginfo_t ofile_encoding_options;
int output_method;
size_t output_count;
tul_effects_chain_t *effects_chain;
tul_effect_t *save_output_eff;

tul_signalinfo_t combiner_signal;
tul_encodinginfo_t combiner_encoding;
size_t current_input;
uint64_t read_wide_samples;
uint64_t input_wide_samples;
uint64_t output_samples;
uint64_t combined_wide_samples;
bool input_eof;
bool output_eof;
bool very_first_effchain = true;
uint64_t mixing_clips;
tul_sample_t omax[2];
tul_sample_t omin[2];

volatile sig_atomic_t user_abort;
volatile sig_atomic_t user_skip;
volatile sig_atomic_t abort_signal;
bool io_failed;

bool success;
std::string *failure_text;
static bool cleanup_called;
static bool reported_tul_opts;
static char *tul_opts;  // copy of the TUL_OPTS text
struct timeval load_timeofday;

// ---------------------------------------------------------------------------
// Messages

// A message never changes errno: its caller may report errno's reason after it.
static void output_message(unsigned level, const char *filename, const char *fmt, va_list ap) {
  static const char *const level_words[] = {"FAIL", "WARN", "INFO", "DBUG"};
  struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
  } keep_errno;
  if (failure_text && level == 1) {
    va_list copy;
    va_copy(copy, ap);
    char kept[4096];
    vsnprintf(kept, sizeof kept, fmt, copy);
    va_end(copy);
    *failure_text = kept;
  }
  if (tul_get_globals()->verbosity < level) return;
  char base[128];
  tul_basename(base, sizeof base, filename ? filename : "");
  fprintf(stderr, "%s %s %s: ", myname, level_words[level >= 1 && level <= 4 ? level - 1 : 3],
          base);
  // Messages quote names and texts from files: keep line breaks and tabs, but never let them
  // carry other control characters to the terminal.
  char text[4096];
  vsnprintf(text, sizeof text, fmt, ap);
  for (char *part = text;;) {
    const size_t n = strcspn(part, "\n\t");
    const char keep = part[n];
    part[n] = 0;
    fputs(printable(part, stderr).c_str(), stderr);
    if (!keep) break;
    fputc(keep, stderr);
    part += n + 1;
  }
  fputc('\n', stderr);
}

// ---------------------------------------------------------------------------
// Small shared helpers

const char *str_time(double seconds) {
  static char buffers[16][50];
  static unsigned next;
  char *s = buffers[next++ & 15];
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  if (seconds > 359999999.0) seconds = 359999999.0;  // keeps the text within its buffer
  // Rounded to hundredths first, so that 59.999 s reads as a minute, not as "60.00" seconds.
  const long long hundredths = std::llround(seconds * 100);
  const long long hours = hundredths / 360000, minutes = hundredths / 6000 % 60;
  snprintf(s, 50, "%02lld:%02lld:%02lld.%02lld", hours, minutes, hundredths / 100 % 60, hundredths % 100);
  return s;
}

bool is_pseudo_effect(const char *name) {
  return name && (strcmp(name, "newfile") == 0 || strcmp(name, "restart") == 0 ||
                  strcmp(name, ":") == 0);
}

// ---------------------------------------------------------------------------
// File entries and option records

void init_file_options(file_entry_t *f) {
  memset(f, 0, sizeof *f);
  tul_init_encodinginfo(&f->encoding);
  f->volume_factor = HUGE_VAL;
  f->replay_gain_db = HUGE_VAL;
}

void free_file_options(file_entry_t *f) {
  free(f->filetype);
  f->filetype = nullptr;
  tul_delete_comments(&f->oob.comments);
}

void copy_file_options(file_entry_t *dst, const file_entry_t *src) {
  *dst = *src;
  dst->filename = nullptr;
  dst->filetype = src->filetype ? tli_strdup(src->filetype) : nullptr;
  dst->oob.comments = tul_copy_comments(src->oob.comments);
  dst->stream = nullptr;
}

// True when the record differs from a blank one (options given with no file name after them).
static bool options_given(const file_entry_t *f) {
  file_entry_t blank;
  init_file_options(&blank);
  return f->filetype || memcmp(&f->signal, &blank.signal, sizeof blank.signal) != 0 ||
         f->encoding.encoding != blank.encoding.encoding ||
         f->encoding.bits_per_sample != blank.encoding.bits_per_sample ||
         f->encoding.compression != blank.encoding.compression ||
         f->encoding.reverse_bytes != blank.encoding.reverse_bytes ||
         f->encoding.reverse_nibbles != blank.encoding.reverse_nibbles ||
         f->encoding.reverse_bits != blank.encoding.reverse_bits ||
         f->encoding.opposite_endian != blank.encoding.opposite_endian ||
         f->volume_factor != blank.volume_factor || tul_num_comments(f->oob.comments) != 0 ||
         f->literal_name;
}

file_entry_t *add_file(const file_entry_t *options, const char *filename) {
  if (!filename) usage("missing filename");
  file_entry_t *f = (file_entry_t *)tli_malloc(sizeof *f);
  copy_file_options(f, options);
  f->filename = tli_strdup(filename);
  files = (file_entry_t **)tli_realloc(files, (file_count + 1) * sizeof *files);
  files[file_count++] = f;
  return f;
}

// A playlist entry: never a command or a URL by its name alone.
static int add_playlist_entry(void *options, const char *filename) {
  file_entry_t *f = add_file((const file_entry_t *)options, filename);
  f->open_literally = true;
  return TUL_SUCCESS;
}

static void add_glob_matches(const file_entry_t *options, const char *pattern) {
  struct stat st;
  if (strpbrk(pattern, "*?[{~") && stat(pattern, &st) == 0) {
    // A file whose name only looks like a pattern: the user meant that file.
    add_file(options, pattern);
    return;
  }
  glob_t globbuf;
  memset(&globbuf, 0, sizeof globbuf);
  errno = 0;
  int r = glob(pattern, GLOB_BRACE | GLOB_TILDE, nullptr, &globbuf);
  if (r == GLOB_NOMATCH) {
    // Nothing matched: the word stands as it was typed, special meanings included.
    add_file(options, pattern);
  } else if (r != 0) {
    tli_fail("glob: %s", strerror(errno ? errno : EIO));
    globfree(&globbuf);
    exit(1);
  } else {
    for (size_t i = 0; i < globbuf.gl_pathc; ++i) {
      file_entry_t *f = add_file(options, globbuf.gl_pathv[i]);
      // A match names an existing path; unless it is the word itself, it has no command
      // or URL meaning.
      f->open_literally = strcmp(globbuf.gl_pathv[i], pattern) != 0;
    }
  }
  globfree(&globbuf);
}

// ---------------------------------------------------------------------------
// Effects chains as given on the command line or in an effects file

void add_eff_chain(void) {
  if (eff_chain_slots) ++eff_chain_count;
  if (eff_chain_count + 1 > eff_chain_slots) {
    eff_chain_slots = eff_chain_count + 1;
    user_effargs = (effect_args_t **)tli_realloc(user_effargs, eff_chain_slots * sizeof *user_effargs);
    user_effargs_size = (size_t *)tli_realloc(user_effargs_size, eff_chain_slots * sizeof(size_t));
    nuser_effects = (size_t *)tli_realloc(nuser_effects, eff_chain_slots * sizeof(size_t));
  }
  user_effargs[eff_chain_count] = nullptr;
  user_effargs_size[eff_chain_count] = 0;
  nuser_effects[eff_chain_count] = 0;
}

void free_eff_chains(void) {
  for (size_t i = 0; i < eff_chain_slots; ++i) {
    for (size_t j = 0; user_effargs[i] && j < nuser_effects[i]; ++j) {
      effect_args_t *e = &user_effargs[i][j];
      free(e->name);
      for (int k = 0; k < e->argc; ++k) free(e->argv[k]);
      free(e->argv);
    }
    free(user_effargs[i]);
  }
  free(user_effargs);
  free(user_effargs_size);
  free(nuser_effects);
  user_effargs = nullptr;
  user_effargs_size = nullptr;
  nuser_effects = nullptr;
  eff_chain_slots = 0;
  eff_chain_count = 0;
  current_eff_chain = 0;
}

void parse_effects(int argc, char **argv) {
  while (optstate.ind < argc) {
    size_t chain = eff_chain_count;
    size_t n = nuser_effects[chain];
    if (n == user_effargs_size[chain]) {
      size_t grown = user_effargs_size[chain] + 8;
      user_effargs[chain] =
          (effect_args_t *)tli_realloc(user_effargs[chain], grown * sizeof(effect_args_t));
      for (size_t i = user_effargs_size[chain]; i < grown; ++i)
        user_effargs[chain][i] = effect_args_t{nullptr, 0, nullptr, 0};
      user_effargs_size[chain] = grown;
    }
    const char *name = argv[optstate.ind];
    if (strcmp(name, ":") == 0) {
      ++optstate.ind;
      if (n) add_eff_chain();
      continue;
    }
    bool pseudo = is_pseudo_effect(name);
    if (pseudo && n) {
      add_eff_chain();  // newfile and restart always form a chain of their own
      continue;
    }
    if (pseudo && strcmp(name, "newfile") == 0) output_method = 1;

    effect_args_t *e = &user_effargs[chain][n];
    e->name = tli_strdup(name);
    ++optstate.ind;
    while (optstate.ind < argc && !tul_find_effect(argv[optstate.ind]) &&
           !is_pseudo_effect(argv[optstate.ind])) {
      if (e->argc == e->argv_capacity) {
        e->argv_capacity += 8;
        e->argv = (char **)tli_realloc(e->argv, (size_t)e->argv_capacity * sizeof *e->argv);
      }
      e->argv[e->argc++] = tli_strdup(argv[optstate.ind++]);
    }
    ++nuser_effects[chain];
    if (pseudo) add_eff_chain();
  }
}

// A chain that is only "newfile" or "restart".
static bool is_pseudo_chain(size_t chain) {
  return chain < eff_chain_count && nuser_effects[chain] == 1 &&
         is_pseudo_effect(user_effargs[chain][0].name);
}

// Every effect name of every chain must be known before anything is processed.
static void check_effect_names(void) {
  for (size_t i = 0; i < eff_chain_count; ++i)
    for (size_t j = 0; j < nuser_effects[i]; ++j) {
      const char *name = user_effargs[i][j].name;
      if (!tul_find_effect(name) && !(is_pseudo_effect(name) && nuser_effects[i] == 1)) {
        tli_fail("Cannot find an effect called `%s'.", name);
        exit(1);
      }
    }
  // --plot prints a filter's response and stops: without such an effect it would run on.
  if (tul_get_effects_globals()->plot != tul_plot_off) {
    bool plots = false;
    for (size_t i = 0; i < eff_chain_count; ++i)
      for (size_t j = 0; j < nuser_effects[i]; ++j) {
        const tul_effect_handler_t *h = tul_find_effect(user_effargs[i][j].name);
        plots |= h && (h->flags & TUL_EFFECT_PLOTS);
      }
    if (!plots) {
      tli_fail("--plot: none of the effects given can plot its response (filters such as `lowpass' can)");
      exit(1);
    }
  }
}

// ---------------------------------------------------------------------------
// Cleanup

static void cleanup(void) {
  if (cleanup_called) return;
  cleanup_called = true;

  if (!success && tul_opts && *tul_opts && !reported_tul_opts)
    tli_report("used TUL_OPTS=%s", tul_opts);

  for (size_t i = 0; i < input_count; ++i) {
    if (files[i]->stream) tul_close(files[i]->stream);
    files[i]->stream = nullptr;
  }
  if (file_count) {
    file_entry_t *out = ofile();
    if (out->stream) {
      // A failed run keeps an existing output file as it was.
      if (success)
        tul_close(out->stream);
      else
        tul_close_discard(out->stream);
      out->stream = nullptr;
    }
    if (!success) remove_output_if_made();
  }
  for (size_t i = 0; i < file_count; ++i) {
    free_file_options(files[i]);
    free(files[i]->filename);
    free(files[i]);
  }
  free(files);
  files = nullptr;
  file_count = input_count = 0;

  restore_terminal();

  if (effects_chain) tul_delete_effects_chain(effects_chain);
  effects_chain = nullptr;
  release_user_effects();
  free(user_efftab);
  user_efftab = nullptr;
  tul_globals_t *g = tul_get_globals();
  free(g->temp_directory);
  g->temp_directory = nullptr;
  free(play_rate_arg);
  free(effects_filename);
  free(norm_level);
  play_rate_arg = effects_filename = norm_level = nullptr;
  free(tul_opts);
  tul_opts = nullptr;
  tul_quit();
}

static void atexit_cleanup(void) { cleanup(); }

// ---------------------------------------------------------------------------
// Opening the inputs

static tul_format_t *open_input(file_entry_t *f) {
  // Names from playlists and wildcard matches are paths, never commands or URLs.
  if (f->open_literally)
    return tli_open_read_literal(f->filename, &f->signal, &f->encoding, f->filetype);
  return tul_open_read(f->filename, &f->signal, &f->encoding, f->filetype);
}

// Closes the inputs at the end of a run; a failure there (a download that failed, say) means
// the audio read was not the whole input.
static void close_inputs(void) {
  for (size_t i = 0; i < input_count; ++i) {
    if (!files[i]->stream) continue;
    if (tul_close(files[i]->stream) != TUL_SUCCESS) io_failed = true;
    files[i]->stream = nullptr;
  }
}

// Whether every input says how long it is (files, not recordings from a device).
static bool inputs_of_known_length(void) {
  for (size_t i = 0; i < input_count; ++i) {
    const tul_format_t *ft = files[i]->stream;
    if (!ft || (ft->handler.flags & TUL_FILE_DEVICE) || ft->signal.length == TUL_UNKNOWN_LEN ||
        ft->signal.length == TUL_IGNORE_LENGTH)
      return false;
  }
  return input_count > 0;
}

// A word of the file list that names no file and looks like a name: most likely a mistyped
// effect, which made the words after it file names too.
static void hint_unknown_effect(void) {
  for (size_t i = 0; i < file_count; ++i) {
    const char *w = files[i]->filename;
    if (!w || !isalpha((unsigned char)w[0])) continue;
    bool word = true;
    for (const char *c = w; *c && word; ++c) word = isalnum((unsigned char)*c) || *c == '_' || *c == '-';
    struct stat st;
    if (!word || stat(w, &st) == 0 || tul_find_effect(w)) continue;
    tli_fail("`%s' is neither a file nor a known effect; effects come after the output file", w);
    return;
  }
}

static void open_inputs(void) {
  size_t n = input_count;
  signal(SIGINT, SIG_IGN);  // a Ctrl-C while opening (a pipe, a URL) is not a skip
  for (size_t j = n; j-- > 0;) {
    file_entry_t *f = files[j];
    if (combine_method == COMBINE_MIX && !uservolume) f->volume_factor = 1.0 / (double)n;
    if (combine_method == COMBINE_MIX_POWER && !uservolume) f->volume_factor = 1.0 / sqrt((double)n);

    if (tul_mode == TUL_MODE_RECORDER && j == 0) {
      // The recording device takes its parameters from the file that follows it.
      if (n >= 2 && files[1]->stream) {
        f->signal = files[1]->stream->signal;
        f->encoding = files[1]->stream->encoding;
      } else {
        f->signal = ofile()->signal;
        f->encoding = ofile()->encoding;
      }
      f->signal.length = 0;  // a recording runs until stopped
      f->signal.mult = nullptr;
    }
    f->stream = open_input(f);
    if (!f->stream && is_player && input_count > 1) {
      // A player goes on with the other files; the failure has been reported.
      tli_warn("skipping `%s'", f->filename);
      free_file_options(f);
      free(f->filename);
      free(f);
      memmove(&files[j], &files[j + 1], (file_count - j - 1) * sizeof *files);
      --file_count;
      --input_count;
      continue;
    }
    if (!f->stream) {
      hint_unknown_effect();
      exit(2);
    }
    if (show_progress == TUL_OPTION_DEFAULT && (f->stream->handler.flags & TUL_FILE_DEVICE) &&
        !(f->stream->handler.flags & TUL_FILE_PHONY))
      show_progress = TUL_OPTION_YES;
  }
}

// ---------------------------------------------------------------------------
// Replay gain

static bool same_comment(size_t a, size_t b, const char *key) {
  const char *x = tul_find_comment(files[a]->stream->oob.comments, key);
  const char *y = tul_find_comment(files[b]->stream->oob.comments, key);
  return x && y && tli_strcasecmp(x, y) == 0;
}

static bool find_replay_gain(file_entry_t *f, int mode) {
  static const char *const prefixes[] = {"REPLAYGAIN_TRACK_GAIN=", "REPLAYGAIN_ALBUM_GAIN="};
  tul_comments_t c = f->stream->oob.comments;
  for (size_t i = 0; c && c[i]; ++i)
    if (tli_strncasecmp(c[i], prefixes[mode - 1], 22) == 0) {
      f->replay_gain_db = atof(c[i] + 22);
      f->replay_gain_source = mode;
      return true;
    }
  return false;
}

static void set_replay_gain(void) {
  if (replay_gain_mode == RG_DEFAULT) {
    if (!is_player)
      replay_gain_mode = RG_OFF;
    else if (input_count >= 2 && same_comment(0, 1, "artist") && same_comment(0, 1, "album"))
      replay_gain_mode = RG_ALBUM;
    else
      replay_gain_mode = RG_TRACK;
  }
  if (replay_gain_mode == RG_OFF) return;
  int other = replay_gain_mode == RG_TRACK ? RG_ALBUM : RG_TRACK;
  for (size_t i = 0; i < input_count; ++i)
    if (!find_replay_gain(files[i], replay_gain_mode)) find_replay_gain(files[i], other);
}

// ---------------------------------------------------------------------------
// Clipping reports

static const char *stream_name(const file_entry_t *f) {
  const tul_format_t *ft = f->stream;
  if (ft && (ft->handler.flags & TUL_FILE_DEVICE) && ft->handler.names && ft->handler.names[0])
    return ft->handler.names[0];
  return f->filename;
}

static void report_clipping(void) {
  for (size_t i = 0; i < file_count; ++i) {
    const file_entry_t *f = files[i];
    if (!f->stream || !f->stream->clips) continue;
    if (i < input_count)
      tli_warn("`%s' input clipped %llu samples", stream_name(f),
               (unsigned long long)f->stream->clips);
    else
      tli_warn("`%s' output clipped %llu samples; decrease volume?", stream_name(f),
               (unsigned long long)f->stream->clips);
  }
  if (mixing_clips)
    tli_warn("mix-combining clipped %llu samples; decrease volume?",
             (unsigned long long)mixing_clips);
  for (size_t i = 0; i < file_count; ++i)
    if (files[i]->balance_clips)
      tli_warn("`%s' balancing clipped %llu samples; decrease volume?", files[i]->filename,
               (unsigned long long)files[i]->balance_clips);
}

// ---------------------------------------------------------------------------
// The runs

// In sequence mode an ordinary output file cannot take inputs of different formats: reopening
// it would truncate what was already written.
static void check_sequence_formats(void) {
  if (combine_method != COMBINE_SEQUENCE || output_method != 0) return;
  const tul_format_handler_t *h = tul_write_handler(ofile()->filename, ofile()->filetype, nullptr);
  if (h && (h->flags & TUL_FILE_DEVICE)) return;
  for (size_t i = 1; i < input_count; ++i) {
    const tul_signalinfo_t *a = &files[i - 1]->stream->signal, *b = &files[i]->stream->signal;
    if (a->rate != b->rate || a->channels != b->channels) {
      tli_fail("`%s' differs from `%s' in sample rate or channels; can't sequence them into "
               "one output file",
               files[i]->filename, files[i - 1]->filename);
      exit(1);
    }
  }
}

// Wide samples taken from the combiner so far; a restart cycle must advance it.
static uint64_t combiner_consumed(void) {
  uint64_t pending = 0;
  if (effects_chain && effects_chain->count && combiner_signal.channels) {
    const tul_effect_t *c = effects_chain->table[0];
    pending = (c->out_end - c->out_start) / combiner_signal.channels;
  }
  return combined_wide_samples - pending;
}

static void process(void) {
  size_t first_chain = 0;  // leading pseudo-effect chains are skipped
  while (is_pseudo_chain(first_chain)) ++first_chain;
  if (first_chain == eff_chain_count) {
    // Only "newfile"/"restart" chains: run the input through an empty chain after them.
    --eff_chain_count;
    add_eff_chain();
    ++eff_chain_count;
  }
  current_eff_chain = first_chain;
  uint64_t consumed_at_restart = 0;
  bool restarted = false;

  for (;;) {
    process_chain_setup();
    install_signal_handlers();
    setup_interactive();
    if (very_first_effchain) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      tli_debug("start-up time = %g", (double)(now.tv_sec - load_timeofday.tv_sec) +
                                          (double)(now.tv_usec - load_timeofday.tv_usec) * 1e-6);
    }
    int status = tul_flow_effects(effects_chain, update_status, nullptr);
    if ((input_eof && current_input < input_count) ||
        (!output_eof && current_eff_chain < eff_chain_count))
      status = TUL_SUCCESS;
    if (status != TUL_SUCCESS || user_abort || io_failed || current_input >= input_count) break;
    very_first_effchain = false;

    if (input_eof) {
      tul_delete_effects(effects_chain);  // a new input of another format: build it all again
    } else {
      bool reopen = false;
      if (++current_eff_chain >= eff_chain_count) break;
      while (is_pseudo_chain(current_eff_chain)) {
        if (strcmp(user_effargs[current_eff_chain][0].name, "newfile") == 0) {
          reopen = true;
          if (++current_eff_chain >= eff_chain_count) goto done;
        } else {
          // restart: a cycle that took no input would repeat itself for ever
          uint64_t consumed = combiner_consumed();
          if (restarted && consumed == consumed_at_restart) {
            tli_fail("the effects chains after `restart' read no input; stopping");
            io_failed = true;
            goto done;
          }
          restarted = true;
          consumed_at_restart = consumed;
          current_eff_chain = first_chain;
        }
      }
      if (!reopen) save_output_eff = tul_pop_effect_last(effects_chain);
      while (effects_chain->count > 1) tul_delete_effect_last(effects_chain);
    }
    if (!save_output_eff) {
      close_output();
      if (io_failed) break;  // that output is incomplete: no further one is started
    }
  }
done:
  tul_delete_effects_chain(effects_chain);
  effects_chain = nullptr;
  free_eff_chains();
}

int main(int argc, char **argv) {
  gettimeofday(&load_timeofday, nullptr);
  myname = argv[0] ? argv[0] : "tul";
  tul_globals_t *globals = tul_get_globals();
  globals->output_message_handler = output_message;
  // Output to a pipe whose reader has gone is a write error like any other, reported, with
  // the partial output removed; the signal would end the process before any of that.
  // Commands run for inputs get the default action back (the format layer resets them).
  signal(SIGPIPE, SIG_IGN);

  char base[6];
  if (tul_basename(base, sizeof base, myname)) {
    if (tli_strcasecmp(base, "play") == 0)
      tul_mode = TUL_MODE_PLAYER;
    else if (tli_strcasecmp(base, "rec") == 0)
      tul_mode = TUL_MODE_RECORDER;
    else if (tli_strcasecmp(base, "tuli") == 0)
      tul_mode = TUL_MODE_INFO;
  }
  if (tul_mode == TUL_MODE_NORMAL && argc >= 2 &&
      (strcmp(argv[1], "--i") == 0 || strcmp(argv[1], "--info") == 0)) {
    tul_mode = TUL_MODE_INFO;
    argv[1] = argv[0];
    ++argv;
    --argc;
  }

  if (tul_init() != TUL_SUCCESS) {
    tli_fail("failed to initialise the library");
    exit(1);
  }
  stdin_is_a_tty = isatty(fileno(stdin));
  errno = 0;
  atexit(atexit_cleanup);

  if (tul_mode == TUL_MODE_INFO) {
    int status = tuli_main(argc, argv);
    success = true;
    exit(status);
  }

  // Global options and the file list.
  const char *env_opts = getenv("TUL_OPTS");
  file_entry_t opts;
  init_file_options(&opts);

  if (tul_mode == TUL_MODE_RECORDER) {
    const char *device = set_default_device(&opts);
    if (!device) usage("missing filename");
    add_file(&opts, device);
    free_file_options(&opts);
    init_file_options(&opts);
  }

  if (env_opts && *env_opts) {
    tul_opts = tli_strdup(env_opts);
    // A fixed first word stands for the program, so a path with blanks cannot shift the words.
    size_t len = strlen(env_opts);
    char *text = (char *)tli_malloc(len + 5);
    memcpy(text, "tul ", 4);
    memcpy(text + 4, env_opts, len + 1);
    int env_argc;
    char **env_argv = strtoargv(text, &env_argc);
    tli_getopt_init(env_argc, env_argv, tul_shortopts, tul_long_options, TLI_GETOPT_FLAG_ERR, 1,
                    &optstate);
    char c = parse_gopts_and_fopts(&opts);
    free(env_argv);
    free(text);
    if (c) {
      tli_fail("invalid option for TUL_OPTS");
      exit(1);
    }
  }

  tli_getopt_init(argc, argv, tul_shortopts, tul_long_options, TLI_GETOPT_FLAG_ERR, 1, &optstate);
  while (optstate.ind < argc && !tul_find_effect(argv[optstate.ind])) {
    char c = parse_gopts_and_fopts(&opts);
    if (c == 'd') {
      const char *device = set_default_device(&opts);
      if (!device) usage("missing filename");
      add_file(&opts, device);
    } else if (c == 'p' || c == 'n') {
      const char *type = c == 'p' ? "tul" : "null";
      if (opts.filetype && strcmp(opts.filetype, type) != 0)
        tli_warn("ignoring `-t %s'.", opts.filetype);
      free(opts.filetype);
      opts.filetype = tli_strdup(type);
      add_file(&opts, c == 'p' ? "-" : "");
    } else if (optstate.ind < argc && !tul_find_effect(argv[optstate.ind])) {
      const char *word = argv[optstate.ind++];
      if (tul_is_playlist(word)) {
        if (tul_parse_playlist(add_playlist_entry, &opts, word) != TUL_SUCCESS) exit(1);
      } else if (opts.literal_name) {
        add_file(&opts, word);
      } else {
        add_glob_matches(&opts, word);
      }
    } else {
      continue;  // options only; they belong to an output that has no name
    }
    free_file_options(&opts);
    init_file_options(&opts);
  }

  if (tul_opts) {
    tli_report("using TUL_OPTS=%s", tul_opts);
    reported_tul_opts = true;
  }

  if (tul_mode == TUL_MODE_PLAYER) {
    const char *device = set_default_device(&opts);
    if (!device) usage("missing filename");
    add_file(&opts, device);
  } else if (options_given(&opts)) {
    const char *device = device_name(opts.filetype);
    if (!device && file_count) usage("format options must come before the file they apply to");
    if (!device) usage("missing filename");
    add_file(&opts, device);
  }
  free_file_options(&opts);

  if (globals->verbosity > 2) display_Tul_version(stderr);

  // The effects and their chains.
  add_eff_chain();
  parse_effects(argc, argv);
  ++eff_chain_count;

  // The combining method and the checks of the file list.
  input_count = file_count ? file_count - 1 : 0;
  if (file_count) {
    const tul_format_handler_t *h = tul_write_handler(ofile()->filename, ofile()->filetype, nullptr);
    is_player = h && (h->flags & TUL_FILE_DEVICE) && !(h->flags & TUL_FILE_PHONY);
  }
  if (combine_method == COMBINE_NOT_GIVEN)
    combine_method = is_player ? COMBINE_SEQUENCE : COMBINE_CONCATENATE;
  if (combine_method == COMBINE_SEQUENCE && input_count == 1) combine_method = COMBINE_CONCATENATE;
  if (file_count == 1 && !is_player && tul_mode != TUL_MODE_RECORDER)
    usage("missing output file name (the last file name given is the output)");
  if (input_count < (combine_method <= COMBINE_CONCATENATE ? 1u : 2u))
    usage("Not enough input filenames specified");
  for (size_t i = 0; i < input_count; ++i) {
    if (files[i]->encoding.compression != HUGE_VAL)
      usage("A compression factor can be given only for an output file");
    if (files[i]->oob.comments)
      usage("Comments can be given only for an output file");
  }
  if (ofile()->volume_factor != HUGE_VAL)
    usage("-v can be given only for an input file;\n\tuse the `gain' or `vol' effect to set the "
          "output file volume");
  if (ofile()->signal.length != 0)
    usage("--ignore-length can be given only for an input file");
  if (output_method != 0 && strcmp(ofile()->filename, "-") == 0) {
    tli_fail("`newfile' writes numbered output files; it cannot write to standard output (`-')");
    exit(1);
  }
  // After the checks of the file list, before anything is opened.
  check_effect_names();

  open_inputs();
  set_replay_gain();
  signal(SIGINT, SIG_DFL);

  // Before the first run.
  if (show_progress == TUL_OPTION_NO && nuser_effects[current_eff_chain] == 0 &&
      ofile()->filetype && strcmp(ofile()->filetype, "null") == 0) {
    if (globals->verbosity > 2)
      for (size_t i = 0; i < input_count; ++i) display_file_info(files[i]->stream, files[i], false);
    success = true;
    exit(0);
  }
  if (!globals->repeatable) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    globals->random_state = (int32_t)(uint32_t)((unsigned long)now.tv_sec - (unsigned long)now.tv_usec);
  }
  ofile_signal_options = ofile()->signal;
  ofile_encoding_options = ofile()->encoding;
  if (effects_filename) {
    read_user_effects(effects_filename);
    check_effect_names();
  }
  check_sequence_formats();

  process();

  discard_empty_numbered_output();
  report_clipping();
  // A run that a signal cut short before its inputs ended is not a success for a script,
  // while a recording from a device has no other way to end.
  const bool interrupted = user_abort && abort_signal && inputs_of_known_length();
  close_inputs();  // first: an input that failed at its close fails the output too
  close_output();
  if (io_failed) exit(2);

  if (interrupted) {
    tli_warn("Aborted.");
    success = true;  // the output is finalised and kept
    cleanup();
    return 128 + abort_signal;
  }
  if (show_progress == TUL_OPTION_YES) {
    if (user_abort)
      fputs("Aborted.\n", stderr);
    else if (user_skip && tul_mode != TUL_MODE_RECORDER)
      fputs("Skipped.\n", stderr);
    else
      fputs("Done.\n", stderr);
  }
  success = true;
  cleanup();
  return 0;
}

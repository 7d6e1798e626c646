// The tul front end's shared state and the hooks between its modules.
//
// tul.cpp (driver and run), options.cpp (options, help, effects file), combiner.cpp (the input
// combiner and the output effect) and chain.cpp (chain assembly and output setup) own the state
// below. Three modules are built on top of it and implement the hook functions declared at the
// end: progress.cpp (status line, meters, signals, interactive keys), info.cpp (the tuli mode and
// the property display) and devices.cpp (default devices, device names, the overwrite question).
// Each hook has exactly one implementation, in the module named above it.
//
// Include after tul_i.h, with TUL_MODULE defined as "tul".
#pragma once

#include <string>

#ifndef TUL_MODULE
#error "define TUL_MODULE before including tul_fe.h"
#endif

#include "tul_i.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sys/time.h>

// ---------------------------------------------------------------------------
// Files

// One input or the output, with the per-file options given before its name.
struct file_entry_t {
  char *filename;        // as given, a device name, "-" or "" (the null file); owned
  char *filetype;        // -t value (owned copy) or null
  tul_signalinfo_t signal;
  tul_encodinginfo_t encoding;
  double volume_factor;  // -v; HUGE_VAL when not given
  double replay_gain_db; // HUGE_VAL when none
  tul_oob_t oob;         // comments from --comment, --add-comment, --comment-file
  bool literal_name;     // --no-glob: do not expand the next name
  // Not options:
  bool open_literally;   // came from a playlist or a wildcard match: no command or URL meaning
  tul_format_t *stream;  // the open stream, null while closed
  uint64_t balance_clips;  // samples clipped when applying the volume (combiner)
  int replay_gain_source;  // which tag was found: 1 track, 2 album
  bool damaged;            // the input ended early at damaged or missing data (combiner)
};

enum {
  TUL_MODE_NORMAL = 0,
  TUL_MODE_PLAYER = 1,
  TUL_MODE_RECORDER = 2,
  TUL_MODE_INFO = 3,
};

enum {
  COMBINE_SEQUENCE = 0,
  COMBINE_CONCATENATE = 1,
  COMBINE_MIX = 2,
  COMBINE_MIX_POWER = 3,
  COMBINE_MERGE = 4,
  COMBINE_MULTIPLY = 5,
  COMBINE_NOT_GIVEN = 6,
};

enum { RG_OFF = 0, RG_TRACK = 1, RG_ALBUM = 2, RG_DEFAULT = 3 };

// The arguments of one user effect of a chain.
struct effect_args_t {
  char *name;
  int argc;
  char **argv;
  int argv_capacity;
};

// ---------------------------------------------------------------------------
// Process-wide front-end state (tul.cpp)

extern const char *myname;
extern int tul_mode;
// While not null, the message printer also keeps here the text of the latest failure message
// (whatever the verbosity), for a caller that reports it in its own form (tuli --json).
extern std::string *failure_text;
extern bool stdin_is_a_tty;

extern file_entry_t **files;  // inputs in command-line order, then the output
extern size_t file_count;
extern size_t input_count;
inline file_entry_t *ofile() { return files[file_count - 1]; }  // the output entry

extern bool is_player;
extern int combine_method;
extern tul_option_t show_progress;
extern int replay_gain_mode;
extern bool uservolume;
extern bool interactive;
extern bool is_guarded;
extern bool do_guarded_norm;
extern char *norm_level;
extern char *play_rate_arg;
extern bool no_clobber;
extern bool no_dither;
extern char *effects_filename;

// Effects chains as given: per chain the user effects' arguments.
extern size_t eff_chain_count;
extern size_t current_eff_chain;
extern size_t *nuser_effects;
extern effect_args_t **user_effargs;
extern size_t *user_effargs_size;
extern tul_effect_t **user_efftab;
extern size_t user_efftab_size;
// Frees an effect that was created (and given its options) but never added to a chain.
void release_created_effect(tul_effect_t *effp);
// Frees the user's effects of the current chain that no chain has taken over.
void release_user_effects(void);

extern tul_signalinfo_t ofile_signal_options;
extern tul_encodinginfo_t ofile_encoding_options;
extern int output_method;  // 0 one output file, 1 numbered files (newfile)
extern size_t output_count;
extern tul_effects_chain_t *effects_chain;
extern tul_effect_t *save_output_eff;

// Combiner and output state, read by the progress display.
extern tul_signalinfo_t combiner_signal;
extern tul_encodinginfo_t combiner_encoding;
extern size_t current_input;
extern uint64_t read_wide_samples;   // of the current input
extern uint64_t input_wide_samples;  // length of the current input (0 unknown)
extern uint64_t output_samples;      // wide samples written to the current output
extern uint64_t combined_wide_samples;  // wide samples delivered by the combiner in total
extern bool input_eof;
extern bool output_eof;
extern bool very_first_effchain;
extern uint64_t mixing_clips;
extern tul_sample_t omax[2];  // peaks of output channels 0 and 1 since the last display
extern tul_sample_t omin[2];

// Set from signal handlers: stop everything; skip to the next input.
extern volatile sig_atomic_t user_abort;
extern volatile sig_atomic_t user_skip;
extern volatile sig_atomic_t abort_signal;  // the signal that set user_abort

// An input could not be read or the output could not be written: the run exits with status 2.
extern bool io_failed;

extern bool success;
extern struct timeval load_timeofday;

// ---------------------------------------------------------------------------
// Front-end functions shared between its own modules

// tul.cpp
file_entry_t *add_file(const file_entry_t *options, const char *filename);
void init_file_options(file_entry_t *f);
void free_file_options(file_entry_t *f);
void copy_file_options(file_entry_t *dst, const file_entry_t *src);
void parse_effects(int argc, char **argv);
void add_eff_chain(void);    // ends the chain at eff_chain_count and opens a new empty one
void free_eff_chains(void);  // releases every chain's arguments
bool is_pseudo_effect(const char *name);
// Seconds as "hh:mm:ss.ss", in a ring of 16 buffers so that several can be used at once.
const char *str_time(double seconds);
// Text from a file made safe to print on `out`: control characters become '?'.
std::string printable(const char *text, FILE *out);

// options.cpp
extern tli_getopt_t optstate;
extern const char tul_shortopts[];
extern const tli_option_t tul_long_options[];
extern const tli_enum_item rg_modes[];
extern const tli_enum_item combine_methods[];
char parse_gopts_and_fopts(file_entry_t *f);
[[noreturn]] void usage(const char *message);
void display_Tul_version(FILE *file);
void display_supported_formats(void);
void display_supported_effects(void);
char **strtoargv(char *text, int *argc);
void read_user_effects(const char *filename);

// combiner.cpp
const tul_effect_handler_t *combiner_effect_fn(void);
const tul_effect_handler_t *output_effect_fn(void);
void progress_to_next_input_file(file_entry_t *f, tul_effect_t *effp);
double input_volume(const file_entry_t *f);  // the factor the combiner applies to an input

// chain.cpp
void process_chain_setup(void);  // assemble the current chain; open the output when needed
void close_output(void);         // close the current output; a failure ends the run (status 2)
void remove_output_if_made(void);  // a failed run leaves no output file it created
// A numbered output opened after the input had already ended holds nothing: it is removed.
void discard_empty_numbered_output(void);

// ---------------------------------------------------------------------------
// Hooks implemented by progress.cpp (status line, level meters, signals, interactive keys)

// The engine's progress callback: 0 to go on, -1 when the user aborted.
int update_status(bool all_done, void *client_data);
// Installs the SIGINT/SIGTERM handler before every run.
void install_signal_handlers(void);
// Called before every run: interactive mode and, the first time, the terminal settings.
void setup_interactive(void);
// Puts the terminal back as it was (cleanup; also before asking a question on the terminal).
void restore_terminal(void);

// Hooks implemented by info.cpp (information mode, property display)

// The tuli mode (also tul --info): returns the exit status.
int tuli_main(int argc, char *argv[]);
// Prints a stream's properties: to standard output in the information mode, else stderr.
// The file entry (or null) adds replay gain and volume; `full` adds the byte/bit order lines.
void display_file_info(tul_format_t *ft, const file_entry_t *f, bool full);

// Hooks implemented by devices.cpp (devices, player and recorder defaults)

// Fills in the option record's type with a default device driver when it has none and returns
// the device name for it, or null; no usable device ends the run with status 1.
const char *set_default_device(file_entry_t *options);
// For a known device driver name, AUDIODEV or "default"; null for any other type.
const char *device_name(const char *type);
// Asked by tul_open_write before replacing an existing regular file; non-zero allows it.
int overwrite_permitted(const char *filename);

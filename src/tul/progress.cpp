// The status line with its level meters and headroom display, the interactive keys, Ctrl-C
// (skip to the next input; twice within a second to stop) and SIGTERM, and the terminal mode
// that interactive reading needs, restored on every way out.
#define TUL_MODULE "tul"
#include "tul_i.h"
#include "tul_fe.h"

#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>

namespace {

double min_headroom = 6.0;  // dB below full scale of the loudest recent peak

struct termios original_termios;     // as found before interactive mode
struct termios interactive_termios;  // non-canonical, no echo, reads return at once
bool original_termios_saved;
volatile sig_atomic_t terminal_modified;  // the terminal is in interactive_termios now

volatile sig_atomic_t keys_wanted;        // interactive mode is on (the terminal may not be)

tul_globals_t *globals_for_signals;

// Whether this process owns the terminal: a job started with `&' does not, and changing the
// terminal's mode from there would stop it (SIGTTOU).
bool in_foreground(void) {
  const pid_t owner = tcgetpgrp(STDIN_FILENO);
  return owner != -1 && owner == getpgrp();
}

// Puts the terminal back as found, also from the background: blocking SIGTTOU lets the change
// through instead of stopping the process (async-signal-safe).
void set_terminal(const struct termios *t) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &old);
  tcsetattr(STDIN_FILENO, TCSANOW, t);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// One monotonic clock for every time gate (async-signal-safe).
double monotonic_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// ---------------------------------------------------------------------------
// Level meters

const char *const vu_text[14][2] = {
    {"", ""},           {"-", "-"},         {"=", "="},           {"-=", "=-"},
    {"==", "=="},       {"-==", "==-"},     {"===", "==="},       {"-===", "===-"},
    {"====", "===="},   {"-====", "====-"}, {"=====", "====="},   {"-=====", "=====-"},
    {"======", "======"}, {"!=====", "=====!"},
};

// The meter for the peak of output channel 0 or 1 since the previous line; keeps the lowest
// headroom for about three seconds, then follows the signal.
const char *vu(int channel) {
  static double then;
  static bool noted;
  double peak = std::max((double)omax[channel] / 2147483647.0, -(double)omin[channel] / 2147483648.0);
  double dB = 20 * std::log10(peak);
  int level = 0;
  if (peak > 0) {
    double v = std::floor(27 + dB);
    if (v > 25)
      level = (int)std::min(v - 13, 13.0);
    else if (v >= -1)
      level = (int)v / 2;
  }
  omax[channel] = omin[channel] = 0;

  double h = -dB;
  double now = monotonic_seconds();
  if (h < min_headroom) {
    min_headroom = h;
    then = now;
    noted = true;
  } else if (!noted || now - then >= 3.0) {
    then = now;
    noted = true;
    min_headroom = h;
  }
  return vu_text[level][channel];
}

const char *headroom(void) {
  static char buff[16];
  if (min_headroom < 6) {
    unsigned tenths = (unsigned)std::floor(std::max(min_headroom, 0.0) * 10);
    snprintf(buff, sizeof buff, "Hd:%u.%u", (tenths / 10) % 10, tenths % 10);  // below 6 dB
  } else {
    snprintf(buff, sizeof buff, "      ");
  }
  return buff;
}

uint64_t total_clips(void) {
  uint64_t clips = mixing_clips;
  for (size_t i = 0; i < file_count; ++i) {
    if (files[i]->stream) clips += files[i]->stream->clips;
    clips += files[i]->balance_clips;
  }
  if (effects_chain) clips += tul_effects_clips(effects_chain);
  return clips;
}

// ---------------------------------------------------------------------------
// Signals

void request_abort(int sig) {
  if (!user_abort) abort_signal = sig;
  user_abort = 1;
  if (globals_for_signals) globals_for_signals->interrupted = 1;
}

void sigint(int sig) {
  static double then;
  static bool seen;
  if (combine_method <= COMBINE_CONCATENATE && sig == SIGINT && input_count > 1 &&
      show_progress == TUL_OPTION_YES) {
    double now = monotonic_seconds();
    if (seen && now - then < 1.0) {
      request_abort(sig);
    } else {
      signal(SIGINT, sigint);
      user_skip = 1;
    }
    then = now;
    seen = true;
  } else {
    request_abort(sig);
  }
}

// A signal that ends the process: the terminal first goes back as it was.
void fatal_signal(int sig) {
  if (terminal_modified) set_terminal(&original_termios);
  // An unfinished output's temporary file goes; its target stays as it was.
  if (files && file_count && ofile()->stream && ofile()->stream->temp_path) unlink(ofile()->stream->temp_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

void stop_signal(int sig);

// Back from a stop: interactive mode again in the foreground. In the background the terminal
// belongs to another job: it is left as the user had it and no keys are read.
void continue_signal(int) {
  signal(SIGTSTP, stop_signal);
  if (!keys_wanted) return;
  if (in_foreground()) {
    if (!terminal_modified) {
      terminal_modified = 1;
      if (tcsetattr(STDIN_FILENO, TCSANOW, &interactive_termios) != 0) terminal_modified = 0;
    }
  } else if (terminal_modified) {
    set_terminal(&original_termios);
    terminal_modified = 0;
  }
}

// Ctrl-Z: the shell gets the terminal as it was; the stop itself is the default action.
void stop_signal(int sig) {
  if (terminal_modified) set_terminal(&original_termios);
  terminal_modified = 0;
  signal(sig, SIG_DFL);
  raise(sig);  // stays pending until this handler returns
}

void install_terminal_guards(void) {
  for (int sig : {SIGQUIT}) {
    void (*old)(int) = signal(sig, fatal_signal);
    if (old == SIG_IGN) signal(sig, SIG_IGN);  // keep what the caller asked to ignore
  }
  signal(SIGTSTP, stop_signal);
  signal(SIGCONT, continue_signal);
}

}  // namespace

int update_status(bool all_done, void *client_data) {
  (void)client_data;
  if (interactive && terminal_modified) {
    for (;;) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(STDIN_FILENO, &fds);
      struct timeval zero = {0, 0};
      if (select(STDIN_FILENO + 1, &fds, nullptr, nullptr, &zero) <= 0) break;
      unsigned char c;
      if (read(STDIN_FILENO, &c, 1) != 1) break;
      if (c == 'v' || c == 'V') fputc('\a', stderr);
    }
  }
  if (show_progress != TUL_OPTION_YES) return user_abort ? -1 : 0;

  static double then;
  static bool shown;
  bool done = all_done || user_abort;
  double now = monotonic_seconds();
  if (!done && shown && now - then < 0.1) return 0;
  then = now;
  shown = true;

  double rate = combiner_signal.rate;
  double read_time = rate > 0 ? (double)read_wide_samples / rate : 0;
  double percent = 0, left = 0;
  if (input_wide_samples && rate > 0) {
    percent = std::max(0.0, (double)read_wide_samples * 100 / (double)input_wide_samples);
    left = std::max(0.0, (double)input_wide_samples / rate - read_time);
  }
  // The meters first, so that the headroom shown agrees with the peaks on the same line.
  const char *left_meter = vu(0);
  const char *right_meter = vu(1);
  fprintf(stderr, "\rIn:%-5s %s [%s] Out:%-5s [%6s|%-6s] %s Clip:%-5s", tli_sigfigs3p(percent),
          str_time(read_time), str_time(left), tli_sigfigs3((double)output_samples), left_meter,
          right_meter, headroom(), tli_sigfigs3((double)total_clips()));
  if (done) fputc('\n', stderr);
  return user_abort ? -1 : 0;
}

void install_signal_handlers(void) {
  globals_for_signals = tul_get_globals();
  signal(SIGINT, sigint);
  signal(SIGTERM, sigint);
  // A hang-up ends the run as SIGTERM does, unless the caller asked to ignore it.
  if (signal(SIGHUP, sigint) == SIG_IGN) signal(SIGHUP, SIG_IGN);
}

void setup_interactive(void) {
  if (!stdin_is_a_tty) {
    if (interactive) {
      tli_warn("Standard input has to be a terminal for interactive mode");
      interactive = false;
    }
    return;
  }
  if (!in_foreground()) {
    // Started in the background: the terminal is the foreground job's.
    if (interactive) tli_warn("not in the terminal's foreground; interactive mode is off");
    interactive = false;
    return;
  }
  if (is_player && show_progress == TUL_OPTION_YES && !interactive) {
    tli_debug("automatically entering interactive mode");
    interactive = true;
  }
  if (!interactive) return;
  if (!original_termios_saved) {
    if (tcgetattr(STDIN_FILENO, &original_termios) != 0) {
      interactive = false;
      return;
    }
    original_termios_saved = true;
    interactive_termios = original_termios;
    interactive_termios.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    interactive_termios.c_cc[VMIN] = 0;
    interactive_termios.c_cc[VTIME] = 0;
    install_terminal_guards();
  }
  // Also after a question put the terminal back for a line of input (a new output file).
  // The flag goes first, so that a signal arriving in between still restores the terminal.
  keys_wanted = 1;
  if (!terminal_modified) {
    terminal_modified = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &interactive_termios) != 0) terminal_modified = 0;
  }
}

void restore_terminal(void) {
  keys_wanted = 0;
  if (!terminal_modified) return;
  set_terminal(&original_termios);
  terminal_modified = 0;
}

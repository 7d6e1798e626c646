// The re-entrant option scanner used by the front end and by effects that take options.
// All state lives in the caller's record; arguments are never reordered.
#define TUL_MODULE "getopt"
#include "tul_i.h"

#include <cstdint>
#include <cstdio>

// Misuse by the calling code, not a user error: stop at once.
#define TLI_REQUIRE(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      fprintf(stderr, "getopt: programming error: %s (%s:%d)\n", #cond, __FILE__, \
              __LINE__);                                                            \
      abort();                                                                      \
    }                                                                               \
  } while (0)

#define TLI_DIAG(state, ...) \
  do {                       \
    if ((state)->flags & TLI_GETOPT_FLAG_ERR) tli_warn(__VA_ARGS__); \
  } while (0)

tli_getopt_t *tli_getopt_init(int argc, char *const *argv, const char *shortopts,
                              const tli_option_t *longopts, int flags, int first,
                              tli_getopt_t *state) {
  TLI_REQUIRE(argc >= 0);
  TLI_REQUIRE(argv != nullptr);
  TLI_REQUIRE(shortopts != nullptr);
  TLI_REQUIRE(state != nullptr);
  TLI_REQUIRE(first >= 0 && first <= argc);
  if (*shortopts == '-' || *shortopts == '+') ++shortopts;  // no permutation, ever
  state->argc = argc;
  state->argv = argv;
  state->shortopts = shortopts;
  state->longopts = longopts;
  state->flags = flags;
  state->curpos = nullptr;
  state->ind = first;
  state->opt = '?';
  state->arg = nullptr;
  state->lngind = -1;
  return state;
}

static int missing_argument_result(const tli_getopt_t *state) {
  return state->shortopts[0] == ':' ? ':' : '?';
}

// Is p inside the text of the current argument, after its leading "-"?
static bool points_inside(const char *p, const char *argument) {
  if (!p) return false;
  const uintptr_t q = (uintptr_t)p, start = (uintptr_t)argument;
  return q > start && q < start + strlen(argument);
}

// Returns 1 with *result set when the argument was handled as a long option (or rejected as
// one); returns 0 when a single-dash argument should be scanned as short options.
static int scan_long(tli_getopt_t *state, const char *argument, int *result) {
  const bool two_dashes = argument[1] == '-';
  const char *name = argument + (two_dashes ? 2 : 1);
  const size_t len = strcspn(name, "=");
  if (!two_dashes && len < 2) return 0;

  const tli_option_t *opts = state->longopts;
  int chosen = -1, prefix_matches = 0, last_prefix = -1;
  for (int i = 0; opts[i].name; ++i) {
    if (strncmp(opts[i].name, name, len) != 0) continue;
    if (strlen(opts[i].name) == len) {
      chosen = i;
      break;
    }
    ++prefix_matches;
    last_prefix = i;
  }
  if (chosen < 0 && prefix_matches == 1) chosen = last_prefix;

  if (chosen >= 0) {
    const tli_option_t *o = &opts[chosen];
    ++state->ind;
    if (name[len] == '=') {
      if (o->has_arg == 0) {
        TLI_DIAG(state, "`%s' did not expect an argument from `%s'", o->name, argument);
        *result = '?';
        return 1;
      }
      state->arg = name + len + 1;
    } else if (o->has_arg == 1) {
      // The next argument is taken whatever it looks like.
      state->arg = state->ind < state->argc ? state->argv[state->ind] : nullptr;
      ++state->ind;
      if (!state->arg) {
        TLI_DIAG(state, "`%s' requires an argument from `%s'", o->name, argument);
        *result = missing_argument_result(state);
        return 1;
      }
    }
    state->lngind = chosen;
    if (o->flag) {
      *o->flag = o->val;
      *result = 0;
    } else {
      *result = o->val;
    }
    return 1;
  }

  if (prefix_matches >= 2) {
    TLI_DIAG(state, "parameter `%s' is ambiguous:", argument);
    for (int i = 0; opts[i].name; ++i)
      if (strncmp(opts[i].name, name, len) == 0)
        TLI_DIAG(state, "parameter `%s' could be `--%s'", argument, opts[i].name);
    ++state->ind;
    *result = '?';
    return 1;
  }

  if (two_dashes) {
    TLI_DIAG(state, "parameter not recognized from `%s'", argument);
    ++state->ind;
    *result = '?';
    return 1;
  }
  return 0;
}

int tli_getopt(tli_getopt_t *state) {
  TLI_REQUIRE(state != nullptr);
  TLI_REQUIRE(state->argv != nullptr && state->shortopts != nullptr);
  TLI_REQUIRE(state->ind >= 0 && state->ind <= state->argc + 1);
  state->opt = 0;
  state->arg = nullptr;
  state->lngind = -1;

  const char *argument = state->ind < state->argc ? state->argv[state->ind] : nullptr;
  if (!argument || argument[0] != '-') {  // scanning stops at the first non-option
    state->curpos = nullptr;
    return -1;
  }
  if (argument[1] == '\0') return -1;  // "-" is an operand (standard input or output)
  if (argument[1] == '-' && argument[2] == '\0') {
    ++state->ind;
    return -1;
  }

  if (!points_inside(state->curpos, argument)) {
    state->curpos = nullptr;
    if (state->longopts && (argument[1] == '-' || (state->flags & TLI_GETOPT_FLAG_MINUS))) {
      int result;
      if (scan_long(state, argument, &result)) return result;
    }
    state->curpos = argument + 1;
  }

  const int c = (unsigned char)*state->curpos++;
  const bool cluster_done = *state->curpos == '\0';
  state->opt = c;
  const char *spec = c == ':' ? nullptr : strchr(state->shortopts, c);
  if (!spec) {
    TLI_DIAG(state, "option `%c' not recognized", c);
    if (cluster_done) {
      state->curpos = nullptr;
      ++state->ind;
    }
    return '?';
  }

  if (spec[1] != ':') {  // no argument
    if (cluster_done) {
      state->curpos = nullptr;
      ++state->ind;
    }
    return c;
  }

  if (!cluster_done) {  // argument attached: -bvalue
    state->arg = state->curpos;
    state->curpos = nullptr;
    ++state->ind;
    return c;
  }
  state->curpos = nullptr;
  if (spec[2] == ':') {  // optional argument, none attached
    ++state->ind;
    return c;
  }
  // Required argument: the next one, whatever it looks like.
  state->arg = state->ind + 1 < state->argc ? state->argv[state->ind + 1] : nullptr;
  state->ind += 2;
  if (state->arg) return c;
  TLI_DIAG(state, "option `%c' requires an argument", c);
  return missing_argument_result(state);
}

// Shared services: allocation that never returns null, enumeration lookup, three-significant-
// figure number texts, small string helpers and the binder for optional codec libraries.
#define TUL_MODULE "util"
#include "tul_i.h"

#include <cctype>
#include <cmath>
#include <cstdio>

// ---------------------------------------------------------------------------
// Allocation

// Exhaustion ends the process through the normal exit path so that exit handlers still clean
// up; an exit handler that runs out of memory again leaves at once instead of re-entering.
// tul_init installs it as the new-handler too, so that standard containers end the same way.
[[noreturn]] void tli_out_of_memory(void) {
  static bool exiting = false;
  if (exiting) _Exit(2);
  exiting = true;
  tul_get_globals()->subsystem = "xmalloc";
  tli_fail_impl("out of memory");
  exit(2);
}

void *tli_malloc(size_t size) {
  void *p = malloc(size ? size : 1);
  if (!p) tli_out_of_memory();
  return p;
}

void *tli_calloc(size_t count, size_t size) {
  void *p = calloc(count ? count : 1, size ? size : 1);
  if (!p) tli_out_of_memory();
  return p;
}

// Size 0 keeps a valid one-byte block, so a result is never null.
void *tli_realloc(void *ptr, size_t size) {
  void *p = realloc(ptr, size ? size : 1);
  if (!p) tli_out_of_memory();
  return p;
}

char *tli_strdup(const char *s) {
  char *p = strdup(s);
  if (!p) tli_out_of_memory();
  return p;
}

// ---------------------------------------------------------------------------
// Strings

int tli_strcasecmp(const char *s1, const char *s2) {
  for (;; ++s1, ++s2) {
    int c1 = tolower((unsigned char)*s1), c2 = tolower((unsigned char)*s2);
    if (c1 != c2 || !c1) return c1 - c2;
  }
}

int tli_strncasecmp(const char *s1, const char *s2, size_t n) {
  for (; n; --n, ++s1, ++s2) {
    int c1 = tolower((unsigned char)*s1), c2 = tolower((unsigned char)*s2);
    if (c1 != c2 || !c1) return c1 - c2;
  }
  return 0;
}

bool tli_strends(const char *str, const char *end) {
  size_t slen = strlen(str), elen = strlen(end);
  return slen >= elen && memcmp(str + slen - elen, end, elen) == 0;
}

// ---------------------------------------------------------------------------
// Enumerations

const tli_enum_item *tli_find_enum_text(const char *text, const tli_enum_item *items, int flags) {
  const bool sensitive = flags & TLI_FIND_ENUM_CASE_SENSITIVE;
  const size_t len = strlen(text);
  const tli_enum_item *found = nullptr;
  for (; items->text; ++items) {
    if ((sensitive ? strcmp(text, items->text) : tli_strcasecmp(text, items->text)) == 0)
      return items;
    if ((sensitive ? strncmp(text, items->text, len) : tli_strncasecmp(text, items->text, len)) ==
        0) {
      // Prefixes of aliases sharing a value are not ambiguous.
      if (found && found->value != items->value) return nullptr;
      found = items;
    }
  }
  return found;
}

const tli_enum_item *tli_find_enum_value(int value, const tli_enum_item *items) {
  for (; items->text; ++items)
    if (items->value == value) return items;
  return nullptr;
}

int tli_enum_option(int c, const char *arg, const tli_enum_item *items) {
  const tli_enum_item *p = tli_find_enum_text(arg, items, 0);
  if (p) return p->value;
  size_t len = 1;
  for (p = items; p->text; ++p) len += strlen(p->text) + 2;
  char *list = (char *)tli_malloc(len);
  char *end = list;
  *end = '\0';
  for (p = items; p->text; ++p) {
    if (p != items) end = stpcpy(end, ", ");
    end = stpcpy(end, p->text);
  }
  tli_fail("-%c: `%s' is not one of: %s.", c, arg, list);
  tli_free(list);
  return INT_MAX;
}

// ---------------------------------------------------------------------------
// Number texts

// Each buffer holds the longest text either formatter makes: a sign, a mantissa of three
// digits and a three-digit exponent ("-1.00e-300"), or a percentage below 1e12 with sign.
enum { SIGFIGS_BUFFERS = 16, SIGFIGS_SIZE = 18 };

// A sign and the non-finite cases are dealt with here, so the digit scan sees only a finite
// magnitude.
static bool sigfigs_special(char *buf, double x, const char *suffix) {
  if (std::isnan(x)) {
    snprintf(buf, SIGFIGS_SIZE, "nan%s", suffix);
    return true;
  }
  if (std::isinf(x)) {
    snprintf(buf, SIGFIGS_SIZE, "%sinf%s", x < 0 ? "-" : "", suffix);
    return true;
  }
  return false;
}

// The three rounded digits and the decimal exponent come from "%.2e": the "%#.3g" text can
// lose its trailing zeros when rounding carries (999.5 gives "1.e+03" with some C libraries).
// Numbers from 1e-4 up to 999 are shown in fixed point without an all-zero fraction; from
// 1e3 up to 1e27 with an SI multiplier; anything else in exponent notation.
const char *tli_sigfigs3(double number) {
  static char buffers[SIGFIGS_BUFFERS][SIGFIGS_SIZE];
  static unsigned next;
  char *result = buffers[next++ % SIGFIGS_BUFFERS];
  if (sigfigs_special(result, number, "")) return result;

  const bool negative = number < 0;
  const double x = std::fabs(number);
  char *buf = result;
  if (negative) *buf++ = '-';
  const size_t size = SIGFIGS_SIZE - (negative ? 1 : 0);
  snprintf(buf, size, "%.2e", x);

  unsigned a = 0, b = 0;
  int e = 0;
  if (sscanf(buf, "%u.%ue%d", &a, &b, &e) != 3) return result;
  if (e >= -4 && e <= 2) {
    snprintf(buf, size, "%.*f", 2 - e, x);
    char *point = strchr(buf, '.');
    if (point && strspn(point + 1, "0") == strlen(point + 1)) *point = '\0';
  } else if (e >= 3 && e <= 26) {
    static const char symbols[] = "\0kMGTPEZY";
    const unsigned m = a * 100 + b;
    const char symbol = symbols[e / 3];
    switch (e % 3) {
      case 0: snprintf(buf, size, "%u.%02u%c", m / 100, m % 100, symbol); break;
      case 1: snprintf(buf, size, "%u.%u%c", m / 10, m % 10, symbol); break;
      default: snprintf(buf, size, "%u%c", m, symbol); break;
    }
  }
  return result;
}

const char *tli_sigfigs3p(double percentage) {
  static char buffers[SIGFIGS_BUFFERS][SIGFIGS_SIZE];
  static unsigned next;
  char *result = buffers[next++ % SIGFIGS_BUFFERS];
  if (sigfigs_special(result, percentage, "%")) return result;

  const double p = percentage;
  if (std::fabs(p) >= 1e12) {  // too wide for fixed point
    snprintf(result, SIGFIGS_SIZE, "%.2e%%", p);
    return result;
  }
  const bool negative = p < 0;
  char *buf = result;
  if (negative) *buf++ = '-';
  const size_t size = SIGFIGS_SIZE - (negative ? 1 : 0);
  const double a = std::fabs(p);
  snprintf(buf, size, "%.1f%%", a);
  if (strlen(buf) <= 4)
    snprintf(buf, size, "%.2f%%", a);
  else if (strlen(buf) > 5)
    snprintf(buf, size, "%.0f%%", a);
  return result;
}

// ---------------------------------------------------------------------------
// Optional codec libraries

// The codec libraries are always linked in, so binding means choosing, for each function, the
// direct entry point or its stub.
int tli_open_dllibrary(int show_error_on_failure, const char *library_description,
                       const char *const library_names[], const tli_dlfunction_info functions[],
                       tli_dlptr selected_functions[], tli_dlhandle *pdl) {
  (void)library_names;
  for (size_t i = 0; functions[i].name; ++i) {
    tli_dlptr f = functions[i].static_func ? functions[i].static_func : functions[i].stub_func;
    if (!f) {
      for (size_t j = 0; functions[j].name; ++j) selected_functions[j] = nullptr;
      *pdl = nullptr;
      if (show_error_on_failure)
        tli_fail("Unable to load %s (%s) function \"%s\". (Dynamic library support not configured.)",
                 library_description, "static", functions[i].name);
      else
        tli_report(
            "Unable to load %s (%s) function \"%s\". (Dynamic library support not configured.)",
            library_description, "static", functions[i].name);
      return 1;
    }
    selected_functions[i] = f;
  }
  *pdl = nullptr;
  return 0;
}

void tli_close_dllibrary(tli_dlhandle dl) { (void)dl; }

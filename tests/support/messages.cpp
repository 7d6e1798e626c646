/*
 * Collects library messages by replacing the output handler in the library's globals and appending
 * each formatted message to the capture that `innermost` points to. The query methods then scan
 * that list in order. Captures form a stack linked through outer_, so they must be destroyed in
 * the reverse order of their creation.
 */
#include "messages.h"

#include <cstdarg>
#include <cstdio>

namespace tultest {

namespace {
MessageCapture *innermost = nullptr;
}

bool Messages::has(unsigned level, const std::string &module, const std::string &text) const {
  for (const Message &m : *this)
    if (m.level == level && m.module == module && m.text == text) return true;
  return false;
}

size_t Messages::count(unsigned level, const std::string &text) const {
  size_t n = 0;
  for (const Message &m : *this) n += m.level == level && m.text == text;
  return n;
}

size_t Messages::count_from(const std::string &module, unsigned level) const {
  size_t n = 0;
  for (const Message &m : *this) n += m.module == module && m.level == level;
  return n;
}

bool Messages::said(const std::string &part) const {
  for (const Message &m : *this)
    if (m.text.find(part) != std::string::npos) return true;
  return false;
}

bool Messages::said(unsigned level, const std::string &part) const {
  for (const Message &m : *this)
    if (m.level == level && m.text.find(part) != std::string::npos) return true;
  return false;
}

// The part may span the join: module "rate" with text "clipped" matches "rate: cl".
bool Messages::mentions(const std::string &part) const {
  for (const Message &m : *this)
    if ((m.module + ": " + m.text).find(part) != std::string::npos) return true;
  return false;
}

std::vector<std::string> Messages::texts(unsigned level) const {
  std::vector<std::string> out;
  for (const Message &m : *this)
    if (m.level == level) out.push_back(m.text);
  return out;
}

std::vector<std::string> Messages::lines() const {
  std::vector<std::string> out;
  for (const Message &m : *this)
    out.push_back(m.module + "|" + std::to_string(m.level) + "|" + m.text);
  return out;
}

std::string Messages::all() const {
  std::string s;
  for (const Message &m : *this)
    s += std::to_string(m.level) + " " + m.module + ": " + m.text + "\n";
  return s;
}

// Both previous values are read in the initializer list, before the body overwrites them. A nested
// capture therefore saves this same handler as the previous one.
MessageCapture::MessageCapture()
    : saved_handler_(tul_get_globals()->output_message_handler), outer_(innermost) {
  innermost = this;
  tul_get_globals()->output_message_handler = handler;
}

MessageCapture::~MessageCapture() {
  tul_get_globals()->output_message_handler = saved_handler_;
  innermost = outer_;
}

void MessageCapture::handler(unsigned level, const char *module, const char *fmt, va_list ap) {
  va_list copy;
  // Measuring the length uses up a va_list, so it works on a copy and leaves ap for the second
  // pass.
  va_copy(copy, ap);
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? (size_t)n : 0, '\0');
  // The size counts the terminator, which lands on the string's own closing null: for "abc", n is
  // 3 and the size 4.
  if (n > 0) vsnprintf(text.data(), text.size() + 1, fmt, ap);
  // A handler left installed by a settings copy outlives its capture: drop what it gets.
  if (innermost) innermost->push_back({level, module ? module : "", std::move(text)});
}

}  // namespace tultest

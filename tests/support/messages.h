// Test helpers for the library's settings and messages: a record of the messages issued while
// a capture lives, and the settings put back after a test that changes them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

#include "tul.h"

namespace tultest {

struct Message {
  unsigned level;  // 1 failure, 2 warning, 3 report, 4 to 6 debug
  std::string module;
  std::string text;  // in full, however long
};

// Messages in the order they were issued, with the questions tests ask of them.
struct Messages : std::vector<Message> {
  // A message of this level from this module with exactly this text.
  bool has(unsigned level, const std::string &module, const std::string &text) const;
  // How many messages of this level have exactly this text, from any module.
  size_t count(unsigned level, const std::string &text) const;
  // How many messages of this level come from this module.
  size_t count_from(const std::string &module, unsigned level) const;
  // A message (of this level) whose text contains `part`.
  bool said(const std::string &part) const;
  bool said(unsigned level, const std::string &part) const;
  // A message whose "module: text" contains `part`.
  bool mentions(const std::string &part) const;
  // The texts of the messages of this level, in order.
  std::vector<std::string> texts(unsigned level) const;
  // Every message as "module|level|text".
  std::vector<std::string> lines() const;
  // Every message as a line "level module: text", for failure output.
  std::string all() const;
};

// Records every message the library issues while it lives, whatever the verbosity (filtering
// is the printer's job), and puts the previous handler back when it goes. Captures may nest:
// the innermost one records.
class MessageCapture : public Messages {
 public:
  MessageCapture();
  ~MessageCapture();
  MessageCapture(const MessageCapture &) = delete;
  MessageCapture &operator=(const MessageCapture &) = delete;

 private:
  static void handler(unsigned level, const char *module, const char *fmt, va_list ap);
  tul_output_message_handler_t saved_handler_;
  MessageCapture *outer_;
};

// Puts every library setting back, as it was when this was made, when it goes.
struct SavedGlobals {
  SavedGlobals() : values(*tul_get_globals()) {}
  ~SavedGlobals() { *tul_get_globals() = values; }
  SavedGlobals(const SavedGlobals &) = delete;
  SavedGlobals &operator=(const SavedGlobals &) = delete;
  tul_globals_t values;
};

}  // namespace tultest

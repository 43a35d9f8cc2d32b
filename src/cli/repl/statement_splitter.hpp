// Cuts the SQL text the shell reads (piped input, `.read` and init scripts,
// what the line editor returns) into the statements it runs one at a time.
// It reads the text by the SQL engine's own lexical rules, so that every
// piece it hands on is one statement to the engine too:
//   - '...' strings (also with an E, N, X, B or U& prefix) and "..." names
//     end at a quote that is not doubled; a backslash escapes nothing;
//   - $tag$ ... $tag$ bodies end at the same tag;
//   - -- comments run to the end of the line, /* */ comments to the first
//     */ (they do not nest);
//   - a ';' outside all of these ends a statement, except inside the
//     BEGIN ... END body of CREATE TRIGGER (where CASE ... END nests).
// Text is fed in pieces, usually lines with their line breaks; a statement
// comes out with its text unchanged apart from the white space around it,
// line breaks and comments inside it included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace dz::cli {

class StatementSplitter {
 public:
  // What the text fed so far leaves unfinished after its last statement.
  enum class Open : uint8_t {
    None,          // nothing, or only white space and comments
    Statement,     // statement text without its closing ';'
    String,        // inside '...'
    QuotedName,    // inside "..."
    DollarQuote,   // inside $tag$ ... $tag$
    BlockComment,  // inside /* ... */
    TriggerBody,   // inside a trigger's BEGIN ... END
  };

  void feed(std::string_view text);
  // No more text follows: a token cut off at the end of the text counts as
  // it stands (a quote at the very end closes its string). A statement ends
  // at its ';', which never waits for more text, so this completes none.
  void finish();
  // The next statement, trimmed, with its ';'; nothing while none is
  // complete. Statements of only white space and comments are left out.
  std::optional<std::string> next();

  Open open() const;
  // Whether text fed next starts outside every quoted text and comment: a
  // line that starts there and begins with "." is a dot-command.
  bool between_tokens() const { return mode_ == Mode::Code; }
  // The unfinished text after the last statement, trimmed.
  std::string_view rest() const;
  void clear();

 private:
  enum class Mode : uint8_t { Code, String, QuotedName, DollarQuote, LineComment, BlockComment };
  // Where a statement stands with respect to CREATE TRIGGER ... BEGIN ...
  // END, the one statement whose ';' can be inside it.
  enum class Trigger : uint8_t { Start, AfterCreate, Head, Tail, Body, No };

  void scan();
  // Each returns false when the text ends before it can tell (more may
  // come); `pos_` then stays where the undecided part starts.
  bool scan_code();
  bool scan_quoted(char quote);
  void word(std::string_view w);
  void end_statement();

  std::string buf_;  // the current statement's text and what follows it
  size_t pos_ = 0;   // scanned up to here
  Mode mode_ = Mode::Code;
  std::string tag_;  // the $tag$ of a dollar quote
  bool finished_ = false;
  // The current statement.
  bool content_ = false;  // holds more than white space and comments
  Trigger trigger_ = Trigger::Start;
  int parens_ = 0;
  int body_depth_ = 0;  // BEGIN and every open CASE of a trigger body
  std::string prev_;    // the previous token: a word upper-cased, or the character
  std::deque<std::string> ready_;
};

// The next line of `text` with its line break (the last may lack one),
// taken off the front of `text`.
std::string_view take_line(std::string_view& text);

// The trimmed line when it is a dot-command: it begins with "." and starts
// outside every quoted text and comment (a line of a string literal that
// begins with "." is SQL). Lines of scripts and piped input are dispatched
// at once this way, also while a statement is pending.
std::optional<std::string_view> dot_command_line(const StatementSplitter& splitter, std::string_view line);

// The message for text left unfinished at the end of an input (`where`:
// ".read input", "init script"): "Error: incomplete SQL at end of {where}",
// followed by what is open when that is more than a missing ';'
// (": unterminated string literal" and so on).
std::string incomplete_sql_message(std::string_view where, StatementSplitter::Open open);

// Whether `text` is a finished input for the line editor's Enter: empty,
// a dot-command, or statements of which the last is ended by ';' (only
// white space and comments may follow it).
bool input_complete(std::string_view text);

}  // namespace dz::cli

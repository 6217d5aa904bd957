// The unpacker's option parser.
//
// mygetopt walks an argument vector one option letter at a time. After
// each letter of `opts` a modifier says what the option takes:
//   (none) a flag
//   ':'    a required argument: the rest of the word, else the next word
//          if it exists and does not begin with '-'
//   ';'    a required argument that must be attached (rest of the word)
//   '|'    an optional argument that can only be attached
// Flags cluster in one word (-iqm); a letter taking an argument ends its
// cluster. The parser prints nothing: errors reach the caller as '?'
// with the offending letter in myoptopt, and parsing is not meant to be
// resumed after a '?'.
#pragma once

// Index in the argument vector of the next word to examine; 0 before the
// first call and after getoptReset.
extern int myoptind;
// Argument of the option just returned, pointing into the argument vector
// (not copied), or null.
extern char *myoptarg;
// After a '?' result: the letter that caused it.
extern int myoptopt;

// Returns the next option letter (as a signed char value), '?' for an
// unknown letter or a missing required argument, or -1 at the first word
// that is not an option ("-" alone is not one). "--" ends the options and
// is consumed; myoptind then indexes the first operand.
int mygetopt(int ac, char **av, const char *opts) noexcept;

// Starts parsing afresh: myoptind 0, myoptopt 0, myoptarg null.
void getoptReset(void) noexcept;

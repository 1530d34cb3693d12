// Line-break blanking, the one way a text from outside is kept on one line:
// in the log, where a line break would let a name or an error text add a
// line that readers take for one of ours, and in the status file, where it
// would add a line, a key or a section.
#ifndef KOLVANE1_DIAG_LINE_BREAKS_H
#define KOLVANE1_DIAG_LINE_BREAKS_H

#include <stddef.h>

// Replaces each CR and LF of `text` by a blank, in place.
void BlankLineBreaks(char* text);

// Copies `text` into `out` (capacity bytes, terminator included) with each CR
// and LF replaced by a blank: the form in which a value is shown in a log
// line. Cuts the copy when it does not fit; `out` is always terminated.
void CopyWithoutLineBreaks(const char* text, char* out, size_t capacity);

#endif  // KOLVANE1_DIAG_LINE_BREAKS_H

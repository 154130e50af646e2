// Console text of work run ahead on other threads, held back and written
// where it belongs.
//
// A program step can run on a second thread while the caller still prints
// the step before it. Between console_hold_begin and console_hold_end, the
// text any other thread writes to stdout or stderr is kept in memory, in the
// order written, while the calling thread's own text goes out as before.
// console_hold_end then writes the kept text to the real streams, exactly
// as the threads wrote it, so the console and any file the streams go to get
// the bytes a run in order would have given them. Only one hold can be open
// at a time; the streams are swapped while it is open and restored after.
#pragma once

// Starts holding other threads' text. Call it while the caller is the only
// thread that writes to the streams (the held threads are started after it).
// 0, or -1 when the streams could not be set up or a hold is already open
// (then nothing is held: the caller runs its steps in order instead).
int console_hold_begin(void);

// From now on the calling thread's text is dropped too (for a step whose
// work is abandoned: what it prints while being cleaned up is not shown).
void console_hold_drop_all(void);

// For a held thread whose text must come later than text it writes after
// it (a step that runs part of its work early, before the lines that come
// first are known): with `on`, the calling thread's text is kept aside from
// now on; with `on` 0 it is held as it comes again, while what was kept
// aside stays there until console_hold_aside_release adds it to the held
// text at that point (`keep`) or drops it. Text still aside when the hold
// ends is dropped.
void console_hold_aside(int on);
void console_hold_aside_release(int keep);

// Text of a held thread captured to be written later, where another
// thread's text belongs (a piece of a step done by a helper thread).
typedef struct console_text_t console_text_t;
console_text_t* console_text_new(void);
void console_text_free(console_text_t* text);
// With `into`, the calling thread's text goes to `into` from now on, until
// console_hold_capture(NULL) ends the latest capture it started (captures
// and the aside nest). -1 when no more captures can be open (nothing is
// captured then).
int console_hold_capture(console_text_t* into);
// Writes the captured text as the calling thread would write it now.
void console_hold_put(const console_text_t* text);

// Ends the hold: with `keep`, the held text is written now, in the order it
// was written, stdout's to stdout and stderr's to stderr; without, it is
// dropped. The streams are restored. Call it once every held thread is done.
void console_hold_end(int keep);

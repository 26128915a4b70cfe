#pragma once
// The daemon's hand in the heap: glibc's tuning, and free memory handed back to the system.
// Only where malloc is glibc's: a sanitizer's allocator (or another put in its place) keeps a
// heap of its own, and glibc's trim would walk arenas that nothing set up, from several
// threads at once.
namespace vimo::runtime::daemon::heap {

// True when malloc is glibc's own.
bool is_glibcs();
// mallopt(option, value) where malloc is glibc's; nothing elsewhere.
void tune(int option, int value);
// Hands the free memory of every arena back (malloc_trim), where malloc is glibc's, unless the
// trims have ended.
void trim();
// No trim runs from now on: one under way is waited for. Called before the daemon's exit, which
// the recorder's thread, still running, must not meet inside a trim.
void end_trims();

}  // namespace vimo::runtime::daemon::heap

// Where a text laid out by pango at a width breaks its lines: at spaces, so
// that a path, a command or an address keeps exactly its own characters on
// each line. Shared by the canvas and the GTK backend's message boxes.
#pragma once

#include <pango/pango.h>

#include <string>

namespace tc::ui {

// The text to lay out at `width` (pango units), so that its lines break at
// spaces only: a run between spaces that holds a place where the usual line
// breaking would break it (after a "-", "/" or "\") stays whole on one line
// where it fits one, and one wider than a line stands on lines of its own,
// cut between characters only where a line is full (a line end takes the
// place of the space before it; laid out with PANGO_WRAP_WORD_CHAR, its
// lines end where its pieces do). What keeps each run and piece whole goes
// into `attributes`. `scratch` has the text's font; its text, width and
// wrapping are changed.
std::string keep_runs_whole(PangoLayout* scratch, const std::string& text, int width, PangoAttrList* attributes);

}  // namespace tc::ui

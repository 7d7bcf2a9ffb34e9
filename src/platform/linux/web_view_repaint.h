// Works around WebKitGTK (2.50, GTK 3) drawing part of a page in the wrong
// place. When the page comes to the view in a shared-memory buffer (no GPU
// that WebKit can share with GTK: Xvfb, most virtual machines), the view's
// draw turns the buffer's picture upside down but not the rectangle it
// fills: a draw limited to part of the view fills the mirror image of that
// part about the view's middle row, outside the area GTK lets it draw, and
// the part itself is not drawn at all. Whole-view draws, which WebKit asks
// for itself at each new frame, come out right. Without a compositor the X
// server keeps no picture of a covered window, so the area that a closing
// menu, a tooltip or another window uncovers is drawn in part only: it kept
// the window's light grey background until the page next changed (measured:
// for good on a page that does not change, also in a bare WebKitGTK window).
// It can go when WebKitGTK flips the rectangle with the picture.
#pragma once

#include <webkit2/webkit2.h>

namespace platform::gtk {

// After each draw of `view` that covers only part of its height (other than
// a band centred on its middle, which is its own mirror image), the whole
// view is drawn again on the next frame.
void redraw_whole_view_after_partial_draws(WebKitWebView* view);

}  // namespace platform::gtk

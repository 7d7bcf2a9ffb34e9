// Works around WebKitGTK (2.50, GTK 3) drawing part of a page in the wrong
// place. When the view paints its page from memory with cairo (no GPU that
// WebKit shares with GTK, as under Xvfb), it turns the page's picture upside
// down but not the rectangle it fills: a draw limited to part of the view
// fills the mirror image of that part about the view's middle row, outside
// the area GTK lets it draw, and the part itself is not drawn at all. Whole
// draws, which WebKit asks for itself at each new frame of the page, come out
// right. Without a compositor the X server keeps no picture of a covered
// window, so the area that a closing menu, a tooltip or another window
// uncovers gets such a draw: it kept the window's light grey background
// until the page next changed (measured: more than 8 s on a page that did
// not change, in a bare WebKitGTK window too; a band centred on the view's
// middle came back at once). WEBKIT_DISABLE_DMABUF_RENDERER=1 also avoids it,
// but by rendering every page another way.
// It can go when WebKitGTK flips the rectangle with the picture.
#pragma once

#include <webkit2/webkit2.h>

namespace platform::gtk {

// After each draw of `view` that covers only part of its height (other than
// a band centred on its middle, which is its own mirror image), the whole
// view is drawn again on the next frame.
void redraw_whole_view_after_partial_draws(WebKitWebView* view);

}  // namespace platform::gtk

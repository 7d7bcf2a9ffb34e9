/*
 * Ends a dictation cycle by hiding the overlay, then signalling the pages.
 */
#include "lib/cycle.h"

#include "overlay/overlay.h"

void finish_cycle(const platform::AppHandle& app) {
  overlay::hide(app);
  (void)app.emit("transcription-done", platform::Payload());
}

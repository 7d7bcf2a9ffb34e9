// What the desktop says of a window of the shell, asked on the main thread
// from a test thread; an empty record and a test failure when it has none.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/linux/gtk_shell.h"

inline platform::gtk::GtkShell::WindowFacts window_facts_of(platform::gtk::GtkShell& shell,
                                                            const std::string& label) {
  auto got = shell.call([&shell, label] { return shell.window_facts(label); });
  if (!got || !*got) {
    ADD_FAILURE() << "no facts for " << label;
    return {};
  }
  return **got;
}

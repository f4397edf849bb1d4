// Work a thread does as it ends, for thread locals kept trivially destructible (so that reaching
// them takes no thread-local wrapper call): registered the first time the thread asks for it.
#pragma once

namespace nt {

template <void (*AtExit)()>
[[gnu::noinline]] void RunAtThreadExit() {
  struct Hook {
    ~Hook() { AtExit(); }
  };
  static thread_local Hook hook;
  (void)hook;
}

}  // namespace nt

/* Preloaded into a test interpreter: widens the moments in which a thread is half-way through its
 * first steps, so that a fork or another thread's call made meanwhile lands in them nearly every
 * time instead of rarely.
 *
 * - PyThread_acquire_lock (libpython calls it through its PLT): a thread other than the main one
 *   that has no Python thread state yet, and so is making its first one, sleeps 3 ms after it has
 *   taken an interpreter lock. `slowed_holds` counts them: a Python that takes no such lock
 *   there (3.13 takes the thread-state list lock as a mutex of its own) has no window to widen.
 * - PyContextVar_New: a thread other than the main one runs a full collection first, so that
 *   `gc.callbacks` entries, which may let the interpreter lock go, run inside the call.
 * - __cxa_guard_acquire: a thread other than the main one that is about to initialise a static of
 *   the engine's module ("_internal") names it on stderr, then sleeps 50 ms before it does.
 *   The engine makes its statics while it loads, on the importing thread, so this never prints.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*acquire_lock_fn)(void*, int);
typedef void* (*this_thread_state_fn)(void);
typedef int (*guard_acquire_fn)(int64_t*);
typedef void* (*context_var_new_fn)(const char*, void*);
typedef long (*collect_fn)(void);

int slowed_holds = 0;

static int on_main_thread(void) { return syscall(SYS_gettid) == getpid(); }

// The definition this library stands before. The C++ runtime is loaded with the engine's module,
// outside the global scope that RTLD_NEXT searches, so it is opened by name.
static void* next_symbol(const char* name, const char* library) {
  void* p = dlsym(RTLD_NEXT, name);
  if (p == NULL && library != NULL) {
    void* handle = dlopen(library, RTLD_LAZY);
    if (handle != NULL) p = dlsym(handle, name);
  }
  return p;
}

int PyThread_acquire_lock(void* lock, int waitflag) {
  static acquire_lock_fn real;
  static this_thread_state_fn this_thread_state;
  if (real == NULL) real = (acquire_lock_fn)next_symbol("PyThread_acquire_lock", NULL);
  if (this_thread_state == NULL) {
    this_thread_state = (this_thread_state_fn)dlsym(RTLD_DEFAULT, "PyGILState_GetThisThreadState");
  }
  const int taken = real(lock, waitflag);
  if (taken && !on_main_thread() && this_thread_state != NULL && this_thread_state() == NULL) {
    __atomic_add_fetch(&slowed_holds, 1, __ATOMIC_RELAXED);
    usleep(3000);
  }
  return taken;
}

void* PyContextVar_New(const char* name, void* default_value) {
  static context_var_new_fn real;
  static collect_fn collect;
  if (real == NULL) real = (context_var_new_fn)next_symbol("PyContextVar_New", NULL);
  if (collect == NULL) collect = (collect_fn)dlsym(RTLD_DEFAULT, "PyGC_Collect");
  if (!on_main_thread() && collect != NULL) collect();
  return real(name, default_value);
}

int __cxa_guard_acquire(int64_t* guard) {
  static guard_acquire_fn real;
  if (real == NULL) real = (guard_acquire_fn)next_symbol("__cxa_guard_acquire", "libstdc++.so.6");
  const int must_initialise = real(guard);
  if (must_initialise && !on_main_thread()) {
    Dl_info info;
    if (dladdr(guard, &info) != 0 && info.dli_fname != NULL &&
        strstr(info.dli_fname, "_internal") != NULL) {
      fprintf(stderr, "a static of %s (guard at +0x%lx) is initialised on another thread\n",
              info.dli_fname, (unsigned long)((uintptr_t)guard - (uintptr_t)info.dli_fbase));
      usleep(50000);
    }
  }
  return must_initialise;
}

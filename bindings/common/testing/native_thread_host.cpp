// A host for the modules' tests of native threads: one thread that Python did not start calls a callback a
// number of times, as a C++ host calling into Python does. A ctypes callback run this way enters Python anew on
// each call (its own Python thread state each time) on one operating-system thread.
#include <thread>

extern "C" {

// Calls `callback(0)` to `callback(times - 1)` in turn on one new thread and returns when that thread has ended.
// The caller releases the interpreter lock around this call (ctypes does).
__attribute__((visibility("default"))) void qor_call_on_native_thread(void (*callback)(int), int times) {
  if (callback == nullptr) return;
  std::thread thread([callback, times] {
    for (int i = 0; i < times; ++i) callback(i);
  });
  thread.join();
}

}  // extern "C"

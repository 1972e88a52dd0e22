// Engine failures as Python exceptions. The engine reports a failure by logging an ERROR under its
// component tag and answering false; a binding that must raise instead (a failed file export) captures that
// message while it calls the engine and raises it, so Python sees the engine's own text. Module-neutral.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "core/str.h"

namespace qor::bindings {

// While it lives, the last ERROR the engine logs on the constructing thread is kept; every message still
// reaches the logger that was installed before (restored when the capture ends). Used around one engine
// call with the interpreter lock held.
class EngineErrorCapture {
 public:
  EngineErrorCapture();
  ~EngineErrorCapture();
  EngineErrorCapture(const EngineErrorCapture&) = delete;
  EngineErrorCapture& operator=(const EngineErrorCapture&) = delete;

  // The last ERROR text (without level and tag), or `fallback` when none was logged.
  std::string message_or(const char* fallback) const;

 private:
  class Forwarder;
  std::unique_ptr<Forwarder> mForwarder;
};

// Raises the captured engine message as a Python exception of `type` (MemoryError instead when the engine
// ran out of memory).
[[noreturn]] void raise_engine_error(PyObject* type, const EngineErrorCapture& capture, const char* fallback);

// Writes `text` (without its terminator) to `path` with the engine's atomic file writer. On failure logs
// "Could not write the file <path>: <reason>." at ERROR under `tag` and raises OSError with that message
// (the subclass of the system error number, e.g. FileNotFoundError, when there is one).
void write_text_file(const char* path, const String& text, const char* tag);

}  // namespace qor::bindings

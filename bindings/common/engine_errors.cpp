// The capture logger behind EngineErrorCapture (formats each message once, keeps the last ERROR of its
// thread, forwards the text to the logger it replaced) and the file writer that turns a failed write into
// OSError.
#include "bindings/common/engine_errors.h"

#include <nanobind/nanobind.h>

#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <thread>

#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/log.h"

namespace qor::bindings {

// Sits in front of the logger that was installed before while an EngineErrorCapture lives. Each
// message passes through log() once, so the capture sees exactly the text the previous logger
// receives.
class EngineErrorCapture::Forwarder final : public Logger {
 public:
  // The thread is recorded at construction so that only ERRORs logged on the capturing thread
  // count. The mask is copied so that the same levels pass as before.
  explicit Forwarder(Logger* previous) : mPrevious(previous), mThread(std::this_thread::get_id()) {
    set_mask(previous->get_mask());
  }

  // Formats into a fixed 1024-byte buffer, where vsnprintf truncates longer text. The result is
  // forwarded as "%s", so the previous logger does not format it again and any '%' in the message
  // stays literal.
  void log(ELogLevel level, const char* tag, const char* format, ...) override __attribute__((format(printf, 4, 5))) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format != nullptr ? format : "", args);
    va_end(args);
    // A later ERROR replaces an earlier one, so message_or() reports the last.
    if (level == ELogLevel::Error && std::this_thread::get_id() == mThread) mLastError = buffer;
    mPrevious->log(level, tag, "%s", buffer);
  }

  Logger* mPrevious;
  std::thread::id mThread;
  std::string mLastError;
};

// The forwarder takes the current logger before it is overridden, and the destructor puts that
// same logger back.
EngineErrorCapture::EngineErrorCapture() : mForwarder(std::make_unique<Forwarder>(log_globals::get_logger())) {
  log_globals::override_logger(mForwarder.get());
}

EngineErrorCapture::~EngineErrorCapture() { log_globals::override_logger(mForwarder->mPrevious); }

std::string EngineErrorCapture::message_or(const char* fallback) const {
  return mForwarder->mLastError.empty() ? std::string(fallback) : mForwarder->mLastError;
}

void raise_engine_error(PyObject* type, const EngineErrorCapture& capture, const char* fallback) {
  const std::string message = capture.message_or(fallback);
  // A message ending in "out of memory." becomes MemoryError, whatever type the caller passed.
  const bool outOfMemory = std::string_view(message).ends_with("out of memory.");
  PyErr_SetString(outOfMemory ? PyExc_MemoryError : type, message.c_str());
  throw nanobind::python_error();
}

void write_text_file(const char* path, const String& text, const char* tag) {
  int systemError = 0;
  // On failure, systemError stays 0 when the writer gives no system error number.
  if (json_write_text_file(path, text.c_str(), text.length(), tag, &systemError)) return;
  const std::string message =
      std::string("Could not write the file ") + path + ": " + describe_write_error(systemError) + ".";
  if (systemError == 0) {
    PyErr_SetString(PyExc_OSError, message.c_str());
  } else {
    // OSError(errno, text) becomes the matching subclass (FileNotFoundError, PermissionError, ...).
    PyObject* error = PyObject_CallFunction(PyExc_OSError, "is", systemError, message.c_str());
    // When creating the exception fails, the error set by that call stays pending and is what
    // python_error carries.
    if (error != nullptr) {
      // The error is set with the created instance's own type rather than PyExc_OSError, so that
      // subclass is kept. Our reference is then dropped.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
      Py_DECREF(error);
    }
  }
  // Every failure path ends here with the Python error set, for nanobind to propagate.
  throw nanobind::python_error();
}

}  // namespace qor::bindings

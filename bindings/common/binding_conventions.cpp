// The non-template parts of the binding conventions: the module lifecycle as Python sees it, text conversion
// through the string cache, and the run checks of records that own arrays and of the file functions.
// Every refusal is raised before the record is touched.
#include "bindings/common/binding_conventions.h"

#include <Python.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "core/memory_globals.h"

namespace qor::bindings {
namespace {
constexpr const char* kNotStarted = "Qor SDK: startup() has not been called.";
constexpr const char* kEndedRun = "Qor SDK: this record belongs to an SDK run that has ended.";
constexpr const char* kOtherThread = "Qor SDK: file functions must run on the thread that called startup().";
constexpr const char* kTextOtherThread = "Qor SDK: texts are stored on the thread that called startup().";
constexpr const char* kTextTooLong = "Qor SDK: text longer than 4294967294 bytes, the most the string cache can hold.";

IntegerText gIntegerText = IntegerText::Refused;  // set once, while the module is defined

// The run started through python_startup and the id of its starting thread's Python thread state (both
// under the interpreter lock).
uint64_t gStartedRun = 0;
uint64_t gStarterThreadState = 0;
}  // namespace

void set_integer_text(IntegerText rule) { gIntegerText = rule; }
IntegerText integer_text() { return gIntegerText; }

bool python_thread_state_exists(uint64_t id) {
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); t != nullptr;
       t = PyThreadState_Next(t))
    if (PyThreadState_GetID(t) == id) return true;
  return false;
}

void python_startup() {
  const uint64_t before = current_run();
  startup();
  const uint64_t run = current_run();
  if (run == 0 || run == before) return;  // refused: the active run keeps its starting thread
  gStartedRun = run;
  gStarterThreadState = PyThreadState_GetID(PyThreadState_Get());
}

void python_shutdown() {
  const bool starterRuns = gStartedRun != 0 && gStartedRun == current_run() &&
                           python_thread_state_exists(gStarterThreadState);
  shutdown(starterRuns);
}

nb::str utf8_str(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (text == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

nb::str read_text(StringId id) { return utf8_str(lookup_string(id)); }

StringId store_text(std::string_view text) {
  const size_t length = strnlen(text.data(), text.size());  // up to the first NUL
  if (length == 0) return 0;
  // The cache stores a text with its terminator under a 32-bit size.
  if (length > kMaxStringLength) throw std::length_error(kTextTooLong);
  const StringId id = intern_string(text.data(), static_cast<uint32_t>(length));
  // The engine has reported the missing cache, or a cache that belongs to another thread.
  if (id == 0) throw std::runtime_error(is_running() ? kTextOtherThread : kNotStarted);
  if (lookup_string(id)[0] == '\0') throw std::bad_alloc();  // reported: the cache could not store the text
  return id;
}

void require_run(uint64_t run) {
  if (run_is_current(run)) return;
  if (!is_running()) {
    memory_globals::get_system_allocator();  // the engine's own report of the missing memory globals
    throw std::runtime_error(kNotStarted);
  }
  throw std::runtime_error(kEndedRun);
}

ReprWriter& ReprWriter::text(StringId id) {
  mOut << lookup_string(id);
  return *this;
}

std::string checked_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw nb::type_error("Qor SDK: a path cannot hold a NUL character.");
  return std::string(path);
}

void require_file_thread() {
  if (memory_globals::get_thread_linear_allocator() != nullptr) return;  // reports outside a run
  throw std::runtime_error(is_running() ? kOtherThread : kNotStarted);
}

}  // namespace qor::bindings

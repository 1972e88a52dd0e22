// The binding conventions every module shares, each written once: interned-text property, value property
// (views for math values and nested records), type-checked accessor, run-owned records and their indexed
// array accessors, record repr, enumerations with optional export of their members, and the flag helpers.
// Conversions and error texts are nanobind's own; the helpers add the record-specific refusals
// (RuntimeError texts, IndexError "Index out of range", MemoryError) and keep every record of one run.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/unique_ptr.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "bindings/common/module_runtime.h"
#include "core/math_types.h"
#include "core/string_cache.h"
#include "core/vector.h"

namespace qor::bindings {

namespace nb = nanobind;

// ---- Integer arguments ---------------------------------------------------------------------------------
// An integer taken by nanobind's own integer conversion (range checked, floats refused, other objects read
// with Python's int()). Whether text (str, bytes, bytearray) converts is the module's rule, set once when
// the module is defined: the SDK refuses it; the device modules take what int() reads ("3" is 3).
template <typename T>
struct Integer {
  T value;
  operator T() const { return value; }
};

enum class IntegerText { Refused, Converted };
void set_integer_text(IntegerText rule);
IntegerText integer_text();

template <typename T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The argument type of a setter or parameter over T.
template <typename T>
using Arg = std::conditional_t<kIsInteger<T>, Integer<T>, std::conditional_t<std::is_class_v<T>, const T&, T>>;

// ---- Field access -------------------------------------------------------------------------------------
// A field is named either by a member pointer or by a callable answering a reference into the record (for
// members of unions and nested records).
template <typename Record, typename Field>
decltype(auto) field_of(Record& record, Field field) {
  if constexpr (std::is_member_object_pointer_v<Field>)
    return (record.*field);
  else
    return field(record);
}

// ---- Creation -----------------------------------------------------------------------------------------
// __init__ without arguments: zero bytes first (padding and union members included), then the record's
// default member values.
template <typename Class>
Class& def_default_init(Class& cls, const char* doc) {
  using T = typename Class::Type;
  cls.def(
      "__init__",
      [](T* self) {
        std::memset(static_cast<void*>(self), 0, sizeof(T));
        new (self) T();
      },
      doc);
  return cls;
}

// ---- Interned-text property ---------------------------------------------------------------------------
// A new str from UTF-8 bytes; bytes that are not UTF-8 (texts read from files) become U+FFFD, never an error.
nb::str utf8_str(std::string_view bytes);
// The text of an id: "" for 0 and for ids the cache does not hold (outside a run the engine reports the
// missing cache first).
nb::str read_text(StringId id);
// Id of a text, up to its first NUL; "" is 0 without the cache. Outside a run the engine reports the
// missing cache and RuntimeError is raised, as on a thread other than the one that started the run (the
// cache's own thread); a text longer than the cache can hold raises ValueError, one it cannot allocate
// MemoryError. The field keeps its value in every case.
StringId store_text(std::string_view text);

// A read-write str property over a StringId field. The setter accepts only str (TypeError otherwise).
template <typename Class, typename Field>
Class& def_text(Class& cls, const char* name, Field field, const char* doc) {
  using T = typename Class::Type;
  cls.def_prop_rw(
      name, [field](T& self) { return read_text(field_of(self, field)); },
      [field](T& self, std::string_view text) { field_of(self, field) = store_text(text); }, doc);
  return cls;
}

// ---- Value property -----------------------------------------------------------------------------------
// Numbers, bools and enums convert on every access; math values and nested records are returned as views
// that keep the owning record alive, and assigning copies the whole value.
template <typename Class, typename Record, typename Value>
Class& def_value(Class& cls, const char* name, Value Record::*field, const char* doc) {
  using T = typename Class::Type;
  if constexpr (kIsInteger<Value>)
    return cls.def_prop_rw(
        name, [field](const T& self) { return self.*field; },
        [field](T& self, Integer<Value> value) { self.*field = value; }, doc);
  else
    return cls.def_rw(name, field, doc);
}

// ---- Type-checked accessor ----------------------------------------------------------------------------
// Valid only while the record's kind field holds `required`: otherwise RuntimeError with `error`. The value
// is converted before the kind is checked and is returned as a copy, never a view.
template <typename Class, typename Record, typename Kind, typename Field>
Class& def_checked(Class& cls, const char* name, Kind Record::*kind, Kind required, Field field, const char* error,
                   const char* doc) {
  using T = typename Class::Type;
  using Value = std::remove_cvref_t<decltype(field_of(std::declval<T&>(), field))>;
  cls.def_prop_rw(
      name,
      [=](T& self) -> Value {
        if (self.*kind != required) throw std::runtime_error(error);
        return field_of(self, field);
      },
      [=](T& self, Arg<Value> value) {
        if (self.*kind != required) throw std::runtime_error(error);
        field_of(self, field) = value;
      },
      doc);
  return cls;
}

// ---- Records that own arrays --------------------------------------------------------------------------
// Such a record belongs to the run in which it was made. While that run lasts its arrays allocate and free
// through the run's allocator; once it has ended the storage is abandoned (the allocator is gone), every
// array operation raises RuntimeError, and destruction frees nothing.
template <typename E>
void abandon(Vector<E>& array) {
  array.mData = nullptr;
  array.mSize = 0;
  array.mCapacity = 0;
}

// How a record behaves as a run-owned record and as an array element. The primary form is a record that owns
// no storage: Python holds the record itself, and copies and assignments are plain. A module whose records
// own storage specializes it for them (the SDK's in bindings/sdk/sdk_records.h), visible wherever it binds
// them.
template <typename Record>
struct RecordTraits {
  using PythonType = Record;  // the Python class of an array element
  static void abandon_storage(Record&) {}
  // Whether a copy got all of the source's storage.
  static bool copy_is_complete(const Record&, const Record&) { return true; }
  static void assign(Record& element, const Record& value) { element = value; }
};

// Raises RuntimeError unless `run` is the active run.
void require_run(uint64_t run);

template <typename Record>
struct RunOwned : Record {
  uint64_t run = current_run();

  using Record::Record;
  // A copy of an array element, made in (and belonging to) the active run.
  explicit RunOwned(const Record& element) : Record(element) {}
  // Copying reads the source's storage and allocates on its allocator: only within the source's run.
  RunOwned(const RunOwned& other) : Record((require_run(other.run), static_cast<const Record&>(other))) {}
  RunOwned& operator=(const RunOwned&) = delete;
  ~RunOwned() {
    if (!run_is_current(run)) RecordTraits<Record>::abandon_storage(*this);
  }
};

// A copy of an element for Python. A record that owns storage is copied once, straight into the object
// Python will own; a copy whose storage could not be allocated raises MemoryError.
template <typename E>
auto copy_element(const E& element) {
  using PyE = typename RecordTraits<E>::PythonType;
  if constexpr (std::is_same_v<PyE, E>) {
    return E(element);
  } else {
    auto copy = std::make_unique<PyE>(element);
    if (!RecordTraits<E>::copy_is_complete(*copy, element)) throw std::bad_alloc();
    return copy;
  }
}

// ---- Indexed array accessors --------------------------------------------------------------------------
struct ArrayDocs {
  const char* get;
  const char* set;
  const char* resize;
  const char* size;
};

// Which refusal an index at or past the size gets on a record outside its run: the run's (RuntimeError, as
// every other array operation there) or the index's (IndexError; a record made outside any run has only
// an empty array, and the size is read without touching the storage).
enum class IndexCheck { AfterRun, BeforeRun };

// get_<x>, set_<x>, <x>_resize, <x>_size over a Vector field of a RunOwned record. Index and size are
// unsigned 32-bit (TypeError otherwise); an index at or past the size raises IndexError "Index out of
// range"; a growth the allocator cannot serve raises MemoryError and leaves the array as it was.
template <typename Class, typename Field>
Class& def_array(Class& cls, const std::string& x, Field array, const ArrayDocs& docs,
                 IndexCheck indexCheck = IndexCheck::AfterRun) {
  using T = typename Class::Type;
  using Array = std::remove_cvref_t<decltype(field_of(std::declval<T&>(), array))>;
  using E = typename Array::value_type;
  using PyE = typename RecordTraits<E>::PythonType;
  using namespace nb::literals;
  const auto checked_index = [](const Array& a, uint32_t index) {
    if (index >= a.size()) throw nb::index_error("Index out of range");
  };
  cls.def(
      ("get_" + x).c_str(),
      [=](T& self, Integer<uint32_t> index) {
        if (indexCheck == IndexCheck::BeforeRun) checked_index(field_of(self, array), index);
        require_run(self.run);
        Array& a = field_of(self, array);
        checked_index(a, index);
        return copy_element(a[index]);
      },
      "index"_a, docs.get);
  cls.def(
      ("set_" + x).c_str(),
      [=](T& self, Integer<uint32_t> index, const PyE& value) {
        if (indexCheck == IndexCheck::BeforeRun) checked_index(field_of(self, array), index);
        require_run(self.run);
        if constexpr (!std::is_same_v<PyE, E>) require_run(value.run);
        Array& a = field_of(self, array);
        checked_index(a, index);
        RecordTraits<E>::assign(a[index], static_cast<const E&>(value));
      },
      "index"_a, "value"_a, docs.set);
  cls.def(
      (x + "_resize").c_str(),
      [=](T& self, Integer<uint32_t> size) {
        require_run(self.run);
        if (!field_of(self, array).resize(size)) throw std::bad_alloc();
      },
      "size"_a, docs.resize);
  cls.def(
      (x + "_size").c_str(), [=](T& self) { return field_of(self, array).size(); }, docs.size);
  return cls;
}

// ---- Record repr --------------------------------------------------------------------------------------
// A standard string stream in its default state: floats widened to double (6 significant digits), bools as
// True / False, unsigned integers in decimal, math values as their components joined by ", ".
class ReprWriter {
 public:
  ReprWriter& operator<<(const char* text) {
    mOut << text;
    return *this;
  }
  ReprWriter& operator<<(float value) {
    mOut << static_cast<double>(value);
    return *this;
  }
  ReprWriter& operator<<(bool value) {
    mOut << (value ? "True" : "False");
    return *this;
  }
  ReprWriter& operator<<(uint32_t value) {
    mOut << value;
    return *this;
  }
  ReprWriter& operator<<(uint64_t value) {
    mOut << value;
    return *this;
  }
  ReprWriter& operator<<(const uint2& v) { return *this << v.x << ", " << v.y; }
  ReprWriter& operator<<(const float2& v) { return *this << v.x << ", " << v.y; }
  ReprWriter& operator<<(const float3& v) { return *this << v.x << ", " << v.y << ", " << v.z; }
  ReprWriter& operator<<(const float4& v) { return *this << v.x << ", " << v.y << ", " << v.z << ", " << v.w; }
  ReprWriter& operator<<(const quaternion& v) { return *this << v.x << ", " << v.y << ", " << v.z << ", " << v.w; }
  // The looked-up text of an interned id ("" for 0).
  ReprWriter& text(StringId id);

  std::string str() const { return mOut.str(); }

 private:
  std::ostringstream mOut;
};

// __repr__ from a writer function `void(ReprWriter&, const Record&)`.
template <typename Class, typename Write>
Class& def_repr(Class& cls, Write write) {
  using T = typename Class::Type;
  cls.def("__repr__", [write](const T& self) {
    ReprWriter out;
    write(out, self);
    return utf8_str(out.str());
  });
  return cls;
}

// ---- Enumerations -------------------------------------------------------------------------------------
template <typename E>
struct EnumMember {
  const char* name;
  E value;
  const char* doc;
};

enum class EnumKind { Plain, IntFlags };    // enum.Enum, or enum.IntFlag (members are ints and combine)
enum class ExportMembers { No, Yes };  // also set each member as a module attribute (a later one wins)

template <typename E>
void def_enum(nb::module_& m, const char* name, const char* doc, std::initializer_list<EnumMember<E>> members,
              ExportMembers exportMembers, EnumKind kind = EnumKind::Plain) {
  const auto fill = [&](nb::enum_<E>&& e) {
    for (const EnumMember<E>& member : members) e.value(member.name, member.value, member.doc);
    if (exportMembers == ExportMembers::Yes) e.export_values();
  };
  if (kind == EnumKind::IntFlags)
    fill(nb::enum_<E>(m, name, doc, nb::is_flag(), nb::is_arithmetic()));
  else
    fill(nb::enum_<E>(m, name, doc));
}

// ---- Flag helpers -------------------------------------------------------------------------------------
struct FlagDocs {
  const char* set;
  const char* clear;
  const char* has;
};

// set_properties / clear_properties / has_properties over a 32-bit field of `Flag` bits; `flag` is one
// member or a combination. has_properties is True when ANY of the given bits is set.
template <typename Flag, typename Class, typename Record>
Class& def_flag_methods(Class& cls, uint32_t Record::*field, const FlagDocs& docs) {
  using T = typename Class::Type;
  using namespace nb::literals;
  const auto bits = [](Flag flag) { return static_cast<uint32_t>(flag); };
  cls.def("set_properties", [=](T& self, Flag flag) { self.*field |= bits(flag); }, "flag"_a, docs.set);
  cls.def("clear_properties", [=](T& self, Flag flag) { self.*field &= ~bits(flag); }, "flag"_a, docs.clear);
  cls.def("has_properties", [=](const T& self, Flag flag) { return (self.*field & bits(flag)) != 0; }, "flag"_a,
          docs.has);
  return cls;
}

// ---- Module lifecycle as Python sees it ----------------------------------------------------------------
// startup() and shutdown() for a module's Python functions, called with the interpreter lock held. A run
// started here remembers the Python thread state of its starting thread (thread-state ids are never
// reused); while that state exists the thread still runs Python code and needs the lock this call holds, so
// shutdown on another thread is refused at once instead of after a wait that could only fail and would stall
// every Python thread meanwhile. A thread Python has finished with is waited for as it exits.
void python_startup();
void python_shutdown();
// Whether the interpreter still has the thread state of id `id` (under the interpreter lock).
bool python_thread_state_exists(uint64_t id);

// ---- Module functions over files ----------------------------------------------------------------------
// A path as zero-terminated narrow text: a str holding a NUL character is refused with TypeError (the file
// functions would otherwise silently use a shorter path).
std::string checked_path(std::string_view path);
// The file functions use the scratch allocator of the thread that called startup(): RuntimeError after the
// engine's report outside a run, and on any other thread.
void require_file_thread();

}  // namespace qor::bindings

namespace nanobind::detail {
template <typename T>
struct type_caster<qor::bindings::Integer<T>> {
  NB_TYPE_CASTER(qor::bindings::Integer<T>, const_name("int"))

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    PyObject* o = src.ptr();
    if (qor::bindings::integer_text() == qor::bindings::IntegerText::Refused &&
        (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)))
      return false;
    make_caster<T> inner;
    if (!inner.from_python(src, flags, cleanup)) return false;
    value.value = inner.value;
    return true;
  }
  static handle from_cpp(const qor::bindings::Integer<T>& v, rv_policy policy, cleanup_list* cleanup) noexcept {
    return make_caster<T>::from_cpp(v.value, policy, cleanup);
  }
};
}  // namespace nanobind::detail

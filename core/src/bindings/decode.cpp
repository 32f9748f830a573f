/*
 * Converts the Python values a host passes in into the engine's JSON values and typed render
 * parameters, and throws DecodeError with a message when a value cannot be read. `generic` walks
 * any value recursively: scalars convert directly, dicts, mappings and dataclasses become objects,
 * and sequences become arrays. Fast paths read numeric buffers, long uniform lists and runs of
 * plain dict records in one pass, into packed forms, without running Python code. The typed
 * readers check each keyword or field, reject duplicates and pass the plot and store parts through
 * `generic` to the JSON readers. `init_decoding` must run first, because the abc checks use the
 * module it imports.
 */
#include "bindings/decode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace orvel_core::bindings {

namespace {

// The "expected" text shared by every error that rejects a value for any JSON conversion.
constexpr const char* kAnyJson = "any valid JSON value";

// Every failure in this file is a thrown DecodeError carrying the message, so code after a call to
// `fail` never runs.
[[noreturn]] void fail(std::string message) { throw DecodeError(std::move(message)); }

// A Python error raised while reading a value ends the decoding with its text.
[[noreturn]] void fail_python() { fail(take_error_text()); }

// collections.abc, imported when the module is executed (`init_decoding`).
PyObject* g_abc = nullptr;

// Returns a new reference to a class of collections.abc. It needs `init_decoding` to have set
// `g_abc`, and a failed attribute lookup ends the decoding.
PyObject* abc_class(const char* name) {
  PyObject* cls = PyObject_GetAttrString(g_abc, name);
  if (cls == nullptr) fail_python();
  return cls;
}

// isinstance against the abc class can run Python code (registration, __instancecheck__). An error
// from it ends the decoding instead of counting as false.
bool is_instance_of_abc(PyObject* obj, const char* name) {
  PyRef cls = PyRef::steal(abc_class(name));
  const int r = PyObject_IsInstance(obj, cls.get());
  if (r < 0) fail_python();
  return r == 1;
}

// Exact dicts and dict subclasses return before the slower abc lookup.
bool is_mapping(PyObject* obj) { return PyDict_Check(obj) || is_instance_of_abc(obj, "Mapping"); }

bool is_sequence(PyObject* obj) {
  return PyList_Check(obj) || PyTuple_Check(obj) || is_instance_of_abc(obj, "Sequence");
}

// A class object also carries __dataclass_fields__, so type objects are excluded and only
// instances count as records.
bool is_dataclass(PyObject* obj) {
  return !PyType_Check(obj) && PyObject_HasAttrString(obj, "__dataclass_fields__");
}

// The explicit size keeps embedded NUL characters. A str the codec cannot encode to UTF-8, such as
// one with a lone surrogate, fails here.
std::string utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) fail_python();
  return std::string(data, static_cast<std::size_t>(size));
}

// For example, an int given where a str is required yields "'int' object cannot be converted to
// 'PyString'".
std::string converter_type_error(PyObject* obj, const char* target) {
  std::string text = "'";
  text += type_name(obj);
  text += "' object cannot be converted to '";
  text += target;
  text += "'";
  return text;
}

using Items = std::vector<std::pair<PyRef, PyRef>>;

// The key/value pairs of a mapping (in its order) or of a dataclass (in field order).
Items record_items(PyObject* obj) {
  Items items;
  // Exact dicts and dict subclasses are walked with PyDict_Next in insertion order, which bypasses
  // any overridden keys() or __getitem__.
  if (PyDict_Check(obj)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      items.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
    }
    return items;
  }
  // The fields dict yields the field names in definition order, and each value is read with
  // getattr on the instance.
  if (is_dataclass(obj)) {
    PyRef fields = PyRef::steal(PyObject_GetAttrString(obj, "__dataclass_fields__"));
    if (!fields) fail_python();
    PyRef iter = PyRef::steal(PyObject_GetIter(fields.get()));
    if (!iter) fail_python();
    // PyIter_Next returns null both at the end and on error, so the PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyObject* key = PyIter_Next(iter.get())) {
      PyRef k = PyRef::steal(key);
      PyRef v = PyRef::steal(PyObject_GetAttr(obj, key));
      if (!v) fail_python();
      items.emplace_back(std::move(k), std::move(v));
    }
    if (PyErr_Occurred()) fail_python();
    return items;
  }
  // Other mappings go through keys() and then __getitem__ for each key, and both can run arbitrary
  // Python code.
  PyRef keys = PyRef::steal(PyMapping_Keys(obj));
  if (!keys) fail_python();
  PyRef iter = PyRef::steal(PyObject_GetIter(keys.get()));
  if (!iter) fail_python();
  while (PyObject* key = PyIter_Next(iter.get())) {
    PyRef k = PyRef::steal(key);
    PyRef v = PyRef::steal(PyObject_GetItem(obj, key));
    if (!v) fail_python();
    items.emplace_back(std::move(k), std::move(v));
  }
  if (PyErr_Occurred()) fail_python();
  return items;
}

// The elements of a sequence or set, in iteration order.
std::vector<PyRef> elements(PyObject* obj) {
  std::vector<PyRef> out;
  // Lists and tuples are read by index through the fast-sequence view.
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    PyRef fast = PyRef::steal(PySequence_Fast(obj, "expected a sequence"));
    if (!fast) fail_python();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      out.push_back(PyRef::borrow(PySequence_Fast_GET_ITEM(fast.get(), i)));
    }
    return out;
  }
  // Everything else (sets, other sequences) is read by iteration, which can run Python code.
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) fail_python();
  while (PyObject* item = PyIter_Next(iter.get())) out.push_back(PyRef::steal(item));
  if (PyErr_Occurred()) fail_python();
  return out;
}

// ---- Packed numeric arrays -------------------------------------------------------------------

template <typename T>
json::Value pack(std::vector<T> values, json::PackedNumbers::Type type) {
  // The values move into a shared vector. `data` is an aliasing pointer that owns the vector but
  // points at its first element, so the raw pointer stays valid as long as any copy of the
  // PackedNumbers lives.
  auto data = std::make_shared<std::vector<T>>(std::move(values));
  json::PackedNumbers p;
  p.type = type;
  p.size = data->size();
  p.data = std::shared_ptr<const void>(data, data->data());
  p.vector = data;
  return json::Value(std::move(p));
}

template <typename T>
json::Value pack_strided(const Py_buffer& view, json::PackedNumbers::Type type) {
  // Only reached for one-dimensional views. The stride can differ from the item size, for example
  // in sliced or reversed numpy views. A contiguous view is copied with one memcpy, and any other
  // view element by element at base + i * stride: int32 values taken every other element have
  // stride 8, so element 3 is read at byte 24.
  const Py_ssize_t n = view.shape[0];
  const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
  std::vector<T> values(static_cast<std::size_t>(n));
  const char* base = static_cast<const char*>(view.buf);
  if (stride == static_cast<Py_ssize_t>(sizeof(T))) {
    if (n > 0) std::memcpy(values.data(), base, static_cast<std::size_t>(n) * sizeof(T));
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&values[i], base + i * stride, sizeof(T));
  }
  return pack(std::move(values), type);
}

template <typename T>
json::Value scalar_from(const void* p) {
  // memcpy reads the value even where the buffer is not aligned for T.
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::is_floating_point_v<T>) {
    // NaN and infinities become null, as Python floats do in `generic`.
    if (!std::isfinite(v)) return json::Value();
    // A float32 scalar keeps its single-precision tag instead of widening silently.
    if constexpr (std::is_same_v<T, float>) return json::Value::f32(v);
    return json::Value(static_cast<double>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return json::Value(static_cast<long long>(v));
  } else {
    return json::Value(static_cast<unsigned long long>(v));
  }
}

// A numeric buffer (numpy arrays and scalars, array.array, memoryview of numbers), read in
// one pass instead of element by element. nullopt when the buffer is not a plain numeric one.
std::optional<json::Value> from_numeric_buffer(PyObject* obj) {
  if (!PyObject_CheckBuffer(obj)) return std::nullopt;
  Py_buffer view;
  // Any error from exporting the buffer is cleared, and the object then goes on to the ordinary
  // conversion paths.
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The view is released on every return below, including the ones that decline the buffer.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  // A null format means unsigned bytes. A leading '@', '=' or '<' is dropped. Any other prefix, or
  // a structured format, leaves more than one character and is declined by the size check below.
  std::string_view format = view.format ? view.format : "B";
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) {
    format.remove_prefix(1);
  }
  // Only single-code formats with zero or one dimension are read here. Multi-dimensional arrays
  // fall through to the element-by-element path.
  if (format.size() != 1 || view.ndim > 1) return std::nullopt;
  using Type = json::PackedNumbers::Type;
  const char code = format[0];
  // Maps the format code to a packed type and the item size it must have. 'l' and 'L' are mapped
  // to 8 bytes, so a buffer whose native long is 4 bytes is declined by the itemsize check.
  auto kind = [&]() -> std::optional<std::pair<Type, Py_ssize_t>> {
    switch (code) {
      case 'b': return std::pair{Type::Int8, 1};
      case 'B': return std::pair{Type::Uint8, 1};
      case 'h': return std::pair{Type::Int16, 2};
      case 'H': return std::pair{Type::Uint16, 2};
      case 'i': return std::pair{Type::Int32, 4};
      case 'I': return std::pair{Type::Uint32, 4};
      case 'l': case 'q': return std::pair{Type::Int64, 8};
      case 'L': case 'Q': return std::pair{Type::Uint64, 8};
      case 'f': return std::pair{Type::Float32, 4};
      case 'd': return std::pair{Type::Float64, 8};
      default: return std::nullopt;
    }
  }();
  if (!kind || kind->second != view.itemsize) return std::nullopt;
  // A zero-dimensional buffer, such as a numpy scalar or 0-d array, becomes one plain value
  // instead of an array.
  if (view.ndim == 0) {
    switch (kind->first) {
      case Type::Int8: return scalar_from<int8_t>(view.buf);
      case Type::Uint8: return scalar_from<uint8_t>(view.buf);
      case Type::Int16: return scalar_from<int16_t>(view.buf);
      case Type::Uint16: return scalar_from<uint16_t>(view.buf);
      case Type::Int32: return scalar_from<int32_t>(view.buf);
      case Type::Uint32: return scalar_from<uint32_t>(view.buf);
      case Type::Int64: return scalar_from<int64_t>(view.buf);
      case Type::Uint64: return scalar_from<uint64_t>(view.buf);
      case Type::Float32: return scalar_from<float>(view.buf);
      case Type::Float64: return scalar_from<double>(view.buf);
    }
  }
  switch (kind->first) {
    case Type::Int8: return pack_strided<int8_t>(view, Type::Int8);
    case Type::Uint8: return pack_strided<uint8_t>(view, Type::Uint8);
    case Type::Int16: return pack_strided<int16_t>(view, Type::Int16);
    case Type::Uint16: return pack_strided<uint16_t>(view, Type::Uint16);
    case Type::Int32: return pack_strided<int32_t>(view, Type::Int32);
    case Type::Uint32: return pack_strided<uint32_t>(view, Type::Uint32);
    case Type::Int64: return pack_strided<int64_t>(view, Type::Int64);
    case Type::Uint64: return pack_strided<uint64_t>(view, Type::Uint64);
    case Type::Float32: return pack_strided<float>(view, Type::Float32);
    case Type::Float64: return pack_strided<double>(view, Type::Float64);
  }
  return std::nullopt;
}

// Lists of plain floats or plain ints become packed arrays; the element values are the same
// as converting one by one.
std::optional<json::Value> from_uniform_list(PyObject* list) {
  // Lists shorter than 32 elements take the per-element path. For longer lists the first element
  // picks the candidate type.
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n < 32) return std::nullopt;
  PyObject* first = PyList_GET_ITEM(list, 0);
  // The checks are exact, and bool is a subclass of int that fails PyLong_CheckExact. So [1, True,
  // ...] is declined as a whole and keeps its booleans on the element path.
  if (PyFloat_CheckExact(first)) {
    std::vector<double> values(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      // One element of another type declines the whole list. Nothing has been kept yet, so the
      // slow path starts from scratch.
      if (!PyFloat_CheckExact(item)) return std::nullopt;
      values[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(item);
    }
    return pack(std::move(values), json::PackedNumbers::Type::Float64);
  }
  if (PyLong_CheckExact(first)) {
    std::vector<int64_t> values(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      if (!PyLong_CheckExact(item)) return std::nullopt;
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
      // An int outside signed 64 bits, such as 2**63, declines the list, so the element path can
      // convert it as unsigned or raise its own message.
      if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
      }
      values[static_cast<std::size_t>(i)] = v;
    }
    return pack(std::move(values), json::PackedNumbers::Type::Int64);
  }
  return std::nullopt;
}

// Ints that fit in signed 64 bits stay signed, larger positive ones up to 2**64-1 become unsigned,
// and anything else fails. For example, 2**63 overflows positive and reads as unsigned, while
// -2**63-1 overflows negative and fails "as i128".
json::Value integer_value(PyObject* obj) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    // -1 is a valid result, so only the error indicator tells a failure apart.
    if (v == -1 && PyErr_Occurred()) fail_python();
    return json::Value(v);
  }
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return json::Value(u);
    // The unsigned conversion's OverflowError is cleared before the decode error is raised, so no
    // Python error is left pending.
    PyErr_Clear();
  }
  const char* width = overflow > 0 ? "u128" : "i128";
  fail("invalid type: integer `" + str_of(obj) + "` as " + width + ", expected " + kAnyJson);
}

// A plain scalar (exactly float, int, str, bool or None) as `generic` converts it, else nullopt.
// Converting one runs no Python code.
std::optional<json::Value> plain_scalar(PyObject* obj) {
  // The checks are exact, so subclasses go to the general path in `generic`. bool is caught by the
  // identity test below, not by the int check.
  if (PyFloat_CheckExact(obj)) {
    const double d = PyFloat_AS_DOUBLE(obj);
    return std::isfinite(d) ? json::Value(d) : json::Value();
  }
  if (PyUnicode_CheckExact(obj)) return json::Value(utf8(obj));
  if (PyLong_CheckExact(obj)) return integer_value(obj);
  if (obj == Py_None) return json::Value();
  if (obj == Py_True || obj == Py_False) return json::Value(obj == Py_True);
  return std::nullopt;
}

// A dict whose keys are exactly str and whose values are plain scalars (the records of long
// lists such as path commands), read in place: without Python code running, the dict cannot
// change under its borrowed items. nullopt, having converted nothing that could fail
// differently, when a key or value is anything else.
std::optional<json::Value> from_plain_dict(PyObject* dict) {
  json::Object members;
  members.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // The first non-str key or non-plain value aborts and discards the members read so far, and
    // `generic` reads the dict again on the general path. An error raised here (a bad str, an
    // oversized int) is the same one that path would raise for that member.
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    std::string name = utf8(key);
    auto scalar = plain_scalar(value);
    if (!scalar) return std::nullopt;
    members.emplace_back(std::move(name), std::move(*scalar));
  }
  return json::Value(std::move(members));
}

// Charges one level of Python's recursion limit per nested container, so deeply nested input fails
// with RecursionError's text instead of exhausting the C stack. The destructor gives the level
// back on every exit, including a throw.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while converting a value") != 0) fail_python();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

json::Value generic(PyObject* obj);

// The distinct texts of the keys or the string values of a list of records, found again by
// object where the host shares its str objects (as it does for keys and repeated literals),
// else by text. The objects are borrowed: no Python code runs while a list is read.
class TextTable {
 public:
  // The table appends to the caller's vector, so it must not outlive that vector.
  explicit TextTable(std::vector<std::string>& texts) : texts_(texts) {}

  // The index of the text of `str` (an exact str), added when new; `guess` is tried first.
  uint32_t index(PyObject* str, uint32_t guess) {
    // The guess is a pointer compare. An equal pointer means equal text only while the stored
    // object is alive, and that holds because the list being read keeps every record referenced
    // and no Python code runs. For example, in repeated records {"x": .., "y": ..} the second
    // record's "x" is usually the same str object, so index 0 is returned without hashing.
    if (guess < objects_.size() && objects_[guess] == str) return guess;
    std::string text = utf8(str);
    // Otherwise the text is looked up. A new text gets the next index, and a known one rebinds its
    // object slot to this str, so later guesses compare against the latest object.
    const auto [found, added] = indices_.try_emplace(text, static_cast<uint32_t>(texts_.size()));
    if (added) {
      texts_.push_back(std::move(text));
      objects_.push_back(str);
    } else {
      objects_[found->second] = str;
    }
    return found->second;
  }

 private:
  std::vector<std::string>& texts_;
  std::vector<PyObject*> objects_;  // the last object seen for each text
  // Maps text to index. Indices are positions in both `texts_` and `objects_`, which grow
  // together.
  std::unordered_map<std::string, uint32_t> indices_;
};

// A member value as `plain_scalar` converts it, packed; false for a value that is not plain.
bool pack_plain_scalar(PyObject* obj, json::PackedRecords::Member& member, TextTable& strings,
                       uint32_t guess) {
  using Kind = json::PackedRecords::Kind;
  // `bits` carries each payload: a float's raw bits (kept even when a non-finite value is marked
  // Null), the string-table index, an int's two's-complement bits or unsigned value, or 0 and 1
  // for a bool. The case order and exact checks match `plain_scalar`.
  if (PyFloat_CheckExact(obj)) {
    const double d = PyFloat_AS_DOUBLE(obj);
    member.kind = std::isfinite(d) ? Kind::Float : Kind::Null;
    member.bits = std::bit_cast<uint64_t>(d);
  } else if (PyUnicode_CheckExact(obj)) {
    member.kind = Kind::String;
    member.bits = strings.index(obj, guess);
  } else if (PyLong_CheckExact(obj)) {
    // An int beyond 64 bits throws here, which is the same failure `generic` raises for it.
    const json::Value v = integer_value(obj);
    member.kind = v.is_int() ? Kind::Int : Kind::UInt;
    member.bits = v.is_int() ? std::bit_cast<uint64_t>(v.as_int()) : v.as_uint();
  } else if (obj == Py_None) {
    member.kind = Kind::Null;
  } else if (obj == Py_True || obj == Py_False) {
    member.kind = Kind::Bool;
    member.bits = obj == Py_True ? 1 : 0;
  } else {
    return false;
  }
  return true;
}

// The leading elements of a list or tuple that are plain dicts (see from_plain_dict), read in
// place into `records`; returns how many. Each is read as from_plain_dict reads it, in the same
// order, so a failure is the one converting it alone would raise. No Python code runs
// meanwhile, so the sequence cannot change under its borrowed elements.
std::size_t leading_plain_dicts(PyObject* seq, json::PackedRecords& records) {
  if (!PyList_Check(seq) && !PyTuple_Check(seq)) return 0;
  const bool list = PyList_Check(seq);
  const Py_ssize_t n = list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
  const auto at = [&](Py_ssize_t i) {
    return list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
  };
  // A sequence that does not start with an exact dict packs nothing. Dict subclasses are left to
  // the general path, where their overrides are used.
  if (n == 0 || !PyDict_CheckExact(at(0))) return 0;
  // Each element is one level deeper, as when converted one by one.
  RecursionGuard guard;
  TextTable keys(records.keys);
  TextTable strings(records.strings);
  // Guesses: the keys of the previous record, in order, and the last string under each key.
  std::vector<uint32_t> previous_keys;
  // Indexed by key index. UINT32_MAX means no string has been seen under that key yet.
  std::vector<uint32_t> last_string;
  records.starts.reserve(static_cast<std::size_t>(n) + 1);
  // Room for records the size of the first (up to a few members: a large first record says
  // nothing of the others).
  records.members.reserve(static_cast<std::size_t>(n) *
                          std::min<std::size_t>(PyDict_GET_SIZE(at(0)), 8));
  Py_ssize_t i = 0;
  for (; i < n; ++i) {
    PyObject* item = at(i);
    if (!PyDict_CheckExact(item)) break;
    const std::size_t start = records.members.size();
    Py_ssize_t pos = 0;
    std::size_t k = 0;
    PyObject *key, *value;
    bool plain = true;
    while (PyDict_Next(item, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) {
        plain = false;
        break;
      }
      json::PackedRecords::Member member;
      // The k-th key of this record is guessed to be the k-th key of the previous one, so records
      // with the same key order resolve by pointer compare. UINT32_MAX is never a valid index, so
      // with no previous record the guess always misses.
      member.key = keys.index(key, k < previous_keys.size() ? previous_keys[k] : UINT32_MAX);
      if (member.key >= last_string.size()) last_string.resize(member.key + 1, UINT32_MAX);
      if (!pack_plain_scalar(value, member, strings, last_string[member.key])) {
        plain = false;
        break;
      }
      if (member.kind == json::PackedRecords::Kind::String) {
        last_string[member.key] = static_cast<uint32_t>(member.bits);
      }
      if (k < previous_keys.size()) {
        previous_keys[k] = member.key;
      } else {
        previous_keys.push_back(member.key);
      }
      records.members.push_back(member);
      ++k;
    }
    // A record with a non-plain member, or one that would push member offsets past uint32, is
    // rolled back to `start`, and reading stops there. For example, in 40 records where the 12th
    // holds a nested list, 11 records are packed and the caller converts the rest one by one.
    if (!plain || records.members.size() >= UINT32_MAX) {
      records.members.resize(start);
      break;
    }
    records.starts.push_back(static_cast<uint32_t>(records.members.size()));
  }
  return static_cast<std::size_t>(i);
}

json::Value generic(PyObject* obj) {
  // bool is tested before int because bool is a subclass of int.
  if (obj == Py_None) return json::Value();
  if (PyBool_Check(obj)) return json::Value(obj == Py_True);
  if (PyLong_Check(obj)) return integer_value(obj);
  // Float subclasses are accepted too. Non-finite values become null here as well.
  if (PyFloat_Check(obj)) {
    const double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) fail_python();
    return std::isfinite(d) ? json::Value(d) : json::Value();
  }
  if (PyUnicode_Check(obj)) return json::Value(utf8(obj));
  // bytes and bytearray are rejected before the sequence checks below could treat them as
  // sequences of ints.
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    fail(std::string("invalid type: byte array, expected ") + kAnyJson);
  }
  RecursionGuard guard;
  // An exact dict of plain values is read in place. If any member is not plain, the dict falls
  // through to the general record path.
  if (PyDict_CheckExact(obj)) {
    if (auto plain = from_plain_dict(obj)) return std::move(*plain);
  }
  // Read as a record: any dict, a non-list and non-tuple Mapping, or a dataclass that is not a
  // sequence. A dataclass that is also a sequence is handled further down.
  if (PyDict_Check(obj) || (!PyList_Check(obj) && !PyTuple_Check(obj) && is_mapping(obj)) ||
      (!PySequence_Check(obj) && is_dataclass(obj))) {
    json::Object members;
    for (auto& [key, value] : record_items(obj)) {
      // Keys must be str, subclasses included. Other keys fail instead of being turned into text.
      if (!PyUnicode_Check(key.get())) fail("dict keys must have type str");
      members.emplace_back(utf8(key.get()), generic(value.get()));
    }
    return json::Value(std::move(members));
  }
  // Long lists of exact floats or exact ints become packed arrays before the general element path
  // runs.
  if (PyList_Check(obj)) {
    if (auto packed = from_uniform_list(obj)) return *packed;
  }
  // Other objects that export a plain numeric buffer (numpy arrays, array.array, memoryviews) are
  // read whole.
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    if (auto packed = from_numeric_buffer(obj)) return *packed;
  }
  // Sequences, sets and sequence-like buffer exporters become arrays. A buffer the fast path
  // declined, such as a 2-d array that also supports the sequence protocol, lands here.
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyAnySet_Check(obj) || is_sequence(obj) ||
      (PySequence_Check(obj) && PyObject_CheckBuffer(obj))) {
    json::PackedRecords records;
    // Returns 0 for anything but a list or tuple.
    const std::size_t plain = leading_plain_dicts(obj, records);
    // A list or tuple read whole in place has nothing left to take, and keeps the packed form.
    if (plain > 0 && plain == static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj))) {
      return json::Value(std::move(records));
    }
    json::Array items;
    // The records already read are expanded into ordinary elements, and the packed storage is
    // dropped before the rest is read.
    for (std::size_t i = 0; i < plain; ++i) items.push_back(records.element(i));
    records = {};
    // `elements` reads the whole sequence again, and `generic` converts only from index `plain`
    // on. For example, with 100 elements whose first 60 are plain dicts, 60 come from the records
    // and 40 from `generic`.
    std::vector<PyRef> refs = elements(obj);
    items.reserve(refs.size());
    for (std::size_t i = plain; i < refs.size(); ++i) items.push_back(generic(refs[i].get()));
    return json::Value(std::move(items));
  }
  // Reached by a dataclass that supports the sequence protocol but is neither a Sequence nor a
  // buffer. Field names are not type-checked here, and a non-str one fails in `utf8`.
  if (is_dataclass(obj)) {
    json::Object members;
    for (auto& [key, value] : record_items(obj)) {
      members.emplace_back(utf8(key.get()), generic(value.get()));
    }
    return json::Value(std::move(members));
  }
  // Any other object, such as a complex number or a plain object() instance, ends the decoding
  // here.
  fail("unsupported type " + type_name(obj));
}

// ---- Typed fields of the request ----------------------------------------------------------

std::string read_text(PyObject* obj) {
  // Only str and its subclasses are accepted, and the message takes the converter type-error form.
  if (!PyUnicode_Check(obj)) fail(converter_type_error(obj, "PyString"));
  return utf8(obj);
}

// Accepts anything with __index__ (ints, bools as 0 and 1, numpy integers) but not floats. For
// example, 2**32 fails with the range message, while 2**64 fails earlier with OverflowError.
uint32_t read_u32(PyObject* obj) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) fail_python();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) {
    // The overflow is set as a Python OverflowError and read back, so its message takes the same
    // path as other Python errors.
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    fail_python();
  }
  if (v == -1 && PyErr_Occurred()) fail_python();
  if (v < 0 || v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) {
    fail("out of range integral type conversion attempted");
  }
  return static_cast<uint32_t>(v);
}

// PyFloat_AsDouble accepts anything with __float__ or __index__. The value is not range-checked,
// so NaN and infinities pass.
double read_f64(PyObject* obj) {
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) fail_python();
  return d;
}

// Narrowing can overflow: 1e39 becomes infinity as a float. Callers that need a finite value check
// after narrowing.
float read_f32(PyObject* obj) { return static_cast<float>(read_f64(obj)); }

// A margin or camera value: finite once narrowed to f32.
float checked_geometry_f32(float v, std::string_view field) {
  try {
    reader::check_finite_geometry(v, field);
  } catch (const reader::ReadError& e) {
    fail(e.message());
  }
  return v;
}

float read_geometry_f32(PyObject* obj, std::string_view field) {
  return checked_geometry_f32(read_f32(obj), field);
}

// Any object is accepted by Python truthiness. An error raised by __bool__ or __len__ ends the
// decoding.
bool read_truth(PyObject* obj) {
  const int r = PyObject_IsTrue(obj);
  if (r < 0) fail_python();
  return r == 1;
}

// A choice: a str naming the variant, or a mapping whose one key names it.
template <typename T>
T read_choice(PyObject* obj) {
  // Uses the Record wording for a non-str key. An unknown variant name fails with the reader's
  // message.
  const std::string name = decode_choice_name(obj, ChoiceKeyText::Record);
  try {
    return reader::choice_from_name<T>(name);
  } catch (const reader::ReadError& e) {
    fail(e.message());
  }
}

// The camera as the record holds it (f32, checked) and the host's own digits beside it.
struct Camera {
  std::array<float, 16> f32{};
  std::array<double, 16> f64{};
};

// Requires a Sequence instance of exactly 16 numbers, so sets and generators are rejected. Each
// number keeps its double beside the checked f32: 0.1 is held as 0.1f and as 0.1.
Camera read_camera(PyObject* obj) {
  if (!is_sequence(obj)) fail(converter_type_error(obj, "Sequence"));
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) fail_python();
  if (n != 16) fail("expected sequence of length 16, got " + std::to_string(n));
  Camera out;
  for (Py_ssize_t i = 0; i < 16; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) fail_python();
    const auto k = static_cast<std::size_t>(i);
    out.f64[k] = read_f64(item.get());
    out.f32[k] = checked_geometry_f32(static_cast<float>(out.f64[k]), "camera_view");
  }
  return out;
}

// None means absent. Any other value must read successfully.
template <typename T, typename F>
std::optional<T> read_optional(PyObject* obj, F read) {
  if (obj == Py_None) return std::nullopt;
  return read(obj);
}

// A value read by the JSON rules (the plot, the store choice): reader messages pass through.
template <typename F>
auto with_reader_messages(F f) {
  // Only ReadError is translated into a decode error. Other exceptions pass through unchanged.
  try {
    return f();
  } catch (const reader::ReadError& e) {
    fail(e.message());
  }
}

// Mappings and dataclasses are accepted. store_extensions is read as a list of choices, and None
// leaves it unset. store_type and store_params are converted generically and handed to
// `read_store_params`, with null pointers for the ones not given.
params::ZarrStoreInfo read_store_entry(PyObject* obj) {
  if (!is_mapping(obj) && !is_dataclass(obj)) fail(converter_type_error(obj, "PyMapping"));
  params::ZarrStoreInfo info;
  std::optional<json::Value> store_type, store_params;
  bool seen_extensions = false;
  for (auto& [key, value] : record_items(obj)) {
    if (!PyUnicode_Check(key.get())) fail("dict keys must have type str");
    const std::string name = utf8(key.get());
    if (name == "store_extensions") {
      // A dict cannot repeat a key, but a custom mapping's keys() can.
      if (seen_extensions) fail("duplicate field `store_extensions`");
      seen_extensions = true;
      if (value.get() != Py_None) {
        // Sequences and sets are both accepted, and each element must name a variant.
        if (!is_sequence(value.get()) && !PyAnySet_Check(value.get())) {
          fail(converter_type_error(value.get(), "Sequence"));
        }
        std::vector<params::ZarrStoreExtension> extensions;
        for (auto& item : elements(value.get())) {
          extensions.push_back(read_choice<params::ZarrStoreExtension>(item.get()));
        }
        info.store_extensions = std::move(extensions);
      }
      continue;
    }
    // The value is converted before its name is checked, so an unknown field still fails if its
    // value cannot convert.
    json::Value converted = generic(value.get());
    if (name == "store_type") {
      if (store_type) fail("duplicate field `store_type`");
      store_type = std::move(converted);
    } else if (name == "store_params") {
      if (store_params) fail("duplicate field `store_params`");
      store_params = std::move(converted);
    }
  }
  info.store = with_reader_messages([&] {
    return params::read_store_params(store_type ? &*store_type : nullptr,
                                     store_params ? &*store_params : nullptr);
  });
  return info;
}

// Keys must be str. If a custom mapping repeats a name, insert_or_assign lets the later entry win.
std::map<std::string, params::ZarrStoreInfo> read_stores(PyObject* obj) {
  if (!is_mapping(obj)) fail(converter_type_error(obj, "PyMapping"));
  std::map<std::string, params::ZarrStoreInfo> stores;
  for (auto& [key, value] : record_items(obj)) {
    const std::string name = read_text(key.get());
    stores.insert_or_assign(name, read_store_entry(value.get()));
  }
  return stores;
}

}  // namespace

json::Value to_generic(PyObject* obj) { return generic(obj); }

// A str gives itself. A one-key mapping gives its key, and the value under that key is ignored.
// For example, {"a": 1} gives "a", while {} or {"a": 1, "b": 2} fails with ValueError. Each error
// carries the Python exception type it maps to.
std::string decode_choice_name(PyObject* obj, ChoiceKeyText key_text) {
  if (PyUnicode_Check(obj)) return utf8(obj);
  if (!is_mapping(obj)) {
    throw DecodeError("expected either a str or dict for enum", PyExc_TypeError);
  }
  const Items items = record_items(obj);
  if (items.size() != 1) {
    throw DecodeError("expected tagged enum dict to have exactly 1 key", PyExc_ValueError);
  }
  if (!PyUnicode_Check(items[0].first.get())) {
    throw DecodeError(key_text == ChoiceKeyText::Converter
                          ? converter_type_error(items[0].first.get(), "PyString")
                          : "dict keys must have type str",
                      PyExc_TypeError);
  }
  return utf8(items[0].first.get());
}

// Imports only once, and g_abc keeps the module for the rest of the process. Returns false with
// the import error set.
bool init_decoding() {
  if (g_abc == nullptr) g_abc = PyImport_ImportModule("collections.abc");
  return g_abc != nullptr;
}

// Keywords not given keep their defaults. Null or empty kwargs return the defaults without calling
// `read_plot`, but any other call reaches it even when no plot keyword was given.
params::RenderParams decode_render_params(PyObject* kwargs) {
  params::RenderParams p;
  if (kwargs == nullptr || PyDict_Size(kwargs) == 0) return p;
  std::optional<json::Value> plot_type, plot_params;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    // Keyword names come from a call's kwargs dict and are read as str.
    const std::string k = utf8(key);
    if (k == "schema_version") {
      p.schema_version = read_optional<std::string>(value, read_text);
    } else if (k == "width") {
      p.width = read_u32(value);
    } else if (k == "height") {
      p.height = read_u32(value);
    } else if (k == "format") {
      p.format = read_choice<params::GraphicsFormat>(value);
    } else if (k == "device_pixel_ratio") {
      p.device_pixel_ratio = read_f32(value);
      // Sizes are divided by the ratio: only a positive finite ratio means anything.
      if (!(p.device_pixel_ratio > 0.0f) || !std::isfinite(p.device_pixel_ratio)) {
        fail("device_pixel_ratio must be a positive finite number (got " +
             json::format_plain(p.device_pixel_ratio) + ")");
      }
    } else if (k == "camera_view") {
      // None clears both forms of the camera, and a sequence sets both together, so the f32 and
      // f64 forms never disagree.
      const auto camera = read_optional<Camera>(value, read_camera);
      p.camera_view.reset();
      p.camera_view_f64.reset();
      if (camera) {
        p.camera_view = camera->f32;
        p.camera_view_f64 = camera->f64;
      }
    } else if (k == "aspect_ratio_mode") {
      p.aspect_ratio_mode = read_choice<render_traits::AspectRatioMode>(value);
    } else if (k == "aspect_ratio_alignment_mode") {
      p.aspect_ratio_alignment_mode = read_choice<render_traits::AspectRatioAlignmentMode>(value);
    } else if (k == "view_mode") {
      p.view_mode = read_choice<params::ViewMode>(value);
    } else if (k == "plot_id") {
      p.plot_id = read_text(value);
    } else if (k == "stores") {
      p.stores = read_optional<std::map<std::string, params::ZarrStoreInfo>>(value, read_stores);
    } else if (k == "wait_for_store_gets") {
      p.wait_for_store_gets = read_truth(value);
    } else if (k == "timeout") {
      p.timeout = read_optional<uint32_t>(value, read_u32);
    } else if (k == "cache_enabled") {
      p.cache_enabled = read_truth(value);
    } else if (k == "svg_compression_enabled") {
      p.svg_compression_enabled = read_truth(value);
    } else if (k == "svg_include_document") {
      p.svg_include_document = read_truth(value);
    } else if (k == "margin_left") {
      // None leaves the margin unset. A number must be finite once narrowed to f32.
      p.margin_left = read_optional<float>(
          value, [](PyObject* o) { return read_geometry_f32(o, "margin_left"); });
    } else if (k == "margin_right") {
      p.margin_right = read_optional<float>(
          value, [](PyObject* o) { return read_geometry_f32(o, "margin_right"); });
    } else if (k == "margin_top") {
      p.margin_top = read_optional<float>(
          value, [](PyObject* o) { return read_geometry_f32(o, "margin_top"); });
    } else if (k == "margin_bottom") {
      p.margin_bottom = read_optional<float>(
          value, [](PyObject* o) { return read_geometry_f32(o, "margin_bottom"); });
    } else if (k == "pickable") {
      p.pickable = read_truth(value);
    } else if (k == "render_backend") {
      // None leaves the backend unset. Otherwise the value names a variant as a str or a one-key
      // mapping.
      p.render_backend = read_optional<params::RenderBackend>(value, read_choice<params::RenderBackend>);
    } else if (k == "compute_backend") {
      p.compute_backend = read_optional<params::RenderBackend>(value, read_choice<params::RenderBackend>);
    } else {
      // Set aside for the plot; the value must convert even when the key names nothing.
      json::Value converted = generic(value);
      // plot_type and plot_params are kept as JSON until every keyword has been read.
      if (k == "plot_type") {
        plot_type = std::move(converted);
      } else if (k == "plot_params") {
        plot_params = std::move(converted);
      }
    }
  }
  // Runs after the loop, so plot_type and plot_params can come in any order. Whichever is absent
  // is passed as null.
  p.plot = with_reader_messages([&] {
    return params::read_plot(plot_type ? &*plot_type : nullptr,
                             plot_params ? &*plot_params : nullptr);
  });
  return p;
}

// All four fields are required, and other fields are skipped without being converted. Duplicates
// fail when seen, and missing fields are reported after the loop in `kFields` order. For example,
// a record lacking both brush_units_mode_y and brush_mode fails with "missing field
// `brush_units_mode_y`".
render_traits::BrushParams decode_brush_params(PyObject* obj) {
  if (!is_dataclass(obj) && !is_mapping(obj)) fail(converter_type_error(obj, "PyMapping"));
  render_traits::BrushParams brush;
  bool seen[4] = {false, false, false, false};
  static constexpr const char* kFields[4] = {"screen_vertices", "brush_units_mode_x",
                                             "brush_units_mode_y", "brush_mode"};
  for (auto& [key, value] : record_items(obj)) {
    if (!PyUnicode_Check(key.get())) fail("dict keys must have type str");
    const std::string name = utf8(key.get());
    int index = -1;
    for (int i = 0; i < 4; ++i) {
      if (name == kFields[i]) index = i;
    }
    if (index < 0) continue;  // never converted
    if (seen[index]) fail("duplicate field `" + name + "`");
    seen[index] = true;
    PyObject* v = value.get();
    switch (index) {
      case 0: {
        // screen_vertices must be a Sequence or a set, and its elements are read in iteration
        // order.
        if (!is_sequence(v) && !PyAnySet_Check(v)) fail(converter_type_error(v, "Sequence"));
        for (auto& item : elements(v)) {
          PyObject* vertex = item.get();
          // Each vertex must be a dataclass or a mapping. A tuple is rejected even where
          // `is_mapping` would accept it.
          if (!is_dataclass(vertex) && !(is_mapping(vertex) && !PyTuple_Check(vertex))) {
            fail(converter_type_error(vertex, "PyMapping"));
          }
          // x and y are each required exactly once, and other keys are ignored. Both are narrowed
          // to f32 without a finiteness check.
          std::optional<float> x, y;
          for (auto& [vk, vv] : record_items(vertex)) {
            if (!PyUnicode_Check(vk.get())) fail("dict keys must have type str");
            const std::string vname = utf8(vk.get());
            if (vname == "x") {
              if (x) fail("duplicate field `x`");
              x = read_f32(vv.get());
            } else if (vname == "y") {
              if (y) fail("duplicate field `y`");
              y = read_f32(vv.get());
            }
          }
          if (!x) fail("missing field `x`");
          if (!y) fail("missing field `y`");
          brush.screen_vertices.push_back(render_traits::ScreenVertex{*x, *y});
        }
        break;
      }
      case 1: brush.brush_units_mode_x = read_choice<render_traits::UnitsMode>(v); break;
      case 2: brush.brush_units_mode_y = read_choice<render_traits::UnitsMode>(v); break;
      case 3: brush.brush_mode = read_choice<params::BrushMode>(v); break;
    }
  }
  // Missing fields are checked in `kFields` order, so the first absent one is the one reported.
  for (int i = 0; i < 4; ++i) {
    if (!seen[i]) fail(std::string("missing field `") + kFields[i] + "`");
  }
  return brush;
}

}  // namespace orvel_core::bindings

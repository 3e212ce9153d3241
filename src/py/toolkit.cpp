/*
 * Implements the runtime half of the binding toolkit: error helpers that build and rewrite Python
 * exceptions, the argument matcher behind every constructor and function, the conversions between
 * Python objects and record fields, the atomic borrow guards, UTF-8 measuring and writing for str
 * objects, heap type creation and module registration. Strings and method entries the interpreter
 * keeps pointers to go into deques that are never freed, so their addresses stay fixed.
 * Conversions fail by returning false or nullptr with a Python error set, and wrap_argument_error
 * then prefixes the argument's name. Text at least kLongInputBytes long is copied into new bytes
 * and str objects with the interpreter lock released.
 */
#include "py/toolkit.hpp"

#include <charconv>
#include <cstring>
#include <cmath>
#include <deque>

#include "base/utf8.hpp"
#include "json/debug.hpp"

namespace kernel::py {
namespace {

// Strings and method entries that the interpreter keeps pointers to for the life of
// the process (type names, docstrings, module function entries). Never freed.
std::deque<std::string>& kept_strings() {
  // The store is allocated and never deleted, and a deque keeps its existing elements in place
  // when one is added at the end, so every c_str handed out stays valid for the whole process.
  static auto* store = new std::deque<std::string>();
  return *store;
}
const char* keep(std::string s) { return kept_strings().emplace_back(std::move(s)).c_str(); }

PyObject* g_panic = nullptr;

// Takes the pending exception (normalised), or nullptr when none is set.
PyObject* take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  // Python 3.12 and later keep one exception object; the older branch joins type, value and
  // traceback back into one normalised value that carries its traceback.
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

// Makes `exc` (stolen) the pending exception.
void set_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  // PyErr_Restore steals all three references, so the type gets an extra reference here and the
  // traceback passes on the new reference PyException_GetTraceback returned.
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

std::string utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  // A null object or a str that cannot be encoded yields an empty string with the error cleared,
  // so building a message never fails on it.
  const char* p = s != nullptr ? PyUnicode_AsUTF8AndSize(s, &n) : nullptr;
  if (p == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(p, static_cast<std::size_t>(n));
}

// The message of the pending exception, which is cleared.
std::string take_error_message() {
  PyRef exc = PyRef::steal(take_exception());
  if (!exc) return {};
  PyRef text = PyRef::steal(PyObject_Str(exc.get()));
  std::string msg = utf8_of(text.get());
  PyErr_Clear();
  return msg;
}

void raise_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// Reads an integer through the index protocol into the signed 64-bit range.
bool index_i64(PyObject* o, long long& out) {
  PyRef i = PyRef::steal(PyNumber_Index(o));
  if (!i) return false;
  out = PyLong_AsLongLong(i.get());
  // -1 is also a valid result, so only a pending error marks failure, such as OverflowError past
  // the signed 64-bit range.
  return !(out == -1 && PyErr_Occurred());
}

template <std::uint64_t Max, class T>
bool narrow_unsigned(PyObject* o, T& out) {
  long long v = 0;
  if (!index_i64(o, v)) return false;
  // With Max 0xFF, 255 passes while -1 and 256 both raise OverflowError; the cast happens only
  // after this check, so nothing is truncated.
  if (v < 0 || static_cast<unsigned long long>(v) > Max) {
    raise_out_of_range();
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- errors

PyObject* panic_type() {
  if (g_panic == nullptr) {
    // A BaseException subclass is not caught by an ordinary `except Exception`.
    g_panic = PyErr_NewExceptionWithDoc("_kernel.PanicException",
                                        "A broken internal invariant of the native core.",
                                        PyExc_BaseException, nullptr);
  }
  return g_panic;
}

void raise_panic(const char* what) {
  PyObject* t = panic_type();
  if (t == nullptr) return;  // the creation error stays set
  PyErr_SetString(t, what);
}

std::string type_name(PyTypeObject* t) {
  PyRef name = PyRef::steal(PyType_GetName(t));
  if (!name) {
    PyErr_Clear();
    return t->tp_name;
  }
  return utf8_of(name.get());
}

void raise_cannot_convert(PyObject* obj, std::string_view target) {
  std::string msg = "'" + type_name(Py_TYPE(obj)) + "' object cannot be converted to '";
  msg.append(target);
  msg += "'";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

void wrap_argument_error(std::string_view name) {
  PyObject* exc = take_exception();
  if (exc == nullptr) return;
  // Only an exact TypeError is rewritten; subclasses and other exceptions are put back untouched.
  if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    set_exception(exc);
    return;
  }
  // old owns the taken exception so it is released on every return below, while exc stays usable
  // as a borrowed pointer.
  PyRef old = PyRef::steal(exc);
  PyRef text = PyRef::steal(PyObject_Str(exc));
  if (!text) return;
  std::string msg = "argument '";
  msg.append(name);
  msg += "': ";
  msg += utf8_of(text.get());
  // For argument goal given an int, the new TypeError reads "argument 'goal': 'int' object cannot
  // be converted to 'PyString'".
  PyRef wrapped = PyRef::steal(PyObject_CallFunction(PyExc_TypeError, "s#", msg.data(),
                                                      static_cast<Py_ssize_t>(msg.size())));
  if (!wrapped) return;
  // PyException_GetCause returns a new reference and PyException_SetCause takes one over, so the
  // old cause moves across unchanged.
  PyException_SetCause(wrapped.get(), PyException_GetCause(exc));
  set_exception(wrapped.release());
}

void ensure_error_set() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
}

int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

// Serves as tp_new of classes declared without a constructor, so calling LoopResult() raises "No
// constructor defined for LoopResult".
PyObject* no_constructor(PyTypeObject* t, PyObject*, PyObject*) {
  std::string msg = "No constructor defined for " + type_name(t);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return nullptr;
}

// ---------------------------------------------------------------- bytes and borrows

Bytes Bytes::copy_of(std::string_view data) {
  PyRef b = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size())));
  if (!b) return Bytes{};
  char* out = PyBytes_AS_STRING(b.get());
  // The new object is reachable from this call alone, so filling it without the lock touches
  // nothing shared; inputs below kLongInputBytes are copied under the lock.
  outside_lock(data.size() >= kLongInputBytes, [&] { std::memcpy(out, data.data(), data.size()); });
  return Bytes{std::move(b)};
}

Str Str::of(std::string_view text) {
  return Str{PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))};
}

namespace {

// The top bit of each byte: a word ANDed with this is zero exactly when all eight bytes are ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The code point of the valid UTF-8 sequence at p (lead byte >= 0x80), and its length.
std::uint32_t decode_valid(const unsigned char* p, std::size_t& len) {
  // Lead bytes below 0xE0 start two-byte sequences, below 0xF0 three-byte ones, the rest four-byte
  // ones. For C3 A9: ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 192 + 41 = 233, that is U+00E9, with
  // len 2.
  const unsigned b = p[0];
  if (b < 0xE0) {
    len = 2;
    return ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  }
  if (b < 0xF0) {
    len = 3;
    return ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
  }
  len = 4;
  return ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
}

// Writes the valid UTF-8 text as code units of type U: ASCII runs a word at a time, the
// other characters one by one.
template <class U>
void write_code_units(std::string_view text, U* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Widens eight ASCII bytes per step and stops at the first word holding a non-ASCII byte or
    // when fewer than eight bytes remain.
    while (n - i >= 8 && (load64(p + i) & kHighBits) == 0) {
      for (std::size_t k = 0; k < 8; ++k) out[k] = static_cast<U>(p[i + k]);
      out += 8;
      i += 8;
    }
    if (i == n) break;
    if (p[i] < 0x80) {
      *out++ = static_cast<U>(p[i++]);
      continue;
    }
    std::size_t len = 0;
    *out++ = static_cast<U>(decode_valid(p + i, len));
    i += len;
  }
}

}  // namespace

DecodedText DecodedText::of(std::string_view utf8) {
  DecodedText d;
  d.text = utf8;
  // A truthy answer from base::validate_utf8 returns d with valid false and no measures, which
  // sends Str::of to the interpreter's own decoder.
  if (base::validate_utf8(utf8)) return d;
  d.valid = true;
  // Valid UTF-8 from here: the characters are the bytes that are not continuation bytes,
  // and only the sequences outside ASCII need decoding for the largest character.
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t continuations = 0;
  for (std::size_t i = 0; i < n;) {
    while (n - i >= 16 && ((load64(p + i) | load64(p + i + 8)) & kHighBits) == 0) i += 16;
    if (i == n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    const std::uint32_t cp = decode_valid(p + i, len);
    if (cp > d.max_char) d.max_char = cp;
    // A character of len bytes has len - 1 continuation bytes, so "é!" (3 bytes) measures length 2
    // with max_char 0xE9.
    continuations += len - 1;
    i += len;
  }
  d.length = n - continuations;
  return d;
}

// Matches the compact str storage of 1 byte per character up to U+00FF, 2 up to U+FFFF and 4
// beyond: 0xE9 gives 1, 0x20AC gives 2.
std::size_t DecodedText::unit_bytes() const { return max_char < 0x100 ? 1 : max_char < 0x10000 ? 2 : 4; }

void DecodedText::write_units(void* out) const {
  // ASCII bytes already equal their one-byte code units, so a plain copy fills the str.
  if (max_char < 0x80) {
    std::memcpy(out, text.data(), text.size());
  } else if (max_char < 0x100) {
    write_code_units(text, static_cast<Py_UCS1*>(out));
  } else if (max_char < 0x10000) {
    write_code_units(text, static_cast<Py_UCS2*>(out));
  } else {
    write_code_units(text, static_cast<Py_UCS4*>(out));
  }
}

Str Str::of(const DecodedText& d) {
  if (!d.valid) return of(d.text);
  // PyUnicode_New picks the storage kind from max_char, which must equal unit_bytes so that
  // write_units fills the buffer exactly.
  PyRef s = PyRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(d.length), static_cast<Py_UCS4>(d.max_char)));
  if (!s) return Str{};
  KERNEL_ASSERT(static_cast<std::size_t>(PyUnicode_KIND(s.get())) == d.unit_bytes(),
                "decoded text does not fit its str");
  // The new str is reachable from this call alone, so its characters are written with the
  // lock released: only the allocation needed it.
  void* units = PyUnicode_DATA(s.get());
  outside_lock(d.text.size() >= kLongInputBytes, [&] { d.write_units(units); });
  return Str{std::move(s)};
}

SharedBorrow::SharedBorrow(PyObject* self) {
  auto* head = reinterpret_cast<ObjectHead*>(self);
  // compare_exchange_weak reloads n on failure, so the exclusive check is repeated against the
  // fresh value on every retry.
  std::int32_t n = head->borrow.load(std::memory_order_relaxed);
  do {
    if (n < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    KERNEL_ASSERT(n < INT32_MAX, "shared borrow count overflow");
  } while (!head->borrow.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed));
  head_ = head;
}
SharedBorrow::~SharedBorrow() {
  if (head_ != nullptr) head_->borrow.fetch_sub(1, std::memory_order_release);
}

ExclusiveBorrow::ExclusiveBorrow(PyObject* self) {
  auto* head = reinterpret_cast<ObjectHead*>(self);
  std::int32_t free = 0;
  // Only a free flag (0) becomes -1; a shared holder or another exclusive holder makes this refuse
  // with RuntimeError.
  if (!head->borrow.compare_exchange_strong(free, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return;
  }
  head_ = head;
}
ExclusiveBorrow::~ExclusiveBorrow() {
  // An exclusive holder is the only holder, so the flag returns straight to free; release ordering
  // publishes the record's writes to the next acquire.
  if (head_ != nullptr) head_->borrow.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------- conversions

namespace {

// The UTF-8 bytes of a str; nullptr with the error set for anything else or a str that
// cannot be encoded.
const char* utf8_of_str(PyObject* o, std::size_t& size) {
  if (!PyUnicode_Check(o)) {
    raise_cannot_convert(o, "PyString");
    return nullptr;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  size = static_cast<std::size_t>(n);
  return p;
}

}  // namespace

bool Conv<std::string>::from_py(PyObject* o, std::string& out) {
  std::size_t n = 0;
  const char* p = utf8_of_str(o, n);
  if (p == nullptr) return false;
  out.assign(p, n);
  return true;
}
PyObject* Conv<std::string>::to_py(const std::string& v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}

bool Conv<bool>::from_py(PyObject* o, bool& out) {
  if (PyBool_Check(o)) {
    // Only the two bool singletons pass here, so int 1 is refused.
    out = o == Py_True;
    return true;
  }
  // The numpy boolean scalar is taken by its truth value.
  std::string_view tn = Py_TYPE(o)->tp_name;
  // The numpy scalar is recognised by its type name alone, so numpy never has to be imported; both
  // of its names are accepted.
  if (tn == "numpy.bool_" || tn == "numpy.bool") {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_cannot_convert(o, "PyBool");
  return false;
}
PyObject* Conv<bool>::to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }

bool Conv<std::uint8_t>::from_py(PyObject* o, std::uint8_t& out) { return narrow_unsigned<0xFF>(o, out); }
PyObject* Conv<std::uint8_t>::to_py(std::uint8_t v) { return PyLong_FromUnsignedLong(v); }

bool Conv<std::uint32_t>::from_py(PyObject* o, std::uint32_t& out) { return narrow_unsigned<0xFFFFFFFFu>(o, out); }
PyObject* Conv<std::uint32_t>::to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }

bool Conv<std::uint64_t>::from_py(PyObject* o, std::uint64_t& out) {
  PyRef i = PyRef::steal(PyNumber_Index(o));
  if (!i) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // Negative values and values above 2^64-1 come back as the -1 sentinel with OverflowError
  // pending.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}
PyObject* Conv<std::uint64_t>::to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

bool Conv<double>::from_py(PyObject* o, double& out) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}
PyObject* Conv<double>::to_py(double v) { return PyFloat_FromDouble(v); }

PyObject* Conv<float>::to_py(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }

bool Conv<PyRef>::from_py(PyObject* o, PyRef& out) {
  out = PyRef::borrow(o);
  return true;
}
PyObject* Conv<PyRef>::to_py(const PyRef& v) {
  // A null reference reads back as None.
  PyObject* o = v.get() != nullptr ? v.get() : Py_None;
  Py_INCREF(o);
  return o;
}

bool Conv<Bytes>::from_py(PyObject* o, Bytes& out) {
  if (!PyBytes_Check(o)) {
    raise_cannot_convert(o, "PyBytes");
    return false;
  }
  out.ref = PyRef::borrow(o);
  return true;
}
PyObject* Conv<Bytes>::to_py(const Bytes& v) { return Conv<PyRef>::to_py(v.ref); }

bool Conv<Str>::from_py(PyObject* o, Str& out) {
  std::size_t n = 0;
  const char* p = utf8_of_str(o, n);
  if (p == nullptr) return false;
  // An exact str is held as it is; a subclass is rebuilt as a plain str from its UTF-8, and a
  // failed rebuild leaves ref empty and returns false.
  out = PyUnicode_CheckExact(o) ? Str{PyRef::borrow(o)} : Str::of(std::string_view(p, static_cast<std::size_t>(n)));
  return static_cast<bool>(out.ref);
}
PyObject* Conv<Str>::to_py(const Str& v) { return Conv<PyRef>::to_py(v.ref); }

PyObject* sequence_iter(PyObject* o, Py_ssize_t& size_hint) {
  // A str counts as a sequence of characters, so it is refused before the sequence check could
  // accept it.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return nullptr;
  }
  if (!PySequence_Check(o)) {
    raise_cannot_convert(o, "Sequence");
    return nullptr;
  }
  // The size only sizes the reservation; a failure is cleared and the iteration alone decides the
  // element count.
  size_hint = PySequence_Size(o);
  if (size_hint < 0) {
    PyErr_Clear();
    size_hint = 0;
  }
  return PyObject_GetIter(o);
}

// ---------------------------------------------------------------- arguments

std::string callable_name(std::string_view owner, std::string_view name) {
  std::string s(owner);
  if (!s.empty()) s += ".";
  s.append(name);
  s += "()";
  return s;
}

bool Args::match(const Signature& sig, std::string_view callable, PyObject* args, PyObject* kwargs) {
  sig_ = &sig;
  // Slots are reset on each call, so a reused Args keeps no argument from an earlier match.
  slots_.fill(nullptr);
  std::string c(callable);
  const std::size_t n = args != nullptr ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (n > sig.count) {
    std::string msg = c + " takes ";
    // ToolSchema with four positional arguments gives "ToolSchema.__new__() takes 3 positional
    // arguments but 4 were given"; one required of three gives "takes from 1 to 3".
    if (sig.required == sig.count) {
      msg += std::to_string(sig.count);
    } else {
      msg += "from " + std::to_string(sig.required) + " to " + std::to_string(sig.count);
    }
    msg += " positional arguments but " + std::to_string(n) + (n == 1 ? " was" : " were") + " given";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) slots_[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t len = 0;
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
      if (k == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      std::string_view kv(k, static_cast<std::size_t>(len));
      std::size_t j = 0;
      while (j < sig.count && sig.params[j].name != kv) ++j;
      if (j == sig.count) {
        std::string msg = c + " got an unexpected keyword argument '" + std::string(kv) + "'";
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
      }
      if (slots_[j] != nullptr) {
        std::string msg = c + " got multiple values for argument '" + std::string(kv) + "'";
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
      }
      slots_[j] = value;
    }
  }
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < sig.count; ++i)
    if (slots_[i] == nullptr && !sig.params[i].has_default) missing.push_back(sig.params[i].name);
  if (!missing.empty()) {
    std::string msg = c + " missing " + std::to_string(missing.size()) + " required positional " +
                      (missing.size() == 1 ? "argument" : "arguments") + ": ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      // Two names are joined with " and ", three or more as 'a', 'b', and 'c'.
      if (i > 0) msg += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
      msg += "'" + std::string(missing[i]) + "'";
    }
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  return true;
}

const char* keep_docstring(std::string_view name, std::string_view sig, std::string_view doc) {
  std::string s(name);
  s.append(sig);
  // The "\n--\n\n" marker lets the interpreter expose "name(sig)" as __text_signature__ and keep
  // only doc as the docstring.
  s += "\n--\n\n";
  s.append(doc);
  return keep(std::move(s));
}

// ---------------------------------------------------------------- types

PyTypeObject* create_type(const TypeParts& p) {
  std::vector<PyType_Slot> slots;
  if (p.ctor != nullptr) {
    slots.push_back({Py_tp_doc, const_cast<char*>(keep_docstring(p.name, p.ctor->text, p.doc ? p.doc : ""))});
  } else if (p.doc != nullptr) {
    slots.push_back({Py_tp_doc, const_cast<char*>(p.doc)});
  }
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(p.tp_new)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(p.tp_dealloc)});
  if (p.tp_repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(p.tp_repr)});
  if (p.gc) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(p.tp_traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(p.tp_clear)});
  }
  if (p.fields != nullptr) slots.push_back({Py_tp_getset, p.fields});
  if (p.methods != nullptr) slots.push_back({Py_tp_methods, p.methods});
  slots.push_back({0, nullptr});
  // The GC flag is added only for classes that declared traverse, matching the two slots installed
  // above.
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE;
  if (p.gc) flags |= Py_TPFLAGS_HAVE_GC;
  // The interpreter keeps pointing at the spec's name, so it goes to the kept strings, while the
  // slot vector may go out of scope after the call.
  PyType_Spec spec{keep(std::string("_kernel.") + p.name), p.basicsize, 0, flags, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// ---------------------------------------------------------------- representations

void repr_str(std::string& out, std::string_view s) { json::debug_quote(s, out); }

void repr_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void repr_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  // 24 characters fit the 20 digits of the largest uint64, so to_chars cannot run short.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void repr_f32(std::string& out, float v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back as the same float, from the exponent form
  // ("-2.5e+16"), then placed in exponent or positional notation.
  char buf[64];
  // Shortest round-trip digits: 0.85f gives "8.5e-01", 123.25f gives "1.2325e+02".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits(s.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  int exp = 0;
  std::string_view exp_text = s.substr(e + 1);
  // The leading '+' is skipped before from_chars: "+02" reads as 2, "-01" as -1.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp);
  const float a = std::fabs(v);
  // Magnitudes from 1e16 up and nonzero ones below 1e-4 stay in exponent form: 1e-5f prints
  // "1e-5".
  if (a >= 1e16f || (a != 0.0f && a < 1e-4f)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
  } else if (exp < 0) {
    // 0.85f has exp -1 and prints "0.85"; 0.0085f, with exp -3, prints "0.0085".
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // 123.25f has int_len 3 and prints "123.25"; 2500.0f pads digits "25" to "2500.0"; zero prints
    // "0.0".
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
}

// ---------------------------------------------------------------- module

bool add_name(PyObject* module, const char* name, PyObject* obj) {
  // hold owns obj from the start, so it is released on every failure path; a null obj returns
  // false with its creator's error still set.
  PyRef hold = PyRef::steal(obj);
  if (!hold) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    raise_cannot_convert(all.get(), "PyList");
    return false;
  }
  PyRef n = PyRef::steal(PyUnicode_FromString(name));
  if (!n || PyList_Append(all.get(), n.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, hold.get()) == 0;
}

bool add_class(PyObject* module, PyTypeObject* type) {
  if (type == nullptr) return false;
  // add_name steals a reference, while type_once keeps its own, hence the extra one here.
  Py_INCREF(type);
  std::string name = type_name(type);
  return add_name(module, name.c_str(), reinterpret_cast<PyObject*>(type));
}

bool add_function(PyObject* module, PyMethodDef def) {
  // A PyCFunction keeps pointing at its PyMethodDef, so each def is copied into a deque that is
  // never freed and whose elements never move.
  static auto* defs = new std::deque<PyMethodDef>();
  PyMethodDef* kept = &defs->emplace_back(def);
  PyRef modname = PyRef::steal(PyModule_GetNameObject(module));
  if (!modname) return false;
  return add_name(module, kept->ml_name, PyCFunction_NewEx(kept, module, modname.get()));
}

PyObject* text_or_value_error(bool ok, const std::string& text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  // On success, or when even the str failed to build, s is returned as it is; otherwise it becomes
  // the ValueError's one argument and its own reference is dropped.
  if (ok || s == nullptr) return s;
  PyErr_SetObject(PyExc_ValueError, s);
  Py_DECREF(s);
  return nullptr;
}

// ---------------------------------------------------------------- host objects

namespace {
template <class T>
base::Result<T, std::string> attr_as(PyObject* obj, const char* name) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(obj, name));
  T out{};
  if (v && Conv<T>::from_py(v.get(), out)) return out;
  // A missing attribute and a failed conversion both become the message, and take_error_message
  // clears the error, so callers get a plain Result.
  return base::err(take_error_message());
}
}  // namespace

base::Result<std::string, std::string> attr_str(PyObject* obj, const char* name) {
  return attr_as<std::string>(obj, name);
}
base::Result<bool, std::string> attr_bool(PyObject* obj, const char* name) { return attr_as<bool>(obj, name); }
base::Result<double, std::string> attr_f64(PyObject* obj, const char* name) { return attr_as<double>(obj, name); }

}  // namespace kernel::py

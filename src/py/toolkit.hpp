// The binding toolkit: how a native record becomes a Python class of `_kernel`.
//
// Declaring a class (see messages.cpp for complete examples):
//   1. A record struct holding the fields, with default member initialisers for the
//      constructor defaults:    struct ToolCallData { std::string id, name, arguments; };
//   2. Its class binding in records.hpp: a `ClassOf<ToolCallData>` specialisation with
//      the Python name and `static PyTypeObject* type();`.
//   3. In the class's .cpp, the field table (declaration order, sentinel-terminated):
//        PyGetSetDef fields[] = {field<&ToolCallData::id>("id"), ..., {}};
//      `field` has a setter, `readonly` has none; both take an optional docstring.
//   4. The constructor, converting the matched arguments in signature order:
//        constexpr Signature kSig = signature("(id, name, arguments)");
//        bool construct(Args& a, ToolCallData& r) { return a.get(0, r.id) && ...; }
//      `Args::get` leaves the default when the argument is omitted and converts None
//      by the field's kind (std::optional takes it as absent); `get_or_default` also
//      takes None as "omitted". Classes without a constructor leave `ctor` null.
//   5. A ClassDecl {name, &kSig, construct, docstring, repr, fields, methods, traverse,
//      clear} (traverse/clear only for records holding Python objects) and
//      `PyTypeObject* ClassOf<R>::type() { return type_once(kDecl); }`.
//   6. The module body (module.cpp) adds the class in its place of the order with
//      `add_class(m, ClassOf<R>::type())`.
// Declaring a module function, a static method or a method:
//        PyObject* body(PyObject* self, Args& a);   // self: module, class or instance
//        constexpr FunctionDecl kDecl{"", "name", signature("(request)"), "doc", body};
//      then `function_def<&kDecl>()` gives the PyMethodDef (trampoline, flags and the
//      "name(sig)\n--\n\ndoc" docstring); the module body adds module functions with
//      `add_function(m, function_def<&kDecl>())`. A method's signature starts with
//      "$self"; the body takes its borrow with SharedBorrow / ExclusiveBorrow after
//      its arguments are converted.
// Native work that can be long runs outside the interpreter lock: the body converts its
// arguments to native values, takes its borrow, runs the work under `outside_lock` (which
// lets other Python threads run meanwhile) and builds its Python results once the call
// holds the lock again. The work touches no Python object: it reads the converted
// arguments and the borrowed record and answers native values.
// Every entry point runs its C++ under `guarded`, which turns an InvariantFailure
// into the panic exception: no C++ exception ever reaches the interpreter.
// Records built by the core become Python objects through `make_instance<R>(record)`
// (records.hpp declares one `make_...` per result class).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/invariant.hpp"
#include "base/result.hpp"

namespace kernel::py {

// ---------------------------------------------------------------- errors

// The panic exception (a BaseException subclass); created by the module body.
PyObject* panic_type();
// Sets the panic exception with `what` as its argument.
void raise_panic(const char* what);
// Sets TypeError "'{type name of obj}' object cannot be converted to '{target}'".
void raise_cannot_convert(PyObject* obj, std::string_view target);
// Replaces a pending TypeError (exactly that class) by "argument '{name}': {message}",
// keeping the replaced error's cause; other pending errors are left as they are.
void wrap_argument_error(std::string_view name);
// Python's name of a type (its __name__).
std::string type_name(PyTypeObject* t);

// Runs `f` and turns any C++ exception into a Python error; returns `on_error` then.
template <class F, class T>
T guarded(F&& f, T on_error) noexcept {
  try {
    return f();
  } catch (const base::InvariantFailure& e) {
    raise_panic(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown native failure");
  }
  return on_error;
}

// ---------------------------------------------------------------- work outside the lock

// Releases the interpreter lock for the guard's lifetime and takes it back at its end.
class LockReleased {
 public:
  LockReleased() : saved_(PyEval_SaveThread()) {}
  ~LockReleased() { PyEval_RestoreThread(saved_); }
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  PyThreadState* saved_;
};

// Runs `work()` with the interpreter lock released, so other Python threads run (and
// drive other kernels) meanwhile, and returns its answer once the lock is held again.
// `work` touches no Python object and calls nothing of the interpreter: it reads native
// values (converted arguments, a borrowed record) and answers native values, and it
// neither owns nor destroys a PyRef. An exception it throws reaches the caller with the
// lock held again, so `guarded` turns it into a Python error as usual.
template <class F>
auto outside_lock(F&& work) -> decltype(work()) {
  LockReleased released;
  return std::forward<F>(work)();
}

// As outside_lock when `long_work`, else `work()` under the lock: for work whose length
// follows the size of its input, where a short input costs less than handing the lock
// over and taking it back.
template <class F>
auto outside_lock(bool long_work, F&& work) -> decltype(work()) {
  if (!long_work) return std::forward<F>(work)();
  return outside_lock(std::forward<F>(work));
}

// The input size from which text work is worth running outside the lock.
inline constexpr std::size_t kLongInputBytes = 4096;

// ---------------------------------------------------------------- owned references

// An owned reference to a Python object (null allowed). Copies share the object.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { PyRef r; r.o_ = o; return r; }
  static PyRef borrow(PyObject* o) { Py_XINCREF(o); return steal(o); }
  PyRef(const PyRef& other) : o_(other.o_) { Py_XINCREF(o_); }
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept { std::swap(o_, other.o_); return *this; }
  ~PyRef() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// A bytes object held by reference: every read returns the very same object.
struct Bytes {
  PyRef ref;
  // A new bytes object holding a copy of `data` (a long one copied with the lock released);
  // empty (error set) on failure.
  static Bytes copy_of(std::string_view data);
};

// A UTF-8 text measured for the str that holds it (its length in characters and its
// largest character, which fix the str's size and its 1, 2 or 4 bytes per character), made
// without the interpreter lock. `valid` false: the text is not UTF-8, and the str is made
// (and refused) by the interpreter's own decoder.
struct DecodedText {
  std::string_view text;
  bool valid = false;
  std::size_t length = 0;     // characters
  std::uint32_t max_char = 0;
  static DecodedText of(std::string_view utf8);
  // Bytes per character of the str.
  std::size_t unit_bytes() const;
  // Writes the characters at `out` as the str's code units; touches no Python object.
  void write_units(void* out) const;
};

// A str object held by reference: every read returns the very same object, so a long text
// crosses into Python once however often it is read.
struct Str {
  PyRef ref;
  // A new str holding the UTF-8 `text`; empty (error set) on failure.
  static Str of(std::string_view text);
  // The same str, from a text measured beforehand (outside the lock); `decoded.text` must
  // still be alive. The lock is held to allocate the str and, for a long text, released
  // while its characters are written.
  static Str of(const DecodedText& decoded);
};

// ---------------------------------------------------------------- borrow flag

// Instance layout: the object header, the borrow flag, then the record.
// borrow: 0 free, n > 0 shared n times, -1 exclusive. The flag is atomic because a
// borrow outlives the interpreter lock while the work under it runs outside the lock:
// a second thread meets the borrow errors, never a record in mid-change. Taking a
// borrow acquires what the last holder released, so the record's writes are seen.
struct ObjectHead {
  PyObject_HEAD
  std::atomic<std::int32_t> borrow;
};
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
template <class R>
struct Object : ObjectHead {
  R rec;
};
template <class R>
Object<R>* as(PyObject* self) {
  return static_cast<Object<R>*>(reinterpret_cast<ObjectHead*>(self));
}

// A shared borrow for the guard's lifetime; `!ok()` means refused with the error set.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* self);
  ~SharedBorrow();
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  bool ok() const { return head_ != nullptr; }

 private:
  ObjectHead* head_ = nullptr;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyObject* self);
  ~ExclusiveBorrow();
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool ok() const { return head_ != nullptr; }

 private:
  ObjectHead* head_ = nullptr;
};

// ---------------------------------------------------------------- class binding

// Specialised per record type in records.hpp: `static constexpr const char* name`
// and `static PyTypeObject* type()` (the type object, created on first use).
template <class R>
struct ClassOf;

template <class R>
concept BoundRecord = requires {
  { ClassOf<R>::name } -> std::convertible_to<const char*>;
  { ClassOf<R>::type() } -> std::same_as<PyTypeObject*>;
};

// Sets SystemError when an allocation failed without reporting why.
void ensure_error_set();

// A new instance of `t` (a class of R or a subclass) holding `rec`, without running
// the constructor; nullptr with the error set on failure.
template <class R>
PyObject* make_instance_of(PyTypeObject* t, R&& rec) {
  PyObject* o = t->tp_alloc(t, 0);
  if (o == nullptr) {
    ensure_error_set();
    return nullptr;
  }
  Object<R>* obj = as<R>(o);
  new (&obj->borrow) std::atomic<std::int32_t>(0);
  new (&obj->rec) R(std::move(rec));
  return o;
}

template <BoundRecord R>
PyObject* make_instance(R rec) {
  PyTypeObject* t = ClassOf<R>::type();
  if (t == nullptr) return nullptr;
  return make_instance_of<R>(t, std::move(rec));
}

// ---------------------------------------------------------------- conversions

// Conv<T>::from_py(obj, out) converts a Python value into the field kind T (false
// with the Python error set on failure); Conv<T>::to_py(value) makes a new object.
template <class T>
struct Conv;

template <>
struct Conv<std::string> {
  static bool from_py(PyObject* o, std::string& out);
  static PyObject* to_py(const std::string& v);
};
template <>
struct Conv<bool> {
  static bool from_py(PyObject* o, bool& out);
  static PyObject* to_py(bool v);
};
template <>
struct Conv<std::uint8_t> {
  static bool from_py(PyObject* o, std::uint8_t& out);
  static PyObject* to_py(std::uint8_t v);
};
template <>
struct Conv<std::uint32_t> {
  static bool from_py(PyObject* o, std::uint32_t& out);
  static PyObject* to_py(std::uint32_t v);
};
template <>
struct Conv<std::uint64_t> {
  static bool from_py(PyObject* o, std::uint64_t& out);
  static PyObject* to_py(std::uint64_t v);
};
template <>
struct Conv<double> {
  static bool from_py(PyObject* o, double& out);
  static PyObject* to_py(double v);
};
template <>
struct Conv<float> {  // f32 fields are read-only: no conversion from Python
  static PyObject* to_py(float v);
};
template <>
struct Conv<PyRef> {  // any Python object, held by reference
  static bool from_py(PyObject* o, PyRef& out);
  static PyObject* to_py(const PyRef& v);
};
template <>
struct Conv<Bytes> {
  static bool from_py(PyObject* o, Bytes& out);
  static PyObject* to_py(const Bytes& v);
};
template <>
struct Conv<Str> {  // converts like std::string; a str subclass is read back as a plain str
  static bool from_py(PyObject* o, Str& out);
  static PyObject* to_py(const Str& v);
};

template <class T>
struct Conv<std::optional<T>> {
  static bool from_py(PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T v{};
    if (!Conv<T>::from_py(o, v)) return false;
    out = std::move(v);
    return true;
  }
  static PyObject* to_py(const std::optional<T>& v) {
    if (!v) Py_RETURN_NONE;
    return Conv<T>::to_py(*v);
  }
};

// Refuses a str and a non-sequence; on success returns a new iterator over `o`.
PyObject* sequence_iter(PyObject* o, Py_ssize_t& size_hint);

template <class T>
struct Conv<std::vector<T>> {
  static bool from_py(PyObject* o, std::vector<T>& out) {
    Py_ssize_t hint = 0;
    PyRef it = PyRef::steal(sequence_iter(o, hint));
    if (!it) return false;
    std::vector<T> v;
    v.reserve(static_cast<std::size_t>(hint));
    while (PyObject* item = PyIter_Next(it.get())) {
      PyRef hold = PyRef::steal(item);
      T x{};
      if (!Conv<T>::from_py(item, x)) return false;
      v.push_back(std::move(x));
    }
    if (PyErr_Occurred()) return false;
    out = std::move(v);
    return true;
  }
  static PyObject* to_py(const std::vector<T>& v) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
      PyObject* item = Conv<T>::to_py(v[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }
};

// A record of a class of the module: an instance of the class or a subclass, copied
// under a shared borrow; read back as a new instance holding a copy.
template <BoundRecord R>
struct Conv<R> {
  static bool from_py(PyObject* o, R& out) {
    PyTypeObject* t = ClassOf<R>::type();
    if (t == nullptr) return false;
    if (!PyObject_TypeCheck(o, t)) {
      raise_cannot_convert(o, ClassOf<R>::name);
      return false;
    }
    SharedBorrow b(o);
    if (!b.ok()) return false;
    out = as<R>(o)->rec;
    return true;
  }
  static PyObject* to_py(const R& v) { return make_instance<R>(R(v)); }
};

// Converts `o` into `out` for the argument or field `name`: a TypeError of the
// conversion is reported as "argument '{name}': ...".
template <class T>
bool extract(PyObject* o, std::string_view name, T& out) {
  if (Conv<T>::from_py(o, out)) return true;
  wrap_argument_error(name);
  return false;
}

// ---------------------------------------------------------------- signatures and arguments

inline constexpr std::size_t kMaxParams = 16;

struct Param {
  std::string_view name;
  bool has_default = false;
};

// A parsed text signature such as "(goal, criteria=None)" or "($self, request)".
struct Signature {
  std::string_view text;
  std::array<Param, kMaxParams> params{};
  std::size_t count = 0;
  std::size_t required = 0;
  bool method = false;  // starts with $self
};

consteval Signature signature(std::string_view text) {
  Signature s;
  s.text = text;
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') throw "signature needs parentheses";
  std::string_view body = text.substr(1, text.size() - 2);
  auto trim = [](std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
  };
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && body[i] == '"') quoted = !quoted;
    if (i < body.size() && (body[i] != ',' || quoted)) continue;
    std::string_view item = trim(body.substr(start, i - start));
    start = i + 1;
    if (item.empty()) continue;
    if (item == "$self") {
      s.method = true;
      continue;
    }
    std::size_t eq = item.find('=');
    Param p{trim(item.substr(0, eq)), eq != std::string_view::npos};
    if (s.count == kMaxParams) throw "too many parameters";
    if (!p.has_default && s.count != s.required) throw "required parameter after a default";
    if (!p.has_default) ++s.required;
    s.params[s.count++] = p;
  }
  return s;
}

// The arguments of one call, matched to the parameters of a signature.
class Args {
 public:
  // Matches positional and keyword arguments; on a mismatch sets the TypeError that
  // names `callable` (for example "SessionData.__new__()") and returns false.
  bool match(const Signature& sig, std::string_view callable, PyObject* args, PyObject* kwargs);

  // The argument given for parameter i, or nullptr when omitted (borrowed).
  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  std::string_view name(std::size_t i) const { return sig_->params[i].name; }

  // Converts argument i into `out`; an omitted argument leaves `out` unchanged.
  template <class T>
  bool get(std::size_t i, T& out) const {
    return slots_[i] == nullptr || extract(slots_[i], name(i), out);
  }
  // As get, and None also leaves `out` unchanged (None stands for the default).
  template <class T>
  bool get_or_default(std::size_t i, T& out) const {
    return slots_[i] == nullptr || slots_[i] == Py_None || extract(slots_[i], name(i), out);
  }

 private:
  const Signature* sig_ = nullptr;
  std::array<PyObject*, kMaxParams> slots_{};
};

// ---------------------------------------------------------------- functions and methods

struct FunctionDecl {
  const char* owner;  // the class name of a method or static method; "" for a module function
  const char* name;
  Signature sig;
  const char* doc;    // docstring text after the signature; "" for none
  PyObject* (*body)(PyObject* self, Args& args);
  bool is_static = false;
};

// "name()" or "Owner.name()": how argument errors name a callable.
std::string callable_name(std::string_view owner, std::string_view name);
// "name(sig)\n--\n\ndoc", kept for the life of the process.
const char* keep_docstring(std::string_view name, std::string_view sig, std::string_view doc);

template <const FunctionDecl* D>
PyObject* trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> PyObject* {
        Args a;
        if (!a.match(D->sig, callable_name(D->owner, D->name), args, kwargs)) return nullptr;
        return D->body(self, a);
      },
      static_cast<PyObject*>(nullptr));
}

template <const FunctionDecl* D>
PyObject* trampoline_noargs(PyObject* self, PyObject*) {
  return guarded(
      [&]() -> PyObject* {
        Args a;
        return D->body(self, a);
      },
      static_cast<PyObject*>(nullptr));
}

// The method table entry of a declared function. A method whose signature is just
// "($self)" accepts no arguments at all.
template <const FunctionDecl* D>
PyMethodDef function_def() {
  const char* doc = keep_docstring(D->name, D->sig.text, D->doc);
  if (D->sig.method && D->sig.count == 0) {
    return {D->name, &trampoline_noargs<D>, METH_NOARGS, doc};
  }
  int flags = METH_VARARGS | METH_KEYWORDS | (D->is_static ? METH_STATIC : 0);
  return {D->name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&trampoline<D>)), flags, doc};
}

// ---------------------------------------------------------------- class declaration

template <class R>
struct ClassDecl {
  const char* name;
  const Signature* ctor = nullptr;             // null: no constructor
  bool (*construct)(Args&, R&) = nullptr;
  const char* doc = nullptr;                   // null: no docstring; "" an empty one
  std::string (*repr)(const R&) = nullptr;     // null: the interpreter's representation
  PyGetSetDef* fields = nullptr;               // sentinel-terminated
  PyMethodDef* (*methods)() = nullptr;         // sentinel-terminated, built on first use
  int (*traverse)(const R&, visitproc, void*) = nullptr;  // set: instances take part in GC
  void (*clear)(R&) = nullptr;
};

struct TypeParts {
  const char* name;
  const Signature* ctor;
  const char* doc;
  int basicsize;
  bool gc;
  newfunc tp_new;
  destructor tp_dealloc;
  reprfunc tp_repr;
  traverseproc tp_traverse;
  inquiry tp_clear;
  PyGetSetDef* fields;
  PyMethodDef* methods;
};
// Builds the heap type from its parts; nullptr with the error set on failure.
PyTypeObject* create_type(const TypeParts& parts);
// Sets TypeError "No constructor defined for {}" with the name of `t`.
PyObject* no_constructor(PyTypeObject* t, PyObject*, PyObject*);

template <class R>
struct ClassSlots {
  static const ClassDecl<R>* decl;

  static PyObject* tp_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return guarded(
        [&]() -> PyObject* {
          Args a;
          if (!a.match(*decl->ctor, callable_name(decl->name, "__new__"), args, kwargs)) return nullptr;
          R rec{};
          if (!decl->construct(a, rec)) return nullptr;
          return make_instance_of<R>(t, std::move(rec));
        },
        static_cast<PyObject*>(nullptr));
  }
  static void tp_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    if (PyType_IS_GC(tp)) PyObject_GC_UnTrack(self);
    std::destroy_at(&as<R>(self)->rec);
    tp->tp_free(self);
    Py_DECREF(tp);
  }
  static PyObject* tp_repr(PyObject* self) {
    return guarded(
        [&]() -> PyObject* {
          SharedBorrow b(self);
          if (!b.ok()) return nullptr;
          std::string text = decl->repr(as<R>(self)->rec);
          return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        },
        static_cast<PyObject*>(nullptr));
  }
  static int tp_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return decl->traverse(as<R>(self)->rec, visit, arg);
  }
  static int tp_clear(PyObject* self) {
    decl->clear(as<R>(self)->rec);
    return 0;
  }
};
template <class R>
const ClassDecl<R>* ClassSlots<R>::decl = nullptr;

template <class R>
PyTypeObject* create_type(const ClassDecl<R>& d) {
  using S = ClassSlots<R>;
  S::decl = &d;
  TypeParts p{d.name,
              d.ctor,
              d.doc,
              static_cast<int>(sizeof(Object<R>)),
              d.traverse != nullptr,
              d.ctor != nullptr ? &S::tp_new : &no_constructor,
              &S::tp_dealloc,
              d.repr != nullptr ? &S::tp_repr : nullptr,
              d.traverse != nullptr ? &S::tp_traverse : nullptr,
              d.traverse != nullptr ? &S::tp_clear : nullptr,
              d.fields,
              d.methods != nullptr ? d.methods() : nullptr};
  return create_type(p);
}

// The type object of a declaration, created once on first use.
template <class R>
PyTypeObject* type_once(const ClassDecl<R>& d) {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) t = create_type(d);
  return t;
}

// ---------------------------------------------------------------- fields

template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// Checks that `self` is an instance of R's class (or a subclass).
template <BoundRecord R>
bool check_self(PyObject* self) {
  PyTypeObject* t = ClassOf<R>::type();
  if (t == nullptr) return false;
  if (PyObject_TypeCheck(self, t)) return true;
  raise_cannot_convert(self, ClassOf<R>::name);
  return false;
}

template <auto M>
PyObject* get_field(PyObject* self, void*) {
  using R = typename MemberOf<decltype(M)>::Class;
  using T = typename MemberOf<decltype(M)>::Type;
  return guarded(
      [&]() -> PyObject* {
        if (!check_self<R>(self)) return nullptr;
        SharedBorrow b(self);
        if (!b.ok()) return nullptr;
        return Conv<T>::to_py(as<R>(self)->rec.*M);
      },
      static_cast<PyObject*>(nullptr));
}

// Sets AttributeError "can't delete attribute".
int refuse_delete();

template <auto M>
int set_field(PyObject* self, PyObject* value, void* closure) {
  using R = typename MemberOf<decltype(M)>::Class;
  using T = typename MemberOf<decltype(M)>::Type;
  return guarded(
      [&]() -> int {
        if (value == nullptr) return refuse_delete();
        if (!check_self<R>(self)) return -1;
        T v{};
        if (!extract(value, static_cast<const char*>(closure), v)) return -1;
        ExclusiveBorrow b(self);
        if (!b.ok()) return -1;
        // The old value is released while the borrow is held: Python code its release
        // runs (a __del__) meets the borrow instead of a record in mid-change.
        as<R>(self)->rec.*M = std::move(v);
        return 0;
      },
      -1);
}

template <auto M>
constexpr PyGetSetDef field(const char* name, const char* doc = "") {
  return {name, &get_field<M>, &set_field<M>, doc, const_cast<char*>(name)};
}
template <auto M>
constexpr PyGetSetDef readonly(const char* name, const char* doc = "") {
  return {name, &get_field<M>, nullptr, doc, nullptr};
}

// ---------------------------------------------------------------- representations

// Appends the forms that representations print.
void repr_str(std::string& out, std::string_view s);  // debug form, in double quotes
void repr_bool(std::string& out, bool v);             // true / false
void repr_f32(std::string& out, float v);             // 1.0, 0.85, 1e-5, NaN, inf
void repr_u64(std::string& out, std::uint64_t v);

// ---------------------------------------------------------------- module

// Appends `name` to the module's __all__ (creating it when absent), then sets the
// attribute. Steals `obj`. Returns false with the error set on failure.
bool add_name(PyObject* module, const char* name, PyObject* obj);
// Adds a class under its __name__.
bool add_class(PyObject* module, PyTypeObject* type);
// Adds a module function bound to the module.
bool add_function(PyObject* module, PyMethodDef def);
// The answer of a JSON bridge: the text as a str, or `ValueError` with the error text as
// its one argument.
PyObject* text_or_value_error(bool ok, const std::string& text);

// ---------------------------------------------------------------- host objects

// Reads attribute `name` of a host object and converts it to text, bool or float; a
// failure is returned as its message and leaves no Python error set.
base::Result<std::string, std::string> attr_str(PyObject* obj, const char* name);
base::Result<bool, std::string> attr_bool(PyObject* obj, const char* name);
base::Result<double, std::string> attr_f64(PyObject* obj, const char* name);

}  // namespace kernel::py

// The one formatter for the debug form of values: the text that log events and
// error messages show for records, tuples, enums, optionals, lists, maps, text,
// numbers and durations.
//
//   record  Name { a: 1, b: "x" }        tuple  Name(1, "x")
//   list    [1, 2]                       map    {"k": 1}
//   option  None / Some(1)               text   "a\"b\n"
//   pair    (1, "x")
//   bool    true / false                 duration  5s, 1ms, 1.5s, 250ns
//
// A type gets a debug form by providing, in its own namespace (found by ADL),
//
//   void debug_fmt(util::DebugWriter& w, const T& value);
//
// and `util::debug_string(value)` renders any supported value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/io.h"

namespace util {

class DebugWriter;

// Writes the debug form of `value` (dispatches to the debug_fmt overload).
template <class T>
void write_debug(DebugWriter& w, const T& value);

// Appends `text` between double quotes, escaped as in the usual debug form of text:
// \" \\ \t \r \n \0, and \u{hex} for any other non-printable character. Bytes that
// are not UTF-8 print as the replacement character.
void append_quoted(std::string& out, std::string_view text);

// Appends a duration as seconds, milliseconds, microseconds or nanoseconds with
// the fractional digits that are needed: 5s, 1.5s, 1ms, 2.000001ms, 7µs, 250ns.
void append_duration(std::string& out, std::chrono::nanoseconds d);

// Appends a float in its shortest round-trip form, always with a fraction or an
// exponent: 1.0, 0.1, 1e16, 1.5e-7, NaN, inf, -inf.
void append_float(std::string& out, double value);
void append_float(std::string& out, float value);

class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_.append(text); }
  void quoted(std::string_view text) { append_quoted(out_, text); }
  template <class T>
  void value(const T& v) {
    write_debug(*this, v);
  }

  // Name { a: 1, b: 2 }; a record without fields prints its bare name.
  class Record {
   public:
    template <class T>
    Record& field(std::string_view name, const T& v) {
      w_.raw(first_ ? " { " : ", ");
      first_ = false;
      w_.raw(name);
      w_.raw(": ");
      w_.value(v);
      return *this;
    }
    void finish() {
      if (!first_) w_.raw(" }");
    }
    // Marks that further fields are left out: Name { a: 1, .. }.
    void finish_non_exhaustive() { w_.raw(first_ ? " { .. }" : ", .. }"); }

   private:
    friend class DebugWriter;
    explicit Record(DebugWriter& w) : w_(w) {}
    DebugWriter& w_;
    bool first_ = true;
  };

  // Name(1, 2); a tuple without values prints its bare name.
  class Tuple {
   public:
    template <class T>
    Tuple& value(const T& v) {
      w_.raw(first_ ? "(" : ", ");
      first_ = false;
      w_.value(v);
      return *this;
    }
    void finish() {
      if (!first_) w_.raw(")");
    }

   private:
    friend class DebugWriter;
    explicit Tuple(DebugWriter& w) : w_(w) {}
    DebugWriter& w_;
    bool first_ = true;
  };

  // [1, 2]
  class List {
   public:
    template <class T>
    List& entry(const T& v) {
      if (!first_) w_.raw(", ");
      first_ = false;
      w_.value(v);
      return *this;
    }
    template <class Range>
    List& entries(const Range& range) {
      for (const auto& v : range) entry(v);
      return *this;
    }
    void finish() { w_.raw("]"); }

   private:
    friend class DebugWriter;
    explicit List(DebugWriter& w) : w_(w) { w_.raw("["); }
    DebugWriter& w_;
    bool first_ = true;
  };

  // {k: v, k2: v2}
  class Map {
   public:
    template <class K, class V>
    Map& entry(const K& k, const V& v) {
      if (!first_) w_.raw(", ");
      first_ = false;
      w_.value(k);
      w_.raw(": ");
      w_.value(v);
      return *this;
    }
    void finish() { w_.raw("}"); }

   private:
    friend class DebugWriter;
    explicit Map(DebugWriter& w) : w_(w) { w_.raw("{"); }
    DebugWriter& w_;
    bool first_ = true;
  };

  Record record(std::string_view name) {
    raw(name);
    return Record(*this);
  }
  Tuple tuple(std::string_view name) {
    raw(name);
    return Tuple(*this);
  }
  List list() { return List(*this); }
  Map map() { return Map(*this); }

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// ---- values of the standard library ----

inline void debug_fmt(DebugWriter& w, bool v) { w.raw(v ? "true" : "false"); }

template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                        !std::is_same_v<T, char>,
                                    int> = 0>
void debug_fmt(DebugWriter& w, T v) {
  if constexpr (sizeof(T) == 1) {
    // int8_t / uint8_t print as numbers, never as characters.
    w.raw(std::to_string(static_cast<int>(v)));
  } else {
    w.raw(std::to_string(v));
  }
}

inline void debug_fmt(DebugWriter& w, double v) { append_float(w.out(), v); }
inline void debug_fmt(DebugWriter& w, float v) { append_float(w.out(), v); }

inline void debug_fmt(DebugWriter& w, std::string_view v) { w.quoted(v); }
inline void debug_fmt(DebugWriter& w, const std::string& v) { w.quoted(v); }
inline void debug_fmt(DebugWriter& w, const char* v) { w.quoted(v); }

template <class Rep, class Period>
void debug_fmt(DebugWriter& w, std::chrono::duration<Rep, Period> d) {
  append_duration(w.out(), std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

template <class T>
void debug_fmt(DebugWriter& w, const std::optional<T>& v) {
  if (v) {
    w.tuple("Some").value(*v).finish();
  } else {
    w.raw("None");
  }
}

template <class A, class B>
void debug_fmt(DebugWriter& w, const std::pair<A, B>& p) {
  w.tuple("").value(p.first).value(p.second).finish();
}

template <class T, class A>
void debug_fmt(DebugWriter& w, const std::vector<T, A>& v) {
  w.list().entries(v).finish();
}

template <class K, class V, class C, class A>
void debug_fmt(DebugWriter& w, const std::map<K, V, C, A>& m) {
  auto out = w.map();
  for (const auto& [k, v] : m) out.entry(k, v);
  out.finish();
}

template <class K, class V, class H, class E, class A>
void debug_fmt(DebugWriter& w, const std::unordered_map<K, V, H, E, A>& m) {
  auto out = w.map();
  for (const auto& [k, v] : m) out.entry(k, v);
  out.finish();
}

template <class T, class D>
void debug_fmt(DebugWriter& w, const std::unique_ptr<T, D>& p) {
  if (p) {
    w.value(*p);
  } else {
    w.raw("null");
  }
}

template <class T>
void debug_fmt(DebugWriter& w, const std::shared_ptr<T>& p) {
  if (p) {
    w.value(*p);
  } else {
    w.raw("null");
  }
}

// IoError { kind: UnexpectedEof, message: "..." }
void debug_fmt(DebugWriter& w, const IoError& e);

// Text written as it stands, e.g. a placeholder for a value that has no debug form.
struct DebugRaw {
  std::string_view text;
};
inline void debug_fmt(DebugWriter& w, DebugRaw v) { w.raw(v.text); }

// A value whose debug form is written by a callable, for one-off layouts.
struct DebugWith {
  std::function<void(DebugWriter&)> write;
};
inline void debug_fmt(DebugWriter& w, const DebugWith& v) { v.write(w); }

template <class T>
void write_debug(DebugWriter& w, const T& value) {
  debug_fmt(w, value);  // unqualified: finds the type's own overload by ADL
}

template <class T>
std::string debug_string(const T& value) {
  std::string out;
  DebugWriter w(out);
  write_debug(w, value);
  return out;
}

}  // namespace util

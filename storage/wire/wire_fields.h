// Field visitors: each message class lists its fields once, in wire order,
// in a member template `fields(F& f)` that calls `f(field)` for each; the
// same list then writes the message and reads it back, so the two directions
// cannot drift apart.
//
// Encodings by the field's type:
//   integers and fixed records  their in-memory image (host order)
//   std::string                 u32 length, then the characters (<= 259)
//   std::vector<T>              u32 count, then each element
//   compound elements           a struct with its own `fields(F&)` and a
//                               `kMinWireSize` (for the reader's count check)
// A reader checks every count against the bytes that remain before it
// allocates, so a hostile count is a parse error, never a huge allocation.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "storage/wire/cmd_head.h"
#include "storage/wire/xs_buffer.h"

namespace wire {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
concept Compound = requires { T::kMinWireSize; };

// Fewest bytes one element of type T takes on the wire.
template <class T>
constexpr uint32_t min_wire_size() {
  if constexpr (std::is_same_v<T, std::string>) {
    return 4;
  } else if constexpr (Compound<T>) {
    return T::kMinWireSize;
  } else {
    static_assert(std::is_trivially_copyable_v<T>);
    return sizeof(T);
  }
}

class Writer {
 public:
  explicit Writer(XS_Buffer& buffer) : b_(buffer) {}
  template <class T>
  void operator()(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      b_.write_string(v);
    } else if constexpr (is_vector<T>::value) {
      b_.write_u32(static_cast<uint32_t>(v.size()));
      for (const auto& e : v) (*this)(e);
    } else if constexpr (Compound<T>) {
      const_cast<T&>(v).fields(*this);
    } else {
      static_assert(std::is_trivially_copyable_v<T>);
      b_.write_record(v);
    }
  }
  XS_Buffer& buffer() { return b_; }

 private:
  XS_Buffer& b_;
};

class Reader {
 public:
  explicit Reader(XS_Buffer& buffer) : b_(buffer) {}
  template <class T>
  void operator()(T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      b_.read_string(v);
    } else if constexpr (is_vector<T>::value) {
      using E = typename T::value_type;
      const uint32_t count = b_.read_count(min_wire_size<E>());
      v.clear();
      v.resize(count);
      for (auto& e : v) (*this)(e);
    } else if constexpr (Compound<T>) {
      v.fields(*this);
    } else {
      static_assert(std::is_trivially_copyable_v<T>);
      b_.read_record(v);
    }
  }
  XS_Buffer& buffer() { return b_; }

 private:
  XS_Buffer& b_;
};

}  // namespace wire

// Base of the message classes that are plain field lists: `Derived` defines
// `template <class F> void fields(F& f)`.
template <class Derived>
class FieldMessage : public CmdHead {
 protected:
  void write_fields(XS_Buffer& writer) override {
    wire::Writer w(writer);
    static_cast<Derived*>(this)->fields(w);
  }
  void read_fields(XS_Buffer& reader) override {
    wire::Reader r(reader);
    static_cast<Derived*>(this)->fields(r);
  }
};

#pragma once

// A record that is one of several alternatives, with an enum that names them
// in the variant's order: the error families, the constraint nodes, the
// fixed-column shapes, the bus source kinds and the column sources. The
// alternatives are nested in the record's own scope by deriving it from a
// struct that declares them, then from this:
//
//   struct ShapeCases { struct Dense { ... }; struct Sparse { ... };
//                       enum class Kind : uint8_t { Dense, Sparse }; };
//   struct Shape : ShapeCases, TaggedVariant<ShapeCases::Kind, ShapeCases::Dense, ShapeCases::Sparse> {
//     using TaggedVariant::TaggedVariant;
//   };
//
// Reading an alternative that is not held is an internal fault.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/internal_fault.h"

namespace morvat {

template <class Kind, class... Alternatives>
class TaggedVariant {
 public:
  using Payload = std::variant<Alternatives...>;

  // The first alternative, value-initialised.
  TaggedVariant() = default;

  // From any value one alternative takes.
  template <class V>
    requires(!std::is_base_of_v<TaggedVariant, std::remove_cvref_t<V>> && std::is_constructible_v<Payload, V &&>)
  TaggedVariant(V&& v) : payload_(std::forward<V>(v)) {}

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&payload_);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(payload_);
  }
  template <class V>
  const V& get() const {
    const V* v = std::get_if<V>(&payload_);
    if (v == nullptr) [[unlikely]]
      internal_fault("tagged variant: alternative read that is not held");
    return *v;
  }

  friend bool operator==(const TaggedVariant&, const TaggedVariant&) = default;

 protected:
  // For records whose alternatives convert into one another, so that each
  // constructor names its alternative.
  template <size_t I, class... Args>
  explicit TaggedVariant(std::in_place_index_t<I> i, Args&&... args) : payload_(i, std::forward<Args>(args)...) {}

  Payload& mutable_payload() { return payload_; }

 private:
  Payload payload_;
};

}  // namespace morvat

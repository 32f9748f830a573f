// Errors of the Zarr reader, carried as values. A store error keeps its own kind so that a
// time-out (or a "not ready" answer of the host) stays distinguishable from every other failure.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zarr/storage.hpp"

namespace orvel_zarr::reader {

using orvel_core::zarr::StoreError;

struct Error {
  enum class Kind {
    Storage,          // the store failed (time-out, refusal, wrong range length, ...)
    NotFound,         // no node metadata at the path
    InvalidMetadata,  // metadata that cannot be read or is inconsistent
    UnsupportedDataType,
    UnknownCodec,
    Codec,          // a chunk that does not decode (corrupt, truncated, wrong checksum, ...)
    InvalidRegion,  // a region that does not fit the array
    TypeMismatch,   // elements read as another type than the array holds
    LimitExceeded,  // a size beyond the reader's bounds
  };

  Kind kind = Kind::Codec;
  std::string message;
  std::optional<StoreError> store;  // set for Kind::Storage

  static Error storage(StoreError error, std::string_view context);
  static Error make(Kind kind, std::string message) { return Error{kind, std::move(message), {}}; }

  // True for a store read that timed out or that the host refused as not ready.
  bool is_timed_out() const;
  // Display text: the message (with the store's message for storage errors).
  std::string to_string() const;
  // Debug text: the kind's name and the message, e.g. Codec("crc32c checksum mismatch").
  std::string debug_text() const;
};

std::string_view kind_name(Error::Kind kind);

// A value or a reader error.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Coroutine plumbing needs a default; it holds an error until a value is assigned.
  Result() : data_(std::in_place_index<1>, Error{Error::Kind::Codec, "no result", {}}) {}
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { return std::get<1>(data_); }
  Error&& error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, Error> data_;
};

// Success without a value, or a reader error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace orvel_zarr::reader

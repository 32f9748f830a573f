/*
 * Formats reader errors for display and for debugging, and builds storage errors that keep the
 * store's own error next to a context message.
 */
#include "reader/error.hpp"

namespace orvel_zarr::reader {

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Storage:
      return "Storage";
    case Error::Kind::NotFound:
      return "NotFound";
    case Error::Kind::InvalidMetadata:
      return "InvalidMetadata";
    case Error::Kind::UnsupportedDataType:
      return "UnsupportedDataType";
    case Error::Kind::UnknownCodec:
      return "UnknownCodec";
    case Error::Kind::Codec:
      return "Codec";
    case Error::Kind::InvalidRegion:
      return "InvalidRegion";
    case Error::Kind::TypeMismatch:
      return "TypeMismatch";
    case Error::Kind::LimitExceeded:
      return "LimitExceeded";
  }
  // Reached only for a value outside the listed enumerators.
  return "Unknown";
}

Error Error::storage(StoreError error, std::string_view context) {
  Error e;
  e.kind = Kind::Storage;
  e.message = std::string(context);
  e.store = std::move(error);
  return e;
}

bool Error::is_timed_out() const {
  return kind == Kind::Storage && store.has_value() && store->kind == StoreError::Kind::TimedOut;
}

std::string Error::to_string() const {
  // Gives "context: store message". An empty context drops the separator, and an empty store
  // message becomes "storage error", so context "reading chunk" with no store message gives
  // "reading chunk: storage error".
  if (kind == Kind::Storage && store.has_value()) {
    std::string out = message;
    if (!out.empty()) out += ": ";
    out += store->message.empty() ? std::string("storage error") : store->message;
    return out;
  }
  return message;
}

std::string Error::debug_text() const {
  std::string out(kind_name(kind));
  out += "(\"";
  if (kind == Kind::Storage && store.has_value()) {
    out += store->kind == StoreError::Kind::TimedOut ? "TimedOut: " : "Other: ";
  }
  // Backslash-escapes quotes and backslashes so the message stays one quoted field: a"b becomes
  // Codec("a\"b").
  for (char c : to_string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace orvel_zarr::reader

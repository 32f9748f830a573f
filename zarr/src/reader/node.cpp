/*
 * Reads a node's metadata from storage and opens it as an array or a group. Version 3 "zarr.json"
 * is tried first; only when it is absent are the version 2 ".zarray", ".zgroup" and ".zattrs" keys
 * read. read_json turns each key into one of three outcomes: absent, parsed JSON, or an error. An
 * absent key therefore picks the next format instead of failing. read_node_metadata yields the
 * metadata variant, and Node::open turns it into a Group, or into an Array through
 * Array::from_metadata.
 */
#include "reader/node.hpp"

// GCC 12 misreads the frame allocation of this coroutine (asio's awaitable frames use their
// own operator new/delete pair).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orvel_zarr::reader {

using orvel_core::json::Object;
using orvel_core::json::Value;
using orvel_core::zarr::ReadResult;

namespace {

// Wraps a key or path in double quotes for error messages without escaping anything, so a/b
// becomes "a/b".
std::string quoted(std::string_view s) {
  std::string out(1, '"');
  out += s;
  out += '"';
  return out;
}

// A metadata document: absent (nullopt), parsed JSON, or an error.
Task<Result<std::optional<Value>>> read_json(const SharedStorage& storage, std::string key) {
  const ReadResult r = co_await storage->get(key);
  if (!r.ok()) co_return Error::storage(*r.error, "reading " + quoted(key));
  // A missing value and a missing byte buffer both count as "no document", which lets the caller
  // fall through to the next key.
  if (r.absent() || !*r.bytes) co_return std::optional<Value>();
  const auto& bytes = **r.bytes;
  // The size is checked before parsing, so an oversized document is refused with LimitExceeded and
  // is never handed to the JSON parser.
  if (bytes.size() > kMaxChunkBytes) {
    co_return Error::make(Error::Kind::LimitExceeded, quoted(key) + " is too large");
  }
  auto json = parse_metadata_json(
      key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!json) co_return std::move(json).error();
  co_return std::optional<Value>(std::move(*json));
}

// Missing or null attributes leave the default empty object. Any other non-object value is
// InvalidMetadata.
Result<GroupMetadata> group_from(int format, const Value* attributes) {
  GroupMetadata g;
  g.zarr_format = format;
  if (attributes && !attributes->is_null()) {
    if (!attributes->is_object()) {
      return Error::make(Error::Kind::InvalidMetadata, "group attributes must be an object");
    }
    g.attributes = *attributes;
  }
  return g;
}

}  // namespace

Task<Result<NodeMetadata>> read_node_metadata(SharedStorage storage, std::string path) {
  auto prefix = key_prefix(path);
  if (!prefix) co_return std::move(prefix).error();

  // When "zarr.json" exists, its content alone decides the node and no version 2 key is read.
  auto v3 = co_await read_json(storage, *prefix + "zarr.json");
  if (!v3) co_return std::move(v3).error();
  if (*v3) {
    const Value& doc = **v3;
    const Value* node_type = doc.find("node_type");
    // A missing or non-string "node_type", or any value other than "group", goes to the array
    // parser, which does its own validation.
    if (node_type && node_type->is_string() && node_type->as_string() == "group") {
      const Value* format = doc.find("zarr_format");
      // The format must be an integer equal to 3; a float such as 3.0 fails the is_integer test.
      if (!format || !format->is_integer() || !(*format == Value(3))) {
        co_return Error::make(Error::Kind::InvalidMetadata, "\"zarr_format\" must be 3");
      }
      // zarr-python writes "consolidated_metadata" (often null); it is only a listing.
      if (auto s = check_v3_extension_fields(
              doc, {"zarr_format", "node_type", "attributes", "consolidated_metadata"});
          !s) {
        co_return std::move(s).error();
      }
      auto g = group_from(3, doc.find("attributes"));
      if (!g) co_return std::move(g).error();
      co_return NodeMetadata(std::move(*g));
    }
    auto a = parse_array_metadata_v3(doc);
    if (!a) co_return std::move(a).error();
    co_return NodeMetadata(std::move(*a));
  }

  // ".zarray" is read before ".zgroup"; when it exists, ".zgroup" is never read and the node is an
  // array.
  auto zarray = co_await read_json(storage, *prefix + ".zarray");
  if (!zarray) co_return std::move(zarray).error();
  std::optional<Value> zgroup;
  if (!*zarray) {
    auto g = co_await read_json(storage, *prefix + ".zgroup");
    if (!g) co_return std::move(g).error();
    if (!*g) {
      // NotFound is returned only when none of "zarr.json", ".zarray" and ".zgroup" exists; a lone
      // ".zattrs" does not make a node.
      co_return Error::make(Error::Kind::NotFound, "no array or group at " + quoted(path));
    }
    zgroup = std::move(**g);
  }
  auto zattrs = co_await read_json(storage, *prefix + ".zattrs");
  if (!zattrs) co_return std::move(zattrs).error();
  // An absent ".zattrs" becomes an empty object. Its shape is checked later by the version 2 array
  // parser or by group_from, and a null value counts as empty for groups.
  Value attributes = *zattrs ? std::move(**zattrs) : Value(Object{});
  if (*zarray) {
    auto a = parse_array_metadata_v2(**zarray, std::move(attributes));
    if (!a) co_return std::move(a).error();
    co_return NodeMetadata(std::move(*a));
  }
  auto g = group_from(2, &attributes);
  if (!g) co_return std::move(g).error();
  co_return NodeMetadata(std::move(*g));
}

Task<Result<Node>> Node::open(SharedStorage storage, std::string path) {
  auto node = co_await read_node_metadata(storage, path);
  if (!node) co_return std::move(node).error();
  if (auto* g = std::get_if<GroupMetadata>(&*node)) {
    co_return Node(Group(std::move(path), std::move(*g)));
  }
  // Only the array keeps the storage handle; a group is built from its path and metadata alone.
  auto array = Array::from_metadata(std::move(storage), std::move(path),
                                    std::get<ArrayMetadata>(std::move(*node)));
  if (!array) co_return std::move(array).error();
  co_return Node(std::move(*array));
}

// Delegates to whichever alternative the node holds; is_array decides which accessor is safe to
// call.
const Value& Node::attributes() const {
  return is_array() ? array().attributes() : group().attributes();
}

}  // namespace orvel_zarr::reader

/*
 * Turns the attributes object of an AnnData node into one alternative of AnnDataEncoding, and
 * prints an encoding back as debug text. Each alternative has a Kind specialization giving its
 * tag, printed name, fixed version and a table of FieldSpec entries, and every step is driven by
 * those tables. decode_or_throw finds the "encoding-type" tag, sets the other entries aside and
 * picks the alternative by its variant index. decode_fields then checks "encoding-version" and
 * decodes each named field, and debug_text walks the same table to print. Read errors raised by
 * the reader helpers are caught in decode and returned as a failed DecodeResult.
 */
#include "adata_metadata.hpp"

#include <array>
#include <functional>
#include <utility>

#include "reader.hpp"

namespace orvel_zarr::adata_metadata {

namespace {

using orvel_core::json::Value;
namespace rd = orvel_core::reader;

// One attribute of a kind: its key, its field name, how it is decoded and printed.
template <typename T>
struct FieldSpec {
  // The attribute key matched against the stored entries, such as "column-order".
  std::string_view key;
  // The label used by debug_text, which may differ from the key, such as "column_order".
  std::string_view name;
  // Runs at most once per decode, because a second entry with the same key is reported as a
  // duplicate before this is reached.
  void (*decode)(T&, const Value&);
  std::string (*print)(const T&);
};

// Text fields are printed quoted by the reader's debug quoting, so they match how the reader shows
// values in its messages.
std::string print_text(const std::string& s) { return rd::debug_quoted(s); }
// Joins the printed elements with ", " inside brackets; for example, the shape {3, 4} prints as
// "[3, 4]", and an empty list prints as "[]".
template <typename V, typename F>
std::string print_list(const std::vector<V>& list, F element) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += element(list[i]);
  }
  return out + "]";
}
std::string print_shape(const std::vector<uint64_t>& shape) {
  return print_list(shape, [](uint64_t v) { return std::to_string(v); });
}

// Left undefined on purpose, so every alternative of AnnDataEncoding needs a specialization, or
// kTags, decode_kind, encoding_version and debug_text fail to compile.
template <typename T>
struct Kind;

// Kinds with no attributes of their own get an empty field table, so decoding them only checks
// "encoding-version" and ignores every other entry.
#define ORVEL_ADATA_PLAIN_KIND(T, TAG, VERSION)                     \
  template <>                                                       \
  struct Kind<T> {                                                  \
    static constexpr std::string_view tag = TAG;                    \
    static constexpr std::string_view name = #T;                    \
    static constexpr EncodingVersion version = EncodingVersion::VERSION; \
    static constexpr std::array<FieldSpec<T>, 0> fields{};          \
  };
ORVEL_ADATA_PLAIN_KIND(AnnData, "anndata", V0_1_0)
ORVEL_ADATA_PLAIN_KIND(Raw, "raw", V0_1_0)
ORVEL_ADATA_PLAIN_KIND(Dict, "dict", V0_1_0)
ORVEL_ADATA_PLAIN_KIND(NullableInteger, "nullable-integer", V0_1_0)
ORVEL_ADATA_PLAIN_KIND(NullableBoolean, "nullable-boolean", V0_1_0)
ORVEL_ADATA_PLAIN_KIND(Array, "array", V0_2_0)
ORVEL_ADATA_PLAIN_KIND(StringArray, "string-array", V0_2_0)
ORVEL_ADATA_PLAIN_KIND(String, "string", V0_2_0)
ORVEL_ADATA_PLAIN_KIND(NumericScalar, "numeric-scalar", V0_2_0)
ORVEL_ADATA_PLAIN_KIND(RecArray, "rec-array", V0_2_0)
#undef ORVEL_ADATA_PLAIN_KIND

template <>
struct Kind<NullableStringArray> {
  using T = NullableStringArray;
  static constexpr std::string_view tag = "nullable-string-array";
  static constexpr std::string_view name = "NullableStringArray";
  static constexpr EncodingVersion version = EncodingVersion::V0_1_0;
  // "na-value" is the one optional field: decode_fields skips its missing check, so an absent
  // entry leaves na_value empty.
  static constexpr std::array<FieldSpec<T>, 1> fields{{
      {"na-value", "na_value",
       [](T& t, const Value& v) {
         // A JSON null also clears the value, so null and absence decode the same way; any other
         // non-string value is reported by the reader.
         if (v.is_null()) {
           t.na_value.reset();
         } else {
           t.na_value = rd::read<std::string>(v);
         }
       },
       [](const T& t) {
         // Printed as Some("...") or None.
         return t.na_value ? "Some(" + print_text(*t.na_value) + ")" : std::string("None");
       }},
  }};
};

template <>
struct Kind<AwkwardArray> {
  using T = AwkwardArray;
  static constexpr std::string_view tag = "awkward-array";
  static constexpr std::string_view name = "AwkwardArray";
  static constexpr EncodingVersion version = EncodingVersion::V0_1_0;
  // Both fields are required; "length" must be readable as an unsigned 64-bit number.
  static constexpr std::array<FieldSpec<T>, 2> fields{{
      {"form", "form", [](T& t, const Value& v) { t.form = rd::read<std::string>(v); },
       [](const T& t) { return print_text(t.form); }},
      {"length", "length", [](T& t, const Value& v) { t.length = rd::read<uint64_t>(v); },
       [](const T& t) { return std::to_string(t.length); }},
  }};
};

// The two sparse kinds share the version and the single required "shape" field; only their tag and
// name differ.
template <typename T>
struct SparseKind {
  static constexpr EncodingVersion version = EncodingVersion::V0_1_0;
  static constexpr std::array<FieldSpec<T>, 1> fields{{
      {"shape", "shape",
       [](T& t, const Value& v) { t.shape = rd::read<std::vector<uint64_t>>(v); },
       [](const T& t) { return print_shape(t.shape); }},
  }};
};
template <>
struct Kind<CsrMatrix> : SparseKind<CsrMatrix> {
  static constexpr std::string_view tag = "csr_matrix";
  static constexpr std::string_view name = "CsrMatrix";
};
template <>
struct Kind<CscMatrix> : SparseKind<CscMatrix> {
  static constexpr std::string_view tag = "csc_matrix";
  static constexpr std::string_view name = "CscMatrix";
};

template <>
struct Kind<Categorical> {
  using T = Categorical;
  static constexpr std::string_view tag = "categorical";
  static constexpr std::string_view name = "Categorical";
  static constexpr EncodingVersion version = EncodingVersion::V0_2_0;
  static constexpr std::array<FieldSpec<T>, 1> fields{{
      {"ordered", "ordered", [](T& t, const Value& v) { t.ordered = rd::read<bool>(v); },
       [](const T& t) { return std::string(t.ordered ? "true" : "false"); }},
  }};
};

template <>
struct Kind<DataFrame> {
  using T = DataFrame;
  static constexpr std::string_view tag = "dataframe";
  static constexpr std::string_view name = "DataFrame";
  static constexpr EncodingVersion version = EncodingVersion::V0_2_0;
  // The stored key "_index" is printed as "index" in debug text.
  static constexpr std::array<FieldSpec<T>, 2> fields{{
      {"column-order", "column_order",
       [](T& t, const Value& v) { t.column_order = rd::read<std::vector<std::string>>(v); },
       [](const T& t) { return print_list(t.column_order, print_text); }},
      {"_index", "index", [](T& t, const Value& v) { t.index = rd::read<std::string>(v); },
       [](const T& t) { return print_text(t.index); }},
  }};
};

// With only two enumerators, any value other than V0_1_0 is 0.2.0; this is the exact text the
// stored "encoding-version" must equal.
constexpr std::string_view version_text(EncodingVersion v) {
  return v == EncodingVersion::V0_1_0 ? "0.1.0" : "0.2.0";
}
constexpr std::string_view version_name(EncodingVersion v) {
  return v == EncodingVersion::V0_1_0 ? "V0_1_0" : "V0_2_0";
}

// The tag table follows the variant's own order, so a tag's position in kTags is the index of its
// alternative; for example, "csr_matrix" is at 7.
constexpr std::size_t kKindCount = std::variant_size_v<AnnDataEncoding>;

template <std::size_t... I>
constexpr std::array<std::string_view, kKindCount> tags_of(std::index_sequence<I...>) {
  return {Kind<std::variant_alternative_t<I, AnnDataEncoding>>::tag...};
}
constexpr auto kTags = tags_of(std::make_index_sequence<kKindCount>{});

// Decodes the entries that are not the tag, in stored order, as the fields of kind T.
template <typename T>
AnnDataEncoding decode_fields(const std::vector<const orvel_core::json::Member*>& entries) {
  using K = Kind<T>;
  // Fields start at their defaults and are overwritten as their entries are met.
  T out{};
  std::array<bool, K::fields.size()> seen{};
  bool version_seen = false;
  for (const auto* entry : entries) {
    const auto& [key, value] = *entry;
    // The version check is made where the entry stands in stored order; for example, a csr_matrix
    // with "0.2.0" fails with: expected literal "0.1.0", got "0.2.0".
    if (key == "encoding-version") {
      if (version_seen) rd::duplicate_field(key);
      version_seen = true;
      if (!value.is_string()) rd::invalid_type(value, "a string");
      if (value.as_string() != version_text(K::version)) {
        throw rd::ReadError("expected literal \"" + std::string(version_text(K::version)) +
                            "\", got \"" + value.as_string() + "\"");
      }
      continue;
    }
    // A key that names no field of the kind matches nothing here and is skipped without looking at
    // its value.
    for (std::size_t f = 0; f < K::fields.size(); ++f) {
      if (key != K::fields[f].key) continue;
      if (seen[f]) rd::duplicate_field(key);
      seen[f] = true;
      K::fields[f].decode(out, value);
    }
  }
  // Missing fields are reported in table order, and only after every entry has passed, so a bad
  // entry anywhere wins over a missing field.
  for (std::size_t f = 0; f < K::fields.size(); ++f) {
    // An absent "na-value" is an absent text; every other field is required.
    if (!seen[f] && K::fields[f].key != "na-value") rd::missing_field(K::fields[f].key);
  }
  // A missing version is reported after any missing field.
  if (!version_seen) rd::missing_field("encoding-version");
  return out;
}

template <std::size_t... I>
AnnDataEncoding decode_kind(std::size_t kind,
                            const std::vector<const orvel_core::json::Member*>& entries,
                            std::index_sequence<I...>) {
  using Decoder = AnnDataEncoding (*)(const std::vector<const orvel_core::json::Member*>&);
  // One decoder per alternative, in variant order, so indexing by the tag's position picks
  // decode_fields for the matching type.
  static constexpr Decoder decoders[] = {
      &decode_fields<std::variant_alternative_t<I, AnnDataEncoding>>...};
  // kind always comes from a match in kTags, so it is below kKindCount.
  return decoders[kind](entries);
}

AnnDataEncoding decode_or_throw(const Value& attributes) {
  // Anything other than a JSON object is a type error before any entry is looked at.
  if (!attributes.is_object()) rd::invalid_type(attributes, "internally tagged enum AnnDataEncoding");
  std::optional<std::size_t> kind;
  std::vector<const orvel_core::json::Member*> rest;
  // The whole object is walked before decoding, so the tag may stand anywhere, and a bad or
  // duplicate tag is reported before any field error.
  for (const auto& member : attributes.as_object()) {
    if (member.first != "encoding-type") {
      rest.push_back(&member);
      continue;
    }
    if (kind) rd::duplicate_field("encoding-type");
    if (!member.second.is_string()) rd::invalid_type(member.second, "variant identifier");
    const std::string& tag = member.second.as_string();
    // Tags are distinct, so at most one position matches.
    for (std::size_t k = 0; k < kKindCount; ++k) {
      if (kTags[k] == tag) kind = k;
    }
    if (!kind) rd::unknown_variant(tag, kTags.data(), kTags.size());
  }
  if (!kind) rd::missing_field("encoding-type");
  // rest keeps the stored order of the non-tag entries, which decode_fields relies on for
  // first-error order.
  return decode_kind(*kind, rest, std::make_index_sequence<kKindCount>{});
}

}  // namespace

// Reads the version from the Kind of the active alternative, not from any stored value.
EncodingVersion encoding_version(const AnnDataEncoding& encoding) {
  return std::visit([](const auto& e) { return Kind<std::decay_t<decltype(e)>>::version; },
                    encoding);
}

// Only reader errors become a failed result; other exceptions pass out of decode.
DecodeResult decode(const Value& attributes) {
  try {
    return DecodeResult(decode_or_throw(attributes));
  } catch (const rd::ReadError& e) {
    return DecodeResult::failure(e.message());
  }
}

std::string debug_text(const AnnDataEncoding& encoding) {
  return std::visit(
      [](const auto& e) {
        using K = Kind<std::decay_t<decltype(e)>>;
        // Prints the fields in table order and ends with the version, such as "DataFrame {
        // column_order: [...], index: "_index", encoding_version: V0_2_0 }"; a kind with no fields
        // prints only the version.
        std::string out = std::string(K::name) + " { ";
        for (const auto& f : K::fields) {
          out += std::string(f.name) + ": " + f.print(e) + ", ";
        }
        return out + "encoding_version: " + std::string(version_name(K::version)) + " }";
      },
      encoding);
}

}  // namespace orvel_zarr::adata_metadata

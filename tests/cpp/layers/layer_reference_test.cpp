// The layer reference (docs/layers.md) against the records it describes. Every registered layer
// type's section lists its record's keys in declaration order, with the right `required` marks
// and the defaults the default record writes back; every record, tagged record and choice
// reachable from a layer's record has one section of its own with the same checks (records) or
// its variants in order (tagged records and choices). Everything is read from the records'
// own declarations, so a field added, renamed or given a new default fails here until the
// reference says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "composite_layers/axis_band_layer.hpp"
#include "composite_layers/axis_linear_layer.hpp"
#include "composite_layers/bar_plot_layer.hpp"
#include "composite_layers/curve_layer.hpp"
#include "composite_layers/histogram_layer.hpp"
#include "composite_layers/legend_colormap_quantitative_layer.hpp"
#include "composite_layers/legend_point_size_quantitative_layer.hpp"
#include "composite_layers/polygon_layer.hpp"
#include "composite_layers/precomputed_histogram_layer.hpp"
#include "fault.hpp"
#include "json.hpp"
#include "layers/adata_zarr_dotplot_layer.hpp"
#include "layers/bitmap_layer.hpp"
#include "layers/bitmask_layer.hpp"
#include "layers/line_layer.hpp"
#include "layers/ome_zarr_bitmap_layer.hpp"
#include "layers/ome_zarr_bitmap_multiscale_layer.hpp"
#include "layers/ome_zarr_bitmask_layer.hpp"
#include "layers/ome_zarr_bitmask_multiscale_layer.hpp"
#include "layers/point_3d_layer.hpp"
#include "layers/point_layer.hpp"
#include "layers/rect_layer.hpp"
#include "layers/text_layer.hpp"
#include "layers/zarr_bar_plot_layer.hpp"
#include "layers/zarr_histogram_layer.hpp"
#include "layers/zarr_point_3d_layer.hpp"
#include "layers/zarr_point_layer.hpp"
#include "reader.hpp"
#include "registry.hpp"

namespace {

using namespace orvel_core;
namespace cl = orvel_core::composite_layers;
namespace zl = orvel_zarr::layers;

// Messages name the reference by this path; the file actually opened is ORVEL_LAYER_REFERENCE.
constexpr std::string_view kDoc = "docs/layers.md";

// ----- The document: sections and their tables -----

struct Table {
  // The header is the first row of a table; the separator row after it is dropped and not kept in
  // rows.
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

struct Section {
  std::string heading;  // the text after the #s
  // Empty when the last non-blank line before the heading was not an anchor line.
  std::string anchor;   // the id of an `<a id="..."></a>` line just before the heading
  std::vector<Table> tables;
};

// The id of an anchor line `<a id="colour"></a>`, or nothing.
std::string anchor_id(const std::string& line) {
  // The line must start with the opening part, end with the closing part and be strictly longer
  // than both, so an empty id also returns empty. `<a id="units"></a>` gives "units".
  const std::string open = "<a id=\"";
  const std::string close = "\"></a>";
  if (line.size() <= open.size() + close.size() || line.rfind(open, 0) != 0 ||
      line.compare(line.size() - close.size(), close.size(), close) != 0) {
    return {};
  }
  return line.substr(open.size(), line.size() - open.size() - close.size());
}

std::string trim(std::string_view s) {
  // Leading spaces and tabs are stripped; the trailing side also strips \r, so CRLF files read
  // like LF files. For a lone "\r", last is npos and last - first + 1 wraps to 0, giving an empty
  // string.
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// "| a | b |" -> {"a", "b"}; "\|" is a literal bar inside a cell.
std::vector<std::string> split_row(std::string_view line) {
  // Example: "| `a` \| b | c |" loses its outer bars and splits into "`a` | b" and "c".
  std::string row = trim(line);
  if (!row.empty() && row.front() == '|') row.erase(0, 1);
  // A trailing bar preceded by a backslash is an escaped bar in the last cell, so it is kept.
  if (!row.empty() && row.back() == '|' && (row.size() < 2 || row[row.size() - 2] != '\\')) {
    row.pop_back();
  }
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (row[i] == '|') {
      cells.push_back(trim(cell));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  // The final cell is always pushed, so every row has at least one cell.
  cells.push_back(trim(cell));
  return cells;
}

// True when every cell holds only dashes, colons and spaces, as in "---" or ":--:"; an empty cell
// means the row is not a separator.
bool is_separator_row(const std::vector<std::string>& cells) {
  for (const auto& c : cells) {
    if (c.empty() || c.find_first_not_of("-: ") != std::string::npos) return false;
  }
  return true;
}

// Headings (outside code blocks) open sections; tables belong to the section they are in.
std::vector<Section> parse_sections(const std::string& text) {
  // Index 0 always exists and takes any tables found before the first heading, so section indexes
  // for headings start at 1.
  std::vector<Section> sections(1);  // text before the first heading
  std::istringstream in(text);
  std::string line;
  // Blank lines skip ahead before this is updated, so an anchor followed by blank lines still
  // belongs to the next heading; a code fence clears it.
  std::string anchor;  // of the last line that was not blank
  bool in_code = false;
  bool in_table = false;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty()) {
      in_table = false;
      continue;
    }
    // A fence toggles code mode and ends any table and pending anchor, so nothing carries across a
    // fence.
    if (t.rfind("```", 0) == 0) {
      in_code = !in_code;
      in_table = false;
      anchor.clear();
      continue;
    }
    if (in_code) continue;
    // The line's own anchor id, or empty, is stored, and the previous line's id is handed to a
    // heading opened on this line.
    const std::string previous_anchor = std::exchange(anchor, anchor_id(t));
    if (t.front() == '#') {
      const auto hashes = t.find_first_not_of('#');
      // One or more # followed by a space; "#tag" or a line of only # is not a heading and, not
      // starting with a bar, just ends any table.
      if (hashes != std::string::npos && t[hashes] == ' ') {
        sections.push_back(Section{trim(std::string_view(t).substr(hashes)), previous_anchor, {}});
        in_table = false;
        continue;
      }
    }
    if (t.front() == '|') {
      auto cells = split_row(t);
      // The first bar row of a run starts a new table as its header.
      if (!in_table) {
        sections.back().tables.push_back(Table{std::move(cells), {}});
        in_table = true;
      } else if (!(sections.back().tables.back().rows.empty() && is_separator_row(cells))) {
        sections.back().tables.back().rows.push_back(std::move(cells));
      }
    } else {
      // Any other non-blank line ends the table, so the next bar row opens a new one.
      in_table = false;
    }
  }
  return sections;
}

struct Document {
  bool readable = false;
  std::vector<Section> sections;

  // Exact heading match, used for layer sections titled with the bare layer type.
  std::vector<const Section*> with_heading(std::string_view heading) const {
    std::vector<const Section*> out;
    for (const auto& s : sections) {
      if (s.heading == heading) out.push_back(&s);
    }
    return out;
  }

  // Sections whose heading ends in (`type_name`).
  std::vector<const Section*> for_type(std::string_view type_name) const {
    // For UnitsMode the suffix is "(`UnitsMode`)"; a heading matches only when it ends in exactly
    // that.
    const std::string suffix = "(`" + std::string(type_name) + "`)";
    std::vector<const Section*> out;
    for (const auto& s : sections) {
      if (s.heading.size() >= suffix.size() &&
          s.heading.compare(s.heading.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(&s);
      }
    }
    return out;
  }
};

const Document& document() {
  // Read and parsed once per process; when the file cannot be opened the document has no sections
  // and readable stays false, which ASSERT_DOCUMENT_READABLE turns into a failure.
  static const Document doc = [] {
    Document d;
    std::ifstream in(ORVEL_LAYER_REFERENCE);
    if (!in) return d;
    std::stringstream text;
    text << in.rdbuf();
    d.readable = true;
    d.sections = parse_sections(text.str());
    return d;
  }();
  return doc;
}

// ----- Comparing JSON as the reference writes it -----

// Parsed JSON values alike: numbers by value (a float on either side compared as f32, as the
// records hold them), objects whatever their member order.
bool same_json(const json::Value& a, const json::Value& b) {
  // Two integers compare exactly; once either side is a float both are narrowed to f32, so
  // 1.50000001 equals 1.5 and 3.0 equals 3.
  if (a.is_number() && b.is_number()) {
    if (a.is_integer() && b.is_integer()) {
      if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
      if (a.is_uint() && b.is_uint()) return a.as_uint() == b.as_uint();
      // One side is signed and the other unsigned; a negative signed value never equals an
      // unsigned one.
      const json::Value& i = a.is_int() ? a : b;
      const json::Value& u = a.is_int() ? b : a;
      return i.as_int() >= 0 && static_cast<uint64_t>(i.as_int()) == u.as_uint();
    }
    return static_cast<float>(a.as_double()) == static_cast<float>(b.as_double());
  }
  if (a.is_array() && b.is_array()) {
    if (a.array_size() != b.array_size()) return false;
    for (std::size_t i = 0; i < a.array_size(); ++i) {
      if (!same_json(a.at(i), b.at(i))) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    // Same member count and every key of a found in b with an equal value, so member order does
    // not matter.
    if (x.size() != y.size()) return false;
    for (const auto& [key, value] : x) {
      const json::Value* other = b.find(key);
      if (!other || !same_json(value, *other)) return false;
    }
    return true;
  }
  // null equals only null.
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_bool() && b.is_bool()) return a.as_bool() == b.as_bool();
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  // Values of different kinds, such as a string and a number, never match.
  return false;
}

// ----- What the declarations say -----

struct DeclaredField {
  std::string name;
  bool required = false;
  json::Value default_value;  // what the default record writes for the field
};

// A field is required when the request ends with "missing field" without it: the record gives
// no defaults, the field has no default of its own and is not optional.
template <typename T>
std::vector<DeclaredField> declared_fields() {
  // The default-constructed record is written once; a field the writer leaves out gets
  // json::Value().
  const json::Value written = reader::write(T{});
  std::vector<DeclaredField> out;
  reader::detail::for_each_field(reader::Record<T>::fields, [&](const auto& f, std::size_t) {
    using M = std::remove_cvref_t<decltype(std::declval<const T&>().*(f.member))>;
    // Required means all three hold: the record declares no defaults of its own, the field has no
    // default, and its type is not optional.
    const bool required = !reader::detail::record_defaults<T>() &&
                          f.default_kind == reader::FieldDefault::None &&
                          !reader::detail::IsOptional<M>::value;
    const json::Value* value = written.find(f.name);
    out.push_back({std::string(f.name), required, value ? *value : json::Value()});
  });
  return out;
}

template <typename T>
std::vector<std::string> declared_choice_variants() {
  std::vector<std::string> out;
  // Kept in the order the declaration lists them, since the variant tables are compared in order.
  for (const auto& [name, value] : reader::Choice<T>::variants) out.emplace_back(name);
  return out;
}

template <typename T>
std::vector<std::string> declared_tagged_variants() {
  std::vector<std::string> out;
  for (const auto& name : reader::Tagged<T>::variants) out.emplace_back(name);
  return out;
}

// The unqualified name of a type ("UnitsMode"), which choices do not declare themselves.
template <typename T>
std::string_view signature() {
  // On GCC and Clang this string names T after "T = ", which short_type_name cuts out.
  return __PRETTY_FUNCTION__;
}

template <typename T>
std::string short_type_name() {
  // Takes the text after "T = " up to ';' or ']' and drops everything up to the last "::". If "T =
  // " is absent the whole signature is returned and no section will match it.
  std::string_view s = signature<T>();
  const auto at = s.find("T = ");
  if (at == std::string_view::npos) return std::string(s);
  s.remove_prefix(at + 4);
  s = s.substr(0, s.find_first_of(";]"));
  if (const auto colon = s.rfind("::"); colon != std::string_view::npos) s.remove_prefix(colon + 2);
  return std::string(s);
}

// ----- Checking a section against a declaration -----

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  // {"a", "b"} gives "`a`, `b`"; an empty list gives "(none)".
  for (const auto& n : names) out += (out.empty() ? "`" : ", `") + n + "`";
  return out.empty() ? "(none)" : out;
}

std::optional<std::string> backticked(const std::string& cell) {
  // Exactly one pair of backticks around non-empty text with no backtick inside: "`1.5`" gives
  // "1.5", while "``", "`a`b`" and "1.5" give nothing.
  if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return std::nullopt;
  const std::string inner = cell.substr(1, cell.size() - 2);
  if (inner.empty() || inner.find('`') != std::string::npos) return std::nullopt;
  return inner;
}

// The key table's header must equal this list exactly, including order.
const std::vector<std::string> kKeyColumns = {"key",     "required", "accepted forms",
                                              "default", "unit",     "meaning"};

// Problems of the first "| key |" table of `section` against the declared fields; `label`
// names the section in every message.
std::vector<std::string> check_key_table(const Section& section, const std::string& label,
                                         std::string_view record_name,
                                         const std::vector<DeclaredField>& declared) {
  std::vector<std::string> problems;
  const std::string where = std::string(kDoc) + ", " + label + ": ";
  // Only the first table whose header begins with "key" is checked; a wrong header stops the
  // check, since the cell positions below depend on it.
  const Table* table = nullptr;
  for (const auto& t : section.tables) {
    if (!t.header.empty() && t.header.front() == "key") {
      table = &t;
      break;
    }
  }
  if (!table) {
    problems.push_back(where + "no table of the keys of `" + std::string(record_name) +
                       "` (a table whose header row begins `| key |`)");
    return problems;
  }
  if (table->header != kKeyColumns) {
    problems.push_back(where + "the key table's columns must be exactly " +
                       quoted_list(kKeyColumns) + ", not " + quoted_list(table->header));
    return problems;
  }

  std::map<std::string, const DeclaredField*> by_name;
  std::vector<std::string> declared_order;
  for (const auto& f : declared) {
    by_name[f.name] = &f;
    declared_order.push_back(f.name);
  }

  std::vector<std::string> documented_order;
  std::set<std::string> documented;
  for (const auto& row : table->rows) {
    // Rows from split_row always have a cell; the guard keeps front() safe for any other row.
    const std::string first = row.empty() ? std::string() : row.front();
    const auto key = backticked(first);
    if (!key) {
      problems.push_back(where + "the key cell `" + first +
                         "` must hold the key in backticks and nothing else");
      continue;
    }
    // The key is parsed before the cell count is checked, so this message can name the key.
    if (row.size() != kKeyColumns.size()) {
      problems.push_back(where + "the row of `" + *key + "` has " + std::to_string(row.size()) +
                         " cells; it needs " + std::to_string(kKeyColumns.size()));
      continue;
    }
    // A duplicate is reported once and skipped, so documented_order holds each key at most once.
    if (!documented.insert(*key).second) {
      problems.push_back(where + "key `" + *key + "` is documented twice");
      continue;
    }
    const auto it = by_name.find(*key);
    if (it == by_name.end()) {
      problems.push_back(where + "key `" + *key + "` is documented but `" +
                         std::string(record_name) +
                         "` has no such field (renamed or removed? list the record's keys)");
      continue;
    }
    // Only known keys enter documented_order, so unknown or malformed rows do not shift the order
    // check below.
    documented_order.push_back(*key);
    const DeclaredField& field = *it->second;
    const std::string& required = row[1];
    const std::string& forms = row[2];
    const std::string& default_cell = row[3];
    const std::string& unit = row[4];
    const std::string& meaning = row[5];
    // Reported but not skipped: the required and default checks still run for this row.
    if (forms.empty() || unit.empty() || meaning.empty()) {
      problems.push_back(where + "key `" + *key +
                         "` needs its accepted forms, unit (or `—`) and meaning");
    }
    if (required != "yes" && required != "no") {
      problems.push_back(where + "key `" + *key +
                         "`: the required cell must be `yes` or `no`, not `" + required + "`");
      continue;
    }
    // A required field needs "yes" and the em dash as its default; no default is compared for it.
    if (field.required) {
      if (required != "yes") {
        problems.push_back(where + "key `" + *key +
                           "` is required (leaving it out ends the request with \"missing "
                           "field\"): mark it `yes` with `—` as its default");
      } else if (default_cell != "—") {
        problems.push_back(where + "key `" + *key +
                           "` is required: its default cell must be `—`, not `" + default_cell +
                           "`");
      }
      continue;
    }
    // From here the field has a default, so the row must say "no" and give that default as
    // backticked JSON that matches the written default under same_json.
    if (required != "no") {
      problems.push_back(where + "key `" + *key +
                         "` is marked required but has a default: mark it `no` with the default `" +
                         field.default_value.dump() + "`");
      continue;
    }
    const auto json_text = backticked(default_cell);
    if (!json_text) {
      problems.push_back(where + "the default of `" + *key +
                         "` must be its JSON in backticks, here `" + field.default_value.dump() +
                         "`, not `" + default_cell + "`");
      continue;
    }
    json::Value documented_default;
    try {
      documented_default = json::Value::parse(*json_text);
    } catch (const std::exception& e) {
      problems.push_back(where + "the default of `" + *key + "` is not JSON (" + e.what() +
                         "): the default record writes `" + field.default_value.dump() + "`");
      continue;
    }
    if (!same_json(documented_default, field.default_value)) {
      problems.push_back(where + "the default of `" + *key + "` is documented as `" + *json_text +
                         "`, but the default record writes `" + field.default_value.dump() + "`");
    }
  }

  // Each missing key names the key declared just before it, showing where its row belongs.
  for (std::size_t i = 0; i < declared_order.size(); ++i) {
    if (documented.count(declared_order[i]) == 0) {
      problems.push_back(where + "key `" + declared_order[i] + "` is missing" +
                         (i == 0
                              ? std::string(" (the record's first key)")
                              : " (the record declares it after `" + declared_order[i - 1] + "`)"));
    }
  }
  // The order of the keys both sides have.
  std::vector<std::string> expected;
  for (const auto& name : declared_order) {
    if (documented.count(name)) expected.push_back(name);
  }
  for (std::size_t i = 0; i < expected.size() && i < documented_order.size(); ++i) {
    if (expected[i] != documented_order[i]) {
      problems.push_back(where + "the keys are out of declaration order: `" + documented_order[i] +
                         "` stands where the record declares `" + expected[i] + "`; the order is " +
                         quoted_list(declared_order));
      break;
    }
  }
  return problems;
}

// Problems of the first "| variant |" table of `section` against the declared variants.
std::vector<std::string> check_variant_table(const Section& section, const std::string& label,
                                             const std::vector<std::string>& declared,
                                             bool tagged) {
  // Tagged records add a params column. A row with a bad name cell is skipped; a row with the
  // wrong cell count or an empty last cell is reported but its name still counts. The whole list
  // must equal the declaration, order included.
  std::vector<std::string> problems;
  const std::string where = std::string(kDoc) + ", " + label + ": ";
  const std::vector<std::string> columns =
      tagged ? std::vector<std::string>{"variant", "params", "meaning"}
             : std::vector<std::string>{"variant", "meaning"};
  const Table* table = nullptr;
  for (const auto& t : section.tables) {
    if (!t.header.empty() && t.header.front() == "variant") {
      table = &t;
      break;
    }
  }
  if (!table) {
    problems.push_back(where +
                       "no table of variants (a table whose header row begins `| variant |`)");
    return problems;
  }
  if (table->header != columns) {
    problems.push_back(where + "the variant table's columns must be exactly " +
                       quoted_list(columns) + ", not " + quoted_list(table->header));
    return problems;
  }
  std::vector<std::string> documented;
  for (const auto& row : table->rows) {
    const std::string first = row.empty() ? std::string() : row.front();
    const auto name = backticked(first);
    if (!name) {
      problems.push_back(where + "the variant cell `" + first +
                         "` must hold the variant's name in backticks and nothing else");
      continue;
    }
    if (row.size() != columns.size() || row.back().empty()) {
      problems.push_back(where + "the row of `" + *name + "` needs " +
                         std::to_string(columns.size()) + " filled cells");
    }
    documented.push_back(*name);
  }
  if (documented != declared) {
    problems.push_back(where + "the variants are " + quoted_list(documented) +
                       "; the declaration has " + quoted_list(declared) + ", in this order");
  }
  return problems;
}

// ----- The records reachable from a layer's record -----

struct NestedType {
  std::string name;
  // Chooses which table check applies to the section.
  std::string kind;     // "record", "tagged record" or "choice"
  // The layer set on the collector when the type was first added; later layers reaching it do not
  // change this.
  std::string used_by;  // the first layer type found using it
  std::type_index type;
  // Bound to the type when it is added, so a section can be checked later without the type at
  // hand.
  std::function<std::vector<std::string>(const Section&, const std::string& label)> check;
};

// Walks a layer record's field types depth-first, unwrapping containers, and adds every record,
// tagged record and choice it meets once, keyed by name. Because add runs before a record's fields
// are walked and returns false for a name already met, each type is walked once, which also ends
// recursion through self-referencing records. A different type under an existing name is recorded
// as a clash.
class Collector {
 public:
  explicit Collector(std::string layer_type) : layer_type_(std::move(layer_type)) {}

  // Only changes the layer named for types added from now on.
  void set_layer(std::string layer_type) { layer_type_ = std::move(layer_type); }
  const std::map<std::string, NestedType>& nested() const { return nested_; }
  const std::vector<std::string>& clashes() const { return clashes_; }

  // Walks the fields of record T (not adding T itself).
  template <typename T>
  void walk_fields() {
    // The member type comes from the field's pointer to member, with const and reference stripped.
    reader::detail::for_each_field(reader::Record<T>::fields, [&](const auto& f, std::size_t) {
      using M = std::remove_cvref_t<decltype(std::declval<const T&>().*(f.member))>;
      visit<M>();
    });
  }

  template <typename M>
  void visit() {
    // Wrappers are unwrapped to their element; for a map only the value type is visited, not the
    // key.
    if constexpr (IsOptional<M>::value || IsVector<M>::value || IsArray<M>::value ||
                  IsShared<M>::value || IsMap<M>::value) {
      visit<typename Inner<M>::type>();
    } else if constexpr (IsPair<M>::value) {
      visit<typename M::first_type>();
      visit<typename M::second_type>();
    } else if constexpr (requires { reader::Record<M>::fields; }) {
      if (add<M>(std::string(reader::Record<M>::name), "record",
                 [](const Section& s, const std::string& label) {
                   return check_key_table(s, label, reader::Record<M>::name, declared_fields<M>());
                 })) {
        walk_fields<M>();
      }
    } else if constexpr (requires { reader::Tagged<M>::tag; }) {
      if (add<M>(std::string(reader::Tagged<M>::name), "tagged record",
                 [](const Section& s, const std::string& label) {
                   return check_variant_table(s, label, declared_tagged_variants<M>(), true);
                 })) {
        if constexpr (IsVariant<M>::value) {
          visit_alternatives<M>(std::make_index_sequence<std::variant_size_v<M>>());
        } else if constexpr (requires(const M& m) {
                               requires IsVariant<std::remove_cvref_t<decltype(m.value)>>::value;
                             }) {
          using V = std::remove_cvref_t<decltype(std::declval<const M&>().value)>;
          visit_alternatives<V>(std::make_index_sequence<std::variant_size_v<V>>());
        }
      }
    } else if constexpr (requires { reader::Choice<M>::variants; }) {
      add<M>(short_type_name<M>(), "choice", [](const Section& s, const std::string& label) {
        return check_variant_table(s, label, declared_choice_variants<M>(), false);
      });
    }
  }

 private:
  template <typename T>
  struct IsOptional : std::false_type {};
  template <typename T>
  struct IsOptional<std::optional<T>> : std::true_type {};
  template <typename T>
  struct IsVector : std::false_type {};
  template <typename T>
  struct IsVector<std::vector<T>> : std::true_type {};
  template <typename T>
  struct IsArray : std::false_type {};
  template <typename T, std::size_t N>
  struct IsArray<std::array<T, N>> : std::true_type {};
  template <typename T>
  struct IsShared : std::false_type {};
  template <typename T>
  struct IsShared<std::shared_ptr<T>> : std::true_type {};
  template <typename T>
  struct IsMap : std::false_type {};
  template <typename K, typename T>
  struct IsMap<std::map<K, T>> : std::true_type {};
  template <typename T>
  struct IsPair : std::false_type {};
  template <typename A, typename B>
  struct IsPair<std::pair<A, B>> : std::true_type {};
  template <typename T>
  struct IsVariant : std::false_type {};
  template <typename... T>
  struct IsVariant<std::variant<T...>> : std::true_type {};

  template <typename T>
  struct Inner;
  template <typename T>
  struct Inner<std::optional<T>> {
    using type = T;
  };
  template <typename T>
  struct Inner<std::vector<T>> {
    using type = T;
  };
  template <typename T, std::size_t N>
  struct Inner<std::array<T, N>> {
    using type = T;
  };
  // cv is removed from the pointee so that, for example, shared_ptr<const X> reaches the reader
  // specializations declared for X.
  template <typename T>
  struct Inner<std::shared_ptr<T>> {
    using type = std::remove_cv_t<T>;
  };
  template <typename K, typename T>
  struct Inner<std::map<K, T>> {
    using type = T;
  };

  // The fold visits each alternative in declaration order.
  template <typename V, std::size_t... I>
  void visit_alternatives(std::index_sequence<I...>) {
    (visit<std::variant_alternative_t<I, V>>(), ...);
  }

  // False when the type was met before.
  template <typename M, typename Check>
  bool add(std::string name, std::string kind, Check check) {
    // Types are keyed by name; the type_index only tells a repeat from a clash.
    const std::type_index type(typeid(M));
    const auto it = nested_.find(name);
    if (it != nested_.end()) {
      if (it->second.type != type) {
        clashes_.push_back("two different types are both named `" + name + "` (used by " +
                           it->second.used_by + " and " + layer_type_ + ")");
      }
      // False both when the same type comes again and when a clash was recorded, so neither is
      // walked again.
      return false;
    }
    nested_.emplace(name, NestedType{name, std::move(kind), layer_type_, type, std::move(check)});
    return true;
  }

  std::string layer_type_;
  std::map<std::string, NestedType> nested_;
  std::vector<std::string> clashes_;
};

// ----- Every layer type and its record -----

struct LayerRecord {
  std::string_view layer_type;
  std::string_view record_name;
  // Each pointer is one instantiation for the layer's record type, so records of different types
  // share one table.
  std::vector<DeclaredField> (*fields)();
  void (*walk)(Collector&);
};

template <typename P>
LayerRecord layer(std::string_view layer_type) {
  // The capture-free lambda converts to the plain function pointer walk needs.
  return {layer_type, reader::Record<P>::name, &declared_fields<P>,
          [](Collector& c) { c.walk_fields<P>(); }};
}

// The registry knows the names; this table says which record each name reads.
const std::vector<LayerRecord>& layer_records() {
  // Built once, on first use.
  static const std::vector<LayerRecord> records = {
      layer<layers::point_layer::PointLayerParams>("PointLayer"),
      layer<layers::point_3d_layer::Point3dLayerParams>("Point3dLayer"),
      layer<layers::line_layer::LineLayerParams>("LineLayer"),
      layer<layers::rect_layer::RectLayerParams>("RectLayer"),
      layer<layers::text_layer::TextLayerParams>("TextLayer"),
      layer<layers::bitmap_layer::BitmapLayerParams>("BitmapLayer"),
      layer<layers::bitmask_layer::BitmaskLayerParams>("BitmaskLayer"),
      layer<cl::curve_layer::CurveLayerParams>("CurveLayer"),
      layer<cl::polygon_layer::PolygonLayerParams>("PolygonLayer"),
      layer<cl::axis_linear_layer::AxisLinearLayerParams>("AxisLinearLayer"),
      layer<cl::axis_band_layer::AxisBandLayerParams>("AxisBandLayer"),
      layer<cl::bar_plot_layer::BarPlotLayerParams>("BarPlotLayer"),
      layer<cl::histogram_layer::HistogramLayerParams>("HistogramLayer"),
      layer<cl::precomputed_histogram_layer::PrecomputedHistogramLayerParams>(
          "PrecomputedHistogramLayer"),
      layer<cl::legend_colormap_quantitative_layer::LegendColormapQuantitativeLayerParams>(
          "LegendColormapQuantitativeLayer"),
      layer<cl::legend_point_size_quantitative_layer::LegendPointSizeQuantitativeLayerParams>(
          "LegendPointSizeQuantitativeLayer"),
      layer<zl::zarr_point_layer::ZarrPointLayerParams>("ZarrPointLayer"),
      layer<zl::zarr_point_3d_layer::ZarrPoint3dLayerParams>("ZarrPoint3dLayer"),
      layer<zl::zarr_histogram_layer::ZarrHistogramLayerParams>("ZarrHistogramLayer"),
      layer<zl::zarr_bar_plot_layer::ZarrBarPlotLayerParams>("ZarrBarPlotLayer"),
      layer<zl::ome_zarr_bitmap_layer::OmeZarrBitmapLayerParams>("OmeZarrBitmapLayer"),
      layer<zl::ome_zarr_bitmask_layer::OmeZarrBitmaskLayerParams>("OmeZarrBitmaskLayer"),
      layer<zl::ome_zarr_bitmap_multiscale_layer::OmeZarrBitmapMultiscaleLayerParams>(
          "OmeZarrBitmapMultiscaleLayer"),
      layer<zl::ome_zarr_bitmask_multiscale_layer::OmeZarrBitmaskMultiscaleLayerParams>(
          "OmeZarrBitmaskMultiscaleLayer"),
      layer<zl::adata_zarr_dotplot_layer::AdataZarrDotPlotLayerParams>("AdataZarrDotPlotLayer"),
  };
  return records;
}

// nullptr when the layer type is not in the table.
const LayerRecord* record_of(std::string_view layer_type) {
  for (const auto& r : layer_records()) {
    if (r.layer_type == layer_type) return &r;
  }
  return nullptr;
}

// The layer types the registry knows, in its order. The registry is read through a node of our
// own linked at its head: the node's successors are every registration made before it.
std::vector<std::string> registered_layer_types() {
  // A registration of the test's own whose factory only faults; it is linked into the registry so
  // that its successors can be read.
  static const registry::LayerRegistration probe{
      "\x01layer reference probe",
      [](json::Value, const render_traits::ViewParams&) -> render_traits::LayerPtr {
        fault("the layer reference probe draws nothing");
      }};
  static registry::RegistrationNode node{&probe};
  // The comma expression runs register_layer once and the static bool keeps it from running again
  // on later calls.
  static const bool linked = (registry::register_layer(node), true);
  (void)linked;
  std::vector<std::string> names;
  std::set<std::string> seen;
  // Starting from node.next leaves the probe out; a repeated name keeps only its first place.
  for (const registry::RegistrationNode* n = node.next; n != nullptr; n = n->next) {
    const std::string name(n->registration->name);
    if (seen.insert(name).second) names.push_back(name);
  }
  return names;
}

// Every nested type reachable from the registered layers' records.
Collector collect_nested() {
  // Types reached by an earlier registered layer are credited to that layer, so the registry's
  // order decides used_by.
  Collector collector("");
  for (const auto& name : registered_layer_types()) {
    if (const LayerRecord* r = record_of(name)) {
      collector.set_layer(name);
      r->walk(collector);
    }
  }
  return collector;
}

// ASSERT ends the test early, so no section checks run against a document that was never read.
#define ASSERT_DOCUMENT_READABLE() \
  ASSERT_TRUE(document().readable) \
      << kDoc << " cannot be read (looked for it at " << ORVEL_LAYER_REFERENCE << ")"

TEST(LayerReference, EveryRegisteredLayerTypeHasItsRecordInThisTest) {
  const auto names = registered_layer_types();
  // Both directions are checked: each registered type must have a record in the table, and each
  // table entry must be registered.
  for (const auto& name : names) {
    EXPECT_NE(record_of(name), nullptr)
        << "layer type `" << name << "` is registered but this test's table (layer_records) "
        << "does not say which record it reads: add it, and its section to " << kDoc;
  }
  for (const auto& r : layer_records()) {
    EXPECT_TRUE(std::find(names.begin(), names.end(), r.layer_type) != names.end())
        << "layer type `" << r.layer_type << "` is in this test's table but not registered";
  }
}

TEST(LayerReference, EachLayerSectionListsItsRecordsKeysRequiredMarksAndDefaults) {
  ASSERT_DOCUMENT_READABLE();
  for (const auto& name : registered_layer_types()) {
    const LayerRecord* r = record_of(name);
    if (!r) continue;  // reported above
    // Exactly one section must carry the layer type as its whole heading; its name also labels the
    // messages.
    const auto sections = document().with_heading(name);
    if (sections.size() != 1) {
      ADD_FAILURE() << kDoc << ": layer type `" << name
                    << "` needs exactly one section headed `### " << name << "`; found "
                    << sections.size();
      continue;
    }
    for (const auto& problem :
         check_key_table(*sections.front(), name, r->record_name, r->fields())) {
      ADD_FAILURE() << problem;
    }
  }
}

TEST(LayerReference, EachNestedRecordHasOneSectionMatchingItsDeclaration) {
  ASSERT_DOCUMENT_READABLE();
  const Collector collector = collect_nested();
  for (const auto& clash : collector.clashes()) ADD_FAILURE() << clash;
  // Guards against a collector that finds nothing, which would make the loop below pass vacuously.
  EXPECT_FALSE(collector.nested().empty());
  for (const auto& [name, nested] : collector.nested()) {
    // Nested sections are found by the heading suffix, not the whole heading, and need an anchor
    // as well.
    const auto sections = document().for_type(name);
    if (sections.size() != 1) {
      ADD_FAILURE() << kDoc << ": the " << nested.kind << " `" << name << "` (used by "
                    << nested.used_by << ") needs exactly one section whose heading ends in (`"
                    << name << "`), preceded by its anchor; found " << sections.size();
      continue;
    }
    const Section& section = *sections.front();
    if (section.anchor.empty()) {
      ADD_FAILURE() << kDoc << ", " << section.heading
                    << ": needs an anchor line `<a id=\"...\"></a>` just before its heading, so "
                       "that tables can link to it";
    }
    for (const auto& problem : nested.check(section, section.heading)) ADD_FAILURE() << problem;
  }
}

// ----- The checks themselves catch drift -----

struct Probe {
  // Has no default in the Record below, is not optional, and the record gives no defaults, so it
  // is required.
  std::string name;
  // Declared with field_with_default, so its default is the 1.5 the default record writes.
  float size = 1.5f;
  // Optional, so not required even though it is declared without a default.
  std::optional<int> count;
  std::vector<uint8_t> colour{1, 2, 3};
};

}  // namespace

// Declared outside the anonymous namespace with a qualified name, because an explicit
// specialization must appear in a namespace enclosing reader.
template <>
struct orvel_core::reader::Record<Probe> {
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields =
      std::make_tuple(field("name", &Probe::name), field_with_default("size", &Probe::size),
                      field("count", &Probe::count), field_with_default("colour", &Probe::colour));
};

namespace {

// Wraps rows in a heading, header and separator; index 1 is the probe's section, since index 0
// holds the text before the first heading.
std::vector<std::string> probe_problems(const std::string& rows) {
  const std::string text =
      "### A probe (`Probe`)\n\n| key | required | accepted forms | default | unit | meaning |\n"
      "|---|---|---|---|---|---|\n" +
      rows;
  const auto sections = parse_sections(text);
  return check_key_table(sections.at(1), "Probe", reader::Record<Probe>::name,
                         declared_fields<Probe>());
}

TEST(LayerReference, TheKeyTableCheckNamesWhatToFix) {
  // The passing table shows the default record writes null for the empty optional count.
  const std::string name = "| `name` | yes | text | — | — | a name |\n";
  const std::string size = "| `size` | no | number | `1.5` | px | a size |\n";
  const std::string count = "| `count` | no | integer | `null` | — | absent: none |\n";
  const std::string colour = "| `colour` | no | [r, g, b] | `[1,2,3]` | — | a colour |\n";
  EXPECT_EQ(probe_problems(name + size + count + colour), std::vector<std::string>{});
  // Floats compare as f32, objects and spacing do not matter.
  EXPECT_EQ(probe_problems(name + "| `size` | no | number | `1.50000001` | px | a size |\n" +
                           count + "| `colour` | no | list | `[1, 2, 3.0]` | — | a colour |\n"),
            std::vector<std::string>{});

  struct Case {
    std::string rows;
    std::string problem;
  };
  // Each case breaks exactly one rule, so exactly one message is expected. A default written as 0
  // without backticks is refused before it is compared, and the message gives the written null to
  // copy.
  const std::vector<Case> cases = {
      {name + size + colour,
       "docs/layers.md, Probe: key `count` is missing (the record declares it after `size`)"},
      {name + size + count + colour + "| `extra` | no | text | `\"\"` | — | new |\n",
       "docs/layers.md, Probe: key `extra` is documented but `Probe` has no such field "
       "(renamed or removed? list the record's keys)"},
      {name + count + size + colour,
       "docs/layers.md, Probe: the keys are out of declaration order: `count` stands where the "
       "record declares `size`; the order is `name`, `size`, `count`, `colour`"},
      {name + "| `size` | no | number | `2.5` | px | a size |\n" + count + colour,
       "docs/layers.md, Probe: the default of `size` is documented as `2.5`, but the default "
       "record writes `1.5`"},
      {"| `name` | no | text | `\"\"` | — | a name |\n" + size + count + colour,
       "docs/layers.md, Probe: key `name` is required (leaving it out ends the request with "
       "\"missing field\"): mark it `yes` with `—` as its default"},
      {name + "| `size` | yes | number | — | px | a size |\n" + count + colour,
       "docs/layers.md, Probe: key `size` is marked required but has a default: mark it `no` "
       "with the default `1.5`"},
      {name + size + "| `count` | no | integer | 0 | — | absent |\n" + colour,
       "docs/layers.md, Probe: the default of `count` must be its JSON in backticks, here "
       "`null`, not `0`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_problems(c.rows), std::vector<std::string>{c.problem}) << c.rows;
  }
}

TEST(LayerReference, TheVariantCheckWantsTheDeclaredOrder) {
  const auto sections = parse_sections(
      "<a id=\"units\"></a>\n### Units (`UnitsMode`)\n\n| variant | meaning |\n|---|---|\n| "
      "`Pixels` | px |\n"
      "| `Normalized` | 0..1 |\n| `Data` | data |\n");
  // The rows list the right names in the wrong order, and the message gives both lists.
  EXPECT_EQ(check_variant_table(sections.at(1), "Units", {"Pixels", "Data", "Normalized"}, false),
            std::vector<std::string>{
                "docs/layers.md, Units: the variants are `Pixels`, `Normalized`, `Data`; the "
                "declaration has `Pixels`, `Data`, `Normalized`, in this order"});
  // The anchor line directly before the heading is attached to that section.
  EXPECT_EQ(sections.at(1).anchor, "units");
  // Headings and tables inside code blocks are not the document's.
  const auto fenced =
      parse_sections("### A\n\n```python\n# not a heading\n| not | a table |\n```\n");
  // Two sections: the text before the first heading and "A"; the # line and bar row inside the
  // fence add neither a section nor a table.
  ASSERT_EQ(fenced.size(), 2u);
  EXPECT_TRUE(fenced[1].tables.empty());
}

}  // namespace

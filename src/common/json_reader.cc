/*
 * Turns JSON text into documents and reads typed fields out of them. Both parses first check
 * nesting, then replace invalid UTF-8, then run nlohmann's parser, whose exceptions become error
 * values. The plain parse builds everything; the filtered one feeds parser events to a builder
 * that keeps only named keys and can pass array elements to a sink. The decoder's readers all find
 * their value through one lookup and share a single error slot, where the first error stays, and a
 * path stack that gives error texts their field names.
 */
#include "common/json_reader.h"

#include <limits>
#include <memory>

#include "common/base64.h"
#include "common/format.h"
#include "common/json_writer.h"
#include "common/nesting.h"
#include "common/text.h"

namespace brisklet::json {
namespace {

std::string CleanMessage(const std::string& what) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the position and cause are what matter.
  auto p = what.find("] ");
  // The +2 steps over the "] " itself, so "[json.exception.parse_error.101] parse error" becomes
  // "parse error". Text without the prefix passes through whole.
  return p == std::string::npos ? what : what.substr(p + 2);
}

std::string NumberText(const Doc& v) { return v.dump(); }

}  // namespace

// Counts brackets without checking that they pair up. Depth can go negative on text such as "]]",
// which does no harm: the parser rejects that text at its first wrong closer. Running before the
// UTF-8 repair is fine too, since brackets, quotes and backslashes are ASCII.
common::Error CheckNesting(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        // The depth already includes this bracket, so exactly the maximum passes. Were the limit
        // 3, "[[[" would pass and "[[[[" would fail at offset 3.
        if (++depth > common::kMaxNestingDepth) {
          return common::Error::New(
              common::Format("json: nesting deeper than %d levels at offset %d", common::kMaxNestingDepth, i));
        }
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return {};
}

common::Result<Doc> Parse(std::string_view text) {
  if (common::Error err = CheckNesting(text)) return err;
  // Declared outside the branch because `text` may come to view it, and the view must stay valid
  // until the parse ends.
  std::string repaired;
  if (!text::IsValidUtf8(text)) {
    repaired.reserve(text.size() + 16);
    text::AppendValidUtf8(repaired, text);
    text = repaired;
  }
  try {
    return Doc::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return common::Error::New(CleanMessage(e.what()));
  }
}

namespace {

// Builds the document as Doc::parse would, leaving out the keys its filters do not name. A value
// left out is still scanned (and so checked) by the parser, but nothing of it is built.
class FilteredBuilder : public nlohmann::json_sax<Doc> {
 public:
  // Keeps a reference, so the filters, and the nested filters and sinks they point to, must
  // outlive the parse.
  explicit FilteredBuilder(const Fields& keep) : keep_(keep) {}
  Doc Take() { return std::move(root_); }

  // Event handlers return true even for values they drop, as false would make the parser stop
  // early.
  bool null() override { return put(Doc(nullptr)); }
  bool boolean(bool v) override { return put(Doc(v)); }
  bool number_integer(number_integer_t v) override { return put(Doc(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Doc(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Doc(v)); }
  bool string(string_t& v) override { return put(Doc(std::move(v))); }
  bool binary(binary_t& v) override { return put(Doc::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Doc::object()); }
  bool start_array(std::size_t) override { return open(Doc::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Decides the fate of the value that follows: place() reads the decision when that value
  // arrives. The first listed field that matches wins. With only "id" named and `others` false,
  // "ID" is kept and "name" is dropped. A kept key retains the document's spelling, so "id" and
  // "ID" can both be stored and Lookup chooses between them later.
  bool key(string_t& k) override {
    // Inside a dropped value no level was pushed, so the top of the stack is an outer object whose
    // filters do not apply here.
    if (skipping_ > 0) return true;
    Level& obj = stack_.back();
    pending_ = Pending{};
    if (obj.fields != nullptr) {
      pending_.kept = obj.fields->others;
      for (const Fields::Field& f : obj.fields->keys) {
        if (k == f.name || text::EqualFoldAscii(k, f.name)) {
          pending_ = Pending{true, f.fields, f.sink};
          break;
        }
      }
    }
    if (pending_.kept) pendingKey_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // As Doc::parse does: the caller turns it into the error text.
    throw ex;  // NOLINT: rethrows the parser's own exception type
  }

 private:
  // The defaults keep a value whole, which is what an object without filters needs for each of its
  // keys.
  struct Pending {
    bool kept = true;
    const Fields* fields = nullptr;
    ElementSink* sink = nullptr;
  };
  struct Level {
    // Points into the parent's container, or at `root_` or `own`. It stays valid because the
    // parent gains no further child until this level is closed.
    Doc* value;
    const Fields* fields;  // of the objects in it (itself, or an array's elements); null: all
    ElementSink* sink = nullptr;  // an array whose elements go to the sink
    uint64_t array = 0;           // its number there
    size_t count = 0;             // elements so far, for an array
    std::unique_ptr<Doc> own;     // an element on its way to a sink
  };

  // Where a value goes, or null when it is left out (or went to a sink).
  Doc* place(Doc&& v, Pending& to) {
    // On success `to` receives the filters and sink for the value's own contents. Null for an
    // object or array means only that it is left out, because one bound for a sink gets a
    // temporary home in `sinking_`; a scalar bound for a sink is delivered at once.
    if (skipping_ > 0) return nullptr;
    if (stack_.empty()) {
      root_ = std::move(v);
      to = Pending{true, &keep_, nullptr};
      return &root_;
    }
    Level& parent = stack_.back();
    if (parent.value->is_array()) {
      to = Pending{true, parent.fields, nullptr};
      // Counts the element as it starts, so while it is open its index is count - 1; open() and
      // close() both rely on that.
      const size_t index = parent.count++;
      if (parent.sink != nullptr) {
        if (!v.is_structured()) {
          parent.sink->Element(parent.array, index, std::move(v));
          return nullptr;
        }
        // Held on the heap so that its address survives the move into Level::own and any regrowth
        // of `stack_`.
        sinking_ = std::make_unique<Doc>(std::move(v));
        return sinking_.get();
      }
      parent.value->push_back(std::move(v));
      return &parent.value->back();
    }
    if (!pending_.kept) return nullptr;
    // Copied because keys inside this value will overwrite `pending_`.
    to = pending_;
    // A repeated key reuses its slot: {"a":1,"a":2} ends with a single "a" holding 2.
    Doc& slot = (*parent.value)[pendingKey_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Doc&& v) {
    // A scalar has no contents to filter and no closing event, so neither this nor `skipping_`
    // matters for it.
    Pending unused;
    (void)place(std::move(v), unused);
    return true;
  }
  bool open(Doc&& v) {
    const bool array = v.is_array();
    Pending to;
    Doc* at = place(std::move(v), to);
    if (at == nullptr) {
      // Counts dropped containers so that close() can pair them. If "x" is left out of
      // {"x":{"y":[1]}}, the count goes 1 at its brace, 2 at the bracket, then back to 1 and 0,
      // and the outer object is still on the stack.
      ++skipping_;
      return true;
    }
    Level level{at, to.fields};
    level.own = std::move(sinking_);
    if (array && to.sink != nullptr) {
      // Gathered before this level is pushed, so it covers the surrounding arrays only, outermost
      // first. For an array under "b" in the second element of a list, as in {"a":[{},{"b":[]}]},
      // it is {1}.
      std::vector<size_t> outer;
      for (const Level& l : stack_) {
        if (l.value->is_array() || l.sink != nullptr) outer.push_back(l.count - 1);
      }
      level.sink = to.sink;
      level.array = to.sink->Begin(outer);
    }
    stack_.push_back(std::move(level));
    return true;
  }
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    // Taken off the stack first, so that back() is then the parent.
    Level done = std::move(stack_.back());
    stack_.pop_back();
    // The array stayed empty because its elements went to the sink; the marker carrying its number
    // replaces it.
    if (done.sink != nullptr) *done.value = Doc::binary({}, done.array);
    // `own` is set only for an element of an array with a sink, so a parent level exists and its
    // sink is not null.
    if (done.own) {
      Level& parent = stack_.back();
      parent.sink->Element(parent.array, parent.count - 1, std::move(*done.own));
    }
    return true;
  }

  const Fields& keep_;
  Doc root_;
  std::vector<Level> stack_;
  size_t skipping_ = 0;  // depth inside a value left out
  std::string pendingKey_;
  Pending pending_;
  std::unique_ptr<Doc> sinking_;
};

}  // namespace

common::Result<Doc> Parse(std::string_view text, const Fields& keep) {
  if (common::Error err = CheckNesting(text)) return err;
  std::string repaired;
  if (!text::IsValidUtf8(text)) {
    repaired.reserve(text.size() + 16);
    text::AppendValidUtf8(repaired, text);
    text = repaired;
  }
  // Sinks are called while the text is still being scanned, so a syntax error further on is
  // returned after they may already have received elements.
  FilteredBuilder builder(keep);
  try {
    Doc::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return common::Error::New(CleanMessage(e.what()));
  }
  return builder.Take();
}

// Goes through all keys, since an exact match may come after a folded one. For "id",
// {"ID":1,"id":2,"Id":3} gives 2, and without the exact key it gives 3. The result points into
// `obj` and lasts only as long as that value is left in place.
const Doc* Lookup(const Doc& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  KeyMatch<Doc> match(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) match.Offer(it.key(), it.value());
  return match.Get();
}

// Recurses once per nesting level; for parsed text CheckNesting has bounded that depth. Binary
// values, including the markers left for sinks, become an empty Any.
common::Any ToAny(const Doc& v) {
  switch (v.type()) {
    case Doc::value_t::null: return common::Any();
    case Doc::value_t::boolean: return common::Any(v.get<bool>());
    // Parsed text gives non-negative integers as unsigned numbers, so a signed zero can only be
    // "-0": it reads as the double -0.0 (as JSON.parse does), which is written back as "-0".
    case Doc::value_t::number_integer:
      return common::Any(v.get<int64_t>() == 0 ? -0.0 : static_cast<double>(v.get<int64_t>()));
    // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case Doc::value_t::number_unsigned:
    case Doc::value_t::number_float: return common::Any(v.get<double>());
    case Doc::value_t::string: return common::Any(v.get<std::string>());
    case Doc::value_t::array: {
      common::Any::List l;
      l.reserve(v.size());
      for (const auto& e : v) l.push_back(ToAny(e));
      return common::Any(std::move(l));
    }
    case Doc::value_t::object: {
      common::Any::Map m;
      for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = ToAny(it.value());
      return common::Any(std::move(m));
    }
    default: return common::Any();
  }
}

std::string_view TypeName(const Doc& v) {
  switch (v.type()) {
    case Doc::value_t::null: return "null";
    case Doc::value_t::boolean: return "bool";
    case Doc::value_t::number_integer:
    case Doc::value_t::number_unsigned:
    case Doc::value_t::number_float: return "number";
    case Doc::value_t::string: return "string";
    case Doc::value_t::array: return "array";
    case Doc::value_t::object: return "object";
    default: return "value";
  }
}

// Joins the entered keys and `key` with dots, skipping empty ones. Inside "device", the number 7
// read for "name" as a string gives "json: cannot unmarshal number 7 into field device.name of
// type string".
void Decoder::TypeError(std::string_view key, const Doc& v, std::string_view want) {
  if (err_) return;
  std::string path;
  for (const auto& p : path_) {
    if (p.empty()) continue;
    if (!path.empty()) path += '.';
    path += p;
  }
  if (!key.empty()) {
    if (!path.empty()) path += '.';
    path += key;
  }
  std::string what(TypeName(v));
  if (v.is_number()) what += " " + NumberText(v);
  if (path.empty()) {
    err_ = common::Error::New(common::Format("json: cannot unmarshal %s into value of type %s", what, want));
  } else {
    err_ = common::Error::New(common::Format("json: cannot unmarshal %s into field %s of type %s", what, path, want));
  }
}

void Decoder::Fail(common::Error err) {
  if (!err_) err_ = std::move(err);
}

bool Decoder::String(const Doc& obj, std::string_view key, std::string& out) {
  const Doc* v = Lookup(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_string()) {
    TypeError(key, *v, "string");
    return false;
  }
  out = v->get<std::string>();
  return true;
}

bool Decoder::Bool(const Doc& obj, std::string_view key, bool& out) {
  const Doc* v = Lookup(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) {
    TypeError(key, *v, "bool");
    return false;
  }
  out = v->get<bool>();
  return true;
}

bool Decoder::OptBool(const Doc& obj, std::string_view key, std::optional<bool>& out) {
  // Reads into a local so that `out` is not engaged when the key is absent, null or of the wrong
  // type.
  bool b = false;
  if (!Bool(obj, key, b)) return false;
  out = b;
  return true;
}

bool Decoder::Int64(const Doc& obj, std::string_view key, int64_t& out) {
  const Doc* v = Lookup(obj, key);
  if (!v || v->is_null()) return false;
  // is_number_integer() holds for unsigned numbers too: test those first so that values above
  // the int64 range fail instead of wrapping.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return true;
    }
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  // Reached by non-numbers, by floating values, even 1.0, and by unsigned values past the range,
  // such as 9223372036854775808.
  TypeError(key, *v, "int64");
  return false;
}

bool Decoder::Int32(const Doc& obj, std::string_view key, int32_t& out) {
  const Doc* v = Lookup(obj, key);
  if (!v || v->is_null()) return false;
  // Non-negative parsed integers take this branch and negative ones the next, so each needs its
  // own range check: 2147483648 fails here, -2147483649 below.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      out = static_cast<int32_t>(v->get<uint64_t>());
      return true;
    }
  } else if (v->is_number_integer()) {
    int64_t x = v->get<int64_t>();
    if (x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max()) {
      out = static_cast<int32_t>(x);
      return true;
    }
  }
  TypeError(key, *v, "int32");
  return false;
}

bool Decoder::OptInt32(const Doc& obj, std::string_view key, std::optional<int32_t>& out) {
  int32_t x = 0;
  if (!Int32(obj, key, x)) return false;
  out = x;
  return true;
}

bool Decoder::OptInt64(const Doc& obj, std::string_view key, std::optional<int64_t>& out) {
  int64_t x = 0;
  if (!Int64(obj, key, x)) return false;
  out = x;
  return true;
}

bool Decoder::Double(const Doc& obj, std::string_view key, double& out) {
  const Doc* v = Lookup(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_number()) {
    TypeError(key, *v, "float64");
    return false;
  }
  // Integers are accepted as well and converted, so 3 reads as 3.0.
  out = v->get<double>();
  return true;
}

bool Decoder::OptDouble(const Doc& obj, std::string_view key, std::optional<double>& out) {
  double d = 0;
  if (!Double(obj, key, d)) return false;
  out = d;
  return true;
}

bool Decoder::Bytes(const Doc& obj, std::string_view key, common::Bytes& out) {
  const Doc* v = Lookup(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_string()) {
    TypeError(key, *v, "[]byte");
    return false;
  }
  if (!base64::Decode(v->get_ref<const std::string&>(), out)) {
    Fail(common::Error::New("illegal base64 data in field " + std::string(key)));
    return false;
  }
  return true;
}

// Here null counts as a value: `out` becomes a null Any and the result is true. Only an absent key
// returns false.
bool Decoder::Value(const Doc& obj, std::string_view key, common::Any& out) {
  const Doc* v = Lookup(obj, key);
  if (!v) return false;
  out = ToAny(*v);
  return true;
}

bool Decoder::StringList(const Doc& obj, std::string_view key, std::vector<std::string>& out) {
  const Doc* v = Lookup(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_array()) {
    TypeError(key, *v, "[]string");
    return false;
  }
  // Collected aside so that a bad element leaves `out` untouched. A null element becomes an empty
  // string.
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
    if (e.is_null()) {
      tmp.emplace_back();
    } else if (e.is_string()) {
      tmp.push_back(e.get<std::string>());
    } else {
      TypeError(key, e, "string");
      return false;
    }
  }
  out = std::move(tmp);
  return true;
}

bool Decoder::StringMap(const Doc& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Doc* v = Lookup(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_object()) {
    TypeError(key, *v, "map[string]string");
    return false;
  }
  // Merges into `out`: keys already there stay unless the document names them, and entries ahead
  // of a bad one have been stored by the time it fails.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()] = "";
    } else if (it.value().is_string()) {
      out[it.key()] = it.value().get<std::string>();
    } else {
      TypeError(key, it.value(), "string");
      return false;
    }
  }
  return true;
}

bool Decoder::Object(const Doc& obj, std::string_view key, const std::function<void(const Doc&)>& fn) {
  const Doc* v = Lookup(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_object()) {
    TypeError(key, *v, "object");
    return false;
  }
  // Entered before the callback so that errors recorded inside it carry this key in their path.
  path_.emplace_back(key);
  fn(*v);
  path_.pop_back();
  // False as well when an error was recorded before this call, even if the callback itself went
  // well.
  return ok();
}

bool Decoder::Array(const Doc& obj, std::string_view key, const std::function<void(const Doc&)>& fn) {
  const Doc* v = Lookup(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_array()) {
    TypeError(key, *v, "array");
    return false;
  }
  path_.emplace_back(key);
  for (const auto& e : *v) {
    if (!e.is_null() && !e.is_object()) {
      // The empty key makes the error name the array itself, since its key is already on the path;
      // the element's index is not reported.
      TypeError("", e, "object");
      break;
    }
    fn(e);
    // Stops at the first error, as later ones would not be recorded.
    if (err_) break;
  }
  path_.pop_back();
  return ok();
}

}  // namespace brisklet::json

/*
 * Parses JSON text through nlohmann's SAX interface and reads typed fields from the result. The
 * parser pulls bytes through CountingIterator, which moves a shared ReadCursor, while
 * StrictBuilder turns the events into a DOM and notes the cursor's position as each value closes.
 * map_positions then pairs those positions with the finished nodes by address. The json_as_
 * readers and ObjectReader look a node up there when they reject it, so their errors can say where
 * it ended. They must therefore be given references into the document, not copies of its values.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <iterator>
#include <unordered_set>

namespace vexlo::core {

namespace {

// Input iterator that remembers the furthest byte the parser has read, so the
// SAX events below know where in the text they happen.
struct ReadCursor {
    const char* furthest = nullptr;
};

// Records a byte when it is dereferenced, not when the iterator steps over it. The end iterator is
// only compared, so the cursor cannot pass the end of the text.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, ReadCursor* c) : p_(p), c_(c) {}
    reference operator*() const {
        // One past the byte read, so that furthest minus the start of the text is the number of
        // bytes consumed. It only ever grows, even if an older copy is read again.
        if (c_ && p_ + 1 > c_->furthest) c_->furthest = p_ + 1;
        return *p_;
    }
    CountingIterator& operator++() {
        ++p_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto t = *this;
        ++p_;
        return t;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    ReadCursor* c_ = nullptr;
};

JsonPos position_at(std::string_view text, const char* base, const char* at) {
    size_t off = at ? static_cast<size_t>(at - base) : 0;
    if (off > text.size()) off = text.size();
    JsonPos pos{1, 0};
    for (size_t i = 0; i < off; ++i) {
        if (text[i] == '\n') {
            ++pos.line;
            pos.column = 0;
        } else {
            ++pos.column;
        }
    }
    return pos;
}

// Builds the DOM like nlohmann's own builder, refusing duplicate keys and noting
// where each value ends (in post-order, which is the DOM's post-order too).
class StrictBuilder : public nlohmann::json_sax<Json> {
public:
    StrictBuilder(std::string_view text, ReadCursor& cur) : text_(text), cur_(cur) {}

    Json root;
    std::vector<JsonPos> ends;
    // Set by the event that returns false to stop the parse; parse_error fills it only when it is
    // still empty.
    std::string error;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool v) override { return scalar(v); }
    bool number_integer(number_integer_t v) override { return scalar(v); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
    bool string(string_t& v) override { return scalar(v); }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override {
        if (too_deep()) return false;
        // The container is put in its parent while still empty and filled in place through the
        // pointer. stack_ and keys_ grow and shrink together, so their backs belong to the same
        // container.
        stack_.push_back(place(Json::object()));
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        // A hashed set per open object: looking keys up in the ordered object
        // itself is linear, which made a body with many keys take seconds.
        if (!keys_.back().insert(k).second) {
            error = fmt::format("duplicate field `{}`{}", k, here());
            return false;
        }
        // Appends to the vector beneath the ordered map, bypassing the map's own linear duplicate
        // search; the set above has already ruled a duplicate out. The null is a placeholder that
        // place overwrites when the key's value arrives.
        auto& members = stack_.back()->get_ref<Json::object_t&>();
        static_cast<Json::object_t::Container&>(members).emplace_back(k, nullptr);
        key_target_ = &members.back().second;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        keys_.pop_back();
        // Noted after the members have closed, which is what makes ends post-order.
        ends.push_back(now());
        return true;
    }
    bool start_array(std::size_t) override {
        if (too_deep()) return false;
        stack_.push_back(place(Json::array()));
        keys_.emplace_back();
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        keys_.pop_back();
        ends.push_back(now());
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error.empty()) error = ex.what();
        // nlohmann prefixes "[json.exception.parse_error.101] "; keep only the sentence.
        if (auto p = error.find("] "); error.rfind("[json.exception", 0) == 0 && p != std::string::npos)
            error = error.substr(p + 2);
        return false;
    }

private:
    // Asked before a container is opened: with 128 open, the next one is refused, while scalars at
    // that depth still pass.
    bool too_deep() {
        if (stack_.size() < kMaxJsonDepth) return false;
        error = fmt::format("recursion limit exceeded{}", here());
        return true;
    }
    // The parser only moves forward, so the position is advanced from where it
    // was last asked for; counting from the start each time made reading a
    // large document quadratic.
    JsonPos now() const {
        // The end of a number shows only once the byte after it is read, so in [1,2] the 1 is
        // placed at column 3, counting the comma.
        size_t off = cur_.furthest ? static_cast<size_t>(cur_.furthest - text_.data()) : 0;
        if (off > text_.size()) off = text_.size();
        // A position behind the running count is counted afresh and leaves the count alone.
        if (off < counted_) return position_at(text_, text_.data(), cur_.furthest);
        for (; counted_ < off; ++counted_) {
            if (text_[counted_] == '\n') {
                ++pos_.line;
                pos_.column = 0;
            } else {
                ++pos_.column;
            }
        }
        return pos_;
    }
    std::string here() const {
        auto p = now();
        return fmt::format(" at line {} column {}", p.line, p.column);
    }
    // Stores v as the root, as the next array element or as the value of the last key, and returns
    // its address in the DOM so that a container can go on the stack.
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json* parent = stack_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        *key_target_ = std::move(v);
        return key_target_;
    }
    bool scalar(Json v) {
        place(std::move(v));
        ends.push_back(now());
        return true;
    }

    std::string_view text_;
    ReadCursor& cur_;
    mutable size_t counted_ = 0;
    mutable JsonPos pos_{1, 0};
    // Open containers, outermost first. The pointers hold because a parent gains no further
    // element, and so cannot reallocate, until its open child has been popped.
    std::vector<Json*> stack_;
    std::vector<std::unordered_set<std::string>> keys_;  // one per open container (empty for arrays)
    Json* key_target_ = nullptr;
};

// Visits children before their parent and takes the next end for each. For {"a":[1,2]} the order
// is 1, 2, the array, the object. i is shared by the whole recursion, so ends must come from the
// same parse as v.
void map_positions(const Json& v, const std::vector<JsonPos>& ends, size_t& i,
                   std::unordered_map<const Json*, JsonPos>& out) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) map_positions(it.value(), ends, i, out);
    } else if (v.is_array()) {
        for (const auto& e : v) map_positions(e, ends, i, out);
    }
    if (i < ends.size()) out[&v] = ends[i++];
}

// Bytes the parser itself would let through although they are no part of one
// JSON value: it skips a leading UTF-8 byte-order mark and takes a NUL byte as
// the end of the input, so a record followed by "\0junk" would read as valid.
std::optional<std::string> refuse_hidden_bytes(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return "unexpected byte-order mark at line 1 column 1";
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
        // The NUL itself is counted, so one straight after a single byte is reported at column 2.
        auto p = position_at(text, text.data(), text.data() + nul + 1);
        return fmt::format("unexpected NUL byte at line {} column {}", p.line, p.column);
    }
    return std::nullopt;
}

}  // namespace

// Looks v up by address, not by content: an equal copy has no position. The root is compared first
// because its entry is not in the map.
std::optional<JsonPos> JsonDoc::position_of(const Json& v) const {
    if (&v == &root) return root_end_;
    auto it = positions_.find(&v);
    if (it == positions_.end()) return std::nullopt;
    return it->second;
}

Result<JsonDoc> parse_json_strict(std::string_view text) {
    if (auto refused = refuse_hidden_bytes(text)) return fail_with(std::move(*refused));
    ReadCursor cur{text.data()};
    StrictBuilder b(text, cur);
    CountingIterator first(text.data(), &cur), last(text.data() + text.size(), &cur);
    // The final true makes the parser refuse anything but blanks after the value.
    bool ok = Json::sax_parse(first, last, &b, nlohmann::detail::input_format_t::json, true);
    if (!ok) {
        if (b.error.empty()) b.error = "invalid JSON";
        return fail_with(std::move(b.error));
    }
    JsonDoc doc;
    doc.root = std::move(b.root);
    size_t i = 0;
    // Runs only after the root has moved into doc, since the map's keys are the addresses of the
    // nodes. The root's own address changes when doc is returned, so its entry is taken out and
    // kept in root_end_.
    map_positions(doc.root, b.ends, i, doc.positions_);
    doc.root_end_ = doc.positions_[&doc.root];
    doc.positions_.erase(&doc.root);
    return doc;
}

JsonDoc json_doc_from_value(Json value) {
    JsonDoc doc;
    doc.root = std::move(value);
    return doc;
}

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string:
            // dump adds the quotes and escapes; the replace handler keeps invalid UTF-8 from
            // throwing here in place of the read error.
            return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// Throws on both paths; the position is left out when at is null or the document has none for it.
void json_fail_at(const JsonDoc& doc, const std::string& message, const Json* at) {
    if (at) {
        if (auto p = doc.position_of(*at))
            throw JsonReadError(fmt::format("{} at line {} column {}", message, p->line, p->column));
    }
    throw JsonReadError(message);
}

static void type_error(const JsonDoc& doc, const Json& v, std::string_view expected) {
    json_fail_at(doc, fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected), &v);
}

std::string json_as_string(const JsonDoc& doc, const Json& v) {
    if (!v.is_string()) type_error(doc, v, "a string");
    return v.get<std::string>();
}

// The parser stores integers without a minus sign as unsigned, so -1 reaches the second test and
// is an invalid value. 1.5, or an integer too large for 64 bits, is stored as a float and is an
// invalid type.
uint64_t json_as_u64(const JsonDoc& doc, const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        json_fail_at(doc, fmt::format("invalid value: {}, expected u64", describe_json_value(v)), &v);
    }
    type_error(doc, v, "u64");
    // Not reached: type_error throws, but is not declared noreturn.
    return 0;
}

uint32_t json_as_u32(const JsonDoc& doc, const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
        // Compared at 64 bits before narrowing, so 4294967296 is refused and does not wrap to 0.
        if (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFull)
            return static_cast<uint32_t>(v.get<uint64_t>());
        json_fail_at(doc, fmt::format("invalid value: {}, expected u32", describe_json_value(v)), &v);
    }
    type_error(doc, v, "u32");
    return 0;
}

bool json_as_bool(const JsonDoc& doc, const Json& v) {
    if (!v.is_boolean()) type_error(doc, v, "a boolean");
    return v.get<bool>();
}

std::vector<std::string> json_as_string_list(const JsonDoc& doc, const Json& v) {
    if (!v.is_array()) type_error(doc, v, "a sequence");
    std::vector<std::string> out;
    // Passing the element itself puts an error at that element, not at the end of the list.
    for (const auto& e : v) out.push_back(json_as_string(doc, e));
    return out;
}

// Keeps references to doc and value, so both must outlive the reader. Throws unless value is an
// object, so the accessors can rely on one.
ObjectReader::ObjectReader(const JsonDoc& doc, const Json& value, std::string_view type_name)
    : doc_(doc), obj_(value), type_name_(type_name) {
    if (!value.is_object()) type_error(doc, value, fmt::format("struct {}", type_name));
}

// A null pointer means the key is absent; a key holding JSON null gives a pointer to that null.
const Json* ObjectReader::find(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
}

void ObjectReader::fail(const std::string& message, const Json* at) const {
    // Without a value to point at, as for a missing key, the error takes the end of the whole
    // object.
    json_fail_at(doc_, message, at ? at : &obj_);
}

void ObjectReader::missing(std::string_view key) const { fail(fmt::format("missing field `{}`", key)); }

const Json& ObjectReader::req_value(std::string_view key) const {
    const Json* v = find(key);
    if (!v) missing(key);
    return *v;
}

std::string ObjectReader::req_string(std::string_view key) const { return json_as_string(doc_, req_value(key)); }

std::optional<std::string> ObjectReader::opt_string(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return json_as_string(doc_, *v);
}

// The default stands in for an absent key only. An explicit null is a type error here, unlike in
// opt_string; u64_or, bool_or and string_list_or do the same.
std::string ObjectReader::string_or(std::string_view key, std::string def) const {
    const Json* v = find(key);
    return v ? json_as_string(doc_, *v) : def;
}

uint32_t ObjectReader::req_u32(std::string_view key) const { return json_as_u32(doc_, req_value(key)); }

uint64_t ObjectReader::req_u64(std::string_view key) const { return json_as_u64(doc_, req_value(key)); }

std::optional<uint64_t> ObjectReader::opt_u64(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return json_as_u64(doc_, *v);
}

uint64_t ObjectReader::u64_or(std::string_view key, uint64_t def) const {
    const Json* v = find(key);
    return v ? json_as_u64(doc_, *v) : def;
}

bool ObjectReader::req_bool(std::string_view key) const { return json_as_bool(doc_, req_value(key)); }

bool ObjectReader::bool_or(std::string_view key, bool def) const {
    const Json* v = find(key);
    return v ? json_as_bool(doc_, *v) : def;
}

std::vector<std::string> ObjectReader::string_list_or(std::string_view key, std::vector<std::string> def) const {
    const Json* v = find(key);
    return v ? json_as_string_list(doc_, *v) : def;
}

std::string to_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string to_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace vexlo::core

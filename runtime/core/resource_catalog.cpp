/*
 * Reads a resource catalog from JSON text into a flat list of file records and checks it on the
 * way. The parser's events pass through a stack of frames that says what the current value belongs
 * to; a file's members gather in `fields_`, become a pending file when its object closes, and join
 * the kept records when their resource closes. Rule failures met during parsing are stored, not
 * thrown, because `finish()` has to report them in a fixed order after the header members. The
 * same pass feeds a SHA-256 with the canonical text, which must match the catalog's revision.
 * `canonical_catalog_text` builds that text from a document tree instead, so the two writers have
 * to agree byte for byte.
 */
#include "runtime/core/resource_catalog.hpp"

#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "common/ascii.hpp"
#include "common/sha256.hpp"
#include "runtime/core/resource_paths.hpp"

namespace VekMP::Client {
namespace {

using nlohmann::json;

// Inclusive: a URL of 2048 bytes passes, one of 2049 is refused.
constexpr std::size_t kMaxUrlBytes = 2048;
// Must stay lower case, since it is compared with the lower-cased resource name.
constexpr std::string_view kReservedResourcePrefix = "__vekmp_internal";

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A JSON integer that is not negative (no fraction, no exponent in the source).
bool read_non_negative_integer(const json& object, const char* name, std::uint64_t& out) {
    // An absent member and one of the wrong type both give false, and `out` is then left
    // unchanged.
    const auto it = object.find(name);
    if (it == object.end()) return false;
    // The parser stores a plain literal such as 5 as unsigned, so this is the usual branch. A
    // literal too large for 64 bits becomes a float and is refused like 5.0.
    if (it->is_number_unsigned()) {
        out = it->get<std::uint64_t>();
        return true;
    }
    // A minus sign makes the parser store a signed number, so -1 is refused here while -0 passes
    // as 0.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(it->get<std::int64_t>());
        return true;
    }
    return false;
}

// "version" as an integer: absent is 0, a boolean is 0 or 1, a fraction is truncated; any other
// type is the JSON library's type error.
bool version_reads_as_one(const json& doc) {
    const auto it = doc.find("version");
    if (it == doc.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
    if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
    if (it->is_number_float()) {
        // The range test equals truncating to 1 but needs no cast, which would be undefined for a
        // huge value: 1.9 passes, 0.99 and 2.0 do not.
        const double v = it->get<double>();
        return v >= 1.0 && v < 2.0;
    }
    (void)it->get<int>();  // throws the library's type error
    return false;
}

// The library's own exception, of its own type, as its parser throws it.
[[noreturn]] void rethrow_json_error(const nlohmann::detail::exception& error) {
    // The library numbers its exceptions in hundreds by type, so id 101 gives 1 (a parse error)
    // and 302 gives 3 (a type error). Throwing through the concrete type keeps a handler for that
    // type working; throwing the base reference would slice the object.
    switch (error.id / 100) {
        case 1: throw static_cast<const nlohmann::detail::parse_error&>(error);
        case 2: throw static_cast<const nlohmann::detail::invalid_iterator&>(error);
        case 3: throw static_cast<const nlohmann::detail::type_error&>(error);
        case 4: throw static_cast<const nlohmann::detail::out_of_range&>(error);
        default: throw static_cast<const nlohmann::detail::other_error&>(error);
    }
}

// The length is compared first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_script_kind(std::string_view kind) { return kind == "client-script" || kind == "shared-script"; }

// Copies the string and leaves the object as it was, unlike `require_string_member`, which moves
// it out.
std::string require_catalog_string(const json& object, const std::string& name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) fail("Catalog field is missing or not a string: " + name);
    return it->get<std::string>();
}

// Picks out the members the revision covers and drops the rest, "revision" itself included, since
// a digest cannot cover itself. A missing member makes `at` throw the library's out_of_range. Any
// change to the members or their form has to be made in `hash_resource` and `finish()` as well.
std::string canonical_catalog_text(const json& document) {
    // The order of this list does not affect the output, because the object sorts its keys.
    static const char* const kFileMembers[] = {"cache", "download", "kind", "order",
                                               "path",  "sha256",   "size", "url"};
    json resources = json::array();
    for (const json& resource : document.at("resources")) {
        json files = json::array();
        for (const json& file : resource.at("files")) {
            json out = json::object();
            for (const char* member : kFileMembers) out[member] = file.at(member);
            files.push_back(std::move(out));
        }
        json out = json::object();
        out["files"] = std::move(files);
        out["name"] = resource.at("name");
        resources.push_back(std::move(out));
    }
    json top = json::object();
    top["resources"] = std::move(resources);
    top["schema"] = document.at("schema");
    top["totalBytes"] = document.at("totalBytes");
    top["version"] = document.at("version");
    // object_t is an ordered std::map, so members come out in ascending byte order.
    return top.dump();
}

namespace {

// The members of a file entry that the rules read, in the canonical text's order.
enum FileMember { kCache, kDownload, kKind, kOrder, kPath, kSha256, kSize, kUrl, kFileMembers };
// Indexed by `FileMember`, so both lists must keep the same order.
constexpr const char* kFileMemberNames[kFileMembers] = {"cache", "download", "kind", "order",
                                                        "path",  "sha256",   "size", "url"};

// Gives -1 for a name the rules do not read; the callers then drop the value. The match is
// case-sensitive.
int file_member_index(std::string_view key) {
    for (int i = 0; i < kFileMembers; ++i)
        if (key == kFileMemberNames[i]) return i;
    return -1;
}

// Moves the text out of the field, so a field can be read this way once per file;
// `start_file_fields` clears the remains before the next entry.
std::string require_string_member(std::optional<json>& value, const char* name) {
    if (!value || !value->is_string()) fail(std::string("Catalog field is missing or not a string: ") + name);
    return std::move(value->get_ref<std::string&>());
}

// Wraps the value in a one-member object so that it passes through the same integer rule as the
// header members. An absent value counts as invalid.
bool read_non_negative(const std::optional<json>& value, std::uint64_t& out) {
    if (!value) return false;
    json holder = json::object();
    holder["v"] = *value;
    return read_non_negative_integer(holder, "v", out);
}

// A file entry read from the stream: its record, its order as written (the record keeps 32 bits),
// and the first rule it breaks that can be judged without its resource.
struct PendingFile {
    ResourceFileEntry entry;
    std::uint64_t order = 0;
    // A missing "cache" is not a failure of the file at this point; it is remembered and reported
    // near the end of `finish()`.
    bool has_cache = false;
    // Null when the file passed. Otherwise `finish_resource` rethrows it, after the resource's
    // name has been checked.
    std::exception_ptr error;
};

// A default-constructed value stands for an entry that is not an object: `is_object` is false, and
// `finish_resource` refuses it.
struct PendingResource {
    bool is_object = false;
    std::optional<json> name;
    bool files_is_array = false;
    std::uint64_t files_seen = 0;  // all of the last "files" array, kept or not
    std::deque<PendingFile> files;  // no reallocation peaks while it grows
    bool file_failed = false;  // files after the first that fails are only counted
};

// Reads the catalog as it is parsed, straight into its final records: the members the rules do
// not read are only counted, a value that should be a scalar but is a container keeps only its
// type, and the canonical text is hashed resource by resource. The document tree is never built,
// so memory stays a small multiple of the catalog's size. The failures, and their precedence, are
// those of checking a whole document: its shape, then every resource's files array and the file
// count, then each resource and file in order, then the total and the revision.
class CatalogStream : public nlohmann::json_sax<json> {
public:
    explicit CatalogStream(std::size_t max_values) : max_values_(max_values) {}

    // The parser's callbacks all end in `scalar`, `open` or `close`, apart from `key` and
    // `parse_error`. Returning false makes the parser stop.
    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool value) override { return scalar(json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(json(value)); }
    bool string(string_t& value) override { return scalar(json(std::move(value))); }
    bool binary(binary_t& value) override { return scalar(json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // The key is kept until its value arrives. After a nested container closes it is stale, but
    // inside an object the next value is preceded by its own key, and the array frames do not read
    // it.
    bool key(string_t& value) override {
        key_ = std::move(value);
        return true;
    }
    // Throws through the parser, so a syntax error reaches the caller of `parse_resource_catalog`
    // as the library's own exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        rethrow_json_error(error);
    }

    bool exceeded() const { return exceeded_; }
    ResourceCatalog finish();

private:
    // `Skip` marks a container whose content is not read. Whatever opens inside it is `Skip` too,
    // so its values are counted and otherwise ignored.
    enum class Frame { Top, Resources, Resource, Files, File, Skip };

    bool count() {
        // Scalars and containers count as one value each, keys do not. The depth test looks at the
        // containers already open, so a container at the deepest permitted level can only be
        // empty: even a scalar inside it is refused.
        if (++values_ > max_values_ || frames_.size() >= kMaxCatalogDepth) {
            exceeded_ = true;
            return false;
        }
        return true;
    }
    // Callers test `at_root()` first; the fallback keeps `back()` from being called on an empty
    // stack.
    Frame parent() const { return frames_.empty() ? Frame::Skip : frames_.back(); }
    bool at_root() const { return frames_.empty(); }

    bool scalar(json&& value);
    bool open(bool object);
    bool close();

    void restart_resources();
    // Without this, a member missing from one file would silently take the value of the file
    // before it.
    void start_file_fields() {
        for (auto& field : fields_) field.reset();
    }
    void finish_file();
    void finish_resource(PendingResource&& resource);
    void hash_resource(const std::string& name, const std::deque<PendingFile>& files);

    std::size_t max_values_;
    std::size_t values_ = 0;
    bool exceeded_ = false;
    // One frame for every open container, the innermost last.
    std::vector<Frame> frames_;
    std::string key_;

    bool root_is_object_ = false;
    json top_ = json::object();  // schema, revision, totalBytes, version
    bool resources_is_array_ = false;
    PendingResource resource_;
    // The members of the file entry being read, indexed by `FileMember`; an empty optional means
    // absent.
    std::optional<json> fields_[kFileMembers];
    bool not_an_object_ = false;  // the file entry being finished is not an object

    // Outcome of the resources in order: the first failure of their shape and count, the first
    // failure of an entry, and what passed.
    std::optional<std::string> shape_failure_;
    std::exception_ptr entry_failure_;
    // Counts files that were not kept as well, so the limit applies to what the text contains.
    std::uint64_t file_count_ = 0;
    // Sum of the accepted sizes. It stays at or below `kMaxCatalogTotalBytes`, which the
    // subtraction in `finish_resource` relies on.
    std::uint64_t running_ = 0;
    bool missing_cache_ = false;
    std::deque<ResourceFileEntry> files_;  // moved into the catalog's vector at the end
    // Lower-cased "name/path" keys of the files accepted so far, across all resources.
    std::unordered_set<std::string> seen_;
    std::size_t resources_hashed_ = 0;
    Sha256 canonical_;
};

// Clears everything gathered from an earlier array, its failures included, so that the last member
// wins as it would in a document tree. The callers set `resources_is_array_` themselves.
void CatalogStream::restart_resources() {
    // A repeated "resources" member replaces the earlier one.
    shape_failure_.reset();
    entry_failure_ = nullptr;
    file_count_ = running_ = 0;
    missing_cache_ = false;
    files_.clear();
    seen_.clear();
    resources_hashed_ = 0;
    // Bytes already fed to a digest cannot be taken back, so the hash starts afresh with the
    // opening of the canonical text.
    canonical_ = Sha256();
    canonical_.update("{\"resources\":[");
}

bool CatalogStream::scalar(json&& value) {
    if (!count()) return false;
    if (at_root()) return true;  // not an object: refused at the end
    switch (parent()) {
        case Frame::Top:
            // A scalar here also discards an earlier array: a "resources" array followed by
            // "resources": 5 ends as a missing array.
            if (key_ == "resources") {
                restart_resources();
                resources_is_array_ = false;
            } else if (key_ == "schema" || key_ == "revision" || key_ == "totalBytes" || key_ == "version") {
                top_[key_] = std::move(value);
            }
            break;
        case Frame::Resources: finish_resource(PendingResource{}); break;
        case Frame::Resource:
            if (key_ == "name") {
                resource_.name = std::move(value);
            } else if (key_ == "files") {
                // A later "files" replaces an earlier one, so its files, its count and its failure
                // are dropped together.
                resource_.files_is_array = false;
                resource_.files_seen = 0;
                resource_.files.clear();
                resource_.file_failed = false;
            }
            break;
        case Frame::Files:
            start_file_fields();
            // A bare value in a files array still goes through `finish_file`, so it counts towards
            // the file limit and fails in its place among the others.
            not_an_object_ = true;
            finish_file();
            break;
        case Frame::File:
            if (const int member = file_member_index(key_); member >= 0) fields_[member] = std::move(value);
            break;
        case Frame::Skip: break;
    }
    return true;
}

bool CatalogStream::open(bool object) {
    if (!count()) return false;
    // A container that no case below recognises stays `Skip`.
    Frame next = Frame::Skip;
    // Keeps just the type of a container found where a scalar belongs, so "name": {} later fails
    // the string rule instead of passing as absent or keeping its content.
    const json empty = object ? json::object() : json::array();
    if (at_root()) {
        root_is_object_ = object;
        if (object) next = Frame::Top;
    } else {
        switch (parent()) {
            case Frame::Top:
                if (key_ == "resources") {
                    restart_resources();
                    resources_is_array_ = !object;
                    if (!object) next = Frame::Resources;
                } else if (key_ == "schema" || key_ == "revision" || key_ == "totalBytes" || key_ == "version") {
                    top_[key_] = empty;
                }
                break;
            case Frame::Resources:
                if (object) {
                    // Starts from a fresh record, because the previous resource's fields are still
                    // in `resource_` after it was finished.
                    resource_ = PendingResource{};
                    resource_.is_object = true;
                    next = Frame::Resource;
                } else {
                    finish_resource(PendingResource{});
                }
                break;
            case Frame::Resource:
                if (key_ == "name") {
                    resource_.name = empty;
                } else if (key_ == "files") {
                    // With an object as "files" the flag is false and the frame remains `Skip`, so
                    // the resource is refused when it closes.
                    resource_.files_is_array = !object;
                    resource_.files_seen = 0;
                    resource_.files.clear();
                    resource_.file_failed = false;
                    if (!object) next = Frame::Files;
                }
                break;
            case Frame::Files:
                start_file_fields();
                if (object) {
                    next = Frame::File;
                } else {
                    not_an_object_ = true;
                    finish_file();
                }
                break;
            case Frame::File:
                if (const int member = file_member_index(key_); member >= 0) fields_[member] = empty;
                break;
            case Frame::Skip: break;
        }
    }
    // Skipped containers are pushed too; otherwise their end event would pop the frame of their
    // parent.
    frames_.push_back(next);
    return true;
}

// The parser pairs its end events with start events, so the stack is not empty here. A closing
// files array needs no work of its own: the resource's name may still follow, so its files wait
// for the end of the resource object.
bool CatalogStream::close() {
    const Frame done = frames_.back();
    frames_.pop_back();
    if (done == Frame::File) finish_file();
    if (done == Frame::Resource) finish_resource(std::move(resource_));
    return true;
}

void CatalogStream::finish_file() {
    PendingResource& r = resource_;
    // Counted before any early return, since `finish_resource` needs the full number even when the
    // files are not kept.
    ++r.files_seen;
    // The flag is read and cleared before the early returns, or it would mark the next file as
    // invalid.
    const bool was_object = !not_an_object_;
    not_an_object_ = false;
    // Only the files up to the first that fails matter, and none once the whole reading failed.
    if (r.file_failed || shape_failure_ || entry_failure_) return;
    // Bounds what a single huge resource can hold in memory before its closing brace brings the
    // refusal.
    if (r.files_seen > kMaxCatalogFiles) return;  // refused by the count
    PendingFile file;
    try {
        // The order of the checks from here on decides which message a file with several faults
        // gets: string members first, then the type of "cache", then order, path, kind, download
        // mode, digest, URL and size.
        if (!was_object) fail("Catalog file entry is invalid");
        ResourceFileEntry& entry = file.entry;
        entry.path = require_string_member(fields_[kPath], "path");
        entry.kind = require_string_member(fields_[kKind], "kind");
        entry.download = require_string_member(fields_[kDownload], "download");
        entry.sha256 = require_string_member(fields_[kSha256], "sha256");
        entry.url = require_string_member(fields_[kUrl], "url");
        file.has_cache = fields_[kCache].has_value();
        // A "cache" that is present but not a boolean throws the library's type error.
        entry.cache = file.has_cache ? fields_[kCache]->get<bool>() : false;
        if (!read_non_negative(fields_[kOrder], file.order)) fail("Resource order is invalid: " + entry.path);
        // Keeps the low 32 bits: an order of 4294967297 is recorded as 1, while `file.order` keeps
        // the full number for the hash.
        entry.order = static_cast<std::uint32_t>(file.order);
        if (!is_safe_relative_path(entry.path) || !is_allowed_resource_file(entry.path)) {
            fail("Unsafe resource path: " + entry.path);
        }
        if (entry.kind != "client-script" && entry.kind != "shared-script" && entry.kind != "file") {
            fail("Unsupported resource kind: " + entry.kind);
        }
        if (entry.download != "join" && entry.download != "ondemand") {
            fail("Unsupported resource download mode: " + entry.download);
        }
        const bool script = is_script_kind(entry.kind);
        // The suffix test is case-sensitive, so "main.LUA" is refused as a script.
        if (script && (entry.download != "join" || !ends_with(entry.path, ".lua"))) {
            fail("Client scripts must be join-time .lua files: " + entry.path);
        }
        if (!is_sha256_hex(entry.sha256)) fail("Invalid resource SHA-256: " + entry.path);
        // The empty test has to come before `front()`. Two dots are refused anywhere in the URL,
        // so "/a..b" fails as well as "/../b".
        if (entry.url.empty() || entry.url.front() != '/' || entry.url.find('\\') != std::string::npos ||
            entry.url.find("..") != std::string::npos || entry.url.size() > kMaxUrlBytes) {
            fail("Unsafe resource URL: " + entry.url);
        }
        if (!read_non_negative(fields_[kSize], entry.size)) fail("Resource size is invalid: " + entry.path);
        // A script has to respect both limits, any other file just the general one.
        if ((script && entry.size > kMaxScriptFileBytes) || entry.size > kMaxResourceFileBytes) {
            fail("Resource payload exceeds client limits");
        }
    } catch (...) {
        // Stored instead of thrown, because a shape failure in a later resource, or a bad name of
        // this one, takes precedence over it.
        file.error = std::current_exception();
        r.file_failed = true;
    }
    // A failed file is pushed too, so that `finish_resource` meets its error after the files
    // before it, whose duplicate and total-size checks come first.
    r.files.push_back(std::move(file));
}

void CatalogStream::finish_resource(PendingResource&& resource) {
    if (shape_failure_) return;
    if (!resource.is_object) {
        shape_failure_ = "Catalog resource entry is invalid";
        return;
    }
    if (!resource.files_is_array) {
        shape_failure_ = "Catalog resource files array is missing";
        return;
    }
    // Adding the count before looking at `entry_failure_` keeps the file limit and the shape
    // checks working after an entry has failed, as a shape failure found later still outranks it.
    file_count_ += resource.files_seen;
    if (file_count_ > kMaxCatalogFiles) {
        shape_failure_ = "Catalog exceeds 262144 files";
        return;
    }
    if (entry_failure_) return;
    try {
        const std::string name = require_string_member(resource.name, "name");
        if (!is_safe_relative_path(name)) fail("Unsafe resource name: " + name);
        // Lower-casing first makes a name such as "__VekMP_Internal2" reserved too.
        if (ascii_lowercase(name).rfind(kReservedResourcePrefix, 0) == 0) fail("Reserved internal resource name: " + name);
        for (const PendingFile& file : resource.files) {
            if (file.error) std::rethrow_exception(file.error);
            const ResourceFileEntry& entry = file.entry;
            // Written as a subtraction so that a huge size cannot overflow the sum. With a limit
            // of 100 and 90 used, a size of 11 exceeds the remaining 10 and fails, while 10
            // passes.
            if (entry.size > kMaxCatalogTotalBytes - running_) fail("Resource payload exceeds client limits");
            const std::string key = name + "/" + entry.path;
            // Paths that differ in ASCII letter case alone collide: "a/X.lua" after "a/x.lua" is a
            // duplicate. A repeated resource name is accepted as long as the paths differ.
            if (!seen_.insert(ascii_lowercase(key)).second) fail("Duplicate resource path: " + key);
            running_ += entry.size;
            missing_cache_ = missing_cache_ || !file.has_cache;
        }
        // Hashed after the whole resource has passed and before its records are moved away. If an
        // earlier check threw, the digest stays incomplete, but `finish()` rethrows that failure
        // before using it.
        hash_resource(name, resource.files);
        // Each record leaves the pending list as it joins the kept ones, so the two lists never
        // hold a resource's files twice.
        while (!resource.files.empty()) {
            resource.files.front().entry.resource = name;
            files_.push_back(std::move(resource.files.front().entry));
            resource.files.pop_front();
        }
    } catch (...) {
        entry_failure_ = std::current_exception();
    }
}

// Appends `value` as the JSON library's dump writes a string the parser accepted (valid UTF-8):
// quote, backslash and control characters escaped, everything else as it is.
void append_json_string(std::string& out, std::string_view value) {
    out += '"';
    // Start of the run not yet copied. For a"b the quote at index 1 flushes "a", writes the escape
    // and sets this to 2; the append after the loop adds "b".
    std::size_t plain = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        // Bytes from 0x80 up are parts of UTF-8 sequences and are copied unchanged, as is 0x7F.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(value, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
        }
    }
    out.append(value, plain, value.size() - plain);
    out += '"';
}

// Adds the resource's canonical text: its files' eight members in key order, then its name.
void CatalogStream::hash_resource(const std::string& name, const std::deque<PendingFile>& files) {
    // The counter is zero for the first resource alone, so the later ones begin with the
    // separating comma.
    std::string text = resources_hashed_++ == 0 ? "{\"files\":[" : ",{\"files\":[";
    // `key` carries its own punctuation, including the leading comma or bracket, and is added as
    // it stands; the value is escaped.
    const auto member = [&text](const char* key, std::string_view value) {
        text += key;
        append_json_string(text, value);
    };
    bool first = true;
    for (const PendingFile& file : files) {
        const ResourceFileEntry& e = file.entry;
        if (!first) text += ',';
        first = false;
        // A missing "cache" is written as false here, which has no effect because `finish()`
        // throws for it before comparing the digest.
        text += e.cache ? "{\"cache\":true" : "{\"cache\":false";
        member(",\"download\":", e.download);
        member(",\"kind\":", e.kind);
        // Uses the full order, not the 32-bit one in the record, or a large order would change the
        // digest.
        text += ",\"order\":" + std::to_string(file.order);
        member(",\"path\":", e.path);
        member(",\"sha256\":", e.sha256);
        text += ",\"size\":" + std::to_string(e.size);
        member(",\"url\":", e.url);
        text += '}';
        // Passes the text on in pieces of about 64 KiB, so a resource with many files needs no
        // buffer of its full length. Where the text is cut does not change the digest.
        if (text.size() >= 65536) {
            canonical_.update(text);
            text.clear();
        }
    }
    member("],\"name\":", name);
    text += '}';
    canonical_.update(text);
}

// The order of the checks is the order in which failures are reported. The digest comes last
// because it is complete only when every resource has passed. Call it once, after a successful
// parse: it finishes the hash and moves the records out.
ResourceCatalog CatalogStream::finish() {
    if (!root_is_object_) fail("Unsupported resource catalog schema");
    const std::string schema = top_.value("schema", std::string());
    // Read before the schema is compared, so a version of an unusable type gives the library's
    // type error even when the schema is wrong as well.
    const bool version_ok = version_reads_as_one(top_);
    if (schema != "vekmp-resource-catalog" || !version_ok) fail("Unsupported resource catalog schema");

    ResourceCatalog catalog;
    catalog.revision = require_catalog_string(top_, "revision");
    if (!is_sha256_hex(catalog.revision)) fail("Catalog revision is not a SHA-256 digest");
    if (!read_non_negative_integer(top_, "totalBytes", catalog.total_bytes)) fail("Catalog totalBytes is invalid");
    if (catalog.total_bytes > kMaxCatalogTotalBytes) fail("Catalog exceeds the 32 GiB client limit");
    if (!resources_is_array_) fail("Catalog resources array is missing");
    // Shape failures come before entry failures, even if the entry stood earlier in the text.
    if (shape_failure_) fail(*shape_failure_);
    if (entry_failure_) std::rethrow_exception(entry_failure_);
    if (running_ != catalog.total_bytes) fail("Catalog totalBytes does not match file entries");
    if (missing_cache_) (void)json::object().at("cache");  // the library's own missing-member error

    // Closes the canonical text with the header values as they were parsed, not as they were
    // interpreted: a version of true is hashed as true, not as 1.
    canonical_.update("],\"schema\":" + top_.at("schema").dump() + ",\"totalBytes\":" + top_.at("totalBytes").dump() +
                      ",\"version\":" + top_.at("version").dump() + "}");
    if (digest_to_hex(canonical_.finish()) != catalog.revision) fail("Catalog content does not match its SHA-256 revision");
    // Swapping with an empty set releases its memory before the vector below is allocated;
    // `clear()` may keep the buckets.
    std::unordered_set<std::string>().swap(seen_);
    catalog.files.reserve(files_.size());
    // Popping each record once it has moved lets the deque give back its blocks while the vector
    // fills.
    while (!files_.empty()) {
        catalog.files.push_back(std::move(files_.front()));
        files_.pop_front();
    }
    return catalog;
}

}  // namespace

ResourceCatalog parse_resource_catalog(std::string_view text) {
    if (text.empty() || text.size() > kMaxCatalogTextBytes) fail("Resource catalog size is invalid");
    // The value limit grows with the length of the text, and the constant part leaves room for
    // very short ones, where the division gives 0.
    CatalogStream stream(text.size() / kCatalogBytesPerValue + kCatalogExtraValues);
    // Strict parsing refuses anything but whitespace and comments after the document.
    if (!json::sax_parse(text.begin(), text.end(), &stream, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/true)) {
        fail(stream.exceeded() ? "Resource catalog is nested too deeply or has too many values"
                               : "Resource catalog is not valid JSON");
    }
    return stream.finish();
}

}  // namespace VekMP::Client

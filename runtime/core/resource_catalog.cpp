#include "runtime/core/resource_catalog.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "common/ascii.hpp"
#include "common/sha256.hpp"
#include "runtime/core/resource_paths.hpp"

namespace VekMP::Client {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::string_view kReservedResourcePrefix = "__vekmp_internal";

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A JSON integer that is not negative (no fraction, no exponent in the source).
bool read_non_negative_integer(const json& object, const char* name, std::uint64_t& out) {
    const auto it = object.find(name);
    if (it == object.end()) return false;
    if (it->is_number_unsigned()) {
        out = it->get<std::uint64_t>();
        return true;
    }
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
        const double v = it->get<double>();
        return v >= 1.0 && v < 2.0;
    }
    (void)it->get<int>();  // throws the library's type error
    return false;
}

// Builds the document like the library's own parser, but refuses nesting deeper than
// kMaxCatalogDepth and more than `max_values` values while it reads, so a hostile catalog (a
// megabyte of "[" or of tiny members) cannot grow the tree far beyond its own size.
class BoundedCatalogReader : public nlohmann::json_sax<json> {
public:
    BoundedCatalogReader(json& root, std::size_t max_values) : root_(root), max_values_(max_values) {}

    bool null() override { return add(json(nullptr)); }
    bool boolean(bool value) override { return add(json(value)); }
    bool number_integer(number_integer_t value) override { return add(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(json(value)); }
    bool string(string_t& value) override { return add(json(std::move(value))); }
    bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& value) override {
        key_ = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
        (void)position;
        // The library's own exception, of its own type, as its parser throws it.
        switch (error.id / 100) {
            case 1: throw static_cast<const nlohmann::detail::parse_error&>(error);
            case 2: throw static_cast<const nlohmann::detail::invalid_iterator&>(error);
            case 3: throw static_cast<const nlohmann::detail::type_error&>(error);
            case 4: throw static_cast<const nlohmann::detail::out_of_range&>(error);
            default: throw static_cast<const nlohmann::detail::other_error&>(error);
        }
    }

    bool exceeded() const { return exceeded_; }

private:
    bool count() {
        if (++values_ > max_values_ || stack_.size() >= kMaxCatalogDepth) {
            exceeded_ = true;
            return false;
        }
        return true;
    }
    // Places a value in the open container (or as the document); returns where it went.
    json* place(json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool add(json&& value) {
        if (!count()) return false;
        place(std::move(value));
        return true;
    }
    bool open(json&& container) {
        if (!count()) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json& root_;
    std::size_t max_values_;
    std::size_t values_ = 0;
    std::vector<json*> stack_;
    std::string key_;
    bool exceeded_ = false;
};

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_script_kind(std::string_view kind) { return kind == "client-script" || kind == "shared-script"; }

std::string require_catalog_string(const json& object, const std::string& name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) fail("Catalog field is missing or not a string: " + name);
    return it->get<std::string>();
}

std::string canonical_catalog_text(const json& document) {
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

ResourceCatalog parse_resource_catalog(std::string_view text) {
    if (text.empty() || text.size() > kMaxCatalogTextBytes) fail("Resource catalog size is invalid");

    json doc;
    BoundedCatalogReader reader(doc, text.size() / kCatalogBytesPerValue + kCatalogExtraValues);
    if (!json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/true)) {
        fail(reader.exceeded() ? "Resource catalog is nested too deeply or has too many values"
                               : "Resource catalog is not valid JSON");
    }
    if (!doc.is_object()) fail("Unsupported resource catalog schema");
    const std::string schema = doc.value("schema", std::string());
    const bool version_ok = version_reads_as_one(doc);
    if (schema != "vekmp-resource-catalog" || !version_ok) fail("Unsupported resource catalog schema");

    ResourceCatalog catalog;
    catalog.revision = require_catalog_string(doc, "revision");
    if (!is_sha256_hex(catalog.revision)) fail("Catalog revision is not a SHA-256 digest");

    if (!read_non_negative_integer(doc, "totalBytes", catalog.total_bytes)) fail("Catalog totalBytes is invalid");
    if (catalog.total_bytes > kMaxCatalogTotalBytes) fail("Catalog exceeds the 32 GiB client limit");

    const auto resources_it = doc.find("resources");
    if (resources_it == doc.end() || !resources_it->is_array()) fail("Catalog resources array is missing");
    const json& resources = *resources_it;

    // Count first, so a huge listing is refused before any entry is examined.
    std::uint64_t file_count = 0;
    for (const json& resource : resources) {
        if (!resource.is_object()) fail("Catalog resource entry is invalid");
        const auto files_it = resource.find("files");
        if (files_it == resource.end() || !files_it->is_array()) fail("Catalog resource files array is missing");
        file_count += files_it->size();
        if (file_count > kMaxCatalogFiles) fail("Catalog exceeds 262144 files");
    }
    catalog.files.reserve(static_cast<std::size_t>(file_count));

    std::unordered_set<std::string> seen;
    seen.reserve(static_cast<std::size_t>(file_count));
    std::uint64_t running = 0;
    for (const json& resource : resources) {
        const std::string name = require_catalog_string(resource, "name");
        if (!is_safe_relative_path(name)) fail("Unsafe resource name: " + name);
        if (ascii_lowercase(name).rfind(kReservedResourcePrefix, 0) == 0) {
            fail("Reserved internal resource name: " + name);
        }
        for (const json& file : resource.at("files")) {
            if (!file.is_object()) fail("Catalog file entry is invalid");
            ResourceFileEntry entry;
            entry.resource = name;
            entry.path = require_catalog_string(file, "path");
            entry.kind = require_catalog_string(file, "kind");
            entry.download = require_catalog_string(file, "download");
            entry.sha256 = require_catalog_string(file, "sha256");
            entry.url = require_catalog_string(file, "url");
            // A missing "cache" is refused when the canonical text is built.
            entry.cache = file.value("cache", false);

            std::uint64_t order = 0;
            if (!read_non_negative_integer(file, "order", order)) fail("Resource order is invalid: " + entry.path);
            entry.order = static_cast<std::uint32_t>(order);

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
            if (script && (entry.download != "join" || !ends_with(entry.path, ".lua"))) {
                fail("Client scripts must be join-time .lua files: " + entry.path);
            }
            if (!is_sha256_hex(entry.sha256)) fail("Invalid resource SHA-256: " + entry.path);
            if (entry.url.empty() || entry.url.front() != '/' || entry.url.find('\\') != std::string::npos ||
                entry.url.find("..") != std::string::npos || entry.url.size() > kMaxUrlBytes) {
                fail("Unsafe resource URL: " + entry.url);
            }
            if (!read_non_negative_integer(file, "size", entry.size)) fail("Resource size is invalid: " + entry.path);
            if ((script && entry.size > kMaxScriptFileBytes) || entry.size > kMaxResourceFileBytes ||
                entry.size > kMaxCatalogTotalBytes - running) {
                fail("Resource payload exceeds client limits");
            }
            const std::string key = name + "/" + entry.path;
            if (!seen.insert(ascii_lowercase(key)).second) fail("Duplicate resource path: " + key);
            if (catalog.files.size() >= kMaxCatalogFiles) fail("Catalog exceeds 262144 files");
            running += entry.size;
            catalog.files.push_back(std::move(entry));
        }
    }
    if (running != catalog.total_bytes) fail("Catalog totalBytes does not match file entries");

    if (sha256_hex_of_string(canonical_catalog_text(doc)) != catalog.revision) {
        fail("Catalog content does not match its SHA-256 revision");
    }
    return catalog;
}

}  // namespace VekMP::Client

/*
 * Scans a folder of resources, describes it in a JSON catalog with a SHA-256 for each file, and
 * serves catalog and files over HTTP, with planted faults if the options ask for them. start()
 * builds the catalog and the table of files, registers the handlers, binds the port and then
 * starts the listening thread. From then on the handlers just read the catalog and the table, so
 * these need no lock; the request counters sit behind a mutex and the count of failures left is
 * atomic. stop() ends the listening and joins the thread.
 */
#include "tools/devserver/resource_server.hpp"

#include <sys/socket.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <fstream>
#include <httplib.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/sha256.hpp"
#include "tools/devserver/bind_failure.hpp"

namespace VekMP::DevServer {
namespace {

using nlohmann::json;

// Written in lower case with the dot, the form extension_of returns.
const std::set<std::string> kAllowedExtensions = {
    ".rml", ".html", ".rcss", ".css", ".png", ".webp", ".tga", ".jpg", ".jpeg", ".bmp", ".svg", ".ttf",
    ".otf", ".woff", ".woff2", ".lua", ".ogg", ".wav", ".mp3", ".flac", ".json", ".xml", ".txt", ".csv"};

// Changes ASCII letters alone, so the result doesn't depend on the locale.
std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Only plainly portable names are listed; anything else in the folder is skipped.
bool is_listable_segment(const std::string& segment) {
    // The test for a leading dot drops hidden files as well as "." and "..".
    if (segment.empty() || segment.size() > 128 || segment.front() == '.' || segment.back() == '.' ||
        segment.back() == ' ') {
        return false;
    }
    return std::all_of(segment.begin(), segment.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
               c == '-' || c == '.' || c == '_';
    });
}

// Looks for the last dot in the whole path: "ui/Main.RML" gives ".rml", while "a.b/readme" gives
// ".b/readme", which matches no allowed extension.
std::string extension_of(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : lowered(path.substr(dot));
}

// The space is the one character is_listable_segment lets through that needs an escape in a URL
// path.
std::string url_encode_spaces(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ') out += "%20";
        else out += c;
    }
    return out;
}

// Reads the file into `out`, reusing its memory: a server thread keeps one buffer, so serving a
// large file costs no fresh pages (and no page faults) per request.
bool read_whole_file(const std::filesystem::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    out.clear();
    if (ok) out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // Reads until the system reports the end, not until the expected size. A file of 10 bytes
    // fills the buffer, which then grows by 64 KiB, and the next read returns 0. A read broken off
    // by a signal is tried again.
    while (ok) {
        if (got == out.size()) out.resize(out.size() + 64 * 1024);  // grew since fstat
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts the spare room off again. After a failed read it leaves the part that was read, so the
    // result must be checked before the buffer is used.
    out.resize(got);
    return ok;
}

// Both members come from the same scan: the document for the client and the table that finds the
// file for a request.
struct Listing {
    json doc;                                               // without "revision"
    std::map<std::string, std::filesystem::path> by_path;  // decoded request path -> file
};

// Each listable folder directly under root becomes one resource, and files lying in root itself
// are left out. Each listed file is read in full for its hash. Errors of the file system leave as
// exceptions.
Listing list_folder(const std::filesystem::path& root) {
    Listing listing;
    std::vector<std::filesystem::path> resource_dirs;
    for (const auto& item : std::filesystem::directory_iterator(root)) {
        if (item.is_directory() && is_listable_segment(item.path().filename().string())) {
            resource_dirs.push_back(item.path());
        }
    }
    // The directory iterator promises no order; sorting here and below keeps the revision the same
    // for an unchanged folder.
    std::sort(resource_dirs.begin(), resource_dirs.end());

    json resources = json::array();
    std::uint64_t total = 0;
    for (const auto& dir : resource_dirs) {
        const std::string name = dir.filename().string();
        std::vector<std::string> paths;
        for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
            if (!item.is_regular_file()) continue;
            const std::string rel = item.path().lexically_relative(dir).generic_string();
            bool listable = rel.size() <= 512 && kAllowedExtensions.count(extension_of(rel)) != 0;
            // One unfit folder name anywhere in the path drops the file.
            for (const auto& part : std::filesystem::path(rel)) listable = listable && is_listable_segment(part.string());
            if (listable) paths.push_back(rel);
        }
        // Shared scripts first (client scripts expect their helpers to exist), then by path.
        const auto shared_script = [](const std::string& rel) {
            return extension_of(rel) == ".lua" && rel.rfind("shared/", 0) == 0;
        };
        std::sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
            const bool sa = shared_script(a), sb = shared_script(b);
            // "shared/z.lua" comes before "client/a.lua", but "shared/a.png" is no script and
            // takes its place by path among the rest.
            return sa != sb ? sa : a < b;
        });
        json files = json::array();
        std::uint32_t order = 0;
        for (const std::string& rel : paths) {
            const std::filesystem::path file = dir / rel;
            const bool script = extension_of(rel) == ".lua";
            const bool shared = rel.rfind("shared/", 0) == 0;
            json entry = json::object();
            entry["path"] = rel;
            entry["kind"] = script ? (shared ? "shared-script" : "client-script") : "file";
            entry["download"] = "join";
            entry["sha256"] = sha256_hex_of_file(file);
            // The URL is escaped while the key of by_path below is not, because the server decodes
            // a path before the handlers see it: "my logo.png" is announced as "my%20logo.png" and
            // looked up with its space.
            entry["url"] = url_encode_spaces("/v1/files/" + name + "/" + rel);
            entry["cache"] = true;
            // The count starts again at 0 in each resource.
            entry["order"] = order++;
            const std::uint64_t size = std::filesystem::file_size(file);
            entry["size"] = size;
            total += size;
            files.push_back(std::move(entry));
            listing.by_path["/v1/files/" + name + "/" + rel] = file;
        }
        json resource = json::object();
        resource["name"] = name;
        resource["files"] = std::move(files);
        resources.push_back(std::move(resource));
    }
    listing.doc = json::object();
    listing.doc["schema"] = "vekmp-resource-catalog";
    listing.doc["version"] = 1;
    listing.doc["totalBytes"] = total;
    listing.doc["resources"] = std::move(resources);
    return listing;
}

// Returns a reference into doc, so the caller's assignment changes the catalog itself. Resources
// without files are passed over.
json& first_file(json& doc) {
    for (json& resource : doc["resources"]) {
        if (!resource["files"].empty()) return resource["files"][0];
    }
    throw std::runtime_error("hostile catalog needs at least one file");
}

// Plants one fault in the finished listing. It runs before the revision is computed, so the
// revision matches the altered document and a client can't turn it down for that alone.
void apply_hostile(json& doc, const std::string& mode) {
    if (mode.empty()) return;
    if (mode == "traversal") first_file(doc)["path"] = "../../escape.txt";
    else if (mode == "absolute") first_file(doc)["path"] = "/tmp/escape.txt";
    else if (mode == "backslash") first_file(doc)["path"] = "ui\\escape.txt";
    else if (mode == "bad-url") first_file(doc)["url"] = "/v1/files/../escape.txt";
    else if (mode == "reserved-name") {
        for (json& resource : doc["resources"]) {
            if (!resource["files"].empty()) {
                resource["name"] = "__VekMP_Internal";
                break;
            }
        }
    } else if (mode == "duplicate") {
        for (json& resource : doc["resources"]) {
            if (resource["files"].empty()) continue;
            // A real copy, not a reference: adding to the array may move its elements.
            json copy = resource["files"][0];
            // Same path in other letter case; the extension keeps its case so scripts stay ".lua".
            std::string upper = copy["path"].get<std::string>();
            // "ui/Main.lua" becomes "UI/MAIN.lua".
            const std::size_t dot = upper.rfind('.');
            for (std::size_t i = 0; i < upper.size() && i < dot; ++i) {
                if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
            }
            copy["path"] = upper;
            // Keeps the total equal to the sum of the listed sizes, so the doubled path is what
            // stands out.
            doc["totalBytes"] = doc["totalBytes"].get<std::uint64_t>() + copy["size"].get<std::uint64_t>();
            resource["files"].push_back(std::move(copy));
            break;
        }
    } else if (mode != "bad-revision") {
        // A mistyped mode stops the start instead of quietly serving an ordinary catalog.
        // "bad-revision" changes nothing here, as build_resource_catalog handles it.
        throw std::runtime_error("unknown hostile catalog mode: " + mode);
    }
}

}  // namespace

// Lists the folder, plants the fault, hashes the document and then writes it out with the revision
// added. To check the revision a client has to remove that member and hash the compact dump, not
// the indented text it received.
BuiltCatalog build_resource_catalog(const std::filesystem::path& resources_dir, const std::string& hostile) {
    Listing listing = list_folder(resources_dir);
    apply_hostile(listing.doc, hostile);
    BuiltCatalog built;
    // The listing holds only the covered members and json objects keep their keys sorted, so
    // the compact dump is the canonical form.
    built.revision = sha256_hex_of_string(listing.doc.dump());
    // A hash of the hash has the right form but doesn't match the document.
    if (hostile == "bad-revision") built.revision = sha256_hex_of_string(built.revision);
    built.total_bytes = listing.doc["totalBytes"].get<std::uint64_t>();
    for (const json& resource : listing.doc["resources"]) built.file_count += resource["files"].size();
    // Added after hashing, since a hash can't cover itself.
    listing.doc["revision"] = built.revision;
    built.text = listing.doc.dump(2) + "\n";
    return built;
}

// State shared between the owner and the HTTP threads. The mutex guards total_requests and
// requests_by_path. The handlers hold a reference to this object, so it must outlive the thread.
struct ResourceServer::Impl {
    ResourceServerOptions options;
    EventSink events;
    httplib::Server server;
    std::thread thread;
    BuiltCatalog catalog;
    std::map<std::string, std::filesystem::path> files;
    int port = 0;
    std::atomic<int> failures_left{0};
    mutable std::mutex mutex;
    std::uint64_t total_requests = 0;
    std::map<std::string, std::uint64_t> requests_by_path;

    // Handlers call this from several threads, so the sink has to cope with calls at the same
    // time. An empty sink is allowed.
    void emit(const std::string& line) {
        if (events) events(line);
    }

    // Counts the request and answers 503 while failures are left; true when answered.
    bool pre_answer(const httplib::Request& request, httplib::Response& response) {
        {
            // The lock ends with this block, so a delayed answer doesn't hold up the counting of
            // other requests.
            std::lock_guard<std::mutex> lock(mutex);
            ++total_requests;
            ++requests_by_path[request.path];
        }
        if (options.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.delay_ms));
        int left = failures_left.load();
        // Takes one failure without a lock. A failed exchange reloads left and tries again, and a
        // successful one leaves the old value in it, so above zero means this request got one.
        // With 2 left and three requests at once, two get 503 and the third goes on.
        while (left > 0 && !failures_left.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) {
            response.status = 503;
            response.set_content("Service Unavailable", "text/plain");
            emit("http get " + request.path + " 503");
            return true;
        }
        return false;
    }

    // Damages the body after the catalog was built from the file on disk, so the announced hash
    // and size stay those of the intact file. "flip" keeps the length, "truncate" takes one byte
    // off and "extend" adds one.
    void corrupt(std::string& body) const {
        const std::string& mode = options.corrupt;
        if (mode == "flip" && !body.empty()) body[0] = static_cast<char>(body[0] ^ 0x01);
        else if (mode == "truncate" && !body.empty()) body.pop_back();
        else if (mode == "extend") body.push_back('\n');
        else if (mode == "mz") {
            // A shorter body is padded first, so both bytes can be set.
            if (body.size() < 2) body.resize(2, ' ');
            body[0] = 'M';
            body[1] = 'Z';
        }
    }
};

// Stores the settings only; the folder is scanned and the port bound in start().
ResourceServer::ResourceServer(ResourceServerOptions options, EventSink events) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->events = std::move(events);
    impl_->failures_left = impl_->options.fail_503_count;
}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined first.
ResourceServer::~ResourceServer() { stop(); }

// Throws on an unknown mode, a failed scan or a port that can't be bound, in each case before the
// thread exists. The handlers are registered before listening begins, so the first request finds
// them in place.
void ResourceServer::start() {
    Impl& d = *impl_;
    const std::string& mode = d.options.corrupt;
    if (!mode.empty() && mode != "flip" && mode != "truncate" && mode != "extend" && mode != "mz") {
        throw std::runtime_error("unknown corrupt mode: " + mode);
    }
    d.catalog = build_resource_catalog(d.options.resources_dir, d.options.hostile_catalog);
    // The table comes from a plain listing, so a planted path or name changes what the catalog
    // says but not which requests find a file.
    d.files = list_folder(d.options.resources_dir).by_path;
    d.emit("http catalog revision=" + d.catalog.revision + " files=" + std::to_string(d.catalog.file_count) +
           " bytes=" + std::to_string(d.catalog.total_bytes));

    d.server.set_keep_alive_max_count(1000000);
    d.server.set_tcp_nodelay(true);  // a body's last short segment must not wait for the delayed ACK
    d.server.Get("/v1/catalog.json", [&d](const httplib::Request& request, httplib::Response& response) {
        if (d.pre_answer(request, response)) return;
        response.set_content(d.catalog.text, "application/json");
        d.emit("http get " + request.path + " 200");
    });
    d.server.Get(R"(/v1/files/.+)", [&d](const httplib::Request& request, httplib::Response& response) {
        if (d.pre_answer(request, response)) return;
        // The lookup is by exact path among the listed files; the request path is not joined to a
        // folder name.
        const auto it = d.files.find(request.path);
        // The answer is written from this thread's buffer before the thread takes its next request.
        thread_local std::string body;
        if (it == d.files.end() || !read_whole_file(it->second, body)) {
            response.status = 404;
            response.set_content("Not Found", "text/plain");
            d.emit("http get " + request.path + " 404");
            return;
        }
        d.corrupt(body);
        // The size is taken after corrupt(), so a shortened or lengthened body is still a complete
        // HTTP answer.
        response.set_content_provider(body.size(), "application/octet-stream",
                                      [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // The lambda needs no capture, because body is
                                          // thread_local and the call comes on the same thread.
                                          return sink.write(body.data() + offset, length);
                                      });
        d.emit("http get " + request.path + " 200");
    });
    // Handlers are tried in the order they were registered, so this one has to come last. It
    // counts the request but neither waits nor uses up a planned failure.
    d.server.Get(R"(.*)", [&d](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            ++d.total_requests;
            ++d.requests_by_path[request.path];
        }
        response.status = 404;
        response.set_content("Not Found", "text/plain");
        d.emit("http get " + request.path + " 404");
    });

    // Port 0 lets the system choose, and port() then tells which one it was.
    if (d.options.port == 0) {
        d.port = d.server.bind_to_any_port(d.options.host);
        if (d.port <= 0) throw std::runtime_error(bind_failure("http", SOCK_STREAM, d.options.host, 0));
    } else {
        if (!d.server.bind_to_port(d.options.host, d.options.port)) {
            throw std::runtime_error(bind_failure("http", SOCK_STREAM, d.options.host, d.options.port));
        }
        d.port = d.options.port;
    }
    // Binding came first on the caller's thread, so a failure there could be thrown to the caller.
    d.thread = std::thread([&d] { d.server.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    for (int i = 0; i < 5000 && !d.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d.emit("http listening port=" + std::to_string(d.port));
}

// A second call does nothing, since the thread is no longer joinable after the join. The test of
// impl_ covers an object that has been moved from.
void ResourceServer::stop() {
    if (!impl_) return;
    if (impl_->thread.joinable()) {
        impl_->server.stop();
        impl_->thread.join();
    }
}

// Stays 0 until start() has bound a port.
int ResourceServer::port() const { return impl_->port; }

// The reference is valid as long as the server object keeps its state; before start() the catalog
// is empty.
const BuiltCatalog& ResourceServer::catalog() const { return impl_->catalog; }

// Counts requests answered with 404 or 503 as well.
std::uint64_t ResourceServer::request_count() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->total_requests;
}

// Expects the decoded path, with a space and not "%20". find() is used so that asking about an
// unknown path doesn't add an entry.
std::uint64_t ResourceServer::request_count(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto it = impl_->requests_by_path.find(path);
    return it == impl_->requests_by_path.end() ? 0 : it->second;
}

}  // namespace VekMP::DevServer

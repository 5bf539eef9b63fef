/*
 * Builds resource catalog JSON in two forms from the same test data. The canonical text has a
 * fixed member order and no blanks; its SHA-256 becomes the revision that the served text carries.
 * The served text holds the same values in a looser layout, so a reader has to normalise it before
 * its own hash can match. Strings go in unescaped, so names, paths and URLs must not contain
 * quotes or backslashes.
 */
#pragma once
// Catalog documents for tests, with revisions computed from a canonical text written out by hand
// (independent of the code under test).

#include <cstdint>
#include <string>
#include <vector>

#include "common/sha256.hpp"

namespace VekMP::Testing {

struct TestFile {
    std::string path;
    std::string kind = "file";
    std::string download = "join";
    std::string sha256 = std::string(64, '0');
    std::string url;  // empty: "/files/<path>"
    bool cache = true;
    std::uint64_t order = 0;
    std::uint64_t size = 1;
};

struct TestResource {
    std::string name;
    std::vector<TestFile> files;
};

// A path of "a.lua" with no url gives "/files/a.lua"; the path is joined as it is, without
// percent-encoding.
inline std::string url_of(const TestFile& f) { return f.url.empty() ? "/files/" + f.path : f.url; }

inline std::uint64_t total_of(const std::vector<TestResource>& resources) {
    std::uint64_t total = 0;
    for (const auto& r : resources) {
        for (const auto& f : r.files) total += f.size;
    }
    return total;
}

// Members stand in alphabetical order at each level, and the revision is left out because it is
// the hash of this text. The total is taken as given, so a caller can pass one that differs from
// the sum of the sizes.
inline std::string canonical_text(const std::vector<TestResource>& resources, std::uint64_t total,
                                  const std::string& version = "1") {
    std::string out = "{\"resources\":[";
    for (std::size_t i = 0; i < resources.size(); ++i) {
        if (i) out += ",";
        out += "{\"files\":[";
        for (std::size_t j = 0; j < resources[i].files.size(); ++j) {
            const TestFile& f = resources[i].files[j];
            if (j) out += ",";
            out += "{\"cache\":" + std::string(f.cache ? "true" : "false") + ",\"download\":\"" + f.download +
                   "\",\"kind\":\"" + f.kind + "\",\"order\":" + std::to_string(f.order) + ",\"path\":\"" + f.path +
                   "\",\"sha256\":\"" + f.sha256 + "\",\"size\":" + std::to_string(f.size) + ",\"url\":\"" +
                   url_of(f) + "\"}";
        }
        out += "],\"name\":\"" + resources[i].name + "\"}";
    }
    // The version goes in without quotes, so the argument must be a JSON value in itself: "1"
    // gives the number 1.
    out += "],\"schema\":\"vekmp-resource-catalog\",\"totalBytes\":" + std::to_string(total) +
           ",\"version\":" + version + "}";
    return out;
}

// The served form: members in another order, blanks, comments and unknown members.
inline std::string served_text(const std::vector<TestResource>& resources, std::uint64_t total,
                               const std::string& revision, const std::string& version = "1") {
    std::string out = "/* served */ {\n  \"version\": " + version + ",\n  \"revision\": \"" + revision +
                      "\",\n  \"generator\": {\"x\": [1, 2]},\n  \"resources\": [";
    for (std::size_t i = 0; i < resources.size(); ++i) {
        if (i) out += ",";
        out += "\n    { \"extra\": 1, \"name\": \"" + resources[i].name + "\", \"files\": [";
        for (std::size_t j = 0; j < resources[i].files.size(); ++j) {
            const TestFile& f = resources[i].files[j];
            if (j) out += ",";
            // The line break after "// size" ends that comment; without it the sha256 member would
            // be commented out.
            out += "\n      {\"url\": \"" + url_of(f) + "\", \"size\": " + std::to_string(f.size) +
                   ", // size\n       \"sha256\": \"" + f.sha256 + "\", \"path\": \"" + f.path +
                   "\", \"order\": " + std::to_string(f.order) + ", \"note\": \"ignored\", \"kind\": \"" + f.kind +
                   "\", \"download\": \"" + f.download + "\", \"cache\": " + (f.cache ? "true" : "false") + "}";
        }
        out += "]}";
    }
    out += "\n  ],\n  \"totalBytes\": " + std::to_string(total) +
           ",\n  \"schema\": \"vekmp-resource-catalog\"\n}\n// end\n";
    return out;
}

// Sizes 3 and 4 give a totalBytes of 7 in both texts, so the revision covers the same total that
// is served.
inline std::string signed_catalog(const std::vector<TestResource>& resources) {
    const std::uint64_t total = total_of(resources);
    return served_text(resources, total, sha256_hex_of_string(canonical_text(resources, total)));
}

}  // namespace VekMP::Testing

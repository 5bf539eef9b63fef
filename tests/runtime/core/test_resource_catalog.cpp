/*
 * Feeds catalog documents to parse_resource_catalog() and checks what it keeps, which message it
 * refuses with and how the revision is tied to the content. Most inputs start from sample(), whose
 * files add up to 35 bytes; they are altered either before being written as text or as parsed
 * JSON, and message_of() turns the outcome into a string to compare. The rules run in a fixed
 * order, from text size and array counts through the entries and the total to the revision, so an
 * edit that breaks no earlier rule ends in the revision mismatch.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "catalog_builder.hpp"
#include "common/sha256.hpp"
#include "runtime/core/resource_catalog.hpp"

namespace {

using namespace VekMP::Client;
using namespace VekMP::Testing;
using nlohmann::json;

// Three resources with four files of 10, 20, 0 and 5 bytes, hence the total of 35 that the tests
// pass along. The positions matter: later cases address the files by index and use the empty third
// resource as a place to add entries.
std::vector<TestResource> sample() {
    TestFile main;
    main.path = "ui/main.rml";
    main.size = 10;
    main.order = 2;
    TestFile script;
    script.path = "client.lua";
    script.kind = "client-script";
    script.size = 20;
    // 4294967297 is 2^32 + 1, so the parsed order is 1.
    script.order = 4294967297ull;  // keeps its low 32 bits
    TestFile shared;
    shared.path = "shared/util.lua";
    shared.kind = "shared-script";
    // An empty file is valid and adds nothing to the total.
    shared.size = 0;
    TestFile sound;
    sound.path = "Sounds/Hit Me.OGG";
    // Allowed here because this is not a script; scripts with this mode are refused.
    sound.download = "ondemand";
    sound.cache = false;
    sound.size = 5;
    sound.url = "/v1/files/x?rev=1";
    return {{"core", {main, script}}, {"pack/extra", {shared, sound}}, {"empty", {}}};
}

// Returns the message of whatever std::exception the call throws, JSON library errors included, or
// a fixed text that no rule uses when nothing is thrown.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

std::string resource_catalog_failure_of(const std::string& text) {
    return message_of([&] { parse_resource_catalog(text); });
}

// The files of all resources end up in one flat list, in document order, each carrying its
// resource's name. The empty resource contributes no entry, so the count is four.
TEST(ResourceCatalog, AcceptsASignedCatalogAndKeepsEntriesInOrder) {
    const auto resources = sample();
    const ResourceCatalog c = parse_resource_catalog(signed_catalog(resources));
    // The revision is the SHA-256 of the canonical text, not of the text as served.
    EXPECT_EQ(c.revision, VekMP::sha256_hex_of_string(canonical_text(resources, 35)));
    EXPECT_EQ(c.total_bytes, 35u);
    ASSERT_EQ(c.files.size(), 4u);
    EXPECT_EQ(c.files[0].resource, "core");
    EXPECT_EQ(c.files[0].path, "ui/main.rml");
    EXPECT_EQ(c.files[0].order, 2u);
    EXPECT_EQ(c.files[1].kind, "client-script");
    EXPECT_EQ(c.files[1].order, 1u);
    EXPECT_EQ(c.files[2].resource, "pack/extra");
    EXPECT_EQ(c.files[2].size, 0u);
    EXPECT_EQ(c.files[3].path, "Sounds/Hit Me.OGG");
    EXPECT_EQ(c.files[3].download, "ondemand");
    EXPECT_FALSE(c.files[3].cache);
    EXPECT_EQ(c.files[3].url, "/v1/files/x?rev=1");
    EXPECT_EQ(c.files[3].sha256, std::string(64, '0'));
    // Comments of both kinds stand where blanks may.
    std::string commented = signed_catalog(resources);
    // The commented text still matches its revision because the hash is taken over the parsed
    // content, where comments no longer exist.
    commented.insert(0, "/* served by the test */ // a line comment\n");
    EXPECT_EQ(parse_resource_catalog(commented).files.size(), 4u);
}

TEST(ResourceCatalog, EmptyCatalogCanonicalFormIsTheKnown77Bytes) {
    // The canonical form has its keys in alphabetical order, no blanks and no revision member,
    // since the revision is computed from it.
    const std::string canonical = R"({"resources":[],"schema":"vekmp-resource-catalog","totalBytes":0,"version":1})";
    ASSERT_EQ(canonical.size(), 77u);
    ASSERT_EQ(canonical_text({}, 0), canonical);
    const std::string rev = VekMP::sha256_hex_of_string(canonical);
    const auto c = parse_resource_catalog(served_text({}, 0, rev));
    EXPECT_EQ(c.revision, rev);
    EXPECT_TRUE(c.files.empty());
    // The last two arguments keep exceptions on and let the parser skip comments. The served text
    // contains a revision, and the canonical text leaves it out.
    EXPECT_EQ(canonical_catalog_text(json::parse(served_text({}, 0, rev), nullptr, true, true)), canonical);
}

TEST(ResourceCatalog, RevisionCoversOrderAndTheEightFileMembersOnly) {
    auto resources = sample();
    // Computed once from the unchanged sample and then served with altered content, so a mismatch
    // can only come from the alteration.
    const std::string rev = VekMP::sha256_hex_of_string(canonical_text(resources, 35));
    // Reordered files, or a changed covered member, no longer match the revision.
    auto swapped = resources;
    std::swap(swapped[0].files[0], swapped[0].files[1]);
    EXPECT_EQ(resource_catalog_failure_of(served_text(swapped, 35, rev)), "Catalog content does not match its SHA-256 revision");
    auto changed = resources;
    changed[0].files[0].cache = false;
    EXPECT_EQ(resource_catalog_failure_of(served_text(changed, 35, rev)), "Catalog content does not match its SHA-256 revision");
    // Escapes are written back as plain characters.
    std::string text = served_text(resources, 35, rev);
    // 13 is the length of the path with its two quotes. The replacement spells u and the slash as
    // escapes, which parse to the same string.
    text.replace(text.find("\"ui/main.rml\""), 13, "\"\\u0075i\\/main.rml\"");
    EXPECT_EQ(resource_catalog_failure_of(text), "(accepted)");
    // A version of 1.0 passes, but only a revision over "1.0" matches.
    EXPECT_EQ(resource_catalog_failure_of(served_text(resources, 35, rev, "1.0")), "Catalog content does not match its SHA-256 revision");
    // The canonical text keeps the version as it was written, so "1" and "1.0" give different
    // revisions although both pass the version rule.
    const std::string rev10 = VekMP::sha256_hex_of_string(canonical_text(resources, 35, "1.0"));
    EXPECT_EQ(resource_catalog_failure_of(served_text(resources, 35, rev10, "1.0")), "(accepted)");
    // The library converts true to the number 1, so the version rule passes; the canonical text is
    // then no longer the one rev10 was made from.
    EXPECT_EQ(resource_catalog_failure_of(served_text(resources, 35, rev10, "true")), "Catalog content does not match its SHA-256 revision");
}

// The revision is over the library's own writing of each string: quote, control characters and
// others escaped as it escapes them, other characters (also beyond ASCII) as they are.
TEST(ResourceCatalog, RevisionWritesStringsAsTheJsonLibraryDoes) {
    // Covers a quote, a tab, control characters with and without a short escape, the DEL
    // character, characters of two and three UTF-8 bytes, and an escaped slash that needs no
    // escape.
    for (const std::string url : {R"(/v1/a\"b)", R"(/v1/tab\there)", R"(/v1/ctl\u0001\u001f\b\f\n\r)",
                                  R"(/v1/del\u007f-\u00e9-\u20ac-\/)", "/v1/plain"}) {
        auto resources = sample();
        resources[1].files[1].url = url;  // JSON source text: the served form carries the escapes
        // A first version with a placeholder revision makes the text parseable. Its value does not
        // matter, because the canonical text leaves the revision out.
        const std::string unsigned_text = served_text(resources, 35, std::string(64, '0'));
        // Hashing the parsed form resolves the escapes first, so the revision covers the strings
        // as the library writes them again, not as the source spelled them.
        const std::string rev = VekMP::sha256_hex_of_string(canonical_catalog_text(json::parse(unsigned_text, nullptr, true, true)));
        EXPECT_EQ(resource_catalog_failure_of(served_text(resources, 35, rev)), "(accepted)") << url;
    }
}

// Each case edits a valid document and expects the first failing rule's message.
TEST(ResourceCatalog, RulesRefuseWithFixedMessages) {
    // Kept unchanged as the starting point; each case works on its own copy.
    const json base = json::parse(signed_catalog(sample()), nullptr, true, true);
    // The explicit json& return type is needed: without it the lambda would return a copy, and the
    // edits would not reach the document.
    auto file0 = [](json& d) -> json& { return d["resources"][0]["files"][0]; };
    auto script = [](json& d) -> json& { return d["resources"][0]["files"][1]; };
    // The edit changes the document in place, and the label names the case when an expectation
    // fails.
    struct Case {
        const char* label;
        std::function<void(json&)> edit;
        std::string message;
    };
    // The edits leave the old revision in place, so one that passes all other rules shows as a
    // revision or total mismatch. This is how the upper limits are proven inclusive: a total of
    // 34359738368 (32 GiB), a file of 268435456 bytes (256 MiB) and a script of 134217728 bytes
    // (128 MiB) get as far as the sum check, while one more byte trips the limit itself. Numbers
    // such as 35.0 and 1e1 are refused because they are stored as floating point, even though
    // their value is whole.
    const std::vector<Case> cases = {
        {"array", [](json& d) { d = json::array({d}); }, "Unsupported resource catalog schema"},
        {"version 2", [](json& d) { d["version"] = 2; }, "Unsupported resource catalog schema"},
        {"version 0.5", [](json& d) { d["version"] = 0.5; }, "Unsupported resource catalog schema"},
        {"no version", [](json& d) { d.erase("version"); }, "Unsupported resource catalog schema"},
        {"schema", [](json& d) { d["schema"] = "vekmp-resource-catalog2"; }, "Unsupported resource catalog schema"},
        {"no schema", [](json& d) { d.erase("schema"); }, "Unsupported resource catalog schema"},
        {"no revision", [](json& d) { d.erase("revision"); }, "Catalog field is missing or not a string: revision"},
        {"upper revision", [](json& d) { d["revision"] = std::string(64, 'A'); }, "Catalog revision is not a SHA-256 digest"},
        {"negative total", [](json& d) { d["totalBytes"] = -1; }, "Catalog totalBytes is invalid"},
        {"fraction total", [](json& d) { d["totalBytes"] = 35.0; }, "Catalog totalBytes is invalid"},
        {"string total", [](json& d) { d["totalBytes"] = "35"; }, "Catalog totalBytes is invalid"},
        {"no total", [](json& d) { d.erase("totalBytes"); }, "Catalog totalBytes is invalid"},
        {"huge total", [](json& d) { d["totalBytes"] = 34359738369ull; }, "Catalog exceeds the 32 GiB client limit"},
        {"max total", [](json& d) { d["totalBytes"] = 34359738368ull; }, "Catalog totalBytes does not match file entries"},
        {"no resources", [](json& d) { d.erase("resources"); }, "Catalog resources array is missing"},
        {"resource kind", [](json& d) { d["resources"][2] = 5; }, "Catalog resource entry is invalid"},
        {"no files", [](json& d) { d["resources"][2].erase("files"); }, "Catalog resource files array is missing"},
        {"unsafe name", [](json& d) { d["resources"][0]["name"] = "../core"; }, "Unsafe resource name: ../core"},
        {"reserved name", [](json& d) { d["resources"][0]["name"] = "__VekMP_Internal2"; },
         "Reserved internal resource name: __VekMP_Internal2"},
        {"file kind", [](json& d) { d["resources"][0]["files"][0] = "x"; }, "Catalog file entry is invalid"},
        {"no path", [&](json& d) { file0(d).erase("path"); }, "Catalog field is missing or not a string: path"},
        {"url number", [&](json& d) { file0(d)["url"] = 5; }, "Catalog field is missing or not a string: url"},
        {"negative order", [&](json& d) { file0(d)["order"] = -1; }, "Resource order is invalid: ui/main.rml"},
        {"no order", [&](json& d) { file0(d).erase("order"); }, "Resource order is invalid: ui/main.rml"},
        {"traversal", [&](json& d) { file0(d)["path"] = "../x.txt"; }, "Unsafe resource path: ../x.txt"},
        {"absolute", [&](json& d) { file0(d)["path"] = "/etc/x.txt"; }, "Unsafe resource path: /etc/x.txt"},
        {"backslash", [&](json& d) { file0(d)["path"] = "ui\\x.txt"; }, "Unsafe resource path: ui\\x.txt"},
        {"executable", [&](json& d) { file0(d)["path"] = "ui/x.exe"; }, "Unsafe resource path: ui/x.exe"},
        {"kind", [&](json& d) { file0(d)["kind"] = "binary"; }, "Unsupported resource kind: binary"},
        {"download", [&](json& d) { file0(d)["download"] = "later"; }, "Unsupported resource download mode: later"},
        {"ondemand script", [&](json& d) { script(d)["download"] = "ondemand"; },
         "Client scripts must be join-time .lua files: client.lua"},
        {"script case", [&](json& d) { script(d)["path"] = "client.LUA"; },
         "Client scripts must be join-time .lua files: client.LUA"},
        {"script txt", [&](json& d) { script(d)["path"] = "client.txt"; },
         "Client scripts must be join-time .lua files: client.txt"},
        {"digest", [&](json& d) { file0(d)["sha256"] = std::string(64, 'F'); }, "Invalid resource SHA-256: ui/main.rml"},
        {"empty url", [&](json& d) { file0(d)["url"] = ""; }, "Unsafe resource URL: "},
        {"relative url", [&](json& d) { file0(d)["url"] = "x/y"; }, "Unsafe resource URL: x/y"},
        {"backslash url", [&](json& d) { file0(d)["url"] = "/a\\b"; }, "Unsafe resource URL: /a\\b"},
        {"dots url", [&](json& d) { file0(d)["url"] = "/a..b"; }, "Unsafe resource URL: /a..b"},
        {"long url", [&](json& d) { file0(d)["url"] = "/" + std::string(2048, 'u'); },
         "Unsafe resource URL: /" + std::string(2048, 'u')},
        {"negative size", [&](json& d) { file0(d)["size"] = -1; }, "Resource size is invalid: ui/main.rml"},
        {"exponent size", [&](json& d) { file0(d)["size"] = 1e1; }, "Resource size is invalid: ui/main.rml"},
        {"big script", [&](json& d) { script(d)["size"] = 134217729; }, "Resource payload exceeds client limits"},
        {"big file", [&](json& d) { file0(d)["size"] = 268435457; }, "Resource payload exceeds client limits"},
        {"max file", [&](json& d) { file0(d)["size"] = 268435456; }, "Catalog totalBytes does not match file entries"},
        {"max script", [&](json& d) { script(d)["size"] = 134217728; }, "Catalog totalBytes does not match file entries"},
        {"duplicate", [&](json& d) { script(d)["path"] = "UI/Main.rml"; script(d)["kind"] = "file"; },
         "Duplicate resource path: core/UI/Main.rml"},
        {"split duplicate",
         [&](json& d) {
             // "core/ui" with "main.rml" joins to the same path as "core" with "ui/main.rml", so
             // duplicates are looked for in the joined path and not per resource.
             d["resources"][2]["name"] = "core/ui";
             // The third resource has no files yet, so the added copy is at index 0.
             d["resources"][2]["files"].push_back(file0(d));
             d["resources"][2]["files"][0]["path"] = "main.rml";
         },
         "Duplicate resource path: core/ui/main.rml"},
        {"total mismatch", [](json& d) { d["totalBytes"] = 36; }, "Catalog totalBytes does not match file entries"},
        {"other revision", [](json& d) { d["revision"] = std::string(64, 'a'); },
         "Catalog content does not match its SHA-256 revision"},
        // A fraction of a version is cut off: 1.5 reads as 1 (and then only its own revision matches).
        {"version 1.5", [](json& d) { d["version"] = 1.5; }, "Catalog content does not match its SHA-256 revision"},
        {"reserved text later in a name", [](json& d) { d["resources"][0]["name"] = "core__vekmp_internal"; },
         "Catalog content does not match its SHA-256 revision"},
        {"shape of a later resource before an earlier entry",
         [&](json& d) {
             // The earlier entry is wrong too, but the shape of all resources is checked before
             // any file entry is read.
             file0(d)["kind"] = "binary";
             d["resources"][2] = 5;
         },
         "Catalog resource entry is invalid"},
        {"order before path",
         [&](json& d) {
             // Both members are wrong. The order is checked first, and its message already quotes
             // the path that has not been judged yet.
             file0(d)["order"] = -1;
             file0(d)["path"] = "../x.txt";
         },
         "Resource order is invalid: ../x.txt"},
        {"ondemand shared script", [](json& d) { d["resources"][1]["files"][0]["download"] = "ondemand"; },
         "Client scripts must be join-time .lua files: shared/util.lua"},
        {"files past 32 GiB together",
         [&](json& d) {
             // Each file is just within its own limit, but 128 times 256 MiB is exactly 32 GiB,
             // and the 35 bytes already in the sample push the sum over. The limit is reported
             // although totalBytes, still 35, does not match either.
             for (int i = 0; i < 128; ++i) {
                 // A copy, so the first file itself keeps its path and size.
                 json f = file0(d);
                 // Distinct names keep the duplicate rule from firing first.
                 f["path"] = "ui/f" + std::to_string(i) + ".rml";
                 f["size"] = 268435456;
                 d["resources"][2]["files"].push_back(f);
             }
         },
         "Resource payload exceeds client limits"},
    };
    for (const Case& c : cases) {
        json doc = base;
        c.edit(doc);
        // dump() writes the edited document as text again, so the whole path from parsing onwards
        // is tested.
        EXPECT_EQ(resource_catalog_failure_of(doc.dump()), c.message) << c.label;
    }
}

// A member that is present with the wrong type, for the ones read through the library's
// conversions, raises the library's own exception instead of a catalog message. A caller therefore
// has to expect both kinds.
TEST(ResourceCatalog, LibraryErrorsPropagateAsJsonExceptions) {
    const json base = json::parse(signed_catalog(sample()), nullptr, true, true);
    json doc = base;
    // A missing schema gives the catalog's own message, as tested above; a number in its place
    // fails in the conversion to a string.
    doc["schema"] = 5;
    EXPECT_THROW(parse_resource_catalog(doc.dump()), json::type_error);
    doc = base;
    doc["version"] = "1";
    EXPECT_THROW(parse_resource_catalog(doc.dump()), json::type_error);
    doc = base;
    doc["resources"][0]["files"][0]["cache"] = "yes";
    EXPECT_THROW(parse_resource_catalog(doc.dump()), json::type_error);
    // A missing "cache" passes every rule and fails while the canonical text is built.
    doc = base;
    doc["resources"][0]["files"][0].erase("cache");
    // This exception type means that a key was looked up and not found.
    EXPECT_THROW(parse_resource_catalog(doc.dump()), json::out_of_range);
    // The text ends where a value should begin.
    EXPECT_THROW(parse_resource_catalog("{\"schema\": "), json::parse_error);
    // A second value after a complete document is refused as well.
    EXPECT_THROW(parse_resource_catalog(base.dump() + " {}"), json::parse_error);
}

TEST(ResourceCatalog, SizeAndCountLimitsComeBeforeParsing) {
    EXPECT_EQ(resource_catalog_failure_of(""), "Resource catalog size is invalid");
    // One byte more than 128 MiB. Blanks alone would be a syntax error, so getting the size
    // message shows that the parser was not reached.
    std::string huge(134217729, ' ');
    EXPECT_EQ(resource_catalog_failure_of(huge), "Resource catalog size is invalid");
    huge.clear();
    // clear() keeps the memory; this asks for it to be given back before the large listings are
    // built.
    huge.shrink_to_fit();

    // Only the array lengths are counted in the first pass: placeholders are enough (padded to
    // the text a value takes at least in a real catalog, so the reader's value limit stays out).
    auto listing = [](std::size_t files) {
        // The header members are valid, so that nothing but the file count, and then the missing
        // resource name, can be refused.
        std::string text = "{\"schema\":\"vekmp-resource-catalog\",\"version\":1,\"revision\":\"" +
                           std::string(64, 'a') + "\",\"totalBytes\":0,\"resources\":[{\"files\":[";
        // The comma goes before each entry except the first, which avoids a trailing comma that
        // JSON does not allow.
        for (std::size_t i = 0; i < files; ++i) text += i ? ",0       " : "0       ";
        return text + "]}]}";
    };
    // One entry past the limit. The entries are plain numbers, yet the count is reported and not
    // their wrong kind.
    EXPECT_EQ(resource_catalog_failure_of(listing(262145)), "Catalog exceeds 262144 files");
    // Exactly at the limit the count passes, and the next complaint is about the name that the
    // resource lacks, before its file entries are looked at.
    EXPECT_EQ(resource_catalog_failure_of(listing(262144)), "Catalog field is missing or not a string: name");
}

}  // namespace

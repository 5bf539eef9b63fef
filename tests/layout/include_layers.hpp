#pragma once
// The folder order of the source tree: which folder a file may include from.
//   platform -> modhost -> protocol, common -> mod/base -> mod/engine -> mod/<subsystem> -> mod/core -> mod
//   ui -> runtime
// The mod's subsystems are ordered among themselves (mod/README.md):
//   voice -> bridge -> items -> identity -> session -> local -> remote -> world
// A folder may include its own level and the levels before it on its chain, never one after it. A
// subsystem folder missing from the order may include no other subsystem and none may include it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VekTest {

struct Layer {
    int chain = 0;  // 0 the mod chain, 1 the runtime chain
    int rank = 0;
    std::string_view subsystem = {};  // the mod/<subsystem> folder, else empty
};

// The mod's subsystem folders, lowest first.
inline constexpr std::string_view kSubsystemOrder[] = {"voice", "bridge", "items", "identity", "session", "local", "remote", "world"};

// The layer of a repository-relative path ("mod/remote/x.cpp", "platform/time/time.hpp"); empty
// for folders outside both chains (tools, sim, tests...).
std::optional<Layer> layer_of(std::string_view path);

// True when a file at `from` including `target` (both repository-relative) goes upwards.
bool includes_upwards(std::string_view from, std::string_view target);

struct LayerViolation {
    std::string file;
    int line = 0;
    std::string target;
};

// Every upward quoted include below the given source folders of the repository.
std::vector<LayerViolation> find_layer_violations(const std::filesystem::path& root, const std::vector<std::string>& folders);

}  // namespace VekTest

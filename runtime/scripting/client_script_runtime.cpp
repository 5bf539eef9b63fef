/*
 * Groups the catalog's entries into one script set per resource, starts a runtime for each set and
 * then passes ticks and events on to them. The vector resources_ is the shared state: a runtime
 * joins it only after its start succeeded, and the event calls reach just what it holds. All
 * runtimes count their script time in one account, which tick resets.
 */
#include "runtime/scripting/client_script_runtime.hpp"

#include <map>

#include "runtime/scripting/script_resource.hpp"

namespace VekMP::Client {

ClientScriptRuntime::ClientScriptRuntime(DownloadedResources catalog, std::filesystem::path resources_root,
                                         ScriptLimits limits, ClientScriptHost& host)
    : catalog_(std::move(catalog)), resources_root_(std::move(resources_root)), limits_(limits), host_(host) {
    frame_time_.budget_ms = limits_.frame_script_ms;
}

// Stopping here keeps the reverse order, which destroying the vector alone would not promise.
ClientScriptRuntime::~ClientScriptRuntime() { stop(); }

bool ClientScriptRuntime::start() {
    // A filled list means an earlier start succeeded. If no resource had scripts, the list stays
    // empty and a second call simply goes through the catalog again.
    if (!resources_.empty()) return true;

    // Sets by resource name; the map's order is the byte order of the names.
    std::map<std::string, ResourceScriptSet> sets;
    for (const ResourceFileEntry& entry : catalog_.files) {
        if (entry.kind != "client-script" && entry.kind != "shared-script") continue;
        // An existing set is left as it is, so name and folders are filled in only at a resource's
        // first script.
        auto [found, created] = sets.try_emplace(entry.resource);
        if (created) {
            found->second.name = entry.resource;
            found->second.directory = resources_root_ / "resources" / entry.resource;
            found->second.root = resources_root_;
        }
        found->second.scripts.push_back(entry);
    }
    // A second pass, because a "file" entry may come before the first script of its resource.
    // Files of resources without scripts find no set and are skipped.
    for (const ResourceFileEntry& entry : catalog_.files) {
        if (entry.kind != "file") continue;
        const auto found = sets.find(entry.resource);
        if (found != sets.end()) found->second.files.push_back(entry);
    }

    for (auto& [name, set] : sets) {
        (void)name;
        auto runtime = std::make_unique<Impl>(std::move(set), limits_, host_);
        // Set before start, so the shared account is in place while the runtime starts. The
        // runtime keeps a pointer to this object's member.
        runtime->frame_time = &frame_time_;
        if (runtime->start()) {
            resources_.push_back(std::move(runtime));
            continue;
        }
        // The failed runtime never joined resources_, so stop would not reach it; it is destroyed
        // first, then the others are stopped.
        runtime.reset();
        stop();
        return false;
    }
    return true;
}

void ClientScriptRuntime::stop() {
    // Every runtime is stopped before the first is destroyed, so the others still exist while one
    // shuts down.
    for (auto it = resources_.rbegin(); it != resources_.rend(); ++it) (*it)->stop();
    resources_.clear();
}

void ClientScriptRuntime::tick(std::uint64_t now_ms) {
    // Reset before the timers run, so they and the events arriving until the next tick draw on the
    // same budget.
    frame_time_.spent_ms = 0;
    for (const auto& resource : resources_) resource->tick(now_ms);
}

bool ClientScriptRuntime::broadcast_event(const std::string& event_name, const ScriptValueList& arguments) {
    static const std::string source = "client-runtime";
    bool any = false;
    for (const auto& resource : resources_) {
        // The call comes before the flag is set, so a resource that handled the event does not
        // keep it from the later ones.
        if (resource->dispatch_event(event_name, arguments, source)) any = true;
    }
    return any;
}

ClientScriptRuntime::Impl* ClientScriptRuntime::find_started(const std::string& resource) const {
    for (const auto& runtime : resources_) {
        // The started flag is tested as well as the name, so a runtime in the list that is no
        // longer started gets no events.
        if (runtime->started && runtime->name() == resource) return runtime.get();
    }
    return nullptr;
}

bool ClientScriptRuntime::deliver_server_event(const std::string& resource, const std::string& event_name,
                                               const ScriptValueList& arguments) {
    Impl* runtime = find_started(resource);
    // Takes deliver_remote_event instead of dispatch_event, which deliver_event uses for its
    // events. An unknown resource gives false.
    return runtime != nullptr && runtime->deliver_remote_event(event_name, arguments);
}

bool ClientScriptRuntime::deliver_event(const std::string& resource, const std::string& event_name,
                                        const ScriptValueList& arguments, const std::string& source) {
    Impl* runtime = find_started(resource);
    return runtime != nullptr && runtime->dispatch_event(event_name, arguments, source);
}

std::vector<std::string> ClientScriptRuntime::started_resources() const {
    std::vector<std::string> names;
    for (const auto& runtime : resources_) names.push_back(runtime->name());
    return names;
}

}  // namespace VekMP::Client

#pragma once
// Runs the client scripts of the resource set: one sandboxed Lua state per resource that has
// scripts, with its own event handlers, timers and script API. Everything runs on the run loop's
// thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/script_value.hpp"
#include "runtime/core/resource_catalog.hpp"
#include "runtime/scripting/script_host.hpp"

namespace VekMP::Client {

struct ScriptLimits {
    std::uint64_t memory_limit_bytes = 1073741824;  // per Lua state
    std::uint64_t instruction_limit = 10000000;     // VM instructions per protected call
    std::uint32_t call_timeout_ms = 5000;           // wall clock per protected call
    std::uint32_t hook_interval = 10000;            // instructions between two count hooks
    std::uint64_t timer_budget_ms = 50;             // timer time per tick; the rest run next tick
    std::uint32_t frame_script_ms = 5000;           // calls of all resources together from one tick to the next
};

// The script time all resources spent since the last tick (the outermost calls' wall clock).
struct ScriptFrameTime {
    std::uint64_t budget_ms = 0;
    std::uint64_t spent_ms = 0;
    std::uint64_t outer_start_ms = 0;  // start of the outermost call running
};

// The steady clock in whole milliseconds, shared by limits, timers and getTickCount.
std::uint64_t steady_now_ms();

class ClientScriptRuntime {
public:
    // The per-resource runtime; defined in runtime/scripting/script_resource.hpp.
    class Impl;

    // Of the catalog only the file entries are read (resource, path, kind, size, order and
    // sha256); resources_root is the folder under which "resources/<name>/" holds the files.
    ClientScriptRuntime(DownloadedResources catalog, std::filesystem::path resources_root,
                        ScriptLimits limits, ClientScriptHost& host);
    ~ClientScriptRuntime();
    ClientScriptRuntime(const ClientScriptRuntime&) = delete;
    ClientScriptRuntime& operator=(const ClientScriptRuntime&) = delete;

    // Starts every resource with scripts in byte order of their names. True when all started,
    // nothing had to start, or it had started already. On a failure the resources already
    // started are stopped again and nothing runs.
    bool start();
    // Stops the started resources, last started first; start can run again afterwards.
    void stop();
    // Runs each started resource's due timers, in start order.
    void tick(std::uint64_t now_ms);

    // Raises the event in every started resource with the source "client-runtime"; true when
    // at least one handler ran without error.
    bool broadcast_event(const std::string& event_name, const ScriptValueList& arguments);
    // An event from the server: delivered only when the resource declared the name remote.
    bool deliver_server_event(const std::string& resource, const std::string& event_name,
                              const ScriptValueList& arguments);
    bool deliver_event(const std::string& resource, const std::string& event_name,
                       const ScriptValueList& arguments, const std::string& source);

    // Names of the started resources in start order.
    std::vector<std::string> started_resources() const;

private:
    Impl* find_started(const std::string& resource) const;

    DownloadedResources catalog_;
    std::filesystem::path resources_root_;
    ScriptLimits limits_;
    ClientScriptHost& host_;
    std::vector<std::unique_ptr<Impl>> resources_;
    ScriptFrameTime frame_time_;  // shared by the resources' calls
};

}  // namespace VekMP::Client

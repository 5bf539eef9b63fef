# Link dependencies of vek_mod_core (configuration, logs, files, crash context, cursor guard).
set(VEK_MOD_CORE_DEPS
  vek_platform_time
  vek_platform_files
  vek_platform_crash
  vek_platform_imports
  vek_platform_window
  Threads::Threads
  nlohmann_json::nlohmann_json)

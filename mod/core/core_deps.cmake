# Link dependencies of vek_mod_core (the mod's infrastructure, files, cursor guard).
set(VEK_MOD_CORE_DEPS
  vek_mod_base
  vek_platform_time
  vek_platform_files
  vek_platform_crash
  vek_platform_imports
  vek_platform_window
  Threads::Threads
  nlohmann_json::nlohmann_json)
# The mod object, dispatcher and hooks. The other mod libraries (vek_mod_engine and the
# subsystems) are linked whole into the mod library only; a program that links vek_mod_core
# alone names them itself (a library may not be linked both whole and plainly).
list(APPEND VEK_MOD_CORE_DEPS vek_modhost vek_protocol PkgConfig::ENET)

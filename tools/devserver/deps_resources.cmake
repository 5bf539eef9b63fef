list(APPEND VEK_DEVSERVER_DEPS vek_common PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)

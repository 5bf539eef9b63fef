list(APPEND VEK_DEVSERVER_DEPS vek_protocol PkgConfig::ENET PkgConfig::OPENSSL)

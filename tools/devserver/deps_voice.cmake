list(APPEND VEK_DEVSERVER_DEPS vek_mod_voice PkgConfig::ENET PkgConfig::OPENSSL)

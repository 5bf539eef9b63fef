list(APPEND VEK_DEVSERVER_DEPS vek_mod_session vek_protocol vek_platform_keystore vek_platform_net
  vek_platform_dataprotect PkgConfig::ENET PkgConfig::OPENSSL)

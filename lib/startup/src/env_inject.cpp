#include "quorvane/config/config.hpp"
#include "quorvane/startup/startup.hpp"

namespace quorvane::startup {

fs::path ENV_FILE() { return config::CONFIG_DIR() / "env.json"; }
EnvMap load_env_file(const fs::path&) { return {}; }
void inject_env(const std::vector<KeyValue>&, const std::optional<std::string>&) {}
void inject_env(const std::vector<EnvEntry>&, const std::optional<std::string>&) {}

}  // namespace quorvane::startup
